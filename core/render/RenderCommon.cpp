#include "render/RenderCommon.h"

#include <cstdio>

// The Gaussian mean of a pixel's samples is compiled for every instruction set Highway targets,
// and chosen at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/RenderCommon.cpp"
#include <hwy/foreach_target.h>

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace kartovel {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// WeightedColorSum over the grid, the four channels of a sample in the four lanes of one vector:
// the same products and sums in the same order. (Highway's scalar target has one lane: there
// WeightedColorSum itself.)
FPMColor GridMean(uint32_t n, const float *gaussTable, const FPMColor *samples)
{
#if HWY_TARGET == HWY_SCALAR
    WeightedColorSum sum;
    uint32_t i = 0;
    for (uint32_t j = 0; j < n; j++) {
        for (uint32_t k = 0; k < n; k++, i++) {
            sum.Add(samples[i], gaussTable[j] * gaussTable[k]);
        }
    }
    return sum.Mean();
#else
    const hn::FixedTag<float, 4> d;
    auto sum = hn::Zero(d);
    float weight = 0.0f;
    uint32_t i = 0;
    for (uint32_t j = 0; j < n; j++) {
        for (uint32_t k = 0; k < n; k++, i++) {
            const float w = gaussTable[j] * gaussTable[k];
            weight += w;
            sum = hn::Add(sum, hn::Mul(hn::Set(d, w), hn::LoadU(d, &samples[i].r)));
        }
    }
    FPMColor mean;
    hn::StoreU(hn::Mul(sum, hn::Set(d, 1.0f / weight)), d, &mean.r);
    return mean;
#endif
}

} // namespace HWY_NAMESPACE
} // namespace kartovel
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace kartovel {
HWY_EXPORT(GridMean);
} // namespace kartovel

__extension__ typedef unsigned __int128 Dimension128;

// Decimal digits of a 128-bit value; buffer holds at least 40 characters.
static const char *FormatDimension(Dimension128 value, char *buffer)
{
    char *p = buffer + 39;
    *p = '\0';
    do {
        *--p = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return p;
}

static FloatPixMapRef CreateOrReport(Dimension128 width, Dimension128 height, ErrorCallbackFunction error,
                                     void *callbackContext)
{
    if (width <= UINT32_MAX && height <= UINT32_MAX) {
        FloatPixMapRef map = FPMCreate(FPMMakeSize(static_cast<uint32_t>(width), static_cast<uint32_t>(height)));
        if (map != nullptr) {
            return map;
        }
    }
    if (width <= UINT64_MAX && height <= UINT64_MAX) {
        CallErrorCallbackWithFormat(error, callbackContext, "Could not create a %llu by %llu pixel pixmap.\n",
                                    static_cast<unsigned long long>(width),
                                    static_cast<unsigned long long>(height));
    } else {
        char widthText[40], heightText[40];
        CallErrorCallbackWithFormat(error, callbackContext, "Could not create a %s by %s pixel pixmap.\n",
                                    FormatDimension(width, widthText), FormatDimension(height, heightText));
    }
    return nullptr;
}

FloatPixMapRef CreateRenderPixMap(uint64_t width, uint64_t height, ErrorCallbackFunction error,
                                  void *callbackContext)
{
    return CreateOrReport(width, height, error, callbackContext);
}

FloatPixMapRef CreateScaledRenderPixMap(uint64_t size, uint32_t widthFactor, uint32_t heightFactor,
                                        ErrorCallbackFunction error, void *callbackContext)
{
    return CreateOrReport(Dimension128(size) * widthFactor, Dimension128(size) * heightFactor, error,
                          callbackContext);
}

FPMColor GaussGridMean(uint32_t n, const float *gaussTable, const FPMColor *samples)
{
    using namespace kartovel;
    return HWY_DYNAMIC_DISPATCH(GridMean)(n, gaussTable, samples);
}

FPMColor SampleLatLongFootprint(uint32_t n, const float *gaussTable, float latTop, float latStep, float lonLeft,
                                float lonStep, SphericalPixelSource source, RenderFlags flags)
{
    constexpr uint32_t kMaxSamples = kFullGaussCount * kFullGaussCount;
    // Every row has the same longitudes: the sums are formed once.
    float rowLongitudes[kFullGaussCount];
    float longitude = lonLeft;
    for (uint32_t k = 0; k < n; k++) {
        rowLongitudes[k] = longitude;
        longitude += lonStep;
    }
    float latitudes[kMaxSamples], longitudes[kMaxSamples];
    uint32_t i = 0;
    float latitude = latTop;
    for (uint32_t j = 0; j < n; j++) {
        for (uint32_t k = 0; k < n; k++, i++) {
            latitudes[i] = latitude;
            longitudes[i] = rowLongitudes[k];
        }
        latitude += latStep;
    }

    FPMColor samples[kMaxSamples];
    // The n * n positions are all set above, which g++ cannot see; clearing the whole arrays for
    // each pixel would cost more than the 9 samples of a fast render.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    SampleSphericalPixelSource(source, flags, kCoordsLatLongRad, latitudes, longitudes, nullptr, n * n, samples);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    return GaussGridMean(n, gaussTable, samples);
}

FloatPixMapRef RenderCylindricalRows(FloatPixMapRef pixMap, uint64_t size, float halfWidth, float rowScale,
                                     RenderLineFunction lineFunction, RenderFlags flags, SphericalPixelSource source,
                                     ProgressCallbackFunction progress, ErrorCallbackFunction error,
                                     void *callbackContext)
{
    float gaussTable[kFullGaussCount];
    LatLongRenderContext context;
    context.pixMap = pixMap;
    context.size = size;
    context.halfWidth = halfWidth;
    context.rowScale = rowScale;
    context.gaussCount = GaussCountForFlags(flags);
    context.gaussTable = gaussTable;
    context.source = source;
    context.flags = flags;
    BuildGaussTable(context.gaussCount, gaussTable);

    FPMParallelResult result =
        ScheduleRender(lineFunction, &context, FPMGetHeight(pixMap), 0, 1, progress, callbackContext);
    if (!ReportScheduleOutcome(result, error, callbackContext)) {
        FPMRelease(&pixMap);
        return nullptr;
    }
    return pixMap;
}

void RenderCylindricalRow(const LatLongRenderContext *render, uint64_t index, float latTop, float latBottom)
{
    const uint32_t n = render->gaussCount;
    const float latStep = (latBottom - latTop) / static_cast<float>(n - 1);
    FPMColor *pixel = FPMGetPixelPointer(render->pixMap, FPMMakePoint(0, static_cast<FPMDimension>(index)));
    const uint32_t width = FPMGetWidth(render->pixMap);
    for (uint32_t x = 0; x < width; x++) {
        // The edges are taken from the pixel centre (x + 0.5) minus and plus one half.
        const float column = static_cast<float>(x);
        float lonLeft = (((column - 0.5f) + 0.5f) / render->halfWidth - 1.0f) * kPiF;
        float lonRight = (((column + 0.5f) + 0.5f) / render->halfWidth - 1.0f) * kPiF;
        float lonStep = (lonRight - lonLeft) / static_cast<float>(n - 1);
        pixel[x] = SampleLatLongFootprint(n, render->gaussTable, latTop, latStep, lonLeft, lonStep, render->source,
                                          render->flags);
    }
}

#endif // HWY_ONCE
