#pragma once

#include "pixmap/FloatPixMap.h"

typedef int32_t FPMWrapMode;
enum : FPMWrapMode {
    kFPMWrapClamp = 0,
    kFPMWrapRepeat = 1,
    kFPMWrapMirror = 2,
};

typedef void (*FPMPixelFunctionF)(FloatPixMapRef map, FPMColor *pixel, FPMPoint point, void *context);

// Calls function once for every pixel, row by row from the top, each row left to right.
void FPMForEachPixelF(FloatPixMapRef map, FPMPixelFunctionF function, void *context);

void FPMSaturate(FloatPixMapRef map, bool includeAlpha);
void FPMScaleValues(FloatPixMapRef map, FPMColor scale, FPMColor bias);
void FPMFindExtremes(FloatPixMapRef map, FPMColor *outMin, FPMColor *outMax);
void FPMNormalize(FloatPixMapRef map, bool retainZero, bool perChannel, bool includeAlpha);

// x and y in pixel units from the left and top edges; pixel (i, j) has its centre at
// (i + 0.5, j + 0.5). The map must be non-null and have at least one pixel.
FPMColor FPMSampleLinear(FloatPixMapRef map, FPMWrapMode xMode, FPMWrapMode yMode, float x, float y);
FPMColor FPMSampleCubicHermite(FloatPixMapRef map, FPMWrapMode xMode, FPMWrapMode yMode, float x, float y);
