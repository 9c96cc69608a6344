// What the renderers share: their output map, the sample count per axis and the
// Gaussian-weighted supersampling of one pixel's footprint in latitude and longitude.
#pragma once

#include <cstdint>

#include "sources/SphericalPixelSource.h"

// Samples per axis of one output pixel: 3 with kRenderFast, otherwise 11.
inline constexpr uint32_t kFastGaussCount = 3;
inline constexpr uint32_t kFullGaussCount = 11;
inline constexpr uint32_t GaussCountForFlags(RenderFlags flags)
{
    return (flags & kRenderFast) ? kFastGaussCount : kFullGaussCount;
}

// Creates the output map of a renderer. When width or height does not fit the pixel map's
// 32-bit dimensions, or the map cannot be allocated, reports
// "Could not create a %llu by %llu pixel pixmap.\n" with the full requested dimensions and
// returns null.
FloatPixMapRef CreateRenderPixMap(uint64_t width, uint64_t height, ErrorCallbackFunction error,
                                  void *callbackContext);

// The same for an output of (size * widthFactor) by (size * heightFactor) pixels. The products
// are formed without overflow, so that even a size near 2^64 is reported with its true
// dimensions rather than wrapped ones.
FloatPixMapRef CreateScaledRenderPixMap(uint64_t size, uint32_t widthFactor, uint32_t heightFactor,
                                        ErrorCallbackFunction error, void *callbackContext);

// The Gaussian-weighted mean of n x n source samples over one pixel's footprint: rows of
// samples from latTop in steps of latStep, each row from lonLeft in steps of lonStep, sample
// (j, k) weighted gaussTable[j] * gaussTable[k]. The positions come from repeated addition of
// the steps, so the first and last samples of each axis lie on the pixel's edges.
FPMColor SampleLatLongFootprint(uint32_t n, const float *gaussTable, float latTop, float latStep, float lonLeft,
                                float lonStep, SphericalPixelSourceFunction source, void *sourceContext,
                                RenderFlags flags);
