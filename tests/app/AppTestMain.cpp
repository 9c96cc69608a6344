// The window tests: a QApplication on the offscreen platform.
#include <QApplication>
#include <QSettings>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "AppTestSupport.h"

namespace {

// Every test starts without the recent documents, defaults and geometry that others kept.
class ClearSettings : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override { QSettings().clear(); }
};

} // namespace

int main(int argc, char **argv)
{
    // CTest sets the offscreen platform; test discovery at build time runs without it.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    testing::InitGoogleTest(&argc, argv);
    // Settings (recent documents, defaults, geometry) go to a test location, never the user's.
    QStandardPaths::setTestModeEnabled(true);
    QApplication application(argc, argv);
    FPMInit();
    testing::UnitTest::GetInstance()->listeners().Append(new ClearSettings);
    int status = RUN_ALL_TESTS();
    return AllJobsEnded() ? status : 1;
}
