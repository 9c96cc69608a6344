// How the renderers ask a source for many points, whether it has a batch form or not.
#pragma once

#include "sources/SphericalPixelSource.h"

// colors[i] = what source.function answers for point i (given as in
// SphericalPixelSourceBatchFunction): through source.batch when it is not null, otherwise one
// call of the function per point, in order.
void SampleSphericalPixelSource(SphericalPixelSource source, RenderFlags flags, SphericalCoordinateType type,
                                const float *x, const float *y, const float *z, uint32_t count, FPMColor *colors);
