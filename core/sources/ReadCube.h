#pragma once

#include "sources/SphericalPixelSource.h"

bool ReadCubeConstructor(FloatPixMapRef inputPixMap, RenderFlags flags,
                         SphericalPixelSourceFunction *outFunction, void **outContext);
bool ReadCubeCrossConstructor(FloatPixMapRef inputPixMap, RenderFlags flags,
                              SphericalPixelSourceFunction *outFunction, void **outContext);
FPMColor ReadCube(SphericalCoordinates coordinates, RenderFlags flags, void *context);
void ReadCubeDestructor(void *context);
