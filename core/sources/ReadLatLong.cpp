#include "sources/ReadLatLong.h"

#include <cmath>
#include <new>

#include "pixmap/FPMImageOperations.h"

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
// compute them, for up to kSphericalChunk points of the given type.
void LatLongImagePositions(float xScale, float yScale, SphericalCoordinateType type, const float *x, const float *y,
                           const float *z, uint32_t count, float *columns, float *rows)
{
    const hn::ScalableTag<float> d;
    const auto pi = hn::Set(d, kPiF), halfPi = hn::Set(d, kHalfPiF);
    const auto vxScale = hn::Set(d, xScale), vyScale = hn::Set(d, yScale);
    HWY_ALIGN float latitudes[kSphericalChunk], longitudes[kSphericalChunk];
    SphericalLatLongRad(d, type, x, y, z, count, latitudes, longitudes);
    VelForEachVector(d, count, [&](size_t i, size_t n) {
        const auto latitude = VelLoadN(d, latitudes + i, n), longitude = VelLoadN(d, longitudes + i, n);
        VelStoreN(d, hn::Mul(hn::Add(longitude, pi), vxScale), columns + i, n);
        VelStoreN(d, hn::Mul(hn::Sub(halfPi, latitude), vyScale), rows + i, n);
    });
}

} // namespace HWY_NAMESPACE
} // namespace kartovel
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace kartovel {
HWY_EXPORT(LatLongImagePositions);
} // namespace kartovel

namespace {

struct ReadLatLongContext {
    FloatPixMapRef pixMap;
    uint64_t width;
    float xScale; // pixels per radian of longitude
    float yScale; // pixels per radian of latitude
    uint32_t height;
};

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

} // namespace

bool ReadLatLongConstructor(FloatPixMapRef inputPixMap, RenderFlags flags, SphericalPixelSource *outSource,
                            ErrorCallbackFunction, void *)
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
    context->xScale = static_cast<float>(context->width) / kTwoPiF;
    context->yScale = static_cast<float>(context->height) / kPiF;

    const bool fast = (flags & kRenderFast) != 0;
    *outSource = {fast ? ReadLatLongFast : ReadLatLong, context, fast ? ReadLatLongFastBatch : ReadLatLongBatch};
    return true;
}

FPMColor ReadLatLong(SphericalCoordinates coordinates, RenderFlags, void *context)
{
    const ReadLatLongContext *reader = static_cast<const ReadLatLongContext *>(context);
    float latitude, longitude;
    LatLongOf(coordinates, &latitude, &longitude);
    float x = (longitude + kPiF) * reader->xScale;
    float y = (kHalfPiF - latitude) * reader->yScale;
    // Repeat blends the last and first columns across the date line; clamp holds the poles.
    return FPMSampleLinear(reader->pixMap, kFPMWrapRepeat, kFPMWrapClamp, x, y);
}

FPMColor ReadLatLongFast(SphericalCoordinates coordinates, RenderFlags, void *context)
{
    const ReadLatLongContext *reader = static_cast<const ReadLatLongContext *>(context);
    float latitude, longitude;
    LatLongOf(coordinates, &latitude, &longitude);
    // Truncated, not rounded: the pixel whose area contains the point.
    uint64_t column = WrappedColumn((longitude + kPiF) * reader->xScale, reader->width);
    FPMDimension row = ClampedRow((kHalfPiF - latitude) * reader->yScale, reader->height);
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
    const ReadLatLongContext *reader = static_cast<const ReadLatLongContext *>(context);
    ReadChunks(reader, type, x, y, z, count, colors,
               [reader](const float *columns, const float *rows, uint32_t n, FPMColor *out) {
                   FPMSampleLinearBatch(reader->pixMap, kFPMWrapRepeat, kFPMWrapClamp, columns, rows, n, out);
               });
}

namespace {

// The nearest pixels of the points, with the storage chosen once for all of them.
template <FPMStorage kStorage>
void ReadNearest(const ReadLatLongContext *reader, const FPMStorageLayout &layout, SphericalCoordinateType type,
                 const float *x, const float *y, const float *z, uint32_t count, FPMColor *colors)
{
    // The pixel FPMGetPixel would give, read through the layout: the column and row are inside
    // the map by construction (a column beyond the reach of FPMDimension is left to it).
    ReadChunks(reader, type, x, y, z, count, colors,
               [reader, &layout](const float *columns, const float *rows, uint32_t n, FPMColor *out) {
                   for (uint32_t i = 0; i < n; i++) {
                       uint64_t column = WrappedColumn(columns[i], reader->width);
                       FPMDimension row = ClampedRow(rows[i], reader->height);
                       out[i] = column <= INT32_MAX ? FPMGetLayoutPixelOf<kStorage>(layout, column, uint64_t(row))
                                                    : FPMGetPixel(reader->pixMap,
                                                                  FPMMakePoint(static_cast<FPMDimension>(column), row));
                   }
               });
}

} // namespace

void ReadLatLongFastBatch(SphericalCoordinateType type, const float *x, const float *y, const float *z,
                          uint32_t count, RenderFlags, void *context, FPMColor *colors)
{
    const ReadLatLongContext *reader = static_cast<const ReadLatLongContext *>(context);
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

void ReadLatLongDestructor(void *context)
{
    ReadLatLongContext *reader = static_cast<ReadLatLongContext *>(context);
    if (reader == nullptr) {
        return;
    }
    FPMRelease(&reader->pixMap);
    delete reader;
}

#endif // HWY_ONCE
