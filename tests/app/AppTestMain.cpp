#include <chrono>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "KartovelRenderer.h"
#include "pixmap/FloatPixMap.h"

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
