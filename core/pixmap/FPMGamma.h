#pragma once

#include "pixmap/FloatPixMap.h"

typedef float FPMGamma;

inline constexpr FPMGamma kFPMGammaLinear = 1.0f;
inline constexpr FPMGamma kFPMGammaSRGB = 2.2f;
inline constexpr FPMGamma kFPMGammaTraditionalMac = 1.8f;

// Converts the colour channels in place from gamma fromGamma to gamma toGamma: each becomes
// v to the power fromGamma / toGamma. Alpha is left alone. levels is the number of sample
// values of the integer data the values come from or go to (256 or 65536). Nothing happens for a
// null map, equal gammas or fewer than 2 levels. Nothing is clamped: values above 1 are raised
// like any other, and a negative value raised to a non-integer power becomes NaN.
void FPMApplyGamma(FloatPixMapRef map, uint32_t levels, FPMGamma fromGamma, FPMGamma toGamma);

// What the file readers make of integer samples: alpha becomes sample / (levels - 1), and a colour
// sample that quotient converted by FPMApplyGamma from fileGamma to desiredGamma. levels is 256 or
// 65536. Reading through the tables gives exactly the map that converting the quotients and then
// calling FPMApplyGamma on the whole map would give. For maps with fewer colour samples than
// levels, computing the colour table costs more than converting the map afterwards: then colour
// holds the plain quotients and gammaAfter is set, and the caller converts the finished map with
// FPMApplyGamma(map, levels, fileGamma, desiredGamma). storage is the caller's to release with
// FPMFreeSampleTables; the quotient tables are shared and never freed.
struct FPMSampleTables {
    const float *colour;
    const float *alpha;
    float *storage;
    bool gammaAfter;
};

// Fills *tables for a map of pixelCount pixels; false, with nothing to free, when memory runs out.
bool FPMBuildSampleTables(uint32_t levels, uint64_t pixelCount, FPMGamma fileGamma, FPMGamma desiredGamma,
                          FPMSampleTables *tables);
void FPMFreeSampleTables(FPMSampleTables *tables);
