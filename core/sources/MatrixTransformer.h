#pragma once

#include "sources/SphericalPixelSource.h"

// On success the transformer owns the wrapped context; the caller then uses MatrixTransformer
// and MatrixTransformerDestructor in place of the wrapped source and destructor.
bool MatrixTransformerSetUp(SphericalPixelSourceFunction source, SphericalPixelSourceDestructorFunction sourceDestructor,
                            void *sourceContext, void **outContext, VelMatrix matrix);
FPMColor MatrixTransformer(SphericalCoordinates coordinates, RenderFlags flags, void *context);
void MatrixTransformerDestructor(void *context);
