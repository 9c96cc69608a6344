// The window tests: a QApplication on the offscreen platform.
#include <QApplication>

#include <gtest/gtest.h>

#include "AppTestSupport.h"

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
    return AllJobsEnded() ? status : 1;
}
