#pragma once

#include "sources/SphericalPixelSource.h"

// Any map with pixels; the source interpolates bilinearly, or with kRenderFast reads the pixel
// whose area holds the point (ReadLatLongFast). Both come with their batch forms.
bool ReadLatLongConstructor(FloatPixMapRef inputPixMap, RenderFlags flags, SphericalPixelSource *outSource,
                            ErrorCallbackFunction error, void *errorContext);
FPMColor ReadLatLong(SphericalCoordinates coordinates, RenderFlags flags, void *context);
FPMColor ReadLatLongFast(SphericalCoordinates coordinates, RenderFlags flags, void *context);
void ReadLatLongDestructor(void *context);

// The batch forms of ReadLatLong and ReadLatLongFast (SphericalPixelSourceBatchFunction).
void ReadLatLongBatch(SphericalCoordinateType type, const float *x, const float *y, const float *z, uint32_t count,
                      RenderFlags flags, void *context, FPMColor *colors);
void ReadLatLongFastBatch(SphericalCoordinateType type, const float *x, const float *y, const float *z,
                          uint32_t count, RenderFlags flags, void *context, FPMColor *colors);
