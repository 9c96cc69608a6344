// How many threads the whole-map work of the pixel map library and the renderers may use.
#pragma once

#include <cstdint>

// The number of logical processors this process may run on: its affinity mask (so taskset and
// cgroup cpusets are honoured), else the processors online, at least 1.
uint32_t FPMProcessorCount(void);
