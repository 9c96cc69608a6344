// The progress line of a conversion: whole percentages, each printed once, never going back.
#include <gtest/gtest.h>

#include "ConversionRun.h"

namespace {

TEST(ConversionRunTest, ProgressPrintsEachRisingPercentageOnce)
{
    uint32_t last = 0;
    testing::internal::CaptureStdout();
    const std::pair<uint64_t, uint64_t> reports[] = {{0, 10}, {1, 10}, {1, 10}, {5, 10}, {3, 10},
                                                     {19, 20}, {1, 3}, {10, 10}, {10, 10}, {7, 0}};
    for (auto [numerator, denominator] : reports) {
        EXPECT_TRUE(PrintProgress(numerator, denominator, &last));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\r10 %\r50 %\r95 %\r100 %");
    EXPECT_EQ(last, 100u);
}

TEST(ConversionRunTest, ProgressTruncatesToWholePercent)
{
    uint32_t last = 0;
    testing::internal::CaptureStdout();
    PrintProgress(1, 1000, &last);  // 0.1 %: nothing yet
    PrintProgress(19, 1000, &last); // 1.9 %
    PrintProgress(5999, 6000, &last);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\r1 %\r99 %");
}

} // namespace
