#include <chrono>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "KartovelRenderer.h"
#include "pixmap/FloatPixMap.h"

#if defined(__SANITIZE_THREAD__)
#define KARTOVEL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KARTOVEL_THREAD_SANITIZER 1
#endif
#endif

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

int main(int argc, char **argv)
{
    // CTest sets the offscreen platform; test discovery at build time runs without it.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    FPMInit();
    int status = RUN_ALL_TESTS();
    // Renders that tests abandoned end here, before the process does.
    if (!KartovelRenderer::waitForRenderThreads(std::chrono::seconds(60))) {
        fprintf(stderr, "render threads still running at exit\n");
        status = 1;
    }
    return status;
}
