#include "render/PThreadScheduler.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "pixmap/FPMThreads.h"

namespace {

// One call of ScheduleRender. Items are claimed from an atomic counter, so a claim is one
// atomic increment; the claims still come in increasing order, one at a time.
struct RenderTask {
    RenderLineFunction lineFunction;
    void *lineContext;
    uint64_t itemCount;
    uint64_t passIndex;
    uint64_t passCount;
    // Next item to hand out; ends above itemCount, since each worker's last claim counts too.
    std::atomic<uint64_t> nextItem{0};
    std::mutex progressLock;
    std::condition_variable progressCondition;
    uint64_t finishedItems = 0; // guarded by progressLock: the record that makes the wait safe
    uint64_t progressOffset;
    uint64_t progressTotal;
    ProgressCallbackFunction progress;
    void *progressContext;
    std::atomic<bool> cancelled{false};
};

void RenderThreadTask(RenderTask *task)
{
    for (;;) {
        uint64_t item = task->nextItem.fetch_add(1);
        if (item < task->itemCount && !task->cancelled.load()) {
            if (!task->lineFunction(item, task->itemCount, task->lineContext)) {
                task->cancelled.store(true);
            }
            if (task->progress != nullptr) {
                {
                    std::lock_guard<std::mutex> lock(task->progressLock);
                    task->finishedItems++;
                }
                task->progressCondition.notify_one();
            }
        }
        if (item >= task->itemCount || task->cancelled.load()) {
            return;
        }
    }
}

// Passes progress to the callback on the calling thread until every item has been handed
// out or the render is cancelled. The numerator counts items handed out, so it runs ahead of
// the finished work by at most the number of workers.
void RunProgressLoop(RenderTask *task)
{
    uint64_t reportedFinished = 0;
    std::unique_lock<std::mutex> lock(task->progressLock);
    while (task->nextItem.load() < task->itemCount && !task->cancelled.load()) {
        // Every state change that ends the wait is made, or followed by a finished item
        // recorded, under progressLock: no wake-up is lost.
        task->progressCondition.wait(lock, [task, reportedFinished] {
            return task->finishedItems != reportedFinished || task->nextItem.load() >= task->itemCount ||
                   task->cancelled.load();
        });
        reportedFinished = task->finishedItems;
        uint64_t next = task->nextItem.load();
        if (next <= task->itemCount) {
            lock.unlock();
            bool goOn = task->progress(task->progressOffset + next, task->progressTotal, task->progressContext);
            lock.lock();
            if (!goOn) {
                task->cancelled.store(true);
            }
        }
    }
    lock.unlock();
    if (!task->cancelled.load()) {
        task->progress(task->progressOffset + task->itemCount, task->progressTotal, task->progressContext);
    }
}

bool RunRenderTask(RenderTask *task)
{
    uint64_t threadCount = LogicalProcessorCount();
    // Workers beyond the number of items would only claim nothing and stop.
    if (task->itemCount < threadCount) {
        threadCount = (task->itemCount > 0) ? task->itemCount : 1;
    }

    std::unique_ptr<std::thread[]> threads(new (std::nothrow) std::thread[threadCount]);
    uint64_t started = 0;
    if (threads != nullptr) {
        for (; started < threadCount; started++) {
            try {
                threads[started] = std::thread(RenderThreadTask, task);
            } catch (const std::exception &) {
                // Go on with the threads already running.
                break;
            }
        }
    }
    if (started == 0) {
        fputs("Failed to create work threads.\n", stderr);
        return false;
    }

    if (task->progress != nullptr) {
        RunProgressLoop(task);
    }

    for (uint64_t i = 0; i < started; i++) {
        try {
            threads[i].join();
        } catch (const std::system_error &error) {
            fprintf(stderr, "\nThread join error: %i\n", error.code().value());
            abort();
        }
    }
    return !task->cancelled.load();
}

} // namespace

bool ScheduleRender(RenderLineFunction lineFunction, void *lineContext, uint64_t itemCount, uint64_t passIndex,
                    uint64_t passCount, ProgressCallbackFunction progress, void *progressContext)
{
    // std::mutex and std::condition_variable cannot fail to construct, so progress is always
    // available when a callback is given.
    RenderTask task;
    task.lineFunction = lineFunction;
    task.lineContext = lineContext;
    task.itemCount = itemCount;
    task.passIndex = passIndex;
    task.passCount = passCount;
    task.progressOffset = itemCount * passIndex;
    task.progressTotal = itemCount * passCount;
    task.progress = progress;
    task.progressContext = progressContext;
    return RunRenderTask(&task);
}

uint32_t LogicalProcessorCount(void)
{
    return FPMProcessorCount();
}
