// Which sources answer many points at once (SphericalPixelSourceBatchFunction), and how the
// renderers ask a source for many points, whether it has a batch form or not.
#pragma once

#include "sources/SphericalPixelSource.h"

// The batch form of a source function of this system, or null when it has none.
SphericalPixelSourceBatchFunction SphericalPixelSourceBatchFor(SphericalPixelSourceFunction source);

// colors[i] = what `source` answers for point i (given as in SphericalPixelSourceBatchFunction):
// through `batch` when it is not null, otherwise one call of `source` per point, in order.
void SampleSphericalPixelSource(SphericalPixelSourceFunction source, SphericalPixelSourceBatchFunction batch,
                                void *context, RenderFlags flags, SphericalCoordinateType type, const float *x,
                                const float *y, const float *z, uint32_t count, FPMColor *colors);
