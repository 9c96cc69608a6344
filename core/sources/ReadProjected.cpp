#include "sources/ReadProjected.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "pixmap/FPMImageOperations.h"
#include "sources/MapProjections.h"
#include "sources/ReadLatLong.h"
#include "sources/SphericalFootprint.h"

#ifndef KARTOVEL_SOURCES_READ_PROJECTED_HELPERS
#define KARTOVEL_SOURCES_READ_PROJECTED_HELPERS
namespace {

enum class MapRule { kMercator, kGallPeters, kOrthographic, kPolar };

struct ProjectedReader {
    FPMPixMapRef pixMap;
    uint32_t width, height;
    MapRule rule;
    bool nearest; // kRenderFast
    // Cylindrical maps: pixels per radian of longitude, and the rows' scale (Mercator: pixels per
    // unit of the projected ordinate; Gall-Peters: per unit of the sine of latitude).
    float xScale, yScale;
    // Plane maps: half the width and the height in pixels; the plane coordinates u and v of the
    // map's left and top edges negated (1 for a map centred on the centre of its projection); the
    // polar map's pole and its plane radius along u and v (MapProjections.h: the units of p and q
    // per half the map's width and height).
    float halfWidth, halfHeight;
    float uOrigin, vOrigin;
    float pole, uRadius, vRadius;
    // With kRenderLanczos, the map and its prefiltered levels.
    FootprintPyramid *pyramid = nullptr;
};

// What a map answers where it has nothing.
constexpr FPMColor kNoData = kSphericalNoData;

bool IsCylindrical(MapRule rule)
{
    return rule == MapRule::kMercator || rule == MapRule::kGallPeters;
}

// The pixel index along an axis of n pixels whose area holds position p: wrapped around for the
// columns of a cylindrical map, otherwise held to the edge pixels.
uint32_t NearestIndex(float p, uint32_t n, bool wrap)
{
    if (wrap) {
        float wrapped = fmodf(p, static_cast<float>(n));
        if (wrapped < 0.0f) {
            wrapped += static_cast<float>(n);
        }
        const uint32_t index = wrapped >= 0.0f ? static_cast<uint32_t>(wrapped) : 0;
        return index < n ? index : 0;
    }
    if (!(p > 0.0f)) {
        return 0;
    }
    return p >= static_cast<float>(n - 1) ? n - 1 : static_cast<uint32_t>(p);
}

} // namespace
#endif

// The map positions of a batch's points are compiled for every instruction set Highway targets,
// and chosen at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "sources/ReadProjected.cpp"
#include <hwy/foreach_target.h>

#include <hwy/highway.h>

#include "sources/SphericalCoordinates-inl.h"

HWY_BEFORE_NAMESPACE();
namespace kartovel {
namespace HWY_NAMESPACE {

// The map positions of up to kSphericalChunk points of the given type, by the steps of
// MapProjections.h, into columns and rows (room for kSphericalChunk floats: the last vector is
// stored whole). A point where the map has nothing gets a NaN row.
void ProjectedPositions(const ProjectedReader *reader, SphericalCoordinateType type, const float *x, const float *y,
                        const float *z, uint32_t count, float *columns, float *rows)
{
    using D = hn::ScalableTag<float>;
    const D d;
    const auto zero = hn::Zero(d), one = hn::Set(d, 1.0f), nan = hn::Set(d, NAN);
    const auto width = hn::Set(d, static_cast<float>(reader->width));
    const auto height = hn::Set(d, static_cast<float>(reader->height));
    if (IsCylindrical(reader->rule)) {
        const bool mercator = reader->rule == MapRule::kMercator;
        const auto pi = hn::Set(d, kPiF), xScale = hn::Set(d, reader->xScale), yScale = hn::Set(d, reader->yScale);
        auto take = [&](size_t i, size_t, hn::Vec<D> latitude, hn::Vec<D> longitude) VEL_INLINE_LAMBDA {
            hn::StoreU(hn::Mul(hn::Add(longitude, pi), xScale), d, columns + i);
            hn::Vec<D> sine, cosine;
            VelSinCos(d, latitude, &sine, &cosine);
            if (mercator) {
                const auto ordinate = hn::Mul(hn::Set(d, 0.5f), VelLog(d, hn::Div(hn::Add(one, sine), hn::Sub(one, sine))));
                const auto row = hn::Mul(hn::Sub(pi, ordinate), yScale);
                // Beyond the latitude limit (the poles' ordinates are infinite) and NaN: nothing.
                const auto inside = hn::And(hn::Ge(row, zero), hn::Le(row, height));
                hn::StoreU(hn::IfThenElse(inside, row, nan), d, rows + i);
            } else {
                hn::StoreU(hn::Mul(hn::Sub(one, sine), yScale), d, rows + i);
            }
        };
        SphericalForEachLatLong(d, type, x, y, z, count, take);
        return;
    }
    const bool polar = reader->rule == MapRule::kPolar;
    const auto halfWidth = hn::Set(d, reader->halfWidth), halfHeight = hn::Set(d, reader->halfHeight);
    const auto pole = hn::Set(d, reader->pole), minusPole = hn::Set(d, -reader->pole);
    const auto uRadius = hn::Set(d, reader->uRadius), vRadius = hn::Set(d, reader->vRadius);
    const auto uOrigin = hn::Set(d, reader->uOrigin), vOrigin = hn::Set(d, reader->vOrigin);
    VelForEachVector(d, count, [&](size_t i, size_t n) VEL_INLINE_LAMBDA {
        hn::Vec<D> vx, vy, vz;
        SphericalLoadDirections(d, type, x, y, z, i, n, &vx, &vy, &vz);
        const auto length = hn::Sqrt(hn::Add(hn::Add(hn::Mul(vx, vx), hn::Mul(vy, vy)), hn::Mul(vz, vz)));
        hn::Vec<D> u, v;
        hn::Mask<D> inside;
        if (polar) {
            const auto base = hn::Add(length, hn::Mul(pole, vy));
            const auto uScale = hn::Mul(base, uRadius);
            inside = hn::Gt(uScale, zero);
            u = hn::Div(vx, uScale);
            v = hn::Div(hn::Mul(minusPole, vz), hn::Mul(base, vRadius));
        } else {
            inside = hn::Ge(vz, zero);
            u = hn::Div(vx, length);
            v = hn::Div(vy, length);
        }
        const auto column = hn::Mul(hn::Add(u, uOrigin), halfWidth);
        const auto row = hn::Mul(hn::Add(hn::Neg(v), vOrigin), halfHeight);
        if (polar) {
            // Outside the map's square: nothing.
            inside = hn::And(inside, hn::And(hn::And(hn::Ge(column, zero), hn::Le(column, width)),
                                             hn::And(hn::Ge(row, zero), hn::Le(row, height))));
        }
        hn::StoreU(column, d, columns + i);
        hn::StoreU(hn::IfThenElse(inside, row, nan), d, rows + i);
    });
}

} // namespace HWY_NAMESPACE
} // namespace kartovel
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace kartovel {
HWY_EXPORT(ProjectedPositions);
} // namespace kartovel

namespace {

void ReadProjectedBatch(SphericalCoordinateType type, const float *x, const float *y, const float *z, uint32_t count,
                        RenderFlags, void *context, FPMColor *colors)
{
    const ProjectedReader *reader = static_cast<const ProjectedReader *>(context);
    const bool wrap = IsCylindrical(reader->rule);
    ForEachSphericalChunk(count, [&](uint32_t start, uint32_t n) {
        using namespace kartovel;
        float columns[kSphericalChunk], rows[kSphericalChunk];
        HWY_DYNAMIC_DISPATCH(ProjectedPositions)(reader, type, x + start, y + start,
                                                 type == kCoordsVector ? z + start : nullptr, n, columns, rows);
        FPMColor *out = colors + start;
        if (reader->nearest) {
            const FPMStorageLayout layout = FPMGetStorageLayout(reader->pixMap);
            for (uint32_t i = 0; i < n; i++) {
                out[i] = rows[i] == rows[i] ? FPMGetLayoutPixel(layout, NearestIndex(columns[i], reader->width, wrap),
                                                                NearestIndex(rows[i], reader->height, false))
                                            : kNoData;
            }
            return;
        }
        FPMSampleLinearBatch(reader->pixMap, wrap ? kFPMWrapRepeat : kFPMWrapClamp, kFPMWrapClamp, columns, rows, n,
                             out);
        for (uint32_t i = 0; i < n; i++) {
            if (!(rows[i] == rows[i])) {
                out[i] = kNoData;
            }
        }
    });
}

// One point is a batch of one: the same bits.
FPMColor ReadProjected(SphericalCoordinates coordinates, RenderFlags flags, void *context)
{
    const float x = coordinates.vector.x, y = coordinates.vector.y, z = coordinates.vector.z;
    FPMColor color;
    ReadProjectedBatch(coordinates.type, &x, &y, &z, 1, flags, context, &color);
    return color;
}

// Pixels beyond a cylindrical map: its columns wrap around the sphere, and a Gall-Peters row past
// a pole is the row as far on the other side of it, half-way round (a Mercator map ends before
// the poles: its edge rows are held).
void CylindricalOutside(uint32_t, int64_t column, int64_t row, uint32_t width, uint32_t height, uint32_t *outFace,
                        uint32_t *outColumn, uint32_t *outRow, bool acrossPoles)
{
    *outFace = 0;
    if (acrossPoles && row < 0) {
        row = -1 - row;
        column += width / 2;
    } else if (acrossPoles && row >= int64_t(height)) {
        row = 2 * int64_t(height) - 1 - row;
        column += width / 2;
    }
    row = row < 0 ? 0 : row >= int64_t(height) ? int64_t(height) - 1 : row;
    column %= int64_t(width);
    *outColumn = uint32_t(column < 0 ? column + int64_t(width) : column);
    *outRow = uint32_t(row);
}

void MercatorOutside(uint32_t face, int64_t column, int64_t row, uint32_t width, uint32_t height, uint32_t *outFace,
                     uint32_t *outColumn, uint32_t *outRow)
{
    CylindricalOutside(face, column, row, width, height, outFace, outColumn, outRow, false);
}

void GallPetersOutside(uint32_t face, int64_t column, int64_t row, uint32_t width, uint32_t height,
                       uint32_t *outFace, uint32_t *outColumn, uint32_t *outRow)
{
    CylindricalOutside(face, column, row, width, height, outFace, outColumn, outRow, true);
}

// Beyond a plane map's square: its edge pixels.
void PlaneOutside(uint32_t, int64_t column, int64_t row, uint32_t width, uint32_t height, uint32_t *outFace,
                  uint32_t *outColumn, uint32_t *outRow)
{
    *outFace = 0;
    *outColumn = uint32_t(column < 0 ? 0 : column >= int64_t(width) ? int64_t(width) - 1 : column);
    *outRow = uint32_t(row < 0 ? 0 : row >= int64_t(height) ? int64_t(height) - 1 : row);
}

// The gradients of a map's column and row by the direction p, each rule's own: the cylindrical
// maps' longitude and latitude terms, the plane maps' projections divided out.
void ProjectedGradients(const ProjectedReader *reader, Vector point, double xGradient[3], double yGradient[3])
{
    const double px = point.x, py = point.y, pz = point.z;
    const double rho2 = px * px + pz * pz, n2 = rho2 + py * py, n = std::sqrt(n2);
    if (IsCylindrical(reader->rule)) {
        // d longitude = (z dx - x dz) / rho^2; d sin(latitude) = (rho^2 dy - y (x dx + z dz)) / |p|^3.
        const double xs = reader->xScale;
        xGradient[0] = xs * pz / rho2;
        xGradient[1] = 0.0;
        xGradient[2] = -xs * px / rho2;
        const double sine[3] = {-py * px / (n2 * n), rho2 / (n2 * n), -py * pz / (n2 * n)};
        // Mercator: row = (pi - atanh(sin)) yScale, d atanh(sin) = d sin / cos^2; Gall-Peters:
        // row = (1 - sin) yScale.
        const double factor =
            reader->rule == MapRule::kMercator ? -double(reader->yScale) * n2 / rho2 : -double(reader->yScale);
        for (int k = 0; k < 3; k++) {
            yGradient[k] = factor * sine[k];
        }
        return;
    }
    // u = px / s, v = py / s (orthographic, s = |p|) or v = -pole pz / t (polar,
    // s = (|p| + pole py) uRadius, t the same with vRadius); column = (u + uOrigin) halfWidth,
    // row = (vOrigin - v) halfHeight.
    const bool polar = reader->rule == MapRule::kPolar;
    const double pole = reader->pole;
    const double vNumerator = polar ? -pole * pz : py;
    const double dvNumerator[3] = {0.0, polar ? 0.0 : 1.0, polar ? -pole : 0.0};
    auto scaleOf = [&](double radius, double ds[3]) {
        ds[0] = polar ? radius * px / n : px / n;
        ds[1] = polar ? radius * (py / n + pole) : py / n;
        ds[2] = polar ? radius * pz / n : pz / n;
        return polar ? (n + pole * py) * radius : n;
    };
    double dsu[3], dsv[3];
    const double su = scaleOf(reader->uRadius, dsu), sv = scaleOf(reader->vRadius, dsv);
    for (int k = 0; k < 3; k++) {
        const double du = ((k == 0 ? 1.0 : 0.0) * su - px * dsu[k]) / (su * su);
        const double dv = (dvNumerator[k] * sv - vNumerator * dsv[k]) / (sv * sv);
        xGradient[k] = du * reader->halfWidth;
        yGradient[k] = -dv * reader->halfHeight;
    }
}

// The lanczos filter over each footprint: clear where the map has nothing at the footprint's
// centre, otherwise the ellipse from the footprint's Jacobian and the map's gradients.
void ReadProjectedFootprint(const SphericalFootprint *footprints, uint32_t count, RenderFlags flags, void *context,
                            FPMColor *colors, float *coverage)
{
    const ProjectedReader *reader = static_cast<const ProjectedReader *>(context);
    const FootprintKernel &kernel = FootprintKernelForLobes(RenderLobesOfFlags(flags));
    for (uint32_t i = 0; i < count; i++) {
        const SphericalFootprint &f = footprints[i];
        // The position as the bilinear reader finds it, from arrays of the room its vectors take.
        float px[kSphericalChunk] = {f.point.x}, py[kSphericalChunk] = {f.point.y}, pz[kSphericalChunk] = {f.point.z};
        float column[kSphericalChunk], row[kSphericalChunk];
        using namespace kartovel;
        HWY_DYNAMIC_DISPATCH(ProjectedPositions)(reader, kCoordsVector, px, py, pz, 1, column, row);
        if (!(row[0] == row[0])) {
            FootprintStore(kFPMColorClear, 0.0f, i, colors, coverage);
            continue;
        }
        double xGradient[3], yGradient[3], jacobian[4];
        ProjectedGradients(reader, f.point, xGradient, yGradient);
        FootprintJacobian(f, xGradient, yGradient, jacobian);
        const FootprintEllipse e = FootprintEllipseOf(*reader->pyramid, kernel, column[0], row[0], jacobian);
        const FPMColor mean = e.kernelShare > 0.0f ? FootprintMean(*reader->pyramid, 0, e) : kFPMColorClear;
        if (e.kernelShare < 1.0f) {
            // A magnification's interpolation: the bilinear reader's.
            SphericalCoordinates centre;
            centre.type = kCoordsVector;
            centre.vector = f.point;
            colors[i] = FootprintBlend(mean, ReadProjected(centre, flags & ~RenderFlags(kRenderFast), context),
                                       e.kernelShare);
        } else {
            colors[i] = mean;
        }
        if (coverage != nullptr) {
            coverage[i] = 1.0f; // data at the centre: the map's edge pixels are held beyond it
        }
    }
}

bool MakeReader(FPMPixMapRef map, RenderFlags flags, MapRule rule, MapPole pole,
                SphericalPixelSource *outSource)
{
    if (outSource == nullptr || map == nullptr || FPMGetWidth(map) == 0 || FPMGetHeight(map) == 0) {
        return false;
    }
    ProjectedReader *reader = new (std::nothrow) ProjectedReader;
    if (reader == nullptr) {
        return false;
    }
    reader->pixMap = FPMRetain(map);
    reader->width = FPMGetWidth(map);
    reader->height = FPMGetHeight(map);
    reader->rule = rule;
    reader->nearest = (flags & kRenderFast) != 0;
    const float width = static_cast<float>(reader->width), height = static_cast<float>(reader->height);
    reader->xScale = width / kTwoPiF;
    reader->yScale = rule == MapRule::kMercator ? height / kTwoPiF : height / 2;
    reader->halfWidth = width / 2;
    reader->halfHeight = height / 2;
    reader->pole = pole.pole;
    reader->uRadius = reader->vRadius = rule == MapRule::kPolar ? PolarPlaneRadius(pole.limit) : 1.0f;
    reader->uOrigin = reader->vOrigin = 1.0f;
    if (rule == MapRule::kPolar && pole.placed) {
        // The rectangle's edges are in units of 2 p (and 2 q): a pixel column at plane x is
        // (x - left) / (right - left) of the width from the left edge.
        const double across = double(pole.right) - pole.left, down = double(pole.top) - pole.bottom;
        reader->uRadius = float(across / 4);
        reader->vRadius = float(down / 4);
        reader->uOrigin = float(-2 * double(pole.left) / across);
        reader->vOrigin = float(2 * double(pole.top) / down);
    }
    *outSource = {ReadProjected, reader, ReadProjectedBatch};
    if (flags & kRenderLanczos) {
        // An ellipse wider than half a cylindrical map's circumference would only wrap onto
        // itself; on a plane map, than the map.
        const FootprintOutsideFunction outside = rule == MapRule::kMercator     ? MercatorOutside
                                                 : rule == MapRule::kGallPeters ? GallPetersOutside
                                                                                : PlaneOutside;
        const float maxAxis = IsCylindrical(rule) ? width / 2 : (width > height ? width : height);
        reader->pyramid = new (std::nothrow) FootprintPyramid;
        if (reader->pyramid == nullptr ||
            !SetUpFootprintPyramid(&reader->pixMap, 1, outside, maxAxis,
                                   RenderLevelsOfFlags(flags), reader->pyramid, FPMDiagnostics())) {
            delete reader->pyramid;
            reader->pyramid = nullptr;
            ReadProjectedDestructor(reader);
            return false;
        }
        outSource->footprint = ReadProjectedFootprint;
    }
    return true;
}

} // namespace

bool ReadMercatorConstructor(FPMPixMapRef inputPixMap, RenderFlags flags, SphericalPixelSource *outSource,
                             const FPMDiagnostics &)
{
    return MakeReader(inputPixMap, flags, MapRule::kMercator, {}, outSource);
}

bool ReadGallPetersConstructor(FPMPixMapRef inputPixMap, RenderFlags flags, SphericalPixelSource *outSource,
                               const FPMDiagnostics &)
{
    return MakeReader(inputPixMap, flags, MapRule::kGallPeters, {}, outSource);
}

bool ReadOrthographicConstructor(FPMPixMapRef inputPixMap, RenderFlags flags, SphericalPixelSource *outSource,
                                 const FPMDiagnostics &)
{
    return MakeReader(inputPixMap, flags, MapRule::kOrthographic, {}, outSource);
}

bool ReadPolarMapConstructor(FPMPixMapRef inputPixMap, RenderFlags flags, MapPole pole,
                             SphericalPixelSource *outSource, const FPMDiagnostics &)
{
    return MapPoleFits(pole) && MakeReader(inputPixMap, flags, MapRule::kPolar, pole, outSource);
}

MapBounds ReadPolarMapBounds(MapPole pole)
{
    // A point r units of p and q from the pole is 2 atan(r) away on the sphere: the square's
    // corners sqrt(2) plane radii, the farthest corner of a placed rectangle (in units of 2 p) half
    // its distance.
    constexpr double kMargin = 1e-4; // radians: far beyond the rounding of the readers' positions
    double farthest = std::sqrt(2.0) * PolarPlaneRadius<double>(pole.limit);
    if (pole.placed) {
        const double x = std::max(std::fabs(double(pole.left)), std::fabs(double(pole.right)));
        const double y = std::max(std::fabs(double(pole.bottom)), std::fabs(double(pole.top)));
        farthest = std::sqrt(x * x + y * y) / 2;
    }
    const double corner = kHalfPiF - 2.0 * std::atan(farthest) - kMargin;
    const float edge = corner > -kHalfPiF ? static_cast<float>(corner) : -kHalfPiF;
    MapBounds bounds = {-kPiF, kTwoPiF, edge, kHalfPiF, true};
    if (pole.pole < 0) {
        bounds.south = -kHalfPiF;
        bounds.north = -edge;
    }
    return bounds;
}

bool ReadPolarConstructor(FPMPixMapRef inputPixMap, RenderFlags flags, SphericalPixelSource *outSource,
                          const FPMDiagnostics &diagnostics)
{
    return ReadPolarMapConstructor(inputPixMap, flags, kDefaultMapPole, outSource, diagnostics);
}

void ReadProjectedDestructor(void *context)
{
    EndMapReader<ProjectedReader>(context);
}

#endif // HWY_ONCE
