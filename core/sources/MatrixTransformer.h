#pragma once

#include "sources/SphericalPixelSource.h"

// Makes *outSource a transformer that turns every direction by matrix (on row vectors) before
// asking source. On success the transformer owns the wrapped context, which sourceDestructor
// (null: nothing) ends with MatrixTransformerDestructor; the transformer's batch form hands
// the turned directions to the wrapped source's batch form when it has one.
bool MatrixTransformerSetUp(SphericalPixelSource source, SphericalPixelSourceDestructorFunction sourceDestructor,
                            VelMatrix matrix, SphericalPixelSource *outSource);
FPMColor MatrixTransformer(SphericalCoordinates coordinates, RenderFlags flags, void *context);
void MatrixTransformerDestructor(void *context);
// The footprint form: the footprint's direction and derivatives turned alike, handed to the
// wrapped source's footprint form (SampleSphericalFootprints).
void MatrixTransformerFootprint(const SphericalFootprint *footprints, uint32_t count, RenderFlags flags,
                                void *context, FPMColor *colors, float *coverage);
void MatrixTransformerBatch(SphericalCoordinateType type, const float *x, const float *y, const float *z,
                            uint32_t count, RenderFlags flags, void *context, FPMColor *colors);
