// The progress line of a conversion: whole percentages, each printed once, never going back.
#include <gtest/gtest.h>

#include "ConversionRun.h"

namespace {

TEST(ConversionRunTest, ProgressPrintsEachRisingPercentageOnce)
{
    // The capture redirects the descriptor under stdout, so the pointer stored beforehand still
    // writes into it.
    ProgressLine line = {stdout, 0};
    testing::internal::CaptureStdout();
    // Only 10, 50, 95 and 100 exceed the last printed value; the opening 0, the repeats and the
    // drops to 30 and 33 print nothing, and the zero denominator must neither print nor fail.
    const std::pair<uint64_t, uint64_t> reports[] = {{0, 10}, {1, 10}, {1, 10}, {5, 10}, {3, 10},
                                                     {19, 20}, {1, 3}, {10, 10}, {10, 10}, {7, 0}};
    for (auto [numerator, denominator] : reports) {
        EXPECT_TRUE(PrintProgress(numerator, denominator, &line));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\r10 %\r50 %\r95 %\r100 %");
    EXPECT_EQ(line.lastPercentage, 100u);
}

TEST(ConversionRunTest, ProgressTruncatesToWholePercent)
{
    ProgressLine line = {stdout, 0};
    testing::internal::CaptureStdout();
    PrintProgress(1, 1000, &line);  // 0.1 %: nothing yet
    PrintProgress(19, 1000, &line); // 1.9 %
    // 99.98 % stays 99; rounding to nearest would show 100 before the work is complete.
    PrintProgress(5999, 6000, &line);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\r1 %\r99 %");
}

} // namespace
