#include "pixmap/FPMThreads.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "pixmap/FPMThreadsTesting.h"

uint32_t FPMProcessorCount(void)
{
    // The processors this process may run on (taskset, cgroup cpusets), as nproc counts them.
    // The set is allocated so that machines with more than CPU_SETSIZE processors work too.
    for (int capacity = CPU_SETSIZE; capacity <= (1 << 20); capacity *= 2) {
        cpu_set_t *set = CPU_ALLOC(capacity);
        if (set == nullptr) {
            break;
        }
        size_t setSize = CPU_ALLOC_SIZE(capacity);
        int result = sched_getaffinity(0, setSize, set);
        int count = (result == 0) ? CPU_COUNT_S(setSize, set) : 0;
        int error = errno;
        CPU_FREE(set);
        if (result == 0) {
            if (count > 0) {
                return static_cast<uint32_t>(count);
            }
            break;
        }
        if (error != EINVAL) {
            break;
        }
    }

    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) {
        return (online > UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(online);
    }
    return 1;
}

namespace {

constexpr const char *kStartFailure = "Failed to create work threads";
constexpr const char *kItemFailure = "A work item failed";

enum State : uint32_t { kRunning, kCancelled, kFailed };

// One run, in the calling thread's frame. Items are claimed from an atomic counter, one atomic
// increment a claim; the workers record finished items under `lock`, so that the calling thread
// can wait for them without losing a wake-up.
struct Run {
    FPMParallelWork work;
    std::atomic<uint64_t> nextItem{0};
    std::atomic<uint32_t> state{kRunning}; // the first stop wins: cancelled or failed
    std::mutex lock;
    std::condition_variable changed;
    uint64_t finished = 0; // guarded by lock
};

void Stop(Run *run, State why)
{
    uint32_t running = kRunning;
    if (run->state.compare_exchange_strong(running, why)) {
        // Taken so that the calling thread cannot miss the change between its check and its wait.
        std::lock_guard<std::mutex> guard(run->lock);
    }
    run->changed.notify_one();
}

void Worker(Run *run)
{
    const uint64_t count = run->work.itemCount;
    while (run->state.load() == kRunning) {
        uint64_t item = run->nextItem.fetch_add(1);
        if (item >= count) {
            return;
        }
        if (!run->work.item(item, count, run->work.itemContext)) {
            Stop(run, kFailed);
            return;
        }
        if (run->work.progress != nullptr) {
            {
                std::lock_guard<std::mutex> guard(run->lock);
                run->finished++;
            }
            run->changed.notify_one();
        }
    }
}

// Reports every change of the finished count on the calling thread until all items are done or
// the run stops.
void ReportProgress(Run *run)
{
    const uint64_t count = run->work.itemCount;
    uint64_t reported = 0;
    std::unique_lock<std::mutex> guard(run->lock);
    for (;;) {
        run->changed.wait(guard, [run, reported] {
            return run->finished != reported || run->state.load() != kRunning;
        });
        if (run->state.load() != kRunning) {
            return;
        }
        reported = run->finished;
        guard.unlock();
        bool goOn = run->work.progress(reported, count, run->work.progressContext);
        guard.lock();
        if (!goOn) {
            guard.unlock();
            Stop(run, kCancelled);
            return;
        }
        if (reported == count) {
            return;
        }
    }
}

FPMParallelResult Failed(const char *reason, int error)
{
    return {kFPMParallelFailed, reason, error};
}

} // namespace

FPMParallelResult FPMRunParallelGated(FPMParallelWork work, FPMThreadStartGate gate, void *gateContext)
{
    if (work.itemCount == 0) {
        if (work.progress != nullptr && !work.progress(0, 0, work.progressContext)) {
            return {kFPMParallelCancelled, nullptr, 0};
        }
        return {kFPMParallelDone, nullptr, 0};
    }
    if (work.item == nullptr) {
        return Failed(kItemFailure, EINVAL);
    }

    // Workers beyond the number of items would only claim nothing and stop.
    uint64_t workerCount = FPMProcessorCount();
    if (work.itemCount < workerCount) {
        workerCount = work.itemCount;
    }
    std::unique_ptr<std::thread[]> workers(new (std::nothrow) std::thread[workerCount]);
    if (workers == nullptr) {
        return Failed(kStartFailure, ENOMEM);
    }

    Run run;
    run.work = work;
    uint64_t started = 0;
    int startError = 0;
    for (; started < workerCount; started++) {
        startError = gate != nullptr ? gate(static_cast<uint32_t>(started), gateContext) : 0;
        if (startError != 0) {
            break;
        }
        try {
            workers[started] = std::thread(Worker, &run);
        } catch (const std::system_error &error) {
            startError = error.code().value();
            break;
        }
    }
    if (started == 0) {
        return Failed(kStartFailure, startError);
    }
    // When only some start, the run goes on with those.

    if (work.progress != nullptr) {
        ReportProgress(&run);
    }
    for (uint64_t i = 0; i < started; i++) {
        try {
            workers[i].join();
        } catch (const std::system_error &error) {
            // The worker may still be using the run in this frame: going on is not safe.
            fprintf(stderr, "\nThread join error: %i\n", error.code().value());
            abort();
        }
    }

    switch (run.state.load()) {
    case kCancelled:
        return {kFPMParallelCancelled, nullptr, 0};
    case kFailed:
        return Failed(kItemFailure, 0);
    default:
        return {kFPMParallelDone, nullptr, 0};
    }
}

FPMParallelResult FPMRunParallel(FPMParallelWork work)
{
    return FPMRunParallelGated(work, nullptr, nullptr);
}
