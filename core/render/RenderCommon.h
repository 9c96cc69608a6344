// What the renderers share: their output map, the sample count per axis, the weighted mean of
// samples, and the rows of the cylindrical projections (lat-long, Mercator, Gall-Peters) with
// the Gaussian-weighted supersampling of one pixel's footprint in latitude and longitude.
#pragma once

#include <cstdint>

#include "render/PThreadScheduler.h"
#include "sources/SphericalPixelSource.h"
#include "sources/SphericalPixelSourceBatch.h"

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

// For the renders made row by row: whether the output fits a pixel map (as the maps above would
// be but for memory: neither side 0, the pixel count within 32 bits), with the same report when
// it does not.
bool CheckRenderDimensions(uint64_t width, uint64_t height, ErrorCallbackFunction error, void *callbackContext);
bool CheckScaledRenderDimensions(uint64_t size, uint32_t widthFactor, uint32_t heightFactor,
                                 ErrorCallbackFunction error, void *callbackContext);

// A render made row by row whose rows are all alike but for their index: renderRow(context, y,
// pixels) renders row y. Sets up *outRows (width x height) over a context of `contextSize` bytes
// copied from `context`, which the rows' destructor frees; false when memory runs out.
typedef void (*RenderRowFunction)(const void *context, uint64_t y, FPMColor *pixels);
bool SetUpRenderedRows(uint32_t width, uint32_t height, RenderRowFunction renderRow, const void *context,
                       size_t contextSize, RenderedRows *outRows);

// The weighted mean of source samples, all four channels alike.
struct WeightedColorSum {
    FPMColor sum = kFPMColorClear;
    float weight = 0.0f;

    void Add(FPMColor sample, float w)
    {
        weight += w;
        sum.r += w * sample.r;
        sum.g += w * sample.g;
        sum.b += w * sample.b;
        sum.a += w * sample.a;
    }

    FPMColor Mean() const
    {
        float scale = 1.0f / weight;
        return {sum.r * scale, sum.g * scale, sum.b * scale, sum.a * scale};
    }
};

// The mean of an n x n grid of samples in row order, sample (j, k) weighted
// gaussTable[j] * gaussTable[k], summed over j, then k.
FPMColor GaussGridMean(uint32_t n, const float *gaussTable, const FPMColor *samples);

// The Gaussian-weighted mean of n x n source samples over one pixel's footprint (n at most
// kFullGaussCount): rows of samples from latTop in steps of latStep, each row from lonLeft in
// steps of lonStep, sample (j, k) weighted gaussTable[j] * gaussTable[k]. The positions come
// from repeated addition of the steps, so the first and last samples of each axis lie on the
// pixel's edges. The samples are asked for in one call of the source's batch form when it has
// one, else one by one.
FPMColor SampleLatLongFootprint(uint32_t n, const float *gaussTable, float latTop, float latStep, float lonLeft,
                                float lonStep, SphericalPixelSource source, RenderFlags flags);

// The line context of the cylindrical renderers, shared by all rows of one render. Columns are
// equal steps of longitude: the vertical line at u pixels from the left edge is longitude
// (u / halfWidth - 1) * pi, so the map spans -180 to +180 degrees over 2 * halfWidth columns.
struct LatLongRenderContext {
    uint32_t width;
    uint64_t size; // S
    float halfWidth; // S for lat-long, S / 2 for Mercator and Gall-Peters
    float rowScale;  // Gall-Peters: -2 / H, the change of the sine of latitude per row
    uint32_t gaussCount;
    float gaussTable[kFullGaussCount];
    SphericalPixelSource source;
    RenderFlags flags;
};

// A cylindrical projection's row: the latitudes of the row's edges, then RenderCylindricalRow.
typedef void (*CylindricalRowFunction)(const LatLongRenderContext *render, uint64_t index, FPMColor *pixels);

// The context of a cylindrical map of the given size, with the Gaussian table of the flags.
LatLongRenderContext MakeLatLongRenderContext(uint32_t width, uint64_t size, float halfWidth, float rowScale,
                                              RenderFlags flags, SphericalPixelSource source);

// Renders every row of a cylindrical map that the caller has created, one work item per row
// through rowFunction. Returns the map, or releases it and returns null when the render was
// cancelled (silently) or failed (reported through `error`).
FloatPixMapRef RenderCylindricalRows(FloatPixMapRef pixMap, const LatLongRenderContext &render,
                                     CylindricalRowFunction rowFunction, ProgressCallbackFunction progress,
                                     ErrorCallbackFunction error, void *callbackContext);

// The same rows, made on request.
bool SetUpCylindricalRows(uint32_t height, const LatLongRenderContext &render, CylindricalRowFunction rowFunction,
                          RenderedRows *outRows);

// Fills the pixels of a row of a cylindrical map whose footprints span latitudes latTop to
// latBottom: the pixel of column x is sampled from longitude (x / halfWidth - 1) * pi to
// ((x + 1) / halfWidth - 1) * pi.
void RenderCylindricalRow(const LatLongRenderContext *render, FPMColor *pixels, float latTop, float latBottom);
