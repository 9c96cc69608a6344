#pragma once

#include "sources/SphericalPixelSource.h"

bool ReadLatLongConstructor(FloatPixMapRef inputPixMap, RenderFlags flags,
                            SphericalPixelSourceFunction *outFunction, void **outContext);
FPMColor ReadLatLong(SphericalCoordinates coordinates, RenderFlags flags, void *context);
FPMColor ReadLatLongFast(SphericalCoordinates coordinates, RenderFlags flags, void *context);
void ReadLatLongDestructor(void *context);

// The batch forms of ReadLatLong and ReadLatLongFast (SphericalPixelSourceBatchFunction).
void ReadLatLongBatch(SphericalCoordinateType type, const float *x, const float *y, const float *z, uint32_t count,
                      RenderFlags flags, void *context, FPMColor *colors);
void ReadLatLongFastBatch(SphericalCoordinateType type, const float *x, const float *y, const float *z,
                          uint32_t count, RenderFlags flags, void *context, FPMColor *colors);
