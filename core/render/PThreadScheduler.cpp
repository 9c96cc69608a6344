/*
 * Adapts one render pass to FPMRunParallel, shifting its progress onto the scale of the whole
 * render, then turns the result into an error message and a bool.
 */
#include "render/PThreadScheduler.h"

namespace {

struct PassProgress {
    uint64_t offset;
    uint64_t total;
    ProgressCallbackFunction progress;
    void *context;
};

bool ReportPassProgress(uint64_t finished, uint64_t, void *context)
{
    const PassProgress *pass = static_cast<const PassProgress *>(context);
    return pass->progress(pass->offset + finished, pass->total, pass->context);
}

} // namespace

FPMParallelResult ScheduleRender(RenderLineFunction lineFunction, void *lineContext, uint64_t itemCount,
                                 uint64_t passIndex, uint64_t passCount, ProgressCallbackFunction progress,
                                 void *progressContext)
{
    // With 100 items and 2 passes, pass 1 gets offset 100 and total 200, so 30 finished items
    // report as 130 of 200.
    PassProgress pass = {itemCount * passIndex, itemCount * passCount, progress, progressContext};
    // The wrapper calls progress unchecked, so a null callback must pass null here instead.
    FPMParallelWork work = {itemCount, lineFunction, lineContext, progress != nullptr ? ReportPassProgress : nullptr,
                            &pass};
    return FPMRunParallel(work);
}

bool ReportScheduleOutcome(FPMParallelResult result, ErrorCallbackFunction error, void *callbackContext)
{
    if (result.outcome == kFPMParallelFailed) {
        CallErrorCallbackWithFormat(error, callbackContext, "%s.\n", result.reason);
    }
    return result.outcome == kFPMParallelDone;
}

uint32_t LogicalProcessorCount(void)
{
    return FPMProcessorCount();
}
