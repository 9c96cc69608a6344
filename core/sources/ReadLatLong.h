#pragma once

#include "sources/SphericalPixelSource.h"

bool ReadLatLongConstructor(FloatPixMapRef inputPixMap, RenderFlags flags,
                            SphericalPixelSourceFunction *outFunction, void **outContext);
FPMColor ReadLatLong(SphericalCoordinates coordinates, RenderFlags flags, void *context);
FPMColor ReadLatLongFast(SphericalCoordinates coordinates, RenderFlags flags, void *context);
void ReadLatLongDestructor(void *context);
