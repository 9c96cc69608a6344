#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "render/PThreadScheduler.h"

namespace {

// Counts how often each item ran and on how many threads.
struct LineRecord {
    explicit LineRecord(uint64_t count) : runs(new std::atomic<int>[count]), itemCount(count)
    {
        for (uint64_t i = 0; i < count; i++) {
            runs[i] = 0;
        }
    }
    std::unique_ptr<std::atomic<int>[]> runs;
    uint64_t itemCount;
    std::atomic<uint64_t> total{0};
    std::atomic<bool> wrongCount{false};
    std::mutex threadsLock;
    std::set<std::thread::id> threads;
};

bool RecordLine(uint64_t index, uint64_t count, void *context)
{
    LineRecord *record = static_cast<LineRecord *>(context);
    if (count != record->itemCount || index >= count) {
        record->wrongCount = true;
        return true;
    }
    record->runs[index]++;
    record->total++;
    std::lock_guard<std::mutex> lock(record->threadsLock);
    record->threads.insert(std::this_thread::get_id());
    return true;
}

// Progress as the calling thread sees it.
struct ProgressRecord {
    std::thread::id caller = std::this_thread::get_id();
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    bool offCallerThread = false;
    size_t cancelAfter = SIZE_MAX; // reports after which the callback returns false
};

bool RecordProgress(uint64_t numerator, uint64_t denominator, void *context)
{
    ProgressRecord *record = static_cast<ProgressRecord *>(context);
    if (std::this_thread::get_id() != record->caller) {
        record->offCallerThread = true;
    }
    record->reports.emplace_back(numerator, denominator);
    return record->reports.size() < record->cancelAfter;
}

void ExpectProgressRuns(const ProgressRecord &progress, uint64_t offset, uint64_t end, uint64_t total)
{
    EXPECT_FALSE(progress.offCallerThread);
    ASSERT_FALSE(progress.reports.empty());
    uint64_t previous = 0;
    for (auto [numerator, denominator] : progress.reports) {
        EXPECT_EQ(denominator, total);
        EXPECT_GE(numerator, previous);
        EXPECT_GE(numerator, offset);
        EXPECT_LE(numerator, end);
        previous = numerator;
    }
    EXPECT_EQ(progress.reports.back().first, end);
}

TEST(ScheduleRender, RunsEveryItemOnceAndReportsProgressOnTheCallingThread)
{
    const uint64_t count = 2000;
    LineRecord lines(count);
    ProgressRecord progress;
    // Pass 2 of 6, as the third face of a cube.
    EXPECT_TRUE(ScheduleRender(RecordLine, &lines, count, 2, 6, RecordProgress, &progress));
    EXPECT_FALSE(lines.wrongCount);
    EXPECT_EQ(lines.total, count);
    for (uint64_t i = 0; i < count; i++) {
        ASSERT_EQ(lines.runs[i], 1) << "item " << i;
    }
    EXPECT_LE(lines.threads.size(), LogicalProcessorCount());
    EXPECT_EQ(lines.threads.count(std::this_thread::get_id()), 0u) << "the calling thread renders nothing";
    ExpectProgressRuns(progress, 2 * count, 3 * count, 6 * count);
}

TEST(ScheduleRender, SmallAndEmptyRenders)
{
    for (uint64_t count : {0, 1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << count << " items");
        LineRecord lines(count);
        ProgressRecord progress;
        EXPECT_TRUE(ScheduleRender(RecordLine, &lines, count, 0, 1, RecordProgress, &progress));
        EXPECT_EQ(lines.total, count);
        // Even a render of nothing ends with the report of its end.
        ExpectProgressRuns(progress, 0, count, count);
    }
}

TEST(ScheduleRender, NullProgressRunsEverything)
{
    LineRecord lines(500);
    EXPECT_TRUE(ScheduleRender(RecordLine, &lines, 500, 0, 1, nullptr, nullptr));
    EXPECT_EQ(lines.total, 500u);
}

// Items from `hold` on wait until the progress callback has been called once, so that the
// render cannot finish before a cancellation arrives; after that they take a little time each.
struct HeldLines {
    uint64_t hold;
    std::atomic<bool> released{false};
    std::atomic<uint64_t> total{0};
    int falseAt = -1;
};

bool HeldLine(uint64_t index, uint64_t, void *context)
{
    HeldLines *lines = static_cast<HeldLines *>(context);
    if (index >= lines->hold) {
        while (!lines->released) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    lines->total++;
    return static_cast<int>(index) != lines->falseAt;
}

bool CancelAndRelease(uint64_t numerator, uint64_t denominator, void *context)
{
    auto *pair = static_cast<std::pair<ProgressRecord *, HeldLines *> *>(context);
    bool goOn = RecordProgress(numerator, denominator, pair->first);
    pair->second->released = true;
    return goOn;
}

TEST(ScheduleRender, CancellingStopsEarlyWithoutFurtherProgress)
{
    const uint64_t workers = LogicalProcessorCount();
    const uint64_t count = 100000;
    HeldLines lines;
    lines.hold = workers;
    ProgressRecord progress;
    progress.cancelAfter = 1;
    std::pair<ProgressRecord *, HeldLines *> context(&progress, &lines);
    EXPECT_FALSE(ScheduleRender(HeldLine, &lines, count, 0, 1, CancelAndRelease, &context));
    EXPECT_EQ(progress.reports.size(), 1u);
    EXPECT_FALSE(progress.offCallerThread);
    // Workers finish what they hold and take nothing more. (They may claim a few items while
    // the callback returns, before the scheduler has seen its answer.)
    EXPECT_LT(lines.total, count / 10);
    EXPECT_GE(lines.total, 1u);
}

TEST(ScheduleRender, LineFunctionCanStopTheRender)
{
    HeldLines lines;
    lines.hold = UINT64_MAX;
    lines.falseAt = 5;
    EXPECT_FALSE(ScheduleRender(HeldLine, &lines, 100000, 0, 1, nullptr, nullptr));
    EXPECT_LT(lines.total, 100000u);

    // With progress, the stop also ends the reports without the final one.
    HeldLines again;
    again.hold = UINT64_MAX;
    again.falseAt = 0;
    ProgressRecord progress;
    EXPECT_FALSE(ScheduleRender(HeldLine, &again, 100000, 0, 1, RecordProgress, &progress));
    for (auto report : progress.reports) {
        EXPECT_LT(report.first, 100000u);
    }
}

TEST(LogicalProcessorCount, FollowsTheAffinityMask)
{
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(LogicalProcessorCount(), static_cast<uint32_t>(CPU_COUNT(&original)));

    // Restricted to one processor (as under taskset), the scheduler runs one worker.
    int cpu = -1;
    for (int i = 0; i < CPU_SETSIZE && cpu < 0; i++) {
        if (CPU_ISSET(i, &original)) {
            cpu = i;
        }
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    uint32_t restricted = LogicalProcessorCount();
    LineRecord lines(64);
    bool done = ScheduleRender(RecordLine, &lines, 64, 0, 1, nullptr, nullptr);
    ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);

    EXPECT_EQ(restricted, 1u);
    EXPECT_TRUE(done);
    EXPECT_EQ(lines.total, 64u);
    EXPECT_EQ(lines.threads.size(), 1u);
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
#endif

TEST(ScheduleRenderDeathTest, ThreadsThatCannotStart)
{
#ifdef KARTOVEL_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No worker at all: the documented message, false, and nothing thrown.
    EXPECT_EXIT(
        {
            LimitAddressSpace(1 << 20);
            LineRecord lines(10);
            bool done = ScheduleRender(RecordLine, &lines, 10, 0, 1, RecordProgress, nullptr);
            _exit(!done && lines.total == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^Failed to create work threads\\.\n$");

    if (LogicalProcessorCount() < 2) {
        return;
    }
    // Room for one worker only: the render runs on it, silently.
    EXPECT_EXIT(
        {
            LimitAddressSpace(12 << 20);
            LineRecord lines(100);
            ProgressRecord progress;
            bool done = ScheduleRender(RecordLine, &lines, 100, 0, 1, RecordProgress, &progress);
            _exit(done && lines.total == 100 && lines.threads.size() == 1 && progress.reports.back().first == 100
                      ? 0
                      : 1);
        },
        testing::ExitedWithCode(0), "^$");
#endif
}

} // namespace
