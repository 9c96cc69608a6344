// Runs the rows of a render on the pixel map library's parallel run: one worker thread per
// logical processor, progress reported on the calling thread as a share of all passes of the
// render, cancellation through the progress callback.
#pragma once

#include <cstdint>

#include "pixmap/FPMThreads.h"
#include "sources/SphericalPixelSource.h"

// Renders item `index` of `count`; returns false when it failed, which stops the render.
typedef bool (*RenderLineFunction)(uint64_t index, uint64_t count, void *context);

// Blocks until every worker has stopped. Progress counts the finished items of this pass after
// those of the passes before it, out of itemCount * passCount. The outcome tells a render that
// was done from one that was cancelled (silently, by the progress callback) and from one that
// failed, with its reason (no work thread could be started, or a line failed).
FPMParallelResult ScheduleRender(RenderLineFunction lineFunction, void *lineContext, uint64_t itemCount,
                                 uint64_t passIndex, uint64_t passCount, ProgressCallbackFunction progress,
                                 void *progressContext);

// Reports a render that failed to schedule through the renderer's error callback, as
// "<reason>.\n" ("Failed to create work threads.\n"); says nothing for one that was done or
// cancelled. Returns whether the render was done.
bool ReportScheduleOutcome(FPMParallelResult result, ErrorCallbackFunction error, void *callbackContext);

// The number of logical processors this process may run on, at least 1.
uint32_t LogicalProcessorCount(void);
