// The parallel run with a gate on the start of each worker, so that tests can make thread
// creation fail where it would not, under the sanitizers too. Not for other callers.
#pragma once

#include "pixmap/FPMThreads.h"

// Asked before worker `workerIndex` starts: 0 lets it start, an error number stands for the
// failure the thread creation would have reported.
typedef int (*FPMThreadStartGate)(uint32_t workerIndex, void *context);

FPMParallelResult FPMRunParallelGated(FPMParallelWork work, FPMThreadStartGate gate, void *gateContext);
