// Prints the number of processors the renderers use in this process, for the cluster tests,
// which run it inside Slurm jobs.
#include <cstdio>

#include "pixmap/FPMThreads.h"

int main()
{
    printf("%u\n", FPMProcessorCount());
    return 0;
}
