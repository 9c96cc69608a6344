// The contract between spherical pixel sources and the renderers, and their shared helpers.
//
// The planet is the unit sphere: +y is the north pole, longitude 0 lies on +z and
// longitude +90 degrees (east) on +x. Latitude is in [-pi/2, pi/2], longitude in [-pi, pi].
#pragma once

#include <cstdint>

#include "geometry/VelMatrix.h"
#include "pixmap/FPMDiagnostics.h"
#include "pixmap/FPMRows.h"
#include "pixmap/FPMPixMap.h"

inline constexpr float kPiF = 3.1415927f;
inline constexpr float kHalfPiF = 1.5707964f;
inline constexpr float kTwoPiF = 6.2831855f;
inline constexpr float kRadToDegF = 57.2957764f; // 180 / pi; the other way is kDegreesToRadians

typedef uint32_t SphericalCoordinateType;
enum : SphericalCoordinateType {
    kCoordsVector = 0,
    kCoordsLatLongRad = 1,
    kCoordsLatLongDeg = 2,
};

struct SphericalCoordinates {
    union {
        Vector vector;
        struct {
            float latitude;
            float longitude;
        };
    };
    SphericalCoordinateType type;
};

typedef uint32_t RenderFlags;
enum : RenderFlags {
    kRenderFast = 1,
    kRenderJitter = 2,
    // The area filter in place of the Gaussian: the samples of a pixel at the centres of equal
    // cells of its own 1 x 1 footprint (with kRenderJitter, one random point in each cell),
    // equally weighted, so that the pixel is the mean of the source over its footprint.
    kRenderAreaFilter = 4,
    // Elliptical weighted averaging with a windowed-jinc kernel in place of either: each output
    // pixel weighs the source's own pixels inside the ellipse that its footprint covers in the
    // source (SphericalPixelSourceFootprintFunction), the kernel of RenderLobesOfFlags lobes.
    kRenderLanczos = 8,
    // Bits 8 to 11: the lanczos kernel's lobes (RenderFlagsWithLobes).
    kRenderLobesShift = 8,
    kRenderLobesMask = 15u << 8,
    // Bits 12 to 15, for a source's constructor: how many prefiltered levels the lanczos filter's
    // pyramid needs for the render's strongest reduction, plus one (RenderFlagsWithLevels); 0
    // builds every level.
    kRenderLevelsShift = 12,
    kRenderLevelsMask = 15u << 12,
};

// What a source answers where it has no data, outside the extent of a partial map: every channel
// minus infinity. The renderers' filters weight only the samples with data and carry the share of
// the pixel they cover in alpha; a pixel with no sample that has data is clear.
inline constexpr FPMColor kSphericalNoData = kFPMColorInvalid;

inline bool SphericalSampleHasData(FPMColor color)
{
    return color.a != kFPMNegativeInfinity;
}

// The lanczos kernel's lobes: 2 to 8, the command line's --lobes.
inline constexpr uint32_t kRenderMinLobes = 2;
inline constexpr uint32_t kRenderMaxLobes = 8;
inline constexpr uint32_t kRenderDefaultLobes = 6;
// kRenderFast takes the 2-lobe kernel.
inline constexpr uint32_t kRenderFastLobes = 2;

inline constexpr RenderFlags RenderFlagsWithLobes(RenderFlags flags, uint32_t lobes)
{
    return (flags & ~RenderFlags(kRenderLobesMask)) | ((lobes << kRenderLobesShift) & kRenderLobesMask);
}

// The flags with the pyramid's levels beyond the map limited to `levels` (at most 14).
inline constexpr RenderFlags RenderFlagsWithLevels(RenderFlags flags, uint32_t levels)
{
    return (flags & ~RenderFlags(kRenderLevelsMask)) |
           (((levels < 14 ? levels : 14) + 1) << kRenderLevelsShift & kRenderLevelsMask);
}

// The levels beyond the map that the flags allow: UINT32_MAX for every level.
inline constexpr uint32_t RenderLevelsOfFlags(RenderFlags flags)
{
    const uint32_t field = (flags & kRenderLevelsMask) >> kRenderLevelsShift;
    return field == 0 ? UINT32_MAX : field - 1;
}

// The lobes the flags ask for: kRenderFastLobes with kRenderFast, the default when none is set,
// others held to 2..8.
inline constexpr uint32_t RenderLobesOfFlags(RenderFlags flags)
{
    if (flags & kRenderFast) {
        return kRenderFastLobes;
    }
    const uint32_t lobes = (flags & kRenderLobesMask) >> kRenderLobesShift;
    return lobes == 0 ? kRenderDefaultLobes
                      : lobes < kRenderMinLobes ? kRenderMinLobes : lobes > kRenderMaxLobes ? kRenderMaxLobes : lobes;
}

typedef FPMColor (*SphericalPixelSourceFunction)(SphericalCoordinates coordinates, RenderFlags flags,
                                                 void *context);

// A source's answers for count points at once: colors[i] is exactly what the source function
// answers for point i. The points are given component by component, all of one type: for
// kCoordsVector the direction (x[i], y[i], z[i]); for the lat-long types x[i] is the latitude
// and y[i] the longitude, and z is not read (it may be null). The renderers ask for all the
// samples of a pixel in one call, so that a source can do each step for all of them in turn:
// independent calls into the C library's mathematics then overlap instead of waiting for each
// other, and nothing is passed through memory per sample. See SphericalPixelSourceBatch.h.
typedef void (*SphericalPixelSourceBatchFunction)(SphericalCoordinateType type, const float *x, const float *y,
                                                  const float *z, uint32_t count, RenderFlags flags,
                                                  void *context, FPMColor *colors);

// The footprint of one output pixel on the sphere: the direction of its centre and the
// derivatives of that direction by the output pixel's column (du) and row (dv), the exact
// Jacobian of the output projection at the centre. None need be of unit length: the direction is
// that of `point`, and du and dv are the derivatives of `point` itself (so a cube face's point
// centre + u * right + v * down has the constant derivatives right and down times the face
// coordinates' steps). A source that filters with kRenderLanczos takes the ellipse of its own
// pixels from these (SphericalPixelSourceFootprintFunction).
struct SphericalFootprint {
    Vector point;
    Vector du;
    Vector dv;
};

// colors[i] is the source filtered over footprint i: elliptical weighted averaging of the
// source's pixels with the windowed-jinc kernel of RenderLobesOfFlags(flags), the ellipse from the
// chain of the footprint's Jacobian and the source projection's own. See SphericalFootprint.h.
// Where the source has no data over part of a footprint (a partial map's edge), only its pixels
// with data are weighed: with coverage null, alpha is then times the share of the kernel's weight
// they carry, as the other filters carry it; otherwise coverage[i] is that share (0 to 1) and
// colors[i] the mean of the data alone (a mosaic draws its maps over each other by both).
typedef void (*SphericalPixelSourceFootprintFunction)(const SphericalFootprint *footprints, uint32_t count,
                                                      RenderFlags flags, void *context, FPMColor *colors,
                                                      float *coverage);

// A source as the renderers take it. Whoever makes the source sets its batch form; without one
// the renderers ask the one-point function for each sample. A source with pixels sets its
// footprint form; without one the lanczos filter draws the source at points over the footprint
// (SampleSphericalFootprints).
struct SphericalPixelSource {
    SphericalPixelSourceFunction function;
    void *context;
    SphericalPixelSourceBatchFunction batch = nullptr;
    SphericalPixelSourceFootprintFunction footprint = nullptr;
};

typedef void (*SphericalPixelSourceDestructorFunction)(void *context);

// Makes a source that reads inputPixMap (or generates its colours, ignoring it). On refusal it
// returns false and, when the cause is the image, reports why as an error.
typedef bool (*SphericalPixelSourceConstructorFunction)(FPMPixMapRef inputPixMap, RenderFlags flags,
                                                        SphericalPixelSource *outSource,
                                                        const FPMDiagnostics &diagnostics);

// A render made row by row, the one form every projection's renderer has: rows.row renders one
// row of the output, on any thread and for several rows at once; a writer streams them to its file
// (FPMWritePNGRows), RenderMap fills a whole map with them. The caller sets rows.progress if it
// wants it, and ends the render with destructor(rows.context).
struct RenderedRows {
    FPMRowSource rows;
    void (*destructor)(void *context);
};

// Sets up the render of a source as rows. Refuses what cannot be rendered before rendering (a size
// of 0, a map the pixel map library could not hold), reports why as an error, and returns false.
typedef bool (*RowRenderFunction)(uint64_t size, RenderFlags flags, SphericalPixelSource source,
                                  const FPMDiagnostics &diagnostics, RenderedRows *outRows);

Vector VectorFromCoordsRad(float latitude, float longitude);
void VectorToCoordsRad(Vector vector, float *outLatitude, float *outLongitude);
void VectorToCoordsDeg(Vector vector, float *outLatitude, float *outLongitude);
// VectorToCoordsRad of the count vectors (x[i], y[i], z[i]); both outputs are required. Every
// processor gives the same bits (the code is compiled for each instruction set and chosen at run
// time), and the one-point forms are the same code.
void VectorsToCoordsRad(const float *x, const float *y, const float *z, uint32_t count, float *outLatitudes,
                        float *outLongitudes);
// VectorFromCoordsRad of count latitudes and longitudes, component by component.
void VectorsFromCoordsRad(const float *latitudes, const float *longitudes, uint32_t count, float *outX, float *outY,
                          float *outZ);

// The point in coordinates of the given type: the one conversion between directions and latitude
// and longitude in radians or degrees that every source uses. Directions from latitude and
// longitude are unit vectors; latitude and longitude from a direction are VectorToCoordsRad's
// (times kRadToDegF for degrees); degrees and radians differ by the factors above.
inline SphericalCoordinates SphericalCoordinatesAs(SphericalCoordinates coordinates, SphericalCoordinateType type)
{
    if (coordinates.type == type) {
        return coordinates;
    }
    SphericalCoordinates result;
    result.type = type;
    float latitude = coordinates.latitude, longitude = coordinates.longitude;
    if (coordinates.type == kCoordsVector) {
        VectorToCoordsRad(coordinates.vector, &latitude, &longitude);
    } else if (coordinates.type == kCoordsLatLongDeg) {
        latitude *= kDegreesToRadians;
        longitude *= kDegreesToRadians;
    }
    if (type == kCoordsVector) {
        result.vector = VectorFromCoordsRad(latitude, longitude);
        return result;
    }
    if (type == kCoordsLatLongDeg) {
        latitude *= kRadToDegF;
        longitude *= kRadToDegF;
    }
    result.vector = {latitude, longitude, 0.0f};
    return result;
}

// Points handled at a time by the batch forms: the 121 samples of a pixel in two chunks, with
// little stack for the per-chunk arrays.
inline constexpr uint32_t kSphericalChunk = 64;

// Calls chunk(start, n) for the consecutive runs of at most kSphericalChunk of count points.
template <typename Chunk>
inline void ForEachSphericalChunk(uint32_t count, Chunk chunk)
{
    for (uint32_t start = 0; start < count; start += kSphericalChunk) {
        chunk(start, count - start < kSphericalChunk ? count - start : kSphericalChunk);
    }
}

void BuildGaussTable(uint32_t n, float *table);
// The weight of the sample x and y table steps from the pixel centre, the product of the entries
// nearest to x and to y of the table of n entries (BuildGaussTable); 0 outside it.
float GaussTableLookup2D(uint32_t n, const float *table, float x, float y);
