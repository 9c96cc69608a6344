#pragma once

#include "pixmap/FPMGamma.h"
#include "pixmap/FPMPixMap.h"

enum : uint32_t {
    kFPMQuantizeClamp = 4,
};

// Maps sourceMin..sourceMax onto `levels` evenly spaced values from destMin to destMax, in
// place, on all four channels: t = (v - sourceMin) scaled to 0..levels - 1, rounded to the
// nearest integer (halfway away from zero), then placed in the destination range. No dithering.
// With kFPMQuantizeClamp, t is clamped to 0..levels - 1 before rounding and NaN becomes the top
// level (destMax); without it values outside the source range land outside the destination
// range, and NaN stays NaN.
// An empty source range (sourceMax == sourceMin) has nothing to spread: every value but NaN,
// infinities included, becomes destMin; NaN is treated as above (destMax with the clamp, NaN
// without). With levels == 1 every value but NaN becomes destMin. Nothing is ever converted to an
// integer type, so NaN and infinities are safe. A null map is left alone.
void FPMQuantize(FPMPixMapRef map, uint32_t levels, uint32_t options, float sourceMin, float sourceMax,
                 float destMin, float destMax);

// FPMApplyGamma(map, levels, fromGamma, toGamma), then FPMQuantize(map, levels, kFPMQuantizeClamp,
// 0, 1, 0, levels - 1): the same values, for the writers of integer samples. For 8-bit samples
// the power is estimated on vectors, and powf raises only the colours whose estimate lies near
// the edge between two levels.
void FPMQuantizeWithGamma(FPMPixMapRef map, uint32_t levels, FPMGamma fromGamma, FPMGamma toGamma);
