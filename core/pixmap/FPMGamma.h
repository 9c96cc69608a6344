#pragma once

#include "pixmap/FloatPixMap.h"

typedef float FPMGamma;

inline constexpr FPMGamma kFPMGammaLinear = 1.0f;
inline constexpr FPMGamma kFPMGammaSRGB = 2.2f;
inline constexpr FPMGamma kFPMGammaTraditionalMac = 1.8f;

// Converts the colour channels in place from gamma fromGamma to gamma toGamma: each becomes
// v to the power fromGamma / toGamma. Alpha is left alone. levels is the number of sample
// values of the integer data the values come from or go to (256 or 65536).
void FPMApplyGamma(FloatPixMapRef map, uint32_t levels, FPMGamma fromGamma, FPMGamma toGamma);
