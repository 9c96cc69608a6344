// The tests of the document model, the renderer and the background jobs: a QCoreApplication,
// no display, no widgets.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "AppTestSupport.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication application(argc, argv);
    FPMInit();
    int status = RUN_ALL_TESTS();
    return AllJobsEnded() ? status : 1;
}
