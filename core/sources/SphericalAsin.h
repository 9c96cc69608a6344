// The arc sine of many values at once, as the lat-long reader needs it for every sample.
#pragma once

#include <cstdint>

// out[i] = asinf(in[i]) for i from 0 to count - 1 (in and out may be the same array), bit for bit
// what the C library's asinf returns. Where the C library is glibc's single-precision asinf (Sun's
// fdlibm algorithm with Moshier's polynomial), values from -1 to 1 are computed four at a time by
// a copy of it: the same single-precision operations in the same order. The copy is checked
// against the C library on first use, over every branch of the algorithm, and used only when it
// matches; other values, and every value where it does not match, go to asinf itself.
void AsinfBatch(const float *in, float *out, uint32_t count);

// Whether AsinfBatch computes with its copy (the check on first use passed).
bool AsinfBatchUsesCopy(void);
