#pragma once

#include "sources/SphericalPixelSource.h"

// On success the transformer owns the wrapped context; the caller then uses MatrixTransformer
// and MatrixTransformerDestructor in place of the wrapped source and destructor.
bool MatrixTransformerSetUp(SphericalPixelSourceFunction source, SphericalPixelSourceDestructorFunction sourceDestructor,
                            void *sourceContext, void **outContext, VelMatrix matrix);
FPMColor MatrixTransformer(SphericalCoordinates coordinates, RenderFlags flags, void *context);
void MatrixTransformerDestructor(void *context);
// The batch form of MatrixTransformer (SphericalPixelSourceBatchFunction): the directions are
// turned together, then handed to the wrapped source's batch form when it has one.
void MatrixTransformerBatch(SphericalCoordinateType type, const float *x, const float *y, const float *z,
                            uint32_t count, RenderFlags flags, void *context, FPMColor *colors);
