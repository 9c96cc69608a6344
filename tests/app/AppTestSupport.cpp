#include "AppTestSupport.h"

#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include "BackgroundJob.h"
#include "imageio/FPMImageFile.h"
#include "imageio/FPMPNGRead.h"
#include "imageio/FPMPNGWrite.h"
#include "pixmap/FPMGamma.h"
#include "support/Sanitizers.h"

#if KARTOVEL_THREAD_SANITIZER
// Qt is not built with ThreadSanitizer, so its own locks and atomics are invisible to it: the
// memory functions Qt calls on its threads (the file dialog's file information thread, for one)
// look like races with the main thread. The same holds for GLib, whose main loop Qt's event
// dispatcher runs on Qt's threads. Those calls are left unchecked; our code is checked in full.
extern "C" const char *__tsan_default_suppressions()
{
    return "called_from_lib:libQt6Core.so\n"
           "called_from_lib:libQt6Gui.so\n"
           "called_from_lib:libQt6Widgets.so\n"
           "called_from_lib:libglib-2.0.so.0\n";
}
#endif

const Projection *InputRow(const char *name)
{
    return FindProjection(name, kProjectionInput);
}

const Projection *OutputRow(const char *name)
{
    return FindProjection(name, kProjectionOutput);
}

qulonglong InputMenu(const char *name)
{
    return qulonglong(InputFormatOf(InputRow(name)));
}

qulonglong OutputMenu(const char *name)
{
    return qulonglong(OutputFormatOf(OutputRow(name)));
}

bool RunEventsUntil(const std::function<bool()> &done, double seconds)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > seconds * 1000) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void RunEventsFor(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool WriteTestPNG(const QString &path, uint32_t width, uint32_t height)
{
    FPMPixMapRef map = FPMCreate(FPMMakeSize(width, height));
    if (!map) {
        return false;
    }
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            const float u = width > 1 ? float(x) / float(width - 1) : 0.0f;
            const float v = height > 1 ? float(y) / float(height - 1) : 0.0f;
            FPMSetPixel(map, FPMMakePoint(FPMDimension(x), FPMDimension(y)), FPMMakeColor(u, v, 1.0f - u * v, 1.0f));
        }
    }
    const bool written = FPMWritePNG(map, QFile::encodeName(path).constData(), {.options = 1, .diagnostics = {}});
    FPMRelease(&map);
    return written;
}

bool WriteTestEXR(const QString &path, uint32_t width, uint32_t height, float brightest)
{
    FPMPixMapRef map = FPMCreate(FPMMakeSize(width, height));
    if (!map) {
        return false;
    }
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            const float u = float(x) / float(width), v = float(y) / float(height);
            FPMSetPixel(map, FPMMakePoint(FPMDimension(x), FPMDimension(y)), FPMMakeColor(u, v, 1.0f - u * v, 1.0f));
        }
    }
    FPMSetPixel(map, FPMMakePoint(0, 0), FPMMakeColor(brightest, brightest, brightest, 1.0f));
    const bool written = FPMWriteImageFile(map, QFile::encodeName(path).constData(),
                                           {.format = FPMGetFileFormatInfo(kFPMFileFormatOpenEXR), .diagnostics = {}});
    FPMRelease(&map);
    return written;
}

FPMPixMapRef ReadPNG(const QString &path)
{
    return FPMCreateWithPNG(QFile::encodeName(path).constData(), {}, kFPMGammaLinear);
}

int PNGBitDepth(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray header = file.read(25); // signature, IHDR length and type, width, height, depth
    if (header.size() < 25 || !header.startsWith("\x89PNG\r\n\x1a\n") || header.mid(12, 4) != "IHDR") {
        return 0;
    }
    return static_cast<unsigned char>(header[24]);
}

// posix_spawn, unlike QProcess's fork, keeps ThreadSanitizer's view of this process intact.
int RunProgram(std::vector<const char *> arguments, QString *errors)
{
    arguments.push_back(nullptr);
    int pipeEnds[2] = {-1, -1};
    if (errors != nullptr && pipe(pipeEnds) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (errors != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    }
    pid_t pid;
    const int spawned = posix_spawn(&pid, arguments[0], &actions, nullptr, const_cast<char *const *>(arguments.data()),
                                    environ);
    posix_spawn_file_actions_destroy(&actions);
    if (errors != nullptr) {
        close(pipeEnds[1]);
        QByteArray text;
        char buffer[4096];
        for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, got);
        }
        close(pipeEnds[0]);
        *errors = QString::fromUtf8(text);
    }
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

bool AllJobsEnded()
{
    // Jobs that tests abandoned end here, before the process does.
    if (!BackgroundJob::waitForLiveJobs(std::chrono::seconds(60))) {
        fprintf(stderr, "background jobs still running at exit\n");
        return false;
    }
    return true;
}
