// Cube renderers: the six faces of the cube, placed in the cells of an image layout (strips and
// crosses, see ReadCube.h), made image row after image row.
#include "render/RenderToCube.h"

#include <algorithm>
#include <new>

#include "render/RenderCommon.h"
#include "sources/ReadCube.h"

#ifndef KARTOVEL_CUBE_GRID_CONSTANTS
#define KARTOVEL_CUBE_GRID_CONSTANTS
inline constexpr uint32_t kMaxSamples = kFullGaussCount * kFullGaussCount;
// Floats beyond the last sample that the grid's vector code may write: the widest vector's.
inline constexpr uint32_t kGridPadding = 16;
#endif

// The directions of a pixel's grid of samples are compiled for every instruction set Highway
// targets, and chosen at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/RenderToCube.cpp"
#include <hwy/foreach_target.h>

#include <hwy/highway.h>

#include "render/RenderGrid-inl.h"

HWY_BEFORE_NAMESPACE();
namespace kartovel {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The directions centre + u * right + v * down of an n x n grid of face points in row order, u
// from uStart and v from vStart in steps of `step` (by repeated addition, so that every row
// has the same u). Where a vector holds a row's n values of u, the points are written a whole
// vector at a time from the first, each lane's u and v looked up among the row's and the
// column's values, so that the reader's loads of whole vectors find each in one store; otherwise
// each row is written with whole vectors, which may run past its end into the next row (written
// after it). Either way the last vector may write into the arrays' spare kGridPadding floats.
void GridDirections(Vector centre, Vector right, Vector down, float uStart, float vStart, float step, uint32_t n,
                    float *x, float *y, float *z)
{
    const hn::ScalableTag<float> d;
    constexpr size_t kMaxLanes = hn::MaxLanes(decltype(d)());
    static_assert(kMaxLanes <= kGridPadding, "a row's last vector must fit the padding");
    const size_t lanes = hn::Lanes(d);
    const auto rightX = hn::Set(d, right.x), rightY = hn::Set(d, right.y), rightZ = hn::Set(d, right.z);
    const auto downX = hn::Set(d, down.x), downY = hn::Set(d, down.y), downZ = hn::Set(d, down.z);
    const auto centreX = hn::Set(d, centre.x), centreY = hn::Set(d, centre.y), centreZ = hn::Set(d, centre.z);
    if (n <= lanes && n <= RenderGridCells::kMaxSide) {
        RenderForEachGridVector(d, n, uStart, step, vStart, step,
                                [&](size_t i, hn::Vec<decltype(d)> vu, hn::Vec<decltype(d)> vv) __attribute__((always_inline)) {
                                    hn::StoreU(hn::Add(hn::Add(hn::Mul(downX, vv), hn::Mul(rightX, vu)), centreX), d,
                                               x + i);
                                    hn::StoreU(hn::Add(hn::Add(hn::Mul(downY, vv), hn::Mul(rightY, vu)), centreY), d,
                                               y + i);
                                    hn::StoreU(hn::Add(hn::Add(hn::Mul(downZ, vv), hn::Mul(rightZ, vu)), centreZ), d,
                                               z + i);
                                });
        return;
    }
    HWY_ALIGN float us[kFullGaussCount + kMaxLanes] = {};
    float u = uStart;
    for (uint32_t k = 0; k < n; k++) {
        us[k] = u;
        u += step;
    }
    float rowV = vStart;
    for (uint32_t j = 0; j < n; j++, rowV += step) {
        // (down * v + right * u) + centre, component by component.
        const auto dx = hn::Set(d, down.x * rowV), dy = hn::Set(d, down.y * rowV), dz = hn::Set(d, down.z * rowV);
        for (size_t k = 0; k < n; k += lanes) {
            const auto vu = hn::Load(d, us + k);
            const size_t i = j * n + k;
            hn::StoreU(hn::Add(hn::Add(dx, hn::Mul(rightX, vu)), centreX), d, x + i);
            hn::StoreU(hn::Add(hn::Add(dy, hn::Mul(rightY, vu)), centreY), d, y + i);
            hn::StoreU(hn::Add(hn::Add(dz, hn::Mul(rightZ, vu)), centreZ), d, z + i);
        }
    }
}

} // namespace HWY_NAMESPACE
} // namespace kartovel
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace kartovel {
HWY_EXPORT(GridDirections);
} // namespace kartovel

namespace {

// The Gaussian's grid samples of a pixel span 2.4 pixels from first to last, its jittered ones
// 1.2 pixels.
constexpr float kGridSpan = 2.4f;
constexpr float kJitterSpan = 1.2f;

struct CubeFaceRenderContext {
    uint32_t width;
    SphericalPixelSource source;
    uint32_t gaussCount;
    const float *gaussTable;
    float sampleStep; // between neighbouring grid samples, in face coordinates
    float pixelStep;  // one pixel, in face coordinates: 2 / s
    Vector right;
    Vector down;
    Vector centre;
    RenderFlags flags;
    // Position of the first grid sample relative to the pixel's top-left corner, in pixels: for
    // the Gaussian chosen so that the weighted centre of the grid is the pixel's centre, for the
    // area filter the centre of the first of gaussCount equal cells of the pixel.
    float gridOffset;
    bool areaFilter; // equal weights, all samples inside the pixel
    // Table entries per pixel of offset: a jittered sample takes the weight of the grid sample
    // nearest to it.
    float jitterIndexScale;
    uint64_t jitterSeed;
    uint32_t face;
};

// The directions of the face points (u[i], v[i]), centre + u * right + v * down, not normalised;
// the grid's vector code may write a vector's worth of floats past the last sample.
struct FaceDirections {
    // Aligned as the widest vector, which the grid writes whole.
    alignas(64) float x[kMaxSamples + kGridPadding];
    alignas(64) float y[kMaxSamples + kGridPadding];
    alignas(64) float z[kMaxSamples + kGridPadding];

    void Set(const CubeFaceRenderContext &face, uint32_t i, float u, float v)
    {
        x[i] = (face.down.x * v + face.right.x * u) + face.centre.x;
        y[i] = (face.down.y * v + face.right.y * u) + face.centre.y;
        z[i] = (face.down.z * v + face.right.z * u) + face.centre.z;
    }
};

// The first count directions are set by the callers, which g++ cannot see; clearing them all for
// each pixel would cost more than the 9 samples of a fast render.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
void SampleDirections(const CubeFaceRenderContext &face, const FaceDirections &directions, uint32_t count,
                      FPMColor *samples)
{
    SampleSphericalPixelSource(face.source, face.flags, kCoordsVector, directions.x, directions.y, directions.z, count,
                               samples);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A gaussCount x gaussCount grid from (uStart, vStart) in steps of sampleStep, by repeated addition:
// for the Gaussian 2.4 / gaussCount pixels apart and centred on the pixel, for the area filter the
// centres of equal cells of the pixel. The samples are fetched in one call, into samples.
void SampleGrid(const CubeFaceRenderContext &face, float uStart, float vStart, FPMColor *samples)
{
    const uint32_t n = face.gaussCount;
    FaceDirections directions;
    using namespace kartovel;
    HWY_DYNAMIC_DISPATCH(GridDirections)(face.centre, face.right, face.down, uStart, vStart, face.sampleStep, n,
                                         directions.x, directions.y, directions.z);
    SampleDirections(face, directions, n * n, samples);
}

// gaussCount^2 samples, each up to 0.6 pixel from the pixel centre (uCentre, vCentre) on each axis.
FPMColor SampleJittered(const CubeFaceRenderContext &face, RowRandom &random, float uCentre, float vCentre)
{
    uint32_t count = face.gaussCount * face.gaussCount;
    FaceDirections directions;
    float weights[kMaxSamples];
    for (uint32_t n = 0; n < count; n++) {
        float du = (random.NextUnit() * 2 - 1) * (kJitterSpan * 0.5f);
        float dv = (random.NextUnit() * 2 - 1) * (kJitterSpan * 0.5f);
        directions.Set(face, n, du * face.pixelStep + uCentre, dv * face.pixelStep + vCentre);
        weights[n] =
            GaussTableLookup2D(face.gaussCount, face.gaussTable, du * face.jitterIndexScale, dv * face.jitterIndexScale);
    }
    FPMColor samples[kMaxSamples];
    SampleDirections(face, directions, count, samples);
    WeightedColorSum sum;
    for (uint32_t n = 0; n < count; n++) {
        sum.Add(samples[n], weights[n]);
    }
    return sum.Mean();
}

// The area filter with jitter: one random point in each of the gaussCount x gaussCount equal cells
// of the pixel whose top-left corner is (uCorner, vCorner), equally weighted.
FPMColor SampleJitteredCells(const CubeFaceRenderContext &face, RowRandom &random, float uCorner, float vCorner)
{
    const uint32_t n = face.gaussCount;
    FaceDirections directions;
    uint32_t i = 0;
    for (uint32_t j = 0; j < n; j++) {
        for (uint32_t k = 0; k < n; k++, i++) {
            float down = AreaCellPoint(j, n, random.NextCellFraction());
            float across = AreaCellPoint(k, n, random.NextCellFraction());
            directions.Set(face, i, across * face.pixelStep + uCorner, down * face.pixelStep + vCorner);
        }
    }
    FPMColor samples[kMaxSamples];
    SampleDirections(face, directions, n * n, samples);
    return EqualMean(samples, n * n);
}

// Row `line` of a face, into row[0] to row[s - 1].
void RenderCubeFaceRow(const CubeFaceRenderContext &face, uint64_t line, FPMColor *row)
{
    if (face.width == 0) {
        return;
    }
    float lineF = static_cast<float>(line);
    if (face.flags & kRenderLanczos) {
        // The footprint of the face point centre + u * right + v * down: its derivatives are
        // right and down times one pixel's step of u and v.
        const float v = (lineF + 0.5f) * face.pixelStep - 1;
        const float step = face.pixelStep;
        const Vector du = {face.right.x * step, face.right.y * step, face.right.z * step};
        const Vector dv = {face.down.x * step, face.down.y * step, face.down.z * step};
        SphericalFootprint footprints[kSphericalChunk];
        for (uint32_t i = 0; i < face.width; i += kSphericalChunk) {
            const uint32_t count = face.width - i < kSphericalChunk ? face.width - i : kSphericalChunk;
            for (uint32_t p = 0; p < count; p++) {
                const float u = (static_cast<float>(i + p) + 0.5f) * face.pixelStep - 1;
                footprints[p] = {{(face.down.x * v + face.right.x * u) + face.centre.x,
                                  (face.down.y * v + face.right.y * u) + face.centre.y,
                                  (face.down.z * v + face.right.z * u) + face.centre.z},
                                 du, dv};
            }
            SampleSphericalFootprints(face.source, face.flags, footprints, count, row + i);
        }
    } else if ((face.flags & kRenderJitter) && face.areaFilter) {
        RowRandom random(face.jitterSeed, face.face, line);
        float vCorner = lineF * face.pixelStep - 1;
        for (uint32_t i = 0; i < face.width; i++) {
            row[i] = SampleJitteredCells(face, random, static_cast<float>(i) * face.pixelStep - 1, vCorner);
        }
    } else if (face.flags & kRenderJitter) {
        RowRandom random(face.jitterSeed, face.face, line);
        float vCentre = (lineF + 0.5f) * face.pixelStep - 1;
        for (uint32_t i = 0; i < face.width; i++) {
            float uCentre = (static_cast<float>(i) + 0.5f) * face.pixelStep - 1;
            row[i] = SampleJittered(face, random, uCentre, vCentre);
        }
    } else {
        float vStart = (lineF + face.gridOffset) * face.pixelStep - 1;
        const uint32_t n = face.gaussCount;
        auto uStart = [&face](uint32_t column) {
            return (static_cast<float>(column) + face.gridOffset) * face.pixelStep - 1;
        };
        // The Gaussian's means of kGridMeanPixels pixels are formed together. Small grids (the
        // fast render's 3 x 3) of those pixels are asked for in one call, one after the other,
        // so that the source's vectors are filled; the larger ones a pixel at a time, so that
        // the bilinear fetch finds one pixel's footprint in a chunk.
        const bool together = n * n * kGridMeanPixels <= kMaxSamples;
        FPMColor samples[kGridMeanPixels][kMaxSamples];
        const FPMColor *grids[kGridMeanPixels];
        for (uint32_t i = 0; i < face.width; i += kGridMeanPixels) {
            const uint32_t count = face.width - i < kGridMeanPixels ? face.width - i : kGridMeanPixels;
            if (together) {
                FaceDirections directions;
                using namespace kartovel;
                for (uint32_t p = 0; p < count; p++) {
                    // Each grid's spare floats are overwritten by the next grid.
                    const size_t at = size_t(p) * n * n;
                    HWY_DYNAMIC_DISPATCH(GridDirections)(face.centre, face.right, face.down, uStart(i + p), vStart,
                                                         face.sampleStep, n, directions.x + at, directions.y + at,
                                                         directions.z + at);
                    grids[p] = samples[0] + at;
                }
                SampleDirections(face, directions, count * n * n, samples[0]);
            } else {
                for (uint32_t p = 0; p < count; p++) {
                    SampleGrid(face, uStart(i + p), vStart, samples[p]);
                    grids[p] = samples[p];
                }
            }
            if (face.areaFilter) {
                for (uint32_t p = 0; p < count; p++) row[i + p] = EqualMean(grids[p], n * n);
            } else {
                GaussGridMeans(n, face.gaussTable, grids, count, row + i);
            }
        }
    }
}

// What the six faces of one render share, and the faces themselves.
struct CubeRender {
    CubeLayout layout;
    uint32_t side;
    float gaussTable[kFullGaussCount];
    CubeFaceRenderContext faces[kCubeFaceCount];
};

// Sets up the render of a cube of faces of `side` pixels in the layout. The faces point at the
// render's own Gaussian table: the render must not move afterwards.
void SetUpCubeRender(CubeRender *render, const CubeLayout &layout, uint64_t size, RenderFlags flags,
                     SphericalPixelSource source)
{
    render->layout = layout;
    render->side = static_cast<uint32_t>(size);
    const uint32_t gaussCount = GaussCountForFlags(flags);
    BuildGaussTable(gaussCount, render->gaussTable);
    const uint64_t jitterSeed = JitterSeedForFlags(flags);
    const bool areaFilter = (flags & kRenderAreaFilter) != 0;
    const float n = static_cast<float>(gaussCount);
    for (uint32_t k = 0; k < kCubeFaceCount; k++) {
        const CubeFace &cubeFace = kCubeFaces[k];
        CubeFaceRenderContext &face = render->faces[k];
        face.width = render->side;
        face.source = source;
        face.gaussCount = gaussCount;
        face.gaussTable = render->gaussTable;
        face.pixelStep = 2 / static_cast<float>(render->side);
        face.areaFilter = areaFilter;
        face.sampleStep = areaFilter ? face.pixelStep / n : (kGridSpan / n) * face.pixelStep;
        face.right = VelVectorNormal(VelVectorCrossProduct(cubeFace.centre, cubeFace.down));
        face.down = cubeFace.down;
        face.centre = cubeFace.centre;
        face.flags = flags;
        // Gaussian: the first sample at half the span before the centre, the span being (n - 1)
        // steps of 2.4 / n.
        face.gridOffset =
            areaFilter ? AreaCellCentre(0, gaussCount) : (0.5f - kGridSpan * 0.5f) + kGridSpan * 0.5f / n;
        face.jitterIndexScale = n / kGridSpan;
        face.jitterSeed = jitterSeed;
        face.face = k;
    }
}

void DestroyCubeRender(void *context)
{
    delete static_cast<CubeRender *>(context);
}

// Image row y of the layout: the row of each face whose cell it crosses, a turned face's row
// from the other end and backwards (the face turned by 180 degrees, so that its pixels are
// exactly those of the same face in the other layouts), and transparent black in the empty cells.
bool RenderLayoutRow(uint32_t y, FPMColor *pixels, void *context)
{
    const auto *render = static_cast<const CubeRender *>(context);
    const uint32_t s = render->side;
    const uint32_t cellRow = y / s, line = y % s;
    for (uint32_t column = 0; column < render->layout.columns; column++) {
        FPMColor *cellPixels = pixels + uint64_t(column) * s;
        bool filled = false;
        for (uint32_t k = 0; k < kCubeFaceCount && !filled; k++) {
            const CubeCell &cell = render->layout.cells[k];
            if (cell.column != column || cell.row != cellRow) {
                continue;
            }
            filled = true;
            RenderCubeFaceRow(render->faces[k], cell.turned ? s - 1 - line : line, cellPixels);
            if (cell.turned) {
                std::reverse(cellPixels, cellPixels + s);
            }
        }
        if (!filled) {
            std::fill(cellPixels, cellPixels + s, kFPMColorClear);
        }
    }
    return true;
}

bool RenderRowsOfCube(const CubeLayout &layout, uint64_t size, RenderFlags flags, SphericalPixelSource source,
                      const FPMDiagnostics &diagnostics, RenderedRows *outRows)
{
    if (!CheckScaledRenderSize(size, layout.columns, layout.rows, diagnostics)) {
        return false;
    }
    auto *render = new (std::nothrow) CubeRender;
    if (render == nullptr) {
        return false;
    }
    SetUpCubeRender(render, layout, size, flags, source);
    const uint32_t s = render->side;
    *outRows = {{s * layout.columns, s * layout.rows, RenderLayoutRow, render, nullptr, nullptr}, DestroyCubeRender};
    return true;
}

} // namespace

bool RenderRowsOfCubeStrip(uint64_t size, RenderFlags flags, SphericalPixelSource source,
                           const FPMDiagnostics &diagnostics, RenderedRows *outRows)
{
    return RenderRowsOfCube(kCubeStrip, size, flags, source, diagnostics, outRows);
}

bool RenderRowsOfCubeCross(uint64_t size, RenderFlags flags, SphericalPixelSource source,
                           const FPMDiagnostics &diagnostics, RenderedRows *outRows)
{
    return RenderRowsOfCube(kCubeCross, size, flags, source, diagnostics, outRows);
}

bool RenderRowsOfCubeHorizontalStrip(uint64_t size, RenderFlags flags, SphericalPixelSource source,
                                     const FPMDiagnostics &diagnostics, RenderedRows *outRows)
{
    return RenderRowsOfCube(kCubeHorizontalStrip, size, flags, source, diagnostics, outRows);
}

bool RenderRowsOfCubeVerticalCross(uint64_t size, RenderFlags flags, SphericalPixelSource source,
                                   const FPMDiagnostics &diagnostics, RenderedRows *outRows)
{
    return RenderRowsOfCube(kCubeVerticalCross, size, flags, source, diagnostics, outRows);
}

#endif // HWY_ONCE
