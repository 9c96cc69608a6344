#include "sources/MosaicSource.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "sources/SphericalFootprint.h"
#include "sources/SphericalPixelSourceBatch.h"

#ifndef KARTOVEL_SOURCES_MOSAIC_SOURCE_HELPERS
#define KARTOVEL_SOURCES_MOSAIC_SOURCE_HELPERS
namespace {

// The cells of latitude and longitude that index the sources which may have data in each: a
// point tests only the bounds of its cell's sources, most often one.
constexpr uint32_t kIndexColumns = 64, kIndexRows = 32;
constexpr uint32_t kIndexCells = kIndexColumns * kIndexRows;
// A point whose first source is to be searched for (NextSource).
constexpr int32_t kSearch = -2;

struct MosaicContext {
    uint32_t count;
    SphericalPixelSource *sources;
    SphericalPixelSourceDestructorFunction *destructors;
    MapBounds *bounds;  // of each source: outside them it has no data
    bool *everywhere;   // the source's bounds are the whole sphere: it is asked everywhere
    // Cell c's sources, from the last down: candidates[firsts[c]] to candidates[firsts[c + 1] - 1].
    uint32_t *firsts;
    uint8_t *candidates;
    int32_t *lastOfCell; // candidates[firsts[c]], -1 where cell c has none
};

// Whether the source may have data in the cell of latitudes lat0..lat1 and longitudes
// lon0..lon1 (radians): its bounds overlap the cell's, with a margin for rounding.
bool MayCover(const MosaicContext *mosaic, uint32_t i, float lat0, float lat1, float lon0, float lon1)
{
    if (mosaic->everywhere[i]) return true;
    const MapBounds &b = mosaic->bounds[i];
    constexpr float kMargin = 1e-3f;
    if (b.south > lat1 + kMargin || b.north < lat0 - kMargin) return false;
    if (b.wholeLongitude) return true;
    const float east = MapBoundsEastOf(b, lon0 - kMargin);
    return east <= b.span || east + (lon1 - lon0) + 2 * kMargin >= kTwoPiF;
}

// The index cell of a latitude and longitude (radians); any value, NaN too, gives a cell.
uint32_t IndexCell(float latitude, float longitude)
{
    const float u = (longitude + kPiF) * (float(kIndexColumns) / kTwoPiF);
    const float v = (kHalfPiF - latitude) * (float(kIndexRows) / kPiF);
    const uint32_t column = u >= 0 && u < float(kIndexColumns) ? uint32_t(u) : u >= float(kIndexColumns) ? kIndexColumns - 1 : 0;
    const uint32_t row = v >= 0 && v < float(kIndexRows) ? uint32_t(v) : v >= float(kIndexRows) ? kIndexRows - 1 : 0;
    return row * kIndexColumns + column;
}

} // namespace
#endif

// The index cells of a chunk's points are compiled for every instruction set Highway targets, and
// chosen at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "sources/MosaicSource.cpp"
#include <hwy/foreach_target.h>

#include <hwy/highway.h>

#include "geometry/VelVectorMath-inl.h"

HWY_BEFORE_NAMESPACE();
namespace kartovel {
namespace HWY_NAMESPACE {

// The last source of the index cell of each of n <= kSphericalChunk points (IndexCell lane by
// lane) into first (room for kSphericalChunk), -1 where the cell has none, and the highest and
// the lowest of them; kSearch for a point beyond the ranges of latitude and longitude (or NaN),
// whose cell is not where it lies.
void LastSourcesOfCells(const int32_t *lastOfCell, const float *latitudes, const float *longitudes, uint32_t n,
                        int32_t *first, int32_t *outHighest, int32_t *outLowest)
{
    static_assert(kIndexColumns == 64, "the cell's row is shifted by 6 bits");
    const hn::ScalableTag<float> d;
    const hn::RebindToSigned<decltype(d)> di;
    const auto zero = hn::Zero(d);
    const auto uScale = hn::Set(d, float(kIndexColumns) / kTwoPiF), vScale = hn::Set(d, float(kIndexRows) / kPiF);
    const auto lastColumn = hn::Set(d, float(kIndexColumns - 1)), lastRow = hn::Set(d, float(kIndexRows - 1));
    const auto none = hn::Set(di, -1), most = hn::Set(di, INT32_MAX), search = hn::Set(di, kSearch);
    auto highest = none, lowest = most;
    VelForEachVector(d, n, [&](size_t i, size_t lanes) VEL_INLINE_LAMBDA {
        const auto latitude = VelLoadN(d, latitudes + i, lanes), longitude = VelLoadN(d, longitudes + i, lanes);
        const auto latitudeInRange =
            hn::And(hn::Ge(latitude, hn::Set(d, -kHalfPiF)), hn::Le(latitude, hn::Set(d, kHalfPiF)));
        const auto inRange = hn::And(latitudeInRange,
                                     hn::And(hn::Ge(longitude, hn::Set(d, -kPiF)), hn::Le(longitude, hn::Set(d, kPiF))));
        const auto u = hn::Mul(hn::Add(longitude, hn::Set(d, kPiF)), uScale);
        const auto v = hn::Mul(hn::Sub(hn::Set(d, kHalfPiF), latitude), vScale);
        // Below 0 and NaN: the first; at and beyond the last, the last.
        const auto column = hn::ConvertTo(di, hn::IfThenElseZero(hn::Ge(u, zero), hn::Min(u, lastColumn)));
        const auto row = hn::ConvertTo(di, hn::IfThenElseZero(hn::Ge(v, zero), hn::Min(v, lastRow)));
        const auto source = hn::IfThenElse(hn::RebindMask(di, inRange),
                                           hn::GatherIndex(di, lastOfCell, hn::Add(hn::ShiftLeft<6>(row), column)),
                                           search);
        const auto points = hn::RebindMask(di, hn::FirstN(d, lanes));
        highest = hn::Max(highest, hn::IfThenElse(points, source, none));
        lowest = hn::Min(lowest, hn::IfThenElse(points, source, most));
        hn::StoreU(source, di, first + i);
    });
    *outHighest = hn::GetLane(hn::MaxOfLanes(di, highest));
    *outLowest = hn::GetLane(hn::MinOfLanes(di, lowest));
}

} // namespace HWY_NAMESPACE
} // namespace kartovel
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace kartovel {
HWY_EXPORT(LastSourcesOfCells);
} // namespace kartovel

namespace {

bool BuildIndex(MosaicContext *mosaic)
{
    mosaic->firsts = new (std::nothrow) uint32_t[kIndexCells + 1];
    std::vector<uint8_t> candidates;
    if (mosaic->firsts == nullptr) return false;
    for (uint32_t cell = 0; cell < kIndexCells; cell++) {
        mosaic->firsts[cell] = uint32_t(candidates.size());
        const float lon0 = -kPiF + float(cell % kIndexColumns) * (kTwoPiF / kIndexColumns);
        const float lat1 = kHalfPiF - float(cell / kIndexColumns) * (kPiF / kIndexRows);
        for (uint32_t i = mosaic->count; i-- > 0;) {
            if (MayCover(mosaic, i, lat1 - kPiF / kIndexRows, lat1, lon0, lon0 + kTwoPiF / kIndexColumns)) {
                candidates.push_back(uint8_t(i));
            }
        }
    }
    mosaic->firsts[kIndexCells] = uint32_t(candidates.size());
    mosaic->candidates = new (std::nothrow) uint8_t[candidates.size() + 1];
    mosaic->lastOfCell = new (std::nothrow) int32_t[kIndexCells];
    if (mosaic->candidates == nullptr || mosaic->lastOfCell == nullptr) return false;
    std::copy(candidates.begin(), candidates.end(), mosaic->candidates);
    for (uint32_t cell = 0; cell < kIndexCells; cell++) {
        const uint32_t first = mosaic->firsts[cell];
        mosaic->lastOfCell[cell] = first < mosaic->firsts[cell + 1] ? int32_t(mosaic->candidates[first]) : -1;
    }
    return true;
}

// Whether nothing under the colour can show through it.
bool Opaque(FPMColor color)
{
    return SphericalSampleHasData(color) && color.a >= 1.0f;
}

// The source at or below `below` (counting down) that may have data at this latitude and
// longitude (radians), or -1.
int32_t NextSource(const MosaicContext *mosaic, int32_t below, float latitude, float longitude)
{
    const uint32_t cell = IndexCell(latitude, longitude);
    for (uint32_t k = mosaic->firsts[cell]; k < mosaic->firsts[cell + 1]; k++) {
        const int32_t i = mosaic->candidates[k];
        if (i > below) continue;
        if (mosaic->everywhere[i]) return i;
        const MapBounds &bounds = mosaic->bounds[i];
        if (MapBoundsHold(bounds, latitude, MapBoundsEastOf(bounds, longitude))) return i;
    }
    return -1;
}

FPMColor Mosaic(SphericalCoordinates coordinates, RenderFlags flags, void *context)
{
    const MosaicContext *mosaic = static_cast<const MosaicContext *>(context);
    coordinates = SphericalCoordinatesAs(coordinates, kCoordsLatLongRad); // once for every source
    FPMColor color = kSphericalNoData;
    for (int32_t i = NextSource(mosaic, int32_t(mosaic->count) - 1, coordinates.latitude, coordinates.longitude);
         i >= 0 && !Opaque(color); i = NextSource(mosaic, i - 1, coordinates.latitude, coordinates.longitude)) {
        const SphericalPixelSource &source = mosaic->sources[i];
        color = MosaicOver(color, source.function(coordinates, flags, source.context));
    }
    return color;
}

// Up to kSphericalChunk points by latitude and longitude in radians: each source is asked once,
// from the last down, for the points not yet opaque whose next source it is. The first source a
// point asks is the last of its cell's, without testing its bounds: outside them (within the
// ranges of latitude and longitude) it answers no data, and the next source is found for it then.
// Most often every point of a chunk (the samples of one pixel) asks the same one, which then
// answers straight into the colours.
void MosaicChunk(const MosaicContext *mosaic, const float *latitudes, const float *longitudes, uint32_t n,
                 RenderFlags flags, FPMColor *colors)
{
    using namespace kartovel;
    int32_t next[kSphericalChunk];
    int32_t highest, lowest;
    HWY_DYNAMIC_DISPATCH(LastSourcesOfCells)(mosaic->lastOfCell, latitudes, longitudes, n, next, &highest, &lowest);
    if (lowest == kSearch) {
        highest = -1;
        for (uint32_t i = 0; i < n; i++) {
            if (next[i] == kSearch) {
                next[i] = NextSource(mosaic, int32_t(mosaic->count) - 1, latitudes[i], longitudes[i]);
            }
            highest = next[i] > highest ? next[i] : highest;
        }
    }
    if (highest >= 0 && highest == lowest) {
        SampleSphericalPixelSource(mosaic->sources[highest], flags, kCoordsLatLongRad, latitudes, longitudes, nullptr,
                                   n, colors);
        const int32_t below = highest - 1;
        highest = -1;
        for (uint32_t i = 0; i < n; i++) {
            next[i] = Opaque(colors[i]) ? -1 : NextSource(mosaic, below, latitudes[i], longitudes[i]);
            highest = next[i] > highest ? next[i] : highest;
        }
    } else {
        for (uint32_t i = 0; i < n; i++) {
            colors[i] = kSphericalNoData;
        }
    }
    for (int32_t source = highest; source >= 0; source--) {
        uint32_t asked[kSphericalChunk];
        float lat[kSphericalChunk], lon[kSphericalChunk];
        uint32_t count = 0;
        for (uint32_t i = 0; i < n; i++) {
            if (next[i] == source) {
                asked[count] = i;
                lat[count] = latitudes[i];
                lon[count++] = longitudes[i];
            }
        }
        if (count == 0) continue;
        FPMColor answers[kSphericalChunk];
        SampleSphericalPixelSource(mosaic->sources[source], flags, kCoordsLatLongRad, lat, lon, nullptr, count,
                                   answers);
        for (uint32_t k = 0; k < count; k++) {
            const uint32_t i = asked[k];
            colors[i] = MosaicOver(colors[i], answers[k]);
            next[i] = Opaque(colors[i]) ? -1 : NextSource(mosaic, source - 1, latitudes[i], longitudes[i]);
        }
    }
}

void MosaicBatch(SphericalCoordinateType type, const float *x, const float *y, const float *z, uint32_t count,
                 RenderFlags flags, void *context, FPMColor *colors)
{
    const MosaicContext *mosaic = static_cast<const MosaicContext *>(context);
    // Latitude and longitude are found once for every source, not once by each (the readers of
    // partial maps find them exactly so).
    ForEachSphericalChunk(count, [&](uint32_t start, uint32_t n) {
        float latitudes[kSphericalChunk], longitudes[kSphericalChunk];
        if (type == kCoordsVector) {
            VectorsToCoordsRad(x + start, y + start, z + start, n, latitudes, longitudes);
        } else {
            const float factor = type == kCoordsLatLongDeg ? kDegreesToRadians : 1.0f;
            for (uint32_t i = 0; i < n; i++) {
                latitudes[i] = type == kCoordsLatLongDeg ? x[start + i] * factor : x[start + i];
                longitudes[i] = type == kCoordsLatLongDeg ? y[start + i] * factor : y[start + i];
            }
        }
        MosaicChunk(mosaic, latitudes, longitudes, n, flags, colors + start);
    });
}

// A footprint's sources are those whose bounds come within this much of its centre beyond the
// kernel's reach of the output pixel (radians): room for the kernel of a source's own pixels where
// they are larger than the output's (a magnification), up to pixels of about 2.4 degrees, a map
// of the whole sphere 150 pixels wide, at eight lobes.
constexpr float kFootprintMargin = 0.35f;

// Whether source i may have data within `reach` (radians) of this latitude and longitude.
bool MayReach(const MosaicContext *mosaic, uint32_t i, float latitude, float longitude, float reach)
{
    if (mosaic->everywhere[i]) return true;
    const float south = latitude - reach, north = latitude + reach;
    const float widest = std::max(std::fabs(south), std::fabs(north));
    if (!(widest < kHalfPiF) || !(reach < kHalfPiF)) {
        return MayCover(mosaic, i, south, north, -kPiF, kPiF); // round a pole: every longitude
    }
    const float across = std::min(reach / std::cos(widest), kPiF);
    return MayCover(mosaic, i, south, north, longitude - across, longitude + across);
}

// The lanczos filter of a mosaic: each source filtered over the footprint by its own pixels with
// data (SampleSphericalFootprints), from the last down, drawn over each other by coverage and
// alpha. The share a source covers is taken first from the part that the sources above it left
// uncovered, then from under them, where it shows through as their alpha lets it: exactly "over"
// where each covers the whole footprint, and exact at the seam of maps that meet edge to edge
// (tiles) and where one map lies over another that covers the footprint (a cap over tiles).
void MosaicFootprint(const SphericalFootprint *footprints, uint32_t count, RenderFlags flags, void *context,
                     FPMColor *colors, float *coverage)
{
    const MosaicContext *mosaic = static_cast<const MosaicContext *>(context);
    const float radius = FootprintKernelForLobes(RenderLobesOfFlags(flags)).radius;
    ForEachSphericalChunk(count, [&](uint32_t start, uint32_t n) {
        float latitudes[kSphericalChunk], longitudes[kSphericalChunk], reaches[kSphericalChunk];
        // Per footprint: the share not yet covered by any source, the opacity and the colour
        // times opacity so far.
        float uncovered[kSphericalChunk], opacity[kSphericalChunk];
        FPMColor sums[kSphericalChunk];
        for (uint32_t i = 0; i < n; i++) {
            const SphericalFootprint &f = footprints[start + i];
            VectorToCoordsRad(f.point, &latitudes[i], &longitudes[i]);
            const float length = std::sqrt(f.point.x * f.point.x + f.point.y * f.point.y + f.point.z * f.point.z);
            const float du = std::sqrt(f.du.x * f.du.x + f.du.y * f.du.y + f.du.z * f.du.z);
            const float dv = std::sqrt(f.dv.x * f.dv.x + f.dv.y * f.dv.y + f.dv.z * f.dv.z);
            reaches[i] = radius * std::max(du, dv) / length + kFootprintMargin;
            uncovered[i] = 1.0f;
            opacity[i] = 0.0f;
            sums[i] = kFPMColorClear;
        }
        for (uint32_t s = mosaic->count; s-- > 0;) {
            SphericalFootprint asked[kSphericalChunk];
            uint32_t slots[kSphericalChunk], m = 0;
            for (uint32_t i = 0; i < n; i++) {
                if (opacity[i] < 1.0f && MayReach(mosaic, s, latitudes[i], longitudes[i], reaches[i])) {
                    asked[m] = footprints[start + i];
                    slots[m++] = i;
                }
            }
            if (m == 0) continue;
            FPMColor answers[kSphericalChunk];
            float shares[kSphericalChunk];
            SampleSphericalFootprints(mosaic->sources[s], flags, asked, m, answers, shares);
            for (uint32_t k = 0; k < m; k++) {
                const uint32_t i = slots[k];
                const float share = shares[k];
                if (!(share > 0.0f)) continue;
                const float fresh = std::min(share, uncovered[i]), under = share - fresh;
                const float covered = 1.0f - uncovered[i];
                const float through = covered > 0.0f ? std::max(covered - opacity[i], 0.0f) / covered : 1.0f;
                const float o = answers[k].a * (fresh + under * through);
                sums[i].r += o * answers[k].r;
                sums[i].g += o * answers[k].g;
                sums[i].b += o * answers[k].b;
                opacity[i] += o;
                uncovered[i] -= fresh;
            }
        }
        for (uint32_t i = 0; i < n; i++) {
            const float o = opacity[i], covered = 1.0f - uncovered[i];
            const float scale = o > 0.0f ? 1.0f / o : 0.0f;
            const FPMColor mean = {sums[i].r * scale, sums[i].g * scale, sums[i].b * scale,
                                   covered > 0.0f ? o / covered : 0.0f};
            FootprintStore(mean, covered, start + i, colors, coverage);
        }
    });
}

void FreeMosaic(MosaicContext *mosaic)
{
    if (mosaic == nullptr) return;
    delete[] mosaic->sources;
    delete[] mosaic->destructors;
    delete[] mosaic->bounds;
    delete[] mosaic->everywhere;
    delete[] mosaic->firsts;
    delete[] mosaic->candidates;
    delete[] mosaic->lastOfCell;
    delete mosaic;
}

} // namespace

FPMColor MosaicOver(FPMColor top, FPMColor below)
{
    if (!SphericalSampleHasData(top)) return below;
    if (!SphericalSampleHasData(below) || top.a >= 1.0f) return top;
    const float under = below.a * (1.0f - top.a);
    const float alpha = top.a + under;
    if (!(alpha > 0.0f)) return top;
    const float scale = 1.0f / alpha;
    return {(top.r * top.a + below.r * under) * scale, (top.g * top.a + below.g * under) * scale,
            (top.b * top.a + below.b * under) * scale, alpha};
}

bool MosaicSourceSetUp(const SphericalPixelSource *sources, const SphericalPixelSourceDestructorFunction *destructors,
                       const MapBounds *const *bounds, uint32_t count, SphericalPixelSource *outSource)
{
    if (count == 0 || count > kMosaicMaxSources || outSource == nullptr) return false;
    MosaicContext *mosaic = new (std::nothrow) MosaicContext{};
    if (mosaic == nullptr) return false;
    mosaic->count = count;
    mosaic->sources = new (std::nothrow) SphericalPixelSource[count];
    mosaic->destructors = new (std::nothrow) SphericalPixelSourceDestructorFunction[count];
    mosaic->bounds = new (std::nothrow) MapBounds[count];
    mosaic->everywhere = new (std::nothrow) bool[count];
    if (mosaic->sources == nullptr || mosaic->destructors == nullptr || mosaic->bounds == nullptr ||
        mosaic->everywhere == nullptr) {
        FreeMosaic(mosaic);
        return false;
    }
    for (uint32_t i = 0; i < count; i++) {
        mosaic->sources[i] = sources[i];
        mosaic->destructors[i] = destructors != nullptr ? destructors[i] : nullptr;
        const MapBounds *own = bounds != nullptr ? bounds[i] : nullptr;
        mosaic->everywhere[i] = own == nullptr || MapBoundsCoverSphere(*own);
        mosaic->bounds[i] = own != nullptr ? *own : MapBounds{};
    }
    if (!BuildIndex(mosaic)) {
        FreeMosaic(mosaic);
        return false;
    }
    *outSource = {Mosaic, mosaic, MosaicBatch, MosaicFootprint};
    return true;
}

void MosaicSourceDestructor(void *context)
{
    MosaicContext *mosaic = static_cast<MosaicContext *>(context);
    if (mosaic == nullptr) return;
    for (uint32_t i = 0; i < mosaic->count; i++) {
        if (mosaic->destructors[i] != nullptr) mosaic->destructors[i](mosaic->sources[i].context);
    }
    FreeMosaic(mosaic);
}

#endif // HWY_ONCE
