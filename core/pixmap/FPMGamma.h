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
