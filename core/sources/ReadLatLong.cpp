#include "sources/ReadLatLong.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

#include "pixmap/FPMImageOperations.h"
#include "sources/SphericalFootprint.h"
#include "sources/MapProjections.h"

#ifndef KARTOVEL_SOURCES_READ_LAT_LONG_HELPERS
#define KARTOVEL_SOURCES_READ_LAT_LONG_HELPERS
namespace {

// What the rows of a partial cylindrical map step evenly: latitude, Mercator's ordinate
// atanh(sin(latitude)), or Gall-Peters' sine of latitude.
enum PlacedRows : uint32_t { kPlacedRowsLatitude, kPlacedRowsMercator, kPlacedRowsSine };

float PlacedOrdinate(PlacedRows rows, float latitude)
{
    switch (rows) {
    case kPlacedRowsMercator:
        return MercatorOrdinateOfLatitudeSine(std::sin(latitude));
    case kPlacedRowsSine:
        return std::sin(latitude);
    default:
        return latitude;
    }
}

struct ReadLatLongContext {
    FPMPixMapRef pixMap; // the image's rows firstRow to firstRow + height - 1
    uint64_t width;
    float xScale; // pixels per radian of longitude
    float yScale; // pixels per radian of latitude, of the whole image
    uint32_t height;
    // A window of a taller image: its rows and the guard that notes a sample reaching past them.
    uint32_t firstRow = 0;
    uint32_t imageHeight = 0;
    std::atomic<bool> *guard = nullptr;
    // A partial map: its bounds, xScale then being pixels per radian of their span.
    bool placed = false;
    bool nearest = false; // kRenderFast: the pixel whose area holds the point
    MapBounds bounds = {};
    // With kRenderLanczos, the map and its prefiltered levels.
    FootprintPyramid *pyramid = nullptr;
    // Of a partial map: what its rows step evenly, and that at its top edge (the north bound's);
    // yScale is then pixels per unit of it.
    PlacedRows rows = kPlacedRowsLatitude;
    float top = 0.0f;
};

// The first and last rows of the whole image that bilinear sampling at row position y reads (the
// rows of floor(y - 0.5) and the one below it, held to the image as the sampler's clamp holds
// them), or that the nearest-pixel read takes.
void RowsRead(float y, uint32_t imageHeight, bool nearest, uint32_t *outFirst, uint32_t *outLast);

// Row `row` of the whole image as a row of the window, held to the window: a row past it (which
// the guard notes) reads the window's nearest row instead of memory beyond it.
FPMDimension WindowRow(const ReadLatLongContext *reader, FPMDimension row)
{
    const int64_t inside = int64_t{row} - int64_t{reader->firstRow};
    return static_cast<FPMDimension>(inside < 0 ? 0 : inside < int64_t{reader->height} ? inside : reader->height - 1);
}

// With the guard on, notes a position whose rows are not all in the window.
void Guard(ReadLatLongContext *reader, float y, bool nearest)
{
    uint32_t first = 0, last = 0;
    RowsRead(y, reader->imageHeight, nearest, &first, &last);
    if (first < reader->firstRow || last >= reader->firstRow + reader->height) {
        reader->guard->store(true, std::memory_order_relaxed);
    }
}

void LatLongOf(SphericalCoordinates coordinates, float *latitude, float *longitude)
{
    SphericalCoordinates radians = SphericalCoordinatesAs(coordinates, kCoordsLatLongRad);
    *latitude = radians.latitude;
    *longitude = radians.longitude;
}

// The column whose area contains x, wrapping around the sphere. Inside [0, 2^64) this is the
// truncated value modulo the width; longitudes given beyond +-180 degrees wrap the same way,
// and a NaN reads column 0.
uint64_t WrappedColumn(float x, uint64_t width)
{
    if (x >= 0.0f && x < 18446744073709551616.0f) {
        uint64_t column = static_cast<uint64_t>(x);
        return column < width ? column : column % width;  // the division only where it wraps
    }
    if (!std::isfinite(x)) {
        return 0;
    }
    float wrapped = fmodf(x, static_cast<float>(width));
    if (wrapped < 0.0f) {
        wrapped += static_cast<float>(width);
    }
    return static_cast<uint64_t>(wrapped) % width;
}

// The row whose area contains y, held to the image at the poles (and for latitudes beyond them).
FPMDimension ClampedRow(float y, uint32_t height)
{
    if (!(y >= 0.0f)) {
        return 0;
    }
    if (y >= static_cast<float>(height - 1)) {
        return static_cast<FPMDimension>(height - 1);
    }
    return static_cast<FPMDimension>(y);
}

void RowsRead(float y, uint32_t imageHeight, bool nearest, uint32_t *outFirst, uint32_t *outLast)
{
    if (nearest) {
        *outFirst = *outLast = ClampedRow(y, imageHeight);
        return;
    }
    // As FPMSampleLinear: the floor of y - 0.5, pinned far outside and for NaN, then clamped.
    constexpr float kLimit = 1073741824.0f; // 2^30
    const float fy = y - 0.5f;
    const int64_t row = !(fy >= -kLimit) ? -int64_t(kLimit) : fy > kLimit ? int64_t(kLimit) : int64_t(std::floor(fy));
    auto clamp = [imageHeight](int64_t r) {
        return static_cast<uint32_t>(r < 0 ? 0 : r >= int64_t(imageHeight) ? int64_t(imageHeight) - 1 : r);
    };
    *outFirst = clamp(row);
    *outLast = clamp(row + 1);
}

} // namespace
#endif

// The image positions of a batch's points are compiled for every instruction set Highway
// targets, and chosen at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "sources/ReadLatLong.cpp"
#include <hwy/foreach_target.h>

#include <hwy/highway.h>

#include "sources/SphericalCoordinates-inl.h"

HWY_BEFORE_NAMESPACE();
namespace kartovel {
namespace HWY_NAMESPACE {

// x = (longitude + pi) * xScale and y = (pi/2 - latitude) * yScale, as the one-point functions
// compute them, for up to kSphericalChunk points of the given type, in one pass from the points
// to the positions: take(i, n, x, y) for the n points from i on, a vector at a time (n being
// Lanes(d) but for the last vector, whose lanes beyond n hold no position).
template <class D, class Take>
HWY_INLINE void ForEachImagePosition(D d, float xScale, float yScale, SphericalCoordinateType type, const float *x,
                                     const float *y, const float *z, uint32_t count, Take take)
{
    const auto pi = hn::Set(d, kPiF), halfPi = hn::Set(d, kHalfPiF);
    const auto vxScale = hn::Set(d, xScale), vyScale = hn::Set(d, yScale);
    auto positions = [&](size_t i, size_t n, hn::Vec<D> latitude, hn::Vec<D> longitude) VEL_INLINE_LAMBDA {
        take(i, n, hn::Mul(hn::Add(longitude, pi), vxScale), hn::Mul(hn::Sub(halfPi, latitude), vyScale));
    };
    SphericalForEachLatLong(d, type, x, y, z, count, positions);
}

// The positions into columns and rows, which have room for kSphericalChunk floats, a multiple of
// any vector: the last vector is stored whole.
void LatLongImagePositions(float xScale, float yScale, SphericalCoordinateType type, const float *x, const float *y,
                           const float *z, uint32_t count, float *columns, float *rows)
{
    const hn::ScalableTag<float> d;
    ForEachImagePosition(d, xScale, yScale, type, x, y, z, count,
                         [&](size_t i, size_t, hn::Vec<decltype(d)> column, hn::Vec<decltype(d)> row) VEL_INLINE_LAMBDA {
                             hn::StoreU(column, d, columns + i);
                             hn::StoreU(row, d, rows + i);
                         });
}

// The nearest pixels of points at image positions, as ReadLatLongFast finds them, a vector of
// positions at a time, with the storage chosen once. The columns and rows of a vector are found
// at once: the row as ClampedRow and WindowRow find it, and the column by truncation where that
// needs no wrapping (0 <= x < width); the other points find theirs one by one.
template <FPMStorage kStorage>
class NearestPixels {
public:
    using D = hn::ScalableTag<float>;
    using DI = hn::RebindToSigned<D>;

    NearestPixels(const ReadLatLongContext *reader, const FPMStorageLayout &layout, FPMColor *colors)
        : reader_(reader), colors_(colors), layout_(layout), vectorRows_(reader->imageHeight <= uint32_t{INT32_MAX})
    {
    }

    // The pixels of the n points from i on, at positions x and y.
    HWY_INLINE void operator()(size_t i, size_t n, hn::Vec<D> x, hn::Vec<D> y)
    {
        const D d;
        const DI di;
        const ReadLatLongContext *reader = reader_;
        const auto zero = hn::Zero(d);
        const auto width = hn::Set(di, static_cast<int32_t>(reader->width < INT32_MAX ? reader->width : INT32_MAX));
        const auto lastRow = hn::Set(di, static_cast<int32_t>(reader->imageHeight - 1));
        const auto lastRowPosition = hn::Set(d, static_cast<float>(reader->imageHeight - 1));
        const auto firstRow = hn::Set(di, static_cast<int32_t>(reader->firstRow));
        const auto lastWindowRow = hn::Set(di, static_cast<int32_t>(reader->height - 1));
        const auto points = hn::RebindMask(di, hn::FirstN(d, n));
        // NaN fails the comparisons, and the lanes that fail them are converted as 0.
        const auto truncates = hn::And(hn::Ge(x, zero), hn::Lt(x, hn::Set(d, 2147483648.0f)));
        const auto column = hn::ConvertTo(di, hn::IfThenElseZero(truncates, x));
        const auto inside = hn::And(hn::RebindMask(di, truncates), hn::Lt(column, width));
        // At and below the last row's position the last row, above it the truncation, and 0 for
        // negatives and NaN.
        const auto imageRow = hn::IfThenElse(hn::RebindMask(di, hn::Ge(y, lastRowPosition)), lastRow,
                                             hn::ConvertTo(di, hn::IfThenElseZero(hn::Ge(y, zero), y)));
        if (vectorRows_ && reader->guard != nullptr) {
            const auto windowEnd = hn::Set(di, static_cast<int32_t>(reader->firstRow + reader->height));
            const auto outside = hn::Or(hn::Lt(imageRow, firstRow), hn::Not(hn::Lt(imageRow, windowEnd)));
            if (!hn::AllFalse(di, hn::And(points, outside))) {
                reader->guard->store(true, std::memory_order_relaxed);
            }
        }
        const auto windowRow = hn::Sub(imageRow, firstRow);
        const auto row = hn::IfThenElse(hn::Lt(windowRow, hn::Zero(di)), hn::Zero(di),
                                        hn::IfThenElse(hn::Gt(windowRow, lastWindowRow), lastWindowRow, windowRow));
        FPMColor *colors = colors_ + i;
        HWY_ALIGN int32_t columns[kMaxLanes], rows[kMaxLanes];
        hn::Store(column, di, columns);
        hn::Store(row, di, rows);
        if (HWY_LIKELY(vectorRows_ && hn::AllTrue(di, hn::Or(inside, hn::Not(points))))) {
            for (size_t lane = 0; lane < n; lane++) {
                Put(colors + lane, uint64_t(columns[lane]), uint64_t(rows[lane]));
            }
            return;
        }
        HWY_ALIGN int32_t direct[kMaxLanes];
        HWY_ALIGN float positionX[kMaxLanes], positionY[kMaxLanes];
        hn::Store(vectorRows_ ? hn::VecFromMask(di, inside) : hn::Zero(di), di, direct);
        hn::Store(x, d, positionX);
        hn::Store(y, d, positionY);
        for (size_t lane = 0; lane < n; lane++) {
            if (direct[lane] != 0) {
                Put(colors + lane, uint64_t(columns[lane]), uint64_t(rows[lane]));
            } else if (vectorRows_) {
                // The column wraps: found on its own, the row as the vector found it.
                PutWrapped(colors + lane, positionX[lane], static_cast<FPMDimension>(rows[lane]));
            } else {
                Point(i + lane, positionX[lane], positionY[lane]);
            }
        }
    }

    // The pixel of point i at position x, y, found on its own.
    HWY_INLINE void Point(size_t i, float x, float y)
    {
        const ReadLatLongContext *reader = reader_;
        if (reader->guard != nullptr) {
            Guard(const_cast<ReadLatLongContext *>(reader), y, true);
        }
        PutWrapped(colors_ + i, x, WindowRow(reader, ClampedRow(y, reader->imageHeight)));
    }

private:
    static constexpr size_t kMaxLanes = hn::MaxLanes(D());

    // FPMGetLayoutPixelOf into *out, a compact map's channels stored one by one as they are
    // looked up rather than put together in a vector first.
    HWY_INLINE void Put(FPMColor *out, uint64_t x, uint64_t y) const
    {
        if constexpr (kStorage == kFPMStorageFloat) {
            *out = FPMGetLayoutPixelOf<kStorage>(layout_, x, y);
        } else {
            using Code = std::conditional_t<kStorage == kFPMStorage8, uint8_t, uint16_t>;
            Code c[4];
            memcpy(c, static_cast<const unsigned char *>(layout_.pixels) + y * layout_.rowBytes + x * sizeof c, sizeof c);
            out->r = layout_.colourTable[c[0]];
            out->g = layout_.colourTable[c[1]];
            out->b = layout_.colourTable[c[2]];
            out->a = layout_.alphaTable[c[3]];
        }
    }

    // The pixel at position x in row `row` of the window, the column wrapping around the sphere. A
    // column beyond the reach of FPMDimension is left to FPMGetPixel.
    HWY_INLINE void PutWrapped(FPMColor *out, float x, FPMDimension row) const
    {
        const uint64_t column = WrappedColumn(x, reader_->width);
        if (HWY_LIKELY(column <= INT32_MAX)) {
            Put(out, column, uint64_t(row));
        } else {
            *out = FPMGetPixel(reader_->pixMap, FPMMakePoint(static_cast<FPMDimension>(column), row));
        }
    }

    const ReadLatLongContext *reader_;
    FPMColor *colors_;
    const FPMStorageLayout layout_;
    const bool vectorRows_;
};

// ReadLatLongFastBatch: the positions of the points, a vector at a time (directions a chunk at a
// time), handed straight to their nearest pixels.
template <FPMStorage kStorage>
HWY_INLINE void ReadNearest(const ReadLatLongContext *reader, const FPMStorageLayout &layout,
                            SphericalCoordinateType type, const float *x, const float *y, const float *z,
                            uint32_t count, FPMColor *colors)
{
    const hn::ScalableTag<float> d;
    NearestPixels<kStorage> nearest(reader, layout, colors);
    if (type != kCoordsVector) {
        // Whole vectors, then the points of a last partial vector one by one, as ReadLatLongFast
        // finds them (the same operations as the lanes): with 9 points a call, a vector for one
        // point would cost as much as the other eight.
        const uint32_t whole = count - count % static_cast<uint32_t>(hn::Lanes(d));
        ForEachImagePosition(d, reader->xScale, reader->yScale, type, x, y, nullptr, whole, nearest);
        const float factor = type == kCoordsLatLongDeg ? kDegreesToRadians : 1.0f;
        for (uint32_t i = whole; i < count; i++) {
            float latitude = x[i], longitude = y[i];
            if (type == kCoordsLatLongDeg) {
                latitude *= factor;
                longitude *= factor;
            }
            nearest.Point(i, (longitude + kPiF) * reader->xScale, (kHalfPiF - latitude) * reader->yScale);
        }
        return;
    }
    ForEachSphericalChunk(count, [&](uint32_t start, uint32_t n) {
        ForEachImagePosition(d, reader->xScale, reader->yScale, type, x + start, y + start, z + start, n,
                             [&](size_t i, size_t lanes, hn::Vec<decltype(d)> column, hn::Vec<decltype(d)> row)
                                 VEL_INLINE_LAMBDA { nearest(start + i, lanes, column, row); });
    });
}

void ReadNearestBatch(const ReadLatLongContext *reader, SphericalCoordinateType type, const float *x,
                      const float *y, const float *z, uint32_t count, FPMColor *colors)
{
    const FPMStorageLayout layout = FPMGetStorageLayout(reader->pixMap);
    switch (layout.storage) {
    case kFPMStorage8:
        ReadNearest<kFPMStorage8>(reader, layout, type, x, y, z, count, colors);
        break;
    case kFPMStorage16:
        ReadNearest<kFPMStorage16>(reader, layout, type, x, y, z, count, colors);
        break;
    default:
        ReadNearest<kFPMStorageFloat>(reader, layout, type, x, y, z, count, colors);
        break;
    }
}

// The positions on a partial map of up to kSphericalChunk points of the given type, into columns
// and rows (room for kSphericalChunk floats: the last vector is stored whole): x = east of the
// west bound (MapBoundsEastOf) * xScale, y = (top - the rows' ordinate of the latitude) * yScale;
// a point outside the bounds (MapBoundsHold) gets a NaN row. Returns how many are on the map.
uint32_t PlacedImagePositions(const ReadLatLongContext *reader, SphericalCoordinateType type, const float *x,
                              const float *y, const float *z, uint32_t count, float *columns, float *rows)
{
    using D = hn::ScalableTag<float>;
    const D d;
    const MapBounds &bounds = reader->bounds;
    const auto zero = hn::Zero(d), one = hn::Set(d, 1.0f), twoPi = hn::Set(d, kTwoPiF), nan = hn::Set(d, NAN);
    const auto west = hn::Set(d, bounds.west), span = hn::Set(d, bounds.span);
    const auto south = hn::Set(d, bounds.south), north = hn::Set(d, bounds.north);
    const auto top = hn::Set(d, reader->top), xScale = hn::Set(d, reader->xScale), yScale = hn::Set(d, reader->yScale);
    const PlacedRows placedRows = reader->rows;
    const bool whole = bounds.wholeLongitude;
    size_t on = 0;
    auto take = [&](size_t i, size_t n, hn::Vec<D> latitude, hn::Vec<D> longitude) VEL_INLINE_LAMBDA {
        auto east = hn::Sub(longitude, west);
        east = hn::IfThenElse(hn::Lt(east, zero), hn::Add(east, twoPi), east);
        // Longitudes beyond a turn from the west bound (given far outside -180..180): one by one.
        const auto wraps = hn::And(hn::Or(hn::Lt(east, zero), hn::Ge(east, twoPi)), hn::FirstN(d, n));
        if (HWY_UNLIKELY(!hn::AllFalse(d, wraps))) {
            HWY_ALIGN float longitudes[hn::MaxLanes(D())], easts[hn::MaxLanes(D())];
            hn::Store(longitude, d, longitudes);
            hn::Store(east, d, easts);
            for (size_t lane = 0; lane < n; lane++) {
                if (easts[lane] < 0.0f || easts[lane] >= kTwoPiF) {
                    easts[lane] = MapBoundsEastOf(bounds, longitudes[lane]);
                }
            }
            east = hn::Load(d, easts);
        }
        auto holds = hn::And(hn::Ge(latitude, south), hn::Le(latitude, north));
        if (!whole) holds = hn::And(holds, hn::Le(east, span));
        hn::Vec<D> ordinate = latitude;
        if (placedRows != kPlacedRowsLatitude) {
            hn::Vec<D> sine, cosine;
            VelSinCos(d, latitude, &sine, &cosine);
            ordinate = placedRows == kPlacedRowsSine
                           ? sine
                           : hn::Mul(hn::Set(d, 0.5f), VelLog(d, hn::Div(hn::Add(one, sine), hn::Sub(one, sine))));
        }
        hn::StoreU(hn::Mul(east, xScale), d, columns + i);
        hn::StoreU(hn::IfThenElse(holds, hn::Mul(hn::Sub(top, ordinate), yScale), nan), d, rows + i);
        on += hn::CountTrue(d, hn::And(holds, hn::FirstN(d, n)));
    };
    SphericalForEachLatLong(d, type, x, y, z, count, take);
    return static_cast<uint32_t>(on);
}

} // namespace HWY_NAMESPACE
} // namespace kartovel
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace kartovel {
HWY_EXPORT(LatLongImagePositions);
HWY_EXPORT(ReadNearestBatch);
HWY_EXPORT(PlacedImagePositions);
} // namespace kartovel

namespace {

bool MakeReader(FPMPixMapRef map, uint32_t imageHeight, uint32_t firstRow, std::atomic<bool> *guard,
                RenderFlags flags, SphericalPixelSource *outSource, const MapBounds *bounds = nullptr,
                PlacedRows rows = kPlacedRowsLatitude);

// Pixels beyond the map: columns wrap around the sphere, and a row past a pole is the row as far
// on the other side of it, half-way round in longitude.
void LatLongOutside(uint32_t, int64_t column, int64_t row, uint32_t width, uint32_t height, uint32_t *outFace,
                    uint32_t *outColumn, uint32_t *outRow)
{
    *outFace = 0;
    if (row < 0) {
        row = -1 - row;
        column += width / 2;
    } else if (row >= int64_t(height)) {
        row = 2 * int64_t(height) - 1 - row;
        column += width / 2;
    }
    row = row < 0 ? 0 : row >= int64_t(height) ? int64_t(height) - 1 : row;
    column %= int64_t(width);
    *outColumn = uint32_t(column < 0 ? column + int64_t(width) : column);
    *outRow = uint32_t(row);
}

// The lanczos filter over each footprint: the ellipse from the footprint's Jacobian and that of
// x = (longitude + pi) * xScale, y = (pi/2 - latitude) * yScale by the direction.
void ReadLatLongFootprint(const SphericalFootprint *footprints, uint32_t count, RenderFlags flags, void *context,
                          FPMColor *colors, float *coverage)
{
    const auto *reader = static_cast<const ReadLatLongContext *>(context);
    const FootprintKernel &kernel = FootprintKernelForLobes(RenderLobesOfFlags(flags));
    for (uint32_t i = 0; i < count; i++) {
        const SphericalFootprint &f = footprints[i];
        float latitude, longitude;
        VectorToCoordsRad(f.point, &latitude, &longitude);
        const float x = (longitude + kPiF) * reader->xScale, y = (kHalfPiF - latitude) * reader->yScale;
        const double px = f.point.x, py = f.point.y, pz = f.point.z;
        const double rho2 = px * px + pz * pz, rho = std::sqrt(rho2), n2 = rho2 + py * py;
        const double xs = reader->xScale, ys = reader->yScale;
        // d longitude = (z dx - x dz) / rho^2; d latitude = (rho^2 dy - y (x dx + z dz)) / (|p|^2 rho).
        const double xGradient[3] = {xs * pz / rho2, 0.0, -xs * px / rho2};
        const double yGradient[3] = {ys * py * px / (n2 * rho), -ys * rho / n2, ys * py * pz / (n2 * rho)};
        double jacobian[4];
        FootprintJacobian(f, xGradient, yGradient, jacobian);
        const FootprintEllipse e = FootprintEllipseOf(*reader->pyramid, kernel, x, y, jacobian);
        const FPMColor mean = e.kernelShare > 0.0f ? FootprintMean(*reader->pyramid, 0, e) : kFPMColorClear;
        if (e.kernelShare < 1.0f) {
            // A magnification's interpolation: the bilinear reader's.
            SphericalCoordinates centre;
            centre.type = kCoordsVector;
            centre.vector = f.point;
            colors[i] = FootprintBlend(mean, ReadLatLong(centre, flags, context), e.kernelShare);
        } else {
            colors[i] = mean;
        }
        if (coverage != nullptr) {
            coverage[i] = 1.0f; // a whole map has data everywhere
        }
    }
}

} // namespace

bool ReadLatLongConstructor(FPMPixMapRef inputPixMap, RenderFlags flags, SphericalPixelSource *outSource,
                            const FPMDiagnostics &)
{
    return inputPixMap != nullptr &&
           MakeReader(inputPixMap, FPMGetHeight(inputPixMap), 0, nullptr, flags, outSource);
}

bool ReadLatLongPlacedConstructor(FPMPixMapRef inputPixMap, RenderFlags flags, const MapBounds &bounds,
                                  SphericalPixelSource *outSource, const FPMDiagnostics &)
{
    if (inputPixMap == nullptr && outSource == nullptr) {
        return true; // any bounds
    }
    return inputPixMap != nullptr &&
           MakeReader(inputPixMap, FPMGetHeight(inputPixMap), 0, nullptr, flags, outSource, &bounds);
}

bool ReadMercatorPlacedConstructor(FPMPixMapRef inputPixMap, RenderFlags flags, const MapBounds &bounds,
                                   SphericalPixelSource *outSource, const FPMDiagnostics &diagnostics)
{
    if (!(bounds.south > -kHalfPiF && bounds.north < kHalfPiF)) {
        diagnostics.Report("--extent: a Mercator map cannot reach a pole: its latitudes must lie between -90 and 90.");
        return false;
    }
    if (inputPixMap == nullptr && outSource == nullptr) {
        return true;
    }
    return inputPixMap != nullptr && MakeReader(inputPixMap, FPMGetHeight(inputPixMap), 0, nullptr, flags, outSource,
                                                &bounds, kPlacedRowsMercator);
}

bool ReadGallPetersPlacedConstructor(FPMPixMapRef inputPixMap, RenderFlags flags, const MapBounds &bounds,
                                     SphericalPixelSource *outSource, const FPMDiagnostics &)
{
    if (inputPixMap == nullptr && outSource == nullptr) {
        return true;
    }
    return inputPixMap != nullptr && MakeReader(inputPixMap, FPMGetHeight(inputPixMap), 0, nullptr, flags, outSource,
                                                &bounds, kPlacedRowsSine);
}

bool ReadLatLongWindowConstructor(FPMPixMapRef windowMap, uint32_t imageHeight, uint32_t firstRow,
                                  std::atomic<bool> *guard, RenderFlags flags, SphericalPixelSource *outSource,
                                  const MapBounds *bounds)
{
    return windowMap != nullptr && uint64_t(firstRow) + FPMGetHeight(windowMap) <= imageHeight &&
           MakeReader(windowMap, imageHeight, firstRow, guard, flags, outSource, bounds);
}

namespace {

FPMColor ReadLatLongPlaced(SphericalCoordinates coordinates, RenderFlags flags, void *context);
void ReadLatLongPlacedBatch(SphericalCoordinateType type, const float *x, const float *y, const float *z,
                            uint32_t count, RenderFlags flags, void *context, FPMColor *colors);
bool SetUpPlacedFootprint(ReadLatLongContext *reader, RenderFlags flags, SphericalPixelSource *outSource);

bool MakeReader(FPMPixMapRef inputPixMap, uint32_t imageHeight, uint32_t firstRow, std::atomic<bool> *guard,
                RenderFlags flags, SphericalPixelSource *outSource, const MapBounds *bounds, PlacedRows rows)
{
    // Any size is accepted, but a map without pixels (an empty sub-map) has nothing to read.
    if (outSource == nullptr || inputPixMap == nullptr || FPMGetWidth(inputPixMap) == 0 ||
        FPMGetHeight(inputPixMap) == 0) {
        return false;
    }
    ReadLatLongContext *context = new (std::nothrow) ReadLatLongContext;
    if (context == nullptr) {
        return false;
    }
    context->pixMap = FPMRetain(inputPixMap);
    context->width = FPMGetWidth(inputPixMap);
    context->height = FPMGetHeight(inputPixMap);
    context->firstRow = firstRow;
    context->imageHeight = imageHeight;
    context->guard = guard;
    context->xScale = static_cast<float>(context->width) / kTwoPiF;
    context->yScale = static_cast<float>(imageHeight) / kPiF;

    const bool fast = (flags & kRenderFast) != 0;
    if (bounds != nullptr && (rows != kPlacedRowsLatitude || !MapBoundsCoverSphere(*bounds))) {
        context->placed = true;
        context->nearest = fast;
        context->bounds = *bounds;
        context->rows = rows;
        context->top = PlacedOrdinate(rows, bounds->north);
        context->xScale = static_cast<float>(context->width) / bounds->span;
        context->yScale = static_cast<float>(imageHeight) / (context->top - PlacedOrdinate(rows, bounds->south));
        *outSource = {ReadLatLongPlaced, context, ReadLatLongPlacedBatch};
        if ((flags & kRenderLanczos) && guard == nullptr && firstRow == 0 && imageHeight == context->height &&
            !SetUpPlacedFootprint(context, flags, outSource)) {
            FPMRelease(&context->pixMap);
            delete context;
            return false;
        }
        return true;
    }
    *outSource = {fast ? ReadLatLongFast : ReadLatLong, context, fast ? ReadLatLongFastBatch : ReadLatLongBatch};
    if ((flags & kRenderLanczos) && guard == nullptr && firstRow == 0 && imageHeight == context->height) {
        context->pyramid = new (std::nothrow) FootprintPyramid;
        // An ellipse wider than half the map would only wrap onto itself.
        const float maxAxis = static_cast<float>(context->width) / 2;
        if (context->pyramid == nullptr ||
            !SetUpFootprintPyramid(&context->pixMap, 1, LatLongOutside, maxAxis, RenderLevelsOfFlags(flags),
                                   context->pyramid, FPMDiagnostics())) {
            delete context->pyramid;
            FPMRelease(&context->pixMap);
            delete context;
            return false;
        }
        outSource->footprint = ReadLatLongFootprint;
    }
    return true;
}

} // namespace

FPMColor ReadLatLong(SphericalCoordinates coordinates, RenderFlags, void *context)
{
    ReadLatLongContext *reader = static_cast<ReadLatLongContext *>(context);
    float latitude, longitude;
    LatLongOf(coordinates, &latitude, &longitude);
    float x = (longitude + kPiF) * reader->xScale;
    float y = (kHalfPiF - latitude) * reader->yScale;
    if (reader->guard != nullptr) {
        Guard(reader, y, false);
    }
    // Repeat blends the last and first columns across the date line; clamp holds the poles. In a
    // window the position moves up by its first row, exactly: both are multiples of y's unit.
    return FPMSampleLinear(reader->pixMap, kFPMWrapRepeat, kFPMWrapClamp, x,
                           y - static_cast<float>(reader->firstRow));
}

FPMColor ReadLatLongFast(SphericalCoordinates coordinates, RenderFlags, void *context)
{
    ReadLatLongContext *reader = static_cast<ReadLatLongContext *>(context);
    float latitude, longitude;
    LatLongOf(coordinates, &latitude, &longitude);
    // Truncated, not rounded: the pixel whose area contains the point.
    uint64_t column = WrappedColumn((longitude + kPiF) * reader->xScale, reader->width);
    const float y = (kHalfPiF - latitude) * reader->yScale;
    if (reader->guard != nullptr) {
        Guard(reader, y, true);
    }
    FPMDimension row = WindowRow(reader, ClampedRow(y, reader->imageHeight));
    return FPMGetPixel(reader->pixMap, FPMMakePoint(static_cast<FPMDimension>(column), row));
}

namespace {

// Points whose positions are handed over at once: the 121 samples of a pixel, so that the
// sampler sees all of them together (a compact map decodes the pixels they share once).
constexpr uint32_t kLookupBlock = 2 * kSphericalChunk;

// The image positions of the points, a chunk at a time, handed to lookup(columns, rows, n,
// colors) for their n colours in blocks of up to kLookupBlock.
template <typename Lookup>
void ReadChunks(const ReadLatLongContext *reader, SphericalCoordinateType type, const float *x, const float *y,
                const float *z, uint32_t count, FPMColor *colors, Lookup lookup)
{
    float columns[kLookupBlock], rows[kLookupBlock];
    for (uint32_t block = 0; block < count; block += kLookupBlock) {
        const uint32_t blockCount = count - block < kLookupBlock ? count - block : kLookupBlock;
        ForEachSphericalChunk(blockCount, [&](uint32_t start, uint32_t n) {
            using namespace kartovel;
            const uint32_t first = block + start;
            HWY_DYNAMIC_DISPATCH(LatLongImagePositions)(reader->xScale, reader->yScale, type, x + first, y + first,
                                                        type == kCoordsVector ? z + first : nullptr, n,
                                                        columns + start, rows + start);
        });
        lookup(columns, rows, blockCount, colors + block);
    }
}

} // namespace

void ReadLatLongBatch(SphericalCoordinateType type, const float *x, const float *y, const float *z, uint32_t count,
                      RenderFlags, void *context, FPMColor *colors)
{
    ReadLatLongContext *reader = static_cast<ReadLatLongContext *>(context);
    ReadChunks(reader, type, x, y, z, count, colors,
               [reader](const float *columns, const float *rows, uint32_t n, FPMColor *out) {
                   float shifted[kLookupBlock];
                   const float *windowRows = rows;
                   if (reader->firstRow != 0 || reader->guard != nullptr) {
                       windowRows = shifted;
                       const float first = static_cast<float>(reader->firstRow);
                       for (uint32_t i = 0; i < n; i++) {
                           if (reader->guard != nullptr) {
                               Guard(reader, rows[i], false);
                           }
                           shifted[i] = rows[i] - first;
                       }
                   }
                   FPMSampleLinearBatch(reader->pixMap, kFPMWrapRepeat, kFPMWrapClamp, columns, windowRows, n, out);
               });
}

void ReadLatLongFastBatch(SphericalCoordinateType type, const float *x, const float *y, const float *z,
                          uint32_t count, RenderFlags, void *context, FPMColor *colors)
{
    using namespace kartovel;
    HWY_DYNAMIC_DISPATCH(ReadNearestBatch)(static_cast<const ReadLatLongContext *>(context), type, x, y, z, count,
                                           colors);
}

namespace {

// The nearest pixel of a partial map at position x, y: the columns held to the map unless they
// wrap around.
FPMColor PlacedNearest(ReadLatLongContext *reader, float x, float y)
{
    if (reader->guard != nullptr) {
        Guard(reader, y, true);
    }
    uint64_t column = reader->bounds.wholeLongitude ? WrappedColumn(x, reader->width)
                      : x >= static_cast<float>(reader->width - 1) ? reader->width - 1
                      : x > 0.0f                                  ? static_cast<uint64_t>(x)
                                                                  : 0;
    const FPMDimension row = WindowRow(reader, ClampedRow(y, reader->imageHeight));
    return FPMGetPixel(reader->pixMap, FPMMakePoint(static_cast<FPMDimension>(column), row));
}

// A chunk at a time: the positions of the points found a vector at a time, those on the map
// sampled together, the others without data.
void ReadLatLongPlacedBatch(SphericalCoordinateType type, const float *x, const float *y, const float *z,
                            uint32_t count, RenderFlags, void *context, FPMColor *colors)
{
    ReadLatLongContext *reader = static_cast<ReadLatLongContext *>(context);
    const FPMWrapMode columnWrap = reader->bounds.wholeLongitude ? kFPMWrapRepeat : kFPMWrapClamp;
    const float firstRow = static_cast<float>(reader->firstRow);
    ForEachSphericalChunk(count, [&](uint32_t start, uint32_t n) {
        using namespace kartovel;
        float columns[kSphericalChunk], rows[kSphericalChunk];
        const uint32_t onMap = HWY_DYNAMIC_DISPATCH(PlacedImagePositions)(
            reader, type, x + start, y + start, type == kCoordsVector ? z + start : nullptr, n, columns, rows);
        FPMColor *out = colors + start;
        if (reader->nearest) {
            for (uint32_t i = 0; i < n; i++) {
                out[i] = rows[i] == rows[i] ? PlacedNearest(reader, columns[i], rows[i]) : kSphericalNoData;
            }
            return;
        }
        if (onMap == n && reader->guard == nullptr && reader->firstRow == 0) {
            // Most often, in a mosaic: every point on the map.
            FPMSampleLinearBatch(reader->pixMap, columnWrap, kFPMWrapClamp, columns, rows, n, out);
            return;
        }
        // The points on the map, moved to the front.
        uint32_t held[kSphericalChunk];
        uint32_t on = 0;
        for (uint32_t i = 0; i < n; i++) {
            if (!(rows[i] == rows[i])) continue;
            if (reader->guard != nullptr) {
                Guard(reader, rows[i], false);
            }
            columns[on] = columns[i];
            rows[on] = rows[i] - firstRow;
            held[on++] = i;
        }
        if (on == n) {
            FPMSampleLinearBatch(reader->pixMap, columnWrap, kFPMWrapClamp, columns, rows, n, out);
            return;
        }
        FPMColor sampled[kSphericalChunk];
        if (on != 0) {
            FPMSampleLinearBatch(reader->pixMap, columnWrap, kFPMWrapClamp, columns, rows, on, sampled);
        }
        for (uint32_t i = 0; i < n; i++) {
            out[i] = kSphericalNoData;
        }
        for (uint32_t k = 0; k < on; k++) {
            out[held[k]] = sampled[k];
        }
    });
}

// One point is a batch of one: the same bits.
FPMColor ReadLatLongPlaced(SphericalCoordinates coordinates, RenderFlags flags, void *context)
{
    const float x = coordinates.vector.x, y = coordinates.vector.y, z = coordinates.vector.z;
    FPMColor color;
    ReadLatLongPlacedBatch(coordinates.type, &x, &y, &z, 1, flags, context, &color);
    return color;
}

// Pixels beyond a partial map have no data, but where its columns go round the sphere they wrap,
// and a row past a pole that the map reaches is the row as far on the other side of it, half-way
// round (the map's own pixels, as a whole map's).
template <bool kWrap, bool kNorthPole, bool kSouthPole>
void PlacedOutside(uint32_t, int64_t column, int64_t row, uint32_t width, uint32_t height, uint32_t *outFace,
                   uint32_t *outColumn, uint32_t *outRow)
{
    *outFace = 0;
    if (kWrap && kNorthPole && row < 0) {
        row = -1 - row;
        column += width / 2;
    } else if (kWrap && kSouthPole && row >= int64_t(height)) {
        row = 2 * int64_t(height) - 1 - row;
        column += width / 2;
    }
    if (kWrap) {
        column %= int64_t(width);
        column = column < 0 ? column + int64_t(width) : column;
    }
    if (column < 0 || column >= int64_t(width) || row < 0 || row >= int64_t(height)) {
        *outFace = kFootprintNoData;
        return;
    }
    *outColumn = uint32_t(column);
    *outRow = uint32_t(row);
}

// Whether the map reaches the pole of that latitude.
bool ReachesPole(float latitude)
{
    return std::fabs(latitude) >= kHalfPiF - 1e-6f;
}

// The gradients by the direction p of a partial map's column x = east * xScale and row
// y = (top - ordinate(latitude)) * yScale, the ordinate its rows step evenly.
void PlacedGradients(const ReadLatLongContext *reader, Vector point, double xGradient[3], double yGradient[3])
{
    const double px = point.x, py = point.y, pz = point.z;
    const double rho2 = px * px + pz * pz, rho = std::sqrt(rho2), n2 = rho2 + py * py, n = std::sqrt(n2);
    const double xs = reader->xScale, ys = reader->yScale;
    // d longitude = (z dx - x dz) / rho^2.
    xGradient[0] = xs * pz / rho2;
    xGradient[1] = 0.0;
    xGradient[2] = -xs * px / rho2;
    // d latitude = (rho^2 dy - y (x dx + z dz)) / (|p|^2 rho); d sin(latitude) is that times
    // cos(latitude) = rho / |p|, and Mercator's d atanh(sin) that over cos^2.
    const double latitude[3] = {-py * px / (n2 * rho), rho / n2, -py * pz / (n2 * rho)};
    const double factor = reader->rows == kPlacedRowsSine       ? rho / n
                          : reader->rows == kPlacedRowsMercator ? n / rho
                                                                : 1.0;
    for (int k = 0; k < 3; k++) {
        yGradient[k] = -ys * factor * latitude[k];
    }
}

// The lanczos filter over each footprint on a partial map: the ellipse from the footprint's
// Jacobian and the map's, its pixels with data weighed (FootprintMean), the share they carry the
// footprint's coverage; a footprint whose ellipse lies wholly off the map has none.
void ReadLatLongPlacedFootprint(const SphericalFootprint *footprints, uint32_t count, RenderFlags flags,
                                void *context, FPMColor *colors, float *coverage)
{
    const auto *reader = static_cast<const ReadLatLongContext *>(context);
    const FootprintKernel &kernel = FootprintKernelForLobes(RenderLobesOfFlags(flags));
    const MapBounds &bounds = reader->bounds;
    const bool north = bounds.wholeLongitude && ReachesPole(bounds.north);
    const bool south = bounds.wholeLongitude && ReachesPole(bounds.south);
    for (uint32_t i = 0; i < count; i++) {
        const SphericalFootprint &f = footprints[i];
        float latitude, longitude;
        VectorToCoordsRad(f.point, &latitude, &longitude);
        float east = MapBoundsEastOf(bounds, longitude);
        if (!bounds.wholeLongitude && east > bounds.span + (kTwoPiF - bounds.span) / 2) {
            east -= kTwoPiF; // nearer the map's west edge than its east: left of it
        }
        const float x = east * reader->xScale;
        const float y = (reader->top - PlacedOrdinate(reader->rows, latitude)) * reader->yScale;
        double xGradient[3], yGradient[3], jacobian[4];
        PlacedGradients(reader, f.point, xGradient, yGradient);
        FootprintJacobian(f, xGradient, yGradient, jacobian);
        FootprintEllipse e = FootprintEllipseOf(*reader->pyramid, kernel, x, y, jacobian);
        // Within a pixel of an edge where the map ends, its interpolation would hold the edge
        // pixels where the map beside it takes over: the kernel there, whose shares of the two
        // maps add up to the mean of both, so that no seam shows between tiles.
        const float width = float(reader->width), height = float(reader->height);
        if ((!bounds.wholeLongitude && (x < 1.0f || x > width - 1.0f)) || (!north && y < 1.0f) ||
            (!south && y > height - 1.0f)) {
            e.kernelShare = 1.0f;
        }
        const FootprintLevel &level = reader->pyramid->levels[e.level];
        // The ellipse's reach, by the wider of its kernels: in columns the chord's half-width at
        // its widest, in rows its span.
        const float radius = std::max(e.minifying->radius, e.reconstructing->radius);
        const float across = radius * std::sqrt(e.c / (e.a * e.c - e.b * e.b / 4));
        const double down = double(radius) * e.rowSpan;
        const bool offColumns = !bounds.wholeLongitude && (e.x + across < 0.0f || e.x - across > float(level.width));
        const bool offRows = (!north && e.y + down < 0.0) || (!south && e.y - down > double(level.height));
        if (offColumns || offRows || !(e.y == e.y)) {
            FootprintStore(kFPMColorClear, 0.0f, i, colors, coverage);
            continue;
        }
        float share = 0.0f;
        FPMColor mean = e.kernelShare > 0.0f ? FootprintMean(*reader->pyramid, 0, e, &share) : kFPMColorClear;
        share *= e.kernelShare;
        if (e.kernelShare < 1.0f) {
            // A magnification's interpolation: the bilinear reader's, where it has data.
            SphericalCoordinates centre;
            centre.type = kCoordsVector;
            centre.vector = f.point;
            const FPMColor interpolated = ReadLatLongPlaced(centre, flags, context);
            if (SphericalSampleHasData(interpolated)) {
                // Each by the share of the footprint it covers.
                const float covered = share + (1.0f - e.kernelShare);
                mean = FootprintBlend(mean, interpolated, share / covered);
                share = covered;
            }
        }
        FootprintStore(mean, share, i, colors, coverage);
    }
}

bool SetUpPlacedFootprint(ReadLatLongContext *reader, RenderFlags flags, SphericalPixelSource *outSource)
{
    const MapBounds &bounds = reader->bounds;
    const bool wrap = bounds.wholeLongitude;
    const bool north = wrap && ReachesPole(bounds.north), south = wrap && ReachesPole(bounds.south);
    const FootprintOutsideFunction outside = !wrap            ? PlacedOutside<false, false, false>
                                             : north && south ? PlacedOutside<true, true, true>
                                             : north          ? PlacedOutside<true, true, false>
                                             : south          ? PlacedOutside<true, false, true>
                                                              : PlacedOutside<true, false, false>;
    // An ellipse wider than half a map that goes round would only wrap onto itself; than the map
    // itself, of one that does not, only reach where it has no data.
    const float width = float(reader->width), height = float(reader->height);
    const float maxAxis = wrap ? width / 2 : width > height ? width : height;
    reader->pyramid = new (std::nothrow) FootprintPyramid;
    if (reader->pyramid == nullptr ||
        !SetUpFootprintPyramid(&reader->pixMap, 1, outside, maxAxis, RenderLevelsOfFlags(flags), reader->pyramid,
                               FPMDiagnostics())) {
        delete reader->pyramid;
        reader->pyramid = nullptr;
        return false;
    }
    outSource->footprint = ReadLatLongPlacedFootprint;
    return true;
}
} // namespace

namespace {

// What a reader of a width x height image would read, noted as the rows it reaches.
struct ReachContext {
    float xScale, yScale;
    uint32_t imageHeight;
    bool nearest;
    const MapBounds *bounds; // of a partial map; null for the whole sphere
    MapBounds placed;
    std::atomic<uint32_t> first{UINT32_MAX}, last{0};

    void Note(uint32_t lowest, uint32_t highest)
    {
        uint32_t seen = first.load(std::memory_order_relaxed);
        while (lowest < seen && !first.compare_exchange_weak(seen, lowest, std::memory_order_relaxed)) {
        }
        seen = last.load(std::memory_order_relaxed);
        while (highest > seen && !last.compare_exchange_weak(seen, highest, std::memory_order_relaxed)) {
        }
    }
};

FPMColor Reach(SphericalCoordinates coordinates, RenderFlags, void *context)
{
    ReachContext *reach = static_cast<ReachContext *>(context);
    float latitude, longitude;
    LatLongOf(coordinates, &latitude, &longitude);
    if (reach->bounds != nullptr && !MapBoundsHold(*reach->bounds, latitude, MapBoundsEastOf(*reach->bounds, longitude))) {
        return kSphericalNoData;
    }
    const float north = reach->bounds != nullptr ? reach->bounds->north : kHalfPiF;
    uint32_t first = 0, last = 0;
    RowsRead((north - latitude) * reach->yScale, reach->imageHeight, reach->nearest, &first, &last);
    reach->Note(first, last);
    return kFPMColorClear;
}

void ReachBatch(SphericalCoordinateType type, const float *x, const float *y, const float *z, uint32_t count,
                RenderFlags, void *context, FPMColor *colors)
{
    ReachContext *reach = static_cast<ReachContext *>(context);
    if (reach->bounds != nullptr) {
        for (uint32_t i = 0; i < count; i++) {
            SphericalCoordinates point;
            point.type = type;
            point.vector = {x[i], y[i], type == kCoordsVector ? z[i] : 0.0f};
            colors[i] = Reach(point, 0, context);
        }
        return;
    }
    uint32_t lowest = UINT32_MAX, highest = 0;
    ForEachSphericalChunk(count, [&](uint32_t start, uint32_t n) {
        using namespace kartovel;
        float columns[kSphericalChunk], rows[kSphericalChunk];
        HWY_DYNAMIC_DISPATCH(LatLongImagePositions)(reach->xScale, reach->yScale, type, x + start, y + start,
                                                    type == kCoordsVector ? z + start : nullptr, n, columns, rows);
        for (uint32_t i = 0; i < n; i++) {
            uint32_t first = 0, last = 0;
            RowsRead(rows[i], reach->imageHeight, reach->nearest, &first, &last);
            lowest = first < lowest ? first : lowest;
            highest = last > highest ? last : highest;
        }
    });
    if (count > 0) {
        reach->Note(lowest, highest);
    }
    for (uint32_t i = 0; i < count; i++) {
        colors[i] = kFPMColorClear;
    }
}

} // namespace

bool ReadLatLongReachConstructor(uint32_t width, uint32_t height, RenderFlags flags, SphericalPixelSource *outSource,
                                 const MapBounds *bounds)
{
    if (outSource == nullptr || width == 0 || height == 0) {
        return false;
    }
    ReachContext *context = new (std::nothrow) ReachContext;
    if (context == nullptr) {
        return false;
    }
    // The scales of the reader of the image.
    context->xScale = static_cast<float>(width) / kTwoPiF;
    context->yScale = static_cast<float>(height) / kPiF;
    context->imageHeight = height;
    context->nearest = (flags & kRenderFast) != 0;
    context->bounds = nullptr;
    if (bounds != nullptr && !MapBoundsCoverSphere(*bounds)) {
        context->placed = *bounds;
        context->bounds = &context->placed;
        context->yScale = static_cast<float>(height) / (bounds->north - bounds->south);
    }
    *outSource = {Reach, context, ReachBatch};
    return true;
}

bool ReadLatLongReach(void *context, uint32_t *outFirst, uint32_t *outEnd)
{
    const ReachContext *reach = static_cast<const ReachContext *>(context);
    const uint32_t first = reach->first.load(), last = reach->last.load();
    if (first > last) {
        return false;
    }
    *outFirst = first;
    *outEnd = last + 1;
    return true;
}

void ReadLatLongReachDestructor(void *context)
{
    delete static_cast<ReachContext *>(context);
}

void ReadLatLongDestructor(void *context)
{
    EndMapReader<ReadLatLongContext>(context);
}

#endif // HWY_ONCE
