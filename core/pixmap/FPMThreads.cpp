#include "pixmap/FPMThreads.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>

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
