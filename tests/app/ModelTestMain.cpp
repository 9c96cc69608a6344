// The tests of the document model, the renderer and the background jobs: a QCoreApplication,
// no display, no widgets.
#include <QCoreApplication>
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
    testing::InitGoogleTest(&argc, argv);
    // Settings (recent documents, defaults, geometry) go to a test location, never the user's.
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication application(argc, argv);
    FPMInit();
    testing::UnitTest::GetInstance()->listeners().Append(new ClearSettings);
    int status = RUN_ALL_TESTS();
    return AllJobsEnded() ? status : 1;
}
