#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "render/PThreadScheduler.h"
#include "render/RenderToLatLong.h"

namespace {

bool CountLine(uint64_t, uint64_t, void *context)
{
    static_cast<std::atomic<uint64_t> *>(context)->fetch_add(1);
    return true;
}

struct ProgressRecord {
    std::thread::id caller = std::this_thread::get_id();
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    bool offCallerThread = false;
};

bool RecordProgress(uint64_t numerator, uint64_t denominator, void *context)
{
    ProgressRecord *record = static_cast<ProgressRecord *>(context);
    record->offCallerThread |= std::this_thread::get_id() != record->caller;
    record->reports.emplace_back(numerator, denominator);
    return true;
}

TEST(ScheduleRender, ReportsProgressAsAShareOfAllPasses)
{
    // Pass 2 of 6, as the third face of a cube.
    const uint64_t count = 2000;
    std::atomic<uint64_t> lines{0};
    ProgressRecord progress;
    EXPECT_EQ(ScheduleRender(CountLine, &lines, count, 2, 6, RecordProgress, &progress).outcome, kFPMParallelDone);
    EXPECT_EQ(lines, count);
    EXPECT_FALSE(progress.offCallerThread);
    ASSERT_FALSE(progress.reports.empty());
    uint64_t previous = 2 * count;
    for (auto [numerator, denominator] : progress.reports) {
        EXPECT_EQ(denominator, 6 * count);
        EXPECT_GE(numerator, previous);
        EXPECT_LE(numerator, 3 * count);
        previous = numerator;
    }
    EXPECT_EQ(progress.reports.back().first, 3 * count);

    std::atomic<uint64_t> silent{0};
    EXPECT_EQ(ScheduleRender(CountLine, &silent, 500, 0, 1, nullptr, nullptr).outcome, kFPMParallelDone);
    EXPECT_EQ(silent, 500u);
}

void RecordError(const char *message, void *context)
{
    *static_cast<std::string *>(context) += message;
}

TEST(ScheduleRender, OnlyAFailureIsReportedToTheRenderersCaller)
{
    struct Case {
        FPMParallelResult result;
        bool done;
        const char *message;
    };
    const Case cases[] = {
        {{kFPMParallelDone, nullptr, 0}, true, ""},
        {{kFPMParallelCancelled, nullptr, 0}, false, ""},
        {{kFPMParallelFailed, "Failed to create work threads", EAGAIN}, false, "Failed to create work threads.\n"},
    };
    for (const Case &c : cases) {
        std::string errors;
        EXPECT_EQ(ReportScheduleOutcome(c.result, RecordError, &errors), c.done);
        EXPECT_EQ(errors, c.message);
        EXPECT_EQ(ReportScheduleOutcome(c.result, nullptr, nullptr), c.done);
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KARTOVEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KARTOVEL_SANITIZED 1
#endif
#endif

#ifndef KARTOVEL_SANITIZED
// Limits the address space to what is mapped now plus `headroom`, so that thread stacks
// (8 MiB each) cannot be mapped beyond it.
void LimitAddressSpace(size_t headroom)
{
    FILE *statm = fopen("/proc/self/statm", "r");
    long pages = 0;
    if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) {
        _exit(3);
    }
    fclose(statm);
    rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom;
    rlimit r = {limit, limit};
    if (setrlimit(RLIMIT_AS, &r) != 0) {
        _exit(4);
    }
}

FPMColor Grey(SphericalCoordinates, RenderFlags, void *)
{
    return {0.5f, 0.5f, 0.5f, 1.0f};
}

void PrintError(const char *message, void *)
{
    fputs(message, stderr);
}
#endif

// Real thread creation failing, as when the address space has no room for another stack. (The
// run's own tests cover the same paths under the sanitizers, through a gate on the starts.)
TEST(ScheduleRenderDeathTest, ThreadsThatCannotStart)
{
#ifdef KARTOVEL_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No worker at all: the renderer reports it through its error callback and returns null.
    EXPECT_EXIT(
        {
            LimitAddressSpace(1 << 20);
            FloatPixMapRef map = RenderToLatLong(2, kRenderFast, {Grey, nullptr}, nullptr, PrintError, nullptr);
            _exit(map == nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^Failed to create work threads\\.\n$");

    if (LogicalProcessorCount() < 2) {
        return;
    }
    // Room for one worker only: the render runs on it, silently.
    EXPECT_EXIT(
        {
            LimitAddressSpace(12 << 20);
            ProgressRecord progress;
            FloatPixMapRef map =
                RenderToLatLong(2, kRenderFast, {Grey, nullptr}, RecordProgress, PrintError, &progress);
            _exit(map != nullptr && progress.reports.back().first == 2 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^$");
#endif
}

} // namespace
