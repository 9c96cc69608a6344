// Runs the rows of a render on one worker thread per logical processor, with progress
// reported on the calling thread and cancellation through the progress callback.
#pragma once

#include <cstdint>

#include "sources/SphericalPixelSource.h"

// Renders item `index` of `count`; returns false to ask the render to stop.
typedef bool (*RenderLineFunction)(uint64_t index, uint64_t count, void *context);

// Blocks until every worker has stopped. True when every item was rendered; false on
// cancellation or when the work could not be started.
bool ScheduleRender(RenderLineFunction lineFunction, void *lineContext, uint64_t itemCount,
                    uint64_t passIndex, uint64_t passCount, ProgressCallbackFunction progress,
                    void *progressContext);

// The number of logical processors this process may run on, at least 1.
uint32_t LogicalProcessorCount(void);
