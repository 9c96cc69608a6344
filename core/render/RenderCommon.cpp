#include "render/RenderCommon.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>

#include "sources/MapProjections.h"

// The Gaussian mean of a pixel's samples is compiled for every instruction set Highway targets,
// and chosen at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/RenderCommon.cpp"
#include <hwy/foreach_target.h>

#include <hwy/highway.h>

#include "render/RenderGrid-inl.h"

HWY_BEFORE_NAMESPACE();
namespace kartovel {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

bool AllHaveData(const FPMColor *samples, uint32_t count);

#if HWY_TARGET != HWY_SCALAR
// WeightedColorSum over the grids of kPixels pixels, the four channels of a sample in the four
// lanes of one vector: for each pixel the same products and sums in the same order. Each pixel's
// sum is one chain of additions, each waiting on the one before; the pixels' chains are
// independent, and formed in one loop they are added to together.
template <uint32_t kPixels>
HWY_INLINE void SumGrids(uint32_t n, const float *gaussTable, const FPMColor *const *samples, FPMColor *means)
{
    const hn::FixedTag<float, 4> d;
    // The loops over the pixels are unrolled so that the sums stay in registers.
    hn::Vec<decltype(d)> sums[kPixels];
#pragma GCC unroll 8
    for (uint32_t p = 0; p < kPixels; p++) {
        sums[p] = hn::Zero(d);
    }
    float weight = 0.0f;
    uint32_t i = 0;
    for (uint32_t j = 0; j < n; j++) {
        for (uint32_t k = 0; k < n; k++, i++) {
            const float w = gaussTable[j] * gaussTable[k];
            weight += w;
            const auto vw = hn::Set(d, w);
#pragma GCC unroll 8
            for (uint32_t p = 0; p < kPixels; p++) {
                sums[p] = hn::Add(sums[p], hn::Mul(vw, hn::LoadU(d, &samples[p][i].r)));
            }
        }
    }
    const auto scale = hn::Set(d, 1.0f / weight);
#pragma GCC unroll 8
    for (uint32_t p = 0; p < kPixels; p++) {
        hn::StoreU(hn::Mul(sums[p], scale), d, &means[p].r);
    }
}
#endif

// The Gaussian mean of one pixel's grid. (Highway's scalar target has one lane: there
// WeightedColorSum itself.)
FPMColor GridMean(uint32_t n, const float *gaussTable, const FPMColor *samples)
{
#if HWY_TARGET == HWY_SCALAR
    return WeightedGridMean(n, gaussTable, samples);
#else
    FPMColor mean;
    SumGrids<1>(n, gaussTable, &samples, &mean);
    return mean;
#endif
}

#if HWY_TARGET != HWY_SCALAR
// SumGrids of kGridMeanPixels pixels with the pixels side by side, each pixel's four channels in
// four lanes of the widest vector (a quarter of AVX-512's, half of AVX2's): each lane sees the
// same products and sums in the same order. Every sample's alpha is compared with the mark of no
// data on the way: false, with the means unset, where one has none.
HWY_INLINE bool SumGridsSideBySide(uint32_t n, const float *gaussTable, const FPMColor *const *samples,
                                   FPMColor *means)
{
    const hn::ScalableTag<float> d;
    using V = hn::Vec<decltype(d)>;
    constexpr size_t kGroup = hn::MaxLanes(decltype(d)()) / 4;  // pixels a vector
    static_assert(kGridMeanPixels % kGroup == 0, "whole vectors of pixels");
    constexpr size_t kVectors = kGridMeanPixels / kGroup;
    const auto load = [&](size_t v, uint32_t i) HWY_ATTR __attribute__((always_inline)) {
        const float *const *group = reinterpret_cast<const float *const *>(samples + v * kGroup);
        if constexpr (kGroup == 4) {
            const hn::Half<decltype(d)> dh;
            const hn::Half<decltype(dh)> dq;
            return hn::Combine(d, hn::Combine(dh, hn::LoadU(dq, group[3] + 4 * i), hn::LoadU(dq, group[2] + 4 * i)),
                               hn::Combine(dh, hn::LoadU(dq, group[1] + 4 * i), hn::LoadU(dq, group[0] + 4 * i)));
        } else if constexpr (kGroup == 2) {
            const hn::Half<decltype(d)> dh;
            return hn::Combine(d, hn::LoadU(dh, group[1] + 4 * i), hn::LoadU(dh, group[0] + 4 * i));
        } else {
            return hn::LoadU(d, group[0] + 4 * i);
        }
    };
    V sums[kVectors];
#pragma GCC unroll 8
    for (size_t v = 0; v < kVectors; v++) {
        sums[v] = hn::Zero(d);
    }
    const auto none = hn::Set(d, kFPMNegativeInfinity);
    auto missing = hn::FirstN(d, 0);
    float weight = 0.0f;
    uint32_t i = 0;
    for (uint32_t j = 0; j < n; j++) {
        for (uint32_t k = 0; k < n; k++, i++) {
            const float w = gaussTable[j] * gaussTable[k];
            weight += w;
            const auto vw = hn::Set(d, w);
#pragma GCC unroll 8
            for (size_t v = 0; v < kVectors; v++) {
                const V sample = load(v, i);
                missing = hn::Or(missing, hn::Eq(sample, none));
                sums[v] = hn::Add(sums[v], hn::Mul(vw, sample));
            }
        }
    }
    const hn::RebindToSigned<decltype(d)> di;
    const auto alpha = hn::RebindMask(d, hn::Eq(hn::And(hn::Iota(di, 0), hn::Set(di, 3)), hn::Set(di, 3)));
    if (!hn::AllFalse(d, hn::And(missing, alpha))) {
        return false;
    }
    const auto scale = hn::Set(d, 1.0f / weight);
#pragma GCC unroll 8
    for (size_t v = 0; v < kVectors; v++) {
        hn::StoreU(hn::Mul(sums[v], scale), d, &means[v * kGroup].r);
    }
    return true;
}
#endif

// GridMean of up to kGridMeanPixels grids, kGridMeanPixels of them summed together; false where a
// sample has no data (SphericalSampleHasData), the means then unset.
bool GridMeans(uint32_t n, const float *gaussTable, const FPMColor *const *samples, uint32_t count,
               FPMColor *means)
{
#if HWY_TARGET != HWY_SCALAR
    if (count == kGridMeanPixels) {
        return SumGridsSideBySide(n, gaussTable, samples, means);
    }
#endif
    for (uint32_t p = 0; p < count; p++) {
        if (!AllHaveData(samples[p], n * n)) {
            return false;
        }
        means[p] = GridMean(n, gaussTable, samples[p]);
    }
    return true;
}

// The n x n points of a footprint grid in row order, each row's latitude n times and the row's
// longitudes (by repeated addition from latTop and lonLeft), as FillFootprintGrid gives them,
// where a vector holds a row: a whole vector at a time, the last of which may write up to a
// vector's floats past the points. False, and nothing written, where a row is wider.
bool FootprintGridPositions(uint32_t n, float latTop, float latStep, float lonLeft, float lonStep, float *latitudes,
                            float *longitudes)
{
    const hn::ScalableTag<float> d;
    if (n > hn::Lanes(d) || n > RenderGridCells::kMaxSide) {
        return false;
    }
    RenderForEachGridVector(d, n, lonLeft, lonStep, latTop, latStep,
                            [&](size_t i, hn::Vec<decltype(d)> longitude, hn::Vec<decltype(d)> latitude)
                                __attribute__((always_inline)) {
                                hn::StoreU(latitude, d, latitudes + i);
                                hn::StoreU(longitude, d, longitudes + i);
                            });
    return true;
}

// Whether every one of the count samples has data (SphericalSampleHasData): their alphas compared
// with the mark of no data a vector of floats at a time (Eq is false for NaN, as != is true).
bool AllHaveData(const FPMColor *samples, uint32_t count)
{
    const float *values = &samples[0].r;
    const size_t floats = size_t(count) * 4;
    size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<float> d;
    const hn::RebindToSigned<decltype(d)> di;
    const size_t lanes = hn::Lanes(d);
    const auto none = hn::Set(d, kFPMNegativeInfinity);
    // The alpha lanes: a pixel's four channels start at a multiple of four lanes.
    const auto alpha = hn::RebindMask(d, hn::Eq(hn::And(hn::Iota(di, 0), hn::Set(di, 3)), hn::Set(di, 3)));
    auto missing = hn::FirstN(d, 0);
    for (; i + lanes <= floats; i += lanes) {
        missing = hn::Or(missing, hn::Eq(hn::LoadU(d, values + i), none));
    }
    if (!hn::AllFalse(d, hn::And(missing, alpha))) {
        return false;
    }
#endif
    bool all = true;
    for (; i < floats; i += 4) {
        all &= values[i + 3] != kFPMNegativeInfinity;
    }
    return all;
}

} // namespace HWY_NAMESPACE
} // namespace kartovel
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace kartovel {
HWY_EXPORT(GridMean);
HWY_EXPORT(GridMeans);
HWY_EXPORT(AllHaveData);
HWY_EXPORT(FootprintGridPositions);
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

static void ReportDimensions(Dimension128 width, Dimension128 height, const FPMDiagnostics &diagnostics)
{
    if (width <= UINT64_MAX && height <= UINT64_MAX) {
        diagnostics.ReportFormat("Could not create a %llu by %llu pixel pixmap.",
                                 static_cast<unsigned long long>(width), static_cast<unsigned long long>(height));
    } else {
        char widthText[40], heightText[40];
        diagnostics.ReportFormat("Could not create a %s by %s pixel pixmap.", FormatDimension(width, widthText),
                                 FormatDimension(height, heightText));
    }
}

// The sizes FPMCreate takes, for a render of `size`.
static bool CheckOrReport(uint64_t size, Dimension128 width, Dimension128 height, const FPMDiagnostics &diagnostics)
{
    if (size == 0) {
        diagnostics.Report("Size must be non-zero.");
        return false;
    }
    if (width != 0 && height != 0 && width <= UINT32_MAX && height <= UINT32_MAX && width * height <= UINT32_MAX) {
        return true;
    }
    ReportDimensions(width, height, diagnostics);
    return false;
}

bool CheckRenderSize(uint64_t size, uint64_t width, uint64_t height, const FPMDiagnostics &diagnostics)
{
    return CheckOrReport(size, width, height, diagnostics);
}

bool CheckScaledRenderSize(uint64_t size, uint32_t widthFactor, uint32_t heightFactor,
                           const FPMDiagnostics &diagnostics)
{
    return CheckOrReport(size, Dimension128(size) * widthFactor, Dimension128(size) * heightFactor, diagnostics);
}

namespace {

// The context of a render made row by row: the row function and a copy of its context.
struct RowsContext {
    RenderRowFunction renderRow;
    void *context;
};

bool RenderOneRow(uint32_t y, FPMColor *pixels, void *context)
{
    const auto *rows = static_cast<const RowsContext *>(context);
    rows->renderRow(rows->context, y, pixels);
    return true;
}

void DestroyRowsContext(void *context)
{
    auto *rows = static_cast<RowsContext *>(context);
    if (rows != nullptr) {
        free(rows->context);
        free(rows);
    }
}

} // namespace

bool SetUpRenderedRows(uint32_t width, uint32_t height, RenderRowFunction renderRow, const void *context,
                       size_t contextSize, RenderedRows *outRows)
{
    auto *rows = static_cast<RowsContext *>(malloc(sizeof(RowsContext)));
    void *copy = malloc(contextSize);
    if (rows == nullptr || copy == nullptr) {
        free(rows);
        free(copy);
        return false;
    }
    memcpy(copy, context, contextSize);
    *rows = {renderRow, copy};
    *outRows = {{width, height, RenderOneRow, rows, nullptr, nullptr}, DestroyRowsContext};
    return true;
}

FPMPixMapRef CreateRenderPixMap(uint64_t width, uint64_t height, const FPMDiagnostics &diagnostics)
{
    if (width <= UINT32_MAX && height <= UINT32_MAX) {
        FPMPixMapRef map = FPMCreate(FPMMakeSize(static_cast<uint32_t>(width), static_cast<uint32_t>(height)));
        if (map != nullptr) {
            return map;
        }
    }
    ReportDimensions(width, height, diagnostics);
    return nullptr;
}

namespace {

bool AllHaveData(const FPMColor *samples, uint32_t count)
{
    using namespace kartovel;
    return HWY_DYNAMIC_DISPATCH(AllHaveData)(samples, count);
}

} // namespace

FPMColor GaussGridMean(uint32_t n, const float *gaussTable, const FPMColor *samples)
{
    using namespace kartovel;
    if (!AllHaveData(samples, n * n)) {
        return WeightedGridMean(n, gaussTable, samples); // WeightedColorSum leaves those out
    }
    return HWY_DYNAMIC_DISPATCH(GridMean)(n, gaussTable, samples);
}

void GaussGridMeans(uint32_t n, const float *gaussTable, const FPMColor *const *samples, uint32_t count,
                    FPMColor *means)
{
    using namespace kartovel;
    if (HWY_DYNAMIC_DISPATCH(GridMeans)(n, gaussTable, samples, count, means)) {
        return;
    }
    for (uint32_t p = 0; p < count; p++) {
        means[p] = GaussGridMean(n, gaussTable, samples[p]);
    }
}

FPMColor EqualMean(const FPMColor *samples, uint32_t count)
{
    if (!AllHaveData(samples, count)) {
        FPMColor sum = kFPMColorClear;
        uint32_t held = 0;
        for (uint32_t i = 0; i < count; i++) {
            if (SphericalSampleHasData(samples[i])) {
                sum.r += samples[i].r;
                sum.g += samples[i].g;
                sum.b += samples[i].b;
                sum.a += samples[i].a;
                held++;
            }
        }
        if (held == 0) {
            return kFPMColorClear;
        }
        const float n = static_cast<float>(held);
        return {sum.r / n, sum.g / n, sum.b / n, sum.a / static_cast<float>(count)};
    }
    FPMColor sum = kFPMColorClear;
    for (uint32_t i = 0; i < count; i++) {
        sum.r += samples[i].r;
        sum.g += samples[i].g;
        sum.b += samples[i].b;
        sum.a += samples[i].a;
    }
    const float n = static_cast<float>(count);
    return {sum.r / n, sum.g / n, sum.b / n, sum.a / n};
}

uint64_t JitterSeedForFlags(RenderFlags flags)
{
    return (flags & kRenderJitter) ? static_cast<uint64_t>(rand()) : 0;
}

namespace {

// The grid's positions, row after row: a row's latitude n times and the row's longitudes, whose
// sums are formed once. With n known at compile time a row is a few whole-vector stores.
template <uint32_t kN>
void FillFootprintGrid(uint32_t n, float latTop, float latStep, const float *rowLongitudes, float *latitudes,
                       float *longitudes)
{
    const uint32_t count = kN != 0 ? kN : n;
    float latitude = latTop;
    for (uint32_t j = 0; j < count; j++, latitudes += count, longitudes += count) {
        if constexpr (kN >= 4) {
            // The latitude in four lanes, stored from 0 in steps of four and once more to end
            // the row (overlapping the store before it).
            typedef float Four __attribute__((vector_size(16)));
            const Four four = {latitude, latitude, latitude, latitude};
            for (uint32_t k = 0; k + 4 <= kN; k += 4) {
                memcpy(latitudes + k, &four, sizeof four);
            }
            memcpy(latitudes + kN - 4, &four, sizeof four);
        } else {
            for (uint32_t k = 0; k < count; k++) {
                latitudes[k] = latitude;
            }
        }
        memcpy(longitudes, rowLongitudes, count * sizeof(float));
        latitude += latStep;
    }
}

} // namespace

namespace {

// The positions of a footprint grid (SampleLatLongFootprintGrid) into latitudes and longitudes,
// which have room for the widest vector past the n * n points (written into, as padding).
void FootprintGrid(uint32_t n, float latTop, float latStep, float lonLeft, float lonStep, float *latitudes,
                   float *longitudes)
{
    using namespace kartovel;
    if (HWY_DYNAMIC_DISPATCH(FootprintGridPositions)(n, latTop, latStep, lonLeft, lonStep, latitudes, longitudes)) {
        return;
    }
    float rowLongitudes[kFullGaussCount];
    float longitude = lonLeft;
    for (uint32_t k = 0; k < n; k++) {
        rowLongitudes[k] = longitude;
        longitude += lonStep;
    }
    if (n == kFullGaussCount) {
        FillFootprintGrid<kFullGaussCount>(n, latTop, latStep, rowLongitudes, latitudes, longitudes);
    } else if (n == kFastGaussCount) {
        FillFootprintGrid<kFastGaussCount>(n, latTop, latStep, rowLongitudes, latitudes, longitudes);
    } else {
        FillFootprintGrid<0>(n, latTop, latStep, rowLongitudes, latitudes, longitudes);
    }
}

// Positions for kFullGaussCount^2 points, and room for the widest vector past them.
struct FootprintPositions {
    alignas(64) float latitudes[kFullGaussCount * kFullGaussCount + 16];
    alignas(64) float longitudes[kFullGaussCount * kFullGaussCount + 16];
};

// The first count points are set by the callers, which g++ cannot see; clearing the whole arrays
// for each pixel would cost more than the 9 samples of a fast render.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
void SamplePositions(SphericalPixelSource source, RenderFlags flags, const FootprintPositions &positions,
                     uint32_t count, FPMColor *samples)
{
    SampleSphericalPixelSource(source, flags, kCoordsLatLongRad, positions.latitudes, positions.longitudes, nullptr,
                               count, samples);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace

void SampleLatLongFootprintGrid(uint32_t n, float latTop, float latStep, float lonLeft, float lonStep,
                                 SphericalPixelSource source, RenderFlags flags, FPMColor *samples)
{
    FootprintPositions positions;
    FootprintGrid(n, latTop, latStep, lonLeft, lonStep, positions.latitudes, positions.longitudes);
    SamplePositions(source, flags, positions, n * n, samples);
}

FPMColor SampleLatLongFootprint(uint32_t n, const float *gaussTable, float latTop, float latStep, float lonLeft,
                                float lonStep, SphericalPixelSource source, RenderFlags flags)
{
    FPMColor samples[kFullGaussCount * kFullGaussCount];
    SampleLatLongFootprintGrid(n, latTop, latStep, lonLeft, lonStep, source, flags, samples);
    return GaussGridMean(n, gaussTable, samples);
}

LatLongRenderContext MakeLatLongRenderContext(uint32_t width, uint64_t size, float halfWidth, float rowScale,
                                              RowLatitudeFunction rowLatitude, RenderFlags flags,
                                              SphericalPixelSource source)
{
    LatLongRenderContext context;
    context.width = width;
    context.size = size;
    context.halfWidth = halfWidth;
    context.rowScale = rowScale;
    context.rowLatitude = rowLatitude;
    context.rowLatitudeSlope = nullptr;
    context.gaussCount = GaussCountForFlags(flags);
    BuildGaussTable(context.gaussCount, context.gaussTable);
    context.source = source;
    context.flags = flags;
    // The Gaussian ignores jitter on these projections; only the area filter draws a seed.
    context.jitterSeed = (flags & kRenderAreaFilter) ? JitterSeedForFlags(flags) : 0;
    return context;
}

namespace {

constexpr uint32_t kMaxSamples = kFullGaussCount * kFullGaussCount;

// The count points (latitudes[i], longitudes[i]), asked for in one call and equally weighted.
FPMColor SampleLatLongPoints(const LatLongRenderContext &render, const float *latitudes, const float *longitudes,
                             uint32_t count)
{
    FPMColor samples[kMaxSamples];
    SampleSphericalPixelSource(render.source, render.flags, kCoordsLatLongRad, latitudes, longitudes, nullptr, count,
                               samples);
    return EqualMean(samples, count);
}

float ColumnLongitude(const LatLongRenderContext &render, float u)
{
    return CylindricalLongitudeOfColumn(render.halfWidth, u);
}

// The Gaussian: n x n samples from edge to edge of the footprint, evenly spaced in latitude.
void RenderGaussianRow(const LatLongRenderContext &render, uint64_t index, FPMColor *pixel)
{
    const uint32_t n = render.gaussCount;
    const float row = static_cast<float>(index);
    // The edges are taken from the pixel centre (row + 0.5) minus and plus one half.
    const float latTop = render.rowLatitude(&render, (row - 0.5f) + 0.5f);
    const float latBottom = render.rowLatitude(&render, (row + 0.5f) + 0.5f);
    const float latStep = (latBottom - latTop) / static_cast<float>(n - 1);
    // The samples of kGridMeanPixels pixels, then their means together. Small grids (the fast
    // render's 3 x 3) of those pixels are asked for in one call, one after the other, so that the
    // source's vectors are filled; the larger ones a pixel at a time, so that the bilinear fetch
    // finds one pixel's footprint in a chunk.
    const bool together = n * n * kGridMeanPixels <= kMaxSamples;
    FPMColor samples[kGridMeanPixels][kMaxSamples];
    const FPMColor *grids[kGridMeanPixels];
    FootprintPositions positions;
    for (uint32_t x = 0; x < render.width; x += kGridMeanPixels) {
        const uint32_t count = render.width - x < kGridMeanPixels ? render.width - x : kGridMeanPixels;
        for (uint32_t p = 0; p < count; p++) {
            const float column = static_cast<float>(x + p);
            float lonLeft = ColumnLongitude(render, (column - 0.5f) + 0.5f);
            float lonRight = ColumnLongitude(render, (column + 0.5f) + 0.5f);
            float lonStep = (lonRight - lonLeft) / static_cast<float>(n - 1);
            // Each grid's padding is overwritten by the next grid.
            const size_t at = together ? size_t(p) * n * n : 0;
            FootprintGrid(n, latTop, latStep, lonLeft, lonStep, positions.latitudes + at, positions.longitudes + at);
            if (together) {
                grids[p] = samples[0] + at;
            } else {
                SamplePositions(render.source, render.flags, positions, n * n, samples[p]);
                grids[p] = samples[p];
            }
        }
        if (together) {
            SamplePositions(render.source, render.flags, positions, count * n * n, samples[0]);
        }
        GaussGridMeans(n, render.gaussTable, grids, count, pixel + x);
    }
}

// The area filter: the centres of n x n equal cells of the footprint; the n latitudes serve the
// whole row.
void RenderAreaRow(const LatLongRenderContext &render, uint64_t index, FPMColor *pixel)
{
    const uint32_t n = render.gaussCount;
    const float row = static_cast<float>(index);
    float rowLatitudes[kFullGaussCount];
    for (uint32_t j = 0; j < n; j++) {
        rowLatitudes[j] = render.rowLatitude(&render, row + AreaCellCentre(j, n));
    }
    float cellCentres[kFullGaussCount];
    for (uint32_t k = 0; k < n; k++) {
        cellCentres[k] = AreaCellCentre(k, n);
    }
    float latitudes[kMaxSamples], longitudes[kMaxSamples];
    for (uint32_t x = 0; x < render.width; x++) {
        const float column = static_cast<float>(x);
        float columnLongitudes[kFullGaussCount];
        for (uint32_t k = 0; k < n; k++) {
            columnLongitudes[k] = ColumnLongitude(render, column + cellCentres[k]);
        }
        uint32_t i = 0;
        for (uint32_t j = 0; j < n; j++) {
            for (uint32_t k = 0; k < n; k++, i++) {
                latitudes[i] = rowLatitudes[j];
                longitudes[i] = columnLongitudes[k];
            }
        }
        pixel[x] = SampleLatLongPoints(render, latitudes, longitudes, n * n);
    }
}

// The area filter with jitter: one random point in each of the n x n cells.
void RenderJitteredAreaRow(const LatLongRenderContext &render, uint64_t index, FPMColor *pixel)
{
    const uint32_t n = render.gaussCount;
    const float row = static_cast<float>(index);
    RowRandom random(render.jitterSeed, 0, index);
    float latitudes[kMaxSamples], longitudes[kMaxSamples];
    for (uint32_t x = 0; x < render.width; x++) {
        const float column = static_cast<float>(x);
        uint32_t i = 0;
        for (uint32_t j = 0; j < n; j++) {
            for (uint32_t k = 0; k < n; k++, i++) {
                float down = AreaCellPoint(j, n, random.NextCellFraction());
                float across = AreaCellPoint(k, n, random.NextCellFraction());
                latitudes[i] = render.rowLatitude(&render, row + down);
                longitudes[i] = ColumnLongitude(render, column + across);
            }
        }
        pixel[x] = SampleLatLongPoints(render, latitudes, longitudes, n * n);
    }
}

// The lanczos filter: each pixel's footprint, the direction of its centre and its derivatives by
// column (pi / halfWidth radians of longitude) and by row (the row's latitude slope).
void RenderLanczosRow(const LatLongRenderContext &render, uint64_t index, FPMColor *pixels)
{
    const float v = static_cast<float>(index) + 0.5f;
    const float latitude = render.rowLatitude(&render, v);
    const float slope = render.rowLatitudeSlope != nullptr
                            ? render.rowLatitudeSlope(&render, v)
                            : render.rowLatitude(&render, v + 0.5f) - render.rowLatitude(&render, v - 0.5f);
    const float lonStep = kPiF / render.halfWidth;
    const float cosLat = cosf(latitude), sinLat = sinf(latitude);
    SphericalFootprint footprints[kSphericalChunk];
    for (uint32_t x = 0; x < render.width; x += kSphericalChunk) {
        const uint32_t count = render.width - x < kSphericalChunk ? render.width - x : kSphericalChunk;
        for (uint32_t p = 0; p < count; p++) {
            const float longitude = ColumnLongitude(render, static_cast<float>(x + p) + 0.5f);
            const float cosLon = cosf(longitude), sinLon = sinf(longitude);
            footprints[p] = {{cosLat * sinLon, sinLat, cosLat * cosLon},
                             {lonStep * (cosLat * cosLon), 0.0f, lonStep * -(cosLat * sinLon)},
                             {slope * -(sinLat * sinLon), slope * cosLat, slope * -(sinLat * cosLon)}};
        }
        SampleSphericalFootprints(render.source, render.flags, footprints, count, pixels + x);
    }
}

// Row `index` of a cylindrical map into pixels[0] to pixels[width - 1], by the filter of the flags.
void RenderCylindricalRow(const LatLongRenderContext &render, uint64_t index, FPMColor *pixels)
{
    if (render.flags & kRenderLanczos) {
        RenderLanczosRow(render, index, pixels);
    } else if (!(render.flags & kRenderAreaFilter)) {
        RenderGaussianRow(render, index, pixels);
    } else if (render.flags & kRenderJitter) {
        RenderJitteredAreaRow(render, index, pixels);
    } else {
        RenderAreaRow(render, index, pixels);
    }
}

void RenderRequestedRow(const void *context, uint64_t y, FPMColor *pixels)
{
    RenderCylindricalRow(*static_cast<const LatLongRenderContext *>(context), y, pixels);
}

} // namespace

bool SetUpCylindricalRows(uint32_t height, const LatLongRenderContext &render, RenderedRows *outRows)
{
    return SetUpRenderedRows(render.width, height, RenderRequestedRow, &render, sizeof render, outRows);
}

#endif // HWY_ONCE
