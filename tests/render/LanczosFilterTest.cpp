// The lanczos filter of every renderer and reader: elliptical weighted averaging with the windowed
// jinc, against a slow double-precision EWA written here from the definition (the ellipse from
// finite differences of the whole mapping, every pixel weighed by the kernel from the Bessel
// function, the prefiltered levels summed in full), on small maps.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pixmap/FPMPixMap.h"
#include "render/RenderMap.h"
#include "render/RenderToCube.h"
#include "render/RenderToGallPeters.h"
#include "render/RenderToLatLong.h"
#include "render/RenderToMercator.h"
#include "render/RenderToOrthographic.h"
#include "render/RenderToPolar.h"
#include "sources/LatLongGridGenerator.h"
#include "sources/MapExtent.h"
#include "sources/MatrixTransformer.h"
#include "sources/MosaicSource.h"
#include "sources/ReadCube.h"
#include "sources/ReadLatLong.h"
#include "sources/ReadProjected.h"
#include "sources/SphericalFootprint.h"
#include "support/EveryTarget.h"

namespace {

struct V3 {
    double x, y, z;
};
V3 Add(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 Scale(V3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// ---- The reference kernel: the windowed jinc of n lobes, from the Bessel function.
const double sJ1Zeros[] = {0, 3.8317059702075123, 7.0155866698156188, 10.173468135062722, 13.323691936314223,
                           16.470630050877633, 19.615858510468243, 22.760084380592772, 25.903672087618382};

double ReferenceJinc(double r)
{
    return r == 0 ? 1.0 : 2 * std::cyl_bessel_j(1.0, M_PI * r) / (M_PI * r);
}

double ReferenceRadius(int lobes) { return sJ1Zeros[lobes] / M_PI; }

double ReferenceKernel(double r, int lobes)
{
    const double radius = ReferenceRadius(lobes);
    return r < radius ? ReferenceJinc(r) * ReferenceJinc(r * sJ1Zeros[1] / M_PI / radius) : 0.0;
}

// ---- A source as the reference sees it: faces of pixels, the position of a direction, and where
// a pixel beyond a face is found.
struct Color4 {
    double c[4] = {0, 0, 0, 0};
    bool none = false; // where the source has no data
};

struct Level {
    int width, height;
    std::vector<std::vector<Color4>> faces; // row order
};

struct ReferenceSource {
    std::vector<Level> levels;
    double maxAxis;
    // The face and the position (pixel centres at half-integers) of a direction at level 0.
    std::function<void(V3, int *, double *, double *)> position;
    // The source's bilinear interpolation at a level-0 position of a face: pixel centres at
    // half-integers, the columns of a cylindrical map wrapping, everything else held to the face.
    bool wrapsColumns = true;
    Color4 Interpolated(int face, double x, double y) const
    {
        const Level &l = levels[0];
        const bool wrap = wrapsColumns && l.faces.size() == 1;
        const double px = x - 0.5, py = y - 0.5;
        const long x0 = long(std::floor(px)), y0 = long(std::floor(py));
        const double fx = px - x0, fy = py - y0;
        auto at = [&](long c, long r) {
            c = wrap ? ((c % l.width) + l.width) % l.width : std::clamp(c, 0L, long(l.width) - 1);
            r = std::clamp(r, 0L, long(l.height) - 1);
            return l.faces[face][r * l.width + c];
        };
        Color4 out;
        const Color4 a = at(x0, y0), b = at(x0 + 1, y0), c = at(x0, y0 + 1), d = at(x0 + 1, y0 + 1);
        const auto blend = [&](double pa, double pb, double pc, double pd) {
            return (pa * (1 - fx) + pb * fx) * (1 - fy) + (pc * (1 - fx) + pd * fx) * fy;
        };
        out.c[3] = blend(a.c[3], b.c[3], c.c[3], d.c[3]);
        const bool weighs = out.c[3] != 1 && !(a.c[3] == b.c[3] && a.c[3] == c.c[3] && a.c[3] == d.c[3]);
        for (int k = 0; k < 3; k++) {
            // Colours weighted by alpha where the alphas differ: a transparent pixel gives none.
            out.c[k] = !weighs ? blend(a.c[k], b.c[k], c.c[k], d.c[k])
                       : out.c[3] == 0 ? 0
                                       : blend(a.c[3] * a.c[k], b.c[3] * b.c[k], c.c[3] * c.c[k], d.c[3] * d.c[k]) /
                                             out.c[3];
        }
        return out;
    }
    // Whether the direction lies on an edge between faces, where single precision may choose
    // either face (and each face's neighbours are its own nearest pixels of the other), or on the
    // edge of where a map has data.
    std::function<bool(V3)> onEdge = [](V3) { return false; };
    // The face and pixel of pixel (i, j) of face f at a level of width x height, inside or not;
    // face -1 where the source has no data there.
    std::function<void(int, long, long, int, int, int *, long *, long *)> fetch;
    // Whether the source has data at a level-0 position, for its interpolation, and whether it
    // interpolates there at all (not within a pixel of an edge where a partial map ends).
    std::function<bool(double, double)> holds = [](double, double) { return true; };
    std::function<bool(double, double)> interpolates = [](double, double) { return true; };

    Color4 Pixel(int level, int face, long i, long j) const
    {
        const Level &l = levels[level];
        int f = face;
        long c = i, r = j;
        fetch(face, i, j, l.width, l.height, &f, &c, &r);
        if (f < 0) {
            Color4 none;
            none.none = true;
            return none;
        }
        return l.faces[f][r * l.width + c];
    }
};

// The levels of the pyramid: halved while both sides are even and stay at least 16, each pixel the
// mean of the level before weighed by a Kaiser-windowed sinc at twice its scale in each axis,
// w(dx) w(dy), w(t) = sinc(t / 2) I0(6 sqrt(1 - (t / 8)^2)) for |t| < 8, every pixel it reaches
// fetched as the source finds it.
void AddReferenceLevels(ReferenceSource *source)
{
    auto weightOf = [](double t) {
        return std::fabs(t) < 8 ? std::sin(M_PI * t / 2) / (M_PI * t / 2) *
                                      std::cyl_bessel_i(0.0, 6 * std::sqrt(1 - t * t / 64))
                                : 0.0;
    };
    // The weights at the offsets the pixels below lie at, t = n + 0.5 for n = -10 .. 9.
    double weights[20];
    for (int n = -10; n <= 9; n++) weights[n + 10] = weightOf(n + 0.5);
    auto weight = [&](double t) { return weights[long(std::floor(t)) + 10]; };
    while (true) {
        const Level &before = source->levels.back();
        if (before.width % 2 || before.height % 2 || before.width / 2 < 16 || before.height / 2 < 16) {
            return;
        }
        Level level{before.width / 2, before.height / 2, {}};
        const int index = int(source->levels.size()) - 1;
        for (size_t f = 0; f < before.faces.size(); f++) {
            std::vector<Color4> pixels(size_t(level.width) * level.height);
            for (int j = 0; j < level.height; j++) {
                for (int i = 0; i < level.width; i++) {
                    const double cx = 2 * i + 1, cy = 2 * j + 1;
                    Color4 sum;
                    double total = 0;
                    for (long r = long(cy) - 9; r <= long(cy) + 9; r++) {
                        for (long c = long(cx) - 9; c <= long(cx) + 9; c++) {
                            const double w = weight(c + 0.5 - cx) * weight(r + 0.5 - cy);
                            if (w == 0) continue;
                            const Color4 p = source->Pixel(index, int(f), c, r);
                            if (p.none) continue; // the mean of the pixels with data
                            for (int k = 0; k < 4; k++) sum.c[k] += w * p.c[k];
                            total += w;
                        }
                    }
                    for (int k = 0; k < 4; k++) sum.c[k] /= total;
                    pixels[size_t(j) * level.width + i] = sum;
                }
            }
            level.faces.push_back(pixels);
        }
        source->levels.push_back(level);
    }
}

std::vector<Color4> FaceOf(FPMPixMapRef map, int x0, int y0, int width, int height)
{
    std::vector<Color4> pixels;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const FPMColor p = FPMGetPixel(map, {x0 + x, y0 + y});
            pixels.push_back({{p.r, p.g, p.b, p.a}});
        }
    }
    return pixels;
}

// A map whose columns are equal steps of longitude from -180 degrees, wrapping, and whose row of a
// direction is given (NaN where the map has nothing); a row past a pole is the row as far on the
// other side of it, half-way round, or where the map ends before the poles its edge row held.
ReferenceSource CylindricalReference(FPMPixMapRef map, std::function<double(V3, int)> row,
                                     bool acrossPoles)
{
    ReferenceSource source;
    const int width = int(FPMGetWidth(map)), height = int(FPMGetHeight(map));
    source.levels.push_back({width, height, {FaceOf(map, 0, 0, width, height)}});
    source.maxAxis = width / 2.0;
    source.position = [width, height, row](V3 d, int *face, double *x, double *y) {
        *face = 0;
        *x = (std::atan2(d.x, d.z) + M_PI) * width / (2 * M_PI);
        *y = row(d, height);
    };
    source.fetch = [acrossPoles](int, long i, long j, int w, int h, int *face, long *c, long *r) {
        *face = 0;
        if (acrossPoles && j < 0) {
            j = -1 - j;
            i += w / 2;
        } else if (acrossPoles && j >= h) {
            j = 2L * h - 1 - j;
            i += w / 2;
        }
        *r = j < 0 ? 0 : j >= h ? h - 1 : j;
        *c = ((i % w) + w) % w;
    };
    AddReferenceLevels(&source);
    return source;
}

ReferenceSource LatLongReference(FPMPixMapRef map)
{
    return CylindricalReference(
        map,
        [](V3 d, int height) { return (M_PI / 2 - std::atan2(d.y, std::hypot(d.x, d.z))) * height / M_PI; }, true);
}

// Mercator's rows end at the square's latitudes: nothing beyond them.
ReferenceSource MercatorReference(FPMPixMapRef map)
{
    return CylindricalReference(
        map,
        [](V3 d, int height) {
            const double y = (M_PI - std::atanh(d.y / std::sqrt(Dot(d, d)))) * height / (2 * M_PI);
            return y >= 0 && y <= height ? y : NAN;
        },
        false);
}

// Gall-Peters: the sine of latitude at equal steps of rows.
ReferenceSource GallPetersReference(FPMPixMapRef map)
{
    return CylindricalReference(
        map, [](V3 d, int height) { return (1 - d.y / std::sqrt(Dot(d, d))) * height / 2; }, true);
}

// A map of a plane (orthographic, polar stereographic) whose position of a direction is given:
// NaN where the map has nothing; beyond its square the edge pixels are held.
ReferenceSource PlaneReference(FPMPixMapRef map, std::function<bool(V3, double *, double *)> plane)
{
    ReferenceSource source;
    const int width = int(FPMGetWidth(map)), height = int(FPMGetHeight(map));
    source.levels.push_back({width, height, {FaceOf(map, 0, 0, width, height)}});
    source.maxAxis = std::max(width, height);
    source.wrapsColumns = false;
    // (u, v) in -1..1 from the left and bottom edges; nothing outside the square.
    source.position = [width, height, plane](V3 d, int *face, double *x, double *y) {
        *face = 0;
        double u = 0, v = 0;
        const bool on = plane(d, &u, &v) && std::fabs(u) <= 1 && std::fabs(v) <= 1;
        *x = (u + 1) * width / 2;
        *y = on ? (1 - v) * height / 2 : NAN;
    };
    // Where single precision may find a direction on either side of the map's edge.
    source.onEdge = [plane](V3 d) {
        double u = 0, v = 0;
        return plane(d, &u, &v) && (std::fabs(std::fabs(u) - 1) < 1e-5 || std::fabs(std::fabs(v) - 1) < 1e-5);
    };
    source.fetch = [](int, long i, long j, int w, int h, int *face, long *c, long *r) {
        *face = 0;
        *c = std::clamp(i, 0L, long(w) - 1);
        *r = std::clamp(j, 0L, long(h) - 1);
    };
    AddReferenceLevels(&source);
    return source;
}

// The hemisphere about latitude 0, longitude 0, seen from afar; the far side has nothing.
ReferenceSource OrthographicReference(FPMPixMapRef map)
{
    ReferenceSource source = PlaneReference(map, [](V3 d, double *u, double *v) {
        const double length = std::sqrt(Dot(d, d));
        *u = d.x / length;
        *v = d.y / length;
        return d.z >= 0;
    });
    const std::function<bool(V3)> squareEdge = source.onEdge;
    source.onEdge = [squareEdge](V3 d) { return squareEdge(d) || std::fabs(d.z) < 1e-5 * std::sqrt(Dot(d, d)); };
    return source;
}

// Polar stereographic from the opposite pole, the square's edges at the limit latitude at their
// middles: north's longitude 0 at the bottom, south's at the top, east to the right.
ReferenceSource PolarReference(FPMPixMapRef map, double pole, double limitDegrees)
{
    const double limit = limitDegrees * M_PI / 180, radius = std::tan(M_PI / 4 - limit / 2);
    return PlaneReference(map, [pole, radius](V3 d, double *u, double *v) {
        const double length = std::sqrt(Dot(d, d)), scale = (length + pole * d.y) * radius;
        *u = d.x / scale;
        *v = -pole * d.z / scale;
        return scale > 0;
    });
}

ReferenceSource NorthPolarReference(FPMPixMapRef map) { return PolarReference(map, 1, 60); }
ReferenceSource SouthPolarReference(FPMPixMapRef map) { return PolarReference(map, -1, 45); }

// A partial lat-long map of an extent in degrees: columns at equal steps of longitude eastwards
// from its west edge, rows of latitude down from its north edge, no data beyond them; but a map
// that goes round the sphere wraps its columns, and across a pole that it reaches takes the rows
// from the other side, half-way round.
ReferenceSource PlacedReference(FPMPixMapRef map, MapExtent extent)
{
    const double west = extent.west * M_PI / 180, south = extent.south * M_PI / 180;
    const double north = extent.north * M_PI / 180;
    double span = (extent.east - extent.west) * M_PI / 180;
    span += span <= 0 ? 2 * M_PI : 0;
    const bool whole = span >= 2 * M_PI - 1e-9;
    const bool northPole = whole && extent.north >= 90, southPole = whole && extent.south <= -90;
    ReferenceSource source;
    const int width = int(FPMGetWidth(map)), height = int(FPMGetHeight(map));
    source.levels.push_back({width, height, {FaceOf(map, 0, 0, width, height)}});
    source.maxAxis = whole ? width / 2.0 : std::max(width, height);
    source.wrapsColumns = whole;
    auto eastOf = [=](V3 d) {
        double e = std::fmod(std::atan2(d.x, d.z) - west + 4 * M_PI, 2 * M_PI);
        return !whole && e > span + (2 * M_PI - span) / 2 ? e - 2 * M_PI : e; // left of the west edge
    };
    auto latitudeOf = [](V3 d) { return std::atan2(d.y, std::hypot(d.x, d.z)); };
    source.position = [=](V3 d, int *face, double *x, double *y) {
        *face = 0;
        *x = eastOf(d) * width / span;
        *y = (north - latitudeOf(d)) * height / (north - south);
    };
    source.holds = [=](double x, double y) { return y >= 0 && y <= height && (whole || (x >= 0 && x <= width)); };
    source.interpolates = [=](double x, double y) {
        return (whole || (x >= 1 && x <= width - 1)) && (northPole || y >= 1) && (southPole || y <= height - 1);
    };
    // Single precision may find a direction on the map's edge on either side of it.
    source.onEdge = [=](V3 d) {
        const double e = eastOf(d), latitude = latitudeOf(d);
        return std::fabs(latitude - north) < 1e-5 || std::fabs(latitude - south) < 1e-5 ||
               (!whole && (std::fabs(e) < 1e-5 || std::fabs(e - span) < 1e-5));
    };
    source.fetch = [=](int, long i, long j, int w, int h, int *face, long *c, long *r) {
        *face = 0;
        if (northPole && j < 0) {
            j = -1 - j;
            i += w / 2;
        } else if (southPole && j >= h) {
            j = 2L * h - 1 - j;
            i += w / 2;
        }
        if (whole) i = ((i % w) + w) % w;
        *c = i;
        *r = j;
        if (i < 0 || i >= w || j < 0 || j >= h) *face = -1;
    };
    AddReferenceLevels(&source);
    return source;
}

bool ReadSouthPolarConstructor(FPMPixMapRef map, RenderFlags flags, SphericalPixelSource *outSource,
                               const FPMDiagnostics &diagnostics)
{
    return ReadPolarMapConstructor(map, flags, {-1.0f, float(M_PI / 4)}, outSource, diagnostics);
}

// The faces +x, -x, +y, -y, +z, -z: centre, right, down.
const V3 sFaces[6][3] = {
    {{1, 0, 0}, {0, 0, -1}, {0, -1, 0}}, {{-1, 0, 0}, {0, 0, 1}, {0, -1, 0}}, {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}},
    {{0, -1, 0}, {1, 0, 0}, {0, 0, -1}}, {{0, 0, 1}, {1, 0, 0}, {0, -1, 0}},  {{0, 0, -1}, {-1, 0, 0}, {0, -1, 0}},
};

// The face a direction points at: the largest component, z before y before x on a tie.
int ReferenceFace(V3 d)
{
    const double ax = std::fabs(d.x), ay = std::fabs(d.y), az = std::fabs(d.z);
    if (ax > ay && ax > az) return d.x > 0 ? 0 : 1;
    if (ay > az) return d.y > 0 ? 2 : 3;
    return d.z > 0 ? 4 : 5;
}

ReferenceSource CubeReference(FPMPixMapRef strip)
{
    ReferenceSource source;
    const int side = int(FPMGetWidth(strip));
    Level level{side, side, {}};
    for (int f = 0; f < 6; f++) {
        level.faces.push_back(FaceOf(strip, 0, f * side, side, side));
    }
    source.levels.push_back(level);
    source.maxAxis = 2.0 * side;
    source.onEdge = [](V3 d) {
        double a[3] = {std::fabs(d.x), std::fabs(d.y), std::fabs(d.z)};
        std::sort(a, a + 3);
        return a[2] - a[1] < 1e-5 * a[2];
    };
    source.position = [side](V3 d, int *face, double *x, double *y) {
        *face = ReferenceFace(d);
        const V3 *basis = sFaces[*face];
        *x = (Dot(d, basis[1]) / Dot(d, basis[0]) + 1) * side / 2;
        *y = (Dot(d, basis[2]) / Dot(d, basis[0]) + 1) * side / 2;
    };
    source.fetch = [](int f, long i, long j, int w, int h, int *face, long *c, long *r) {
        if (i >= 0 && i < w && j >= 0 && j < h) {
            *face = f;
            *c = i;
            *r = j;
            return;
        }
        const V3 *basis = sFaces[f];
        const V3 d = Add(basis[0], Add(Scale(basis[1], (i + 0.5) * 2 / w - 1), Scale(basis[2], (j + 0.5) * 2 / h - 1)));
        *face = ReferenceFace(d);
        const V3 *other = sFaces[*face];
        const double x = std::floor((Dot(d, other[1]) / Dot(d, other[0]) + 1) * w / 2);
        const double y = std::floor((Dot(d, other[2]) / Dot(d, other[0]) + 1) * h / 2);
        *c = long(x < 0 ? 0 : x >= w ? w - 1 : x);
        *r = long(y < 0 ? 0 : y >= h ? h - 1 : y);
    };
    AddReferenceLevels(&source);
    return source;
}

// ---- The outputs: the direction of map position (u, v) in output pixels.
struct Output {
    const char *name;
    RowRenderFunction render;
    uint64_t size;
    std::function<bool(double, double, uint32_t *, V3 *)> direction; // false off the map (the disc's rim)
};

V3 LatLong(double latitude, double longitude)
{
    return {std::cos(latitude) * std::sin(longitude), std::sin(latitude), std::cos(latitude) * std::cos(longitude)};
}

std::vector<Output> Outputs()
{
    std::vector<Output> outputs;
    outputs.push_back({"lat-long", RenderRowsOfLatLong, 12, [](double u, double v, uint32_t *, V3 *d) {
                           *d = LatLong((0.5 - v / 12) * M_PI, (u / 12 - 1) * M_PI);
                           return true;
                       }});
    outputs.push_back({"Mercator", RenderRowsOfMercator, 16, [](double u, double v, uint32_t *, V3 *d) {
                           const double y = (1 - v / 8) * M_PI;
                           *d = LatLong(2 * std::atan(std::exp(y)) - M_PI / 2, (u / 8 - 1) * M_PI);
                           return true;
                       }});
    outputs.push_back({"Gall-Peters", RenderRowsOfGallPeters, 20, [](double u, double v, uint32_t *, V3 *d) {
                           const double height = std::trunc(20 * 0.636619747);
                           *d = LatLong(std::asin(1 - 2 * v / height), (u / 10 - 1) * M_PI);
                           return true;
                       }});
    outputs.push_back({"cube strip", RenderRowsOfCubeStrip, 6, [](double u, double v, uint32_t *, V3 *d) {
                           const int face = int(v / 6);
                           const V3 *basis = sFaces[face];
                           *d = Add(basis[0], Add(Scale(basis[1], u / 3 - 1), Scale(basis[2], (v - face * 6) / 3 - 1)));
                           return true;
                       }});
    outputs.push_back({"orthographic", RenderRowsOfOrthographic, 12, [](double u, double v, uint32_t *, V3 *d) {
                           const double a = u / 6 - 1, b = 1 - v / 6;
                           // Pixels the rim crosses are left out: their alpha is the disc's share.
                           if (std::hypot(a, b) > 1 - 1.0 / 6) return false;
                           *d = {a, b, std::sqrt(1 - a * a - b * b)};
                           return true;
                       }});
    return outputs;
}

V3 TurnedDirection(const Output &output, const VelMatrix &turn, double u, double v)
{
    V3 d;
    output.direction(u, v, nullptr, &d);
    const float(&m)[4][4] = turn.m;
    return {d.x * m[0][0] + d.y * m[1][0] + d.z * m[2][0], d.x * m[0][1] + d.y * m[1][1] + d.z * m[2][1],
            d.x * m[0][2] + d.y * m[1][2] + d.z * m[2][2]};
}

// The reference EWA of one output pixel at (u, v): the Jacobian of output pixel to source pixel by
// central differences, its singular values held as the filter holds them (at least a source pixel,
// at most maxAxis, the minor at least a sixteenth of the major), the level whose minor semi-axis
// is still two pixels, and every pixel of that level weighed. Where the minor semi-axis lies on
// the edge between two levels (within the central differences' error: an output of a quarter or
// an eighth of the source's pixels centres its ellipses exactly there), the filter may take either
// in single precision: *otherLevel is then the other one, which forcedLevel chooses (-1: none).
// Pixels without data weigh nothing: the colour is the mean of the others (alpha theirs, not held
// to 0..1) and *outCovered the share of the weight they carry.
Color4 ReferencePixel(const ReferenceSource &source, const Output &output, const VelMatrix &turn, double u, double v,
                      int lobes, double *outCovered, int forcedLevel = -1, int *otherLevel = nullptr)
{
    auto sourcePoint = [&](double pu, double pv, int *face, double *x, double *y) {
        source.position(TurnedDirection(output, turn, pu, pv), face, x, y);
    };
    int face = 0;
    double x = 0, y = 0;
    sourcePoint(u, v, &face, &x, &y);
    *outCovered = 0;
    if (std::isnan(y)) return Color4(); // no data at the centre: clear
    const double h = 1e-4;
    double jacobian[4];
    for (int axis = 0; axis < 2; axis++) {
        int f1, f2;
        double x1, y1, x2, y2;
        sourcePoint(u + (axis == 0 ? h : 0), v + (axis == 1 ? h : 0), &f1, &x1, &y1);
        sourcePoint(u - (axis == 0 ? h : 0), v - (axis == 1 ? h : 0), &f2, &x2, &y2);
        double dx = x1 - x2;
        const double width = source.levels[0].width;
        if (source.wrapsColumns && source.levels[0].faces.size() == 1) {
            dx -= width * std::round(dx / width); // across the seam
        }
        jacobian[axis] = dx / (2 * h);
        jacobian[2 + axis] = (y1 - y2) / (2 * h);
    }
    const double p = jacobian[0] * jacobian[0] + jacobian[1] * jacobian[1];
    const double q = jacobian[0] * jacobian[2] + jacobian[1] * jacobian[3];
    const double s = jacobian[2] * jacobian[2] + jacobian[3] * jacobian[3];
    const double l1 = (p + s) / 2 + std::sqrt((p - s) * (p - s) / 4 + q * q);
    const double l2 = std::max((p + s) / 2 - std::sqrt((p - s) * (p - s) / 4 + q * q), 0.0);
    double major = std::sqrt(l1), minor = std::sqrt(l2);
    double angle = 0.5 * std::atan2(2 * q, p - s);
    // A magnification in every direction: the interpolation at the centre, blended with the kernel
    // from a major semi-axis of 0.75 source pixels to 1.
    const double share = source.interpolates(x, y) ? std::clamp((major - 0.75) / 0.25, 0.0, 1.0) : 1.0;
    const Color4 interpolated = source.Interpolated(face, x, y);
    // A magnification in some direction (a minor semi-axis below 1.25 source pixels): the kernel
    // of 2 lobes, wholly from a minor semi-axis of one.
    const double minifying = lobes == 2 ? 1.0 : std::clamp((minor - 1) / 0.25, 0.0, 1.0);
    major = std::min(std::max(major, 1.0), source.maxAxis);
    minor = std::min(std::max({minor, 1.0, major / 16}), major);
    int level = 0;
    // (within a ten-thousandth below, as the filter: reductions by powers of two land on the edges)
    while (level + 1 < int(source.levels.size()) && minor / std::ldexp(1.0, level + 1) >= 2 * (1 - 1e-4)) level++;
    if (otherLevel != nullptr) {
        const auto onEdge = [&](int k) { return std::fabs(minor / std::ldexp(1.0, k + 1) - 2) < 1e-6; };
        *otherLevel = level + 1 < int(source.levels.size()) && onEdge(level) ? level + 1
                      : level > 0 && onEdge(level - 1)                      ? level - 1
                                                                            : -1;
    }
    if (forcedLevel >= 0) level = forcedLevel;
    const double scale = std::ldexp(1.0, -level);
    major *= scale;
    minor *= scale;
    x *= scale;
    y *= scale;
    const double ex = std::cos(angle), ey = std::sin(angle);
    // The mean of the pixels with data by the kernel of n lobes, the share of its weight they
    // carry, and where that is below a quarter the mean faded, by the share, into the mean by the
    // kernel's positive lobes alone.
    struct Mean {
        Color4 color;
        double covered = 0;
    };
    auto mean = [&](int n) {
        const double reach = ReferenceRadius(n) * major + 2;
        Color4 sum, positiveSum;
        double total = 0, missing = 0, positiveTotal = 0;
        for (long r = long(std::floor(y - reach)); r <= long(y + reach); r++) {
            for (long c = long(std::floor(x - reach)); c <= long(x + reach); c++) {
                const double dx = c + 0.5 - x, dy = r + 0.5 - y;
                const double along = (dx * ex + dy * ey) / major, across = (-dx * ey + dy * ex) / minor;
                const double w = ReferenceKernel(std::hypot(along, across), n);
                if (w == 0) continue;
                const Color4 pixel = source.Pixel(level, face, c, r);
                if (pixel.none) {
                    missing += w;
                    continue;
                }
                for (int k = 0; k < 4; k++) sum.c[k] += w * pixel.c[k];
                total += w;
                if (w > 0) {
                    for (int k = 0; k < 4; k++) positiveSum.c[k] += w * pixel.c[k];
                    positiveTotal += w;
                }
            }
        }
        Mean m;
        m.covered = total > 0 ? std::clamp(total / (total + missing), 0.0, 1.0) : 0.0;
        for (int k = 0; k < 4; k++) m.color.c[k] = m.covered > 0 ? sum.c[k] / total : 0.0;
        if (m.covered > 0 && m.covered < 0.25) {
            const double fade = m.covered / 0.25;
            for (int k = 0; k < 4; k++) {
                m.color.c[k] = m.color.c[k] * fade + positiveSum.c[k] / positiveTotal * (1 - fade);
            }
        }
        return m;
    };
    const Mean m = mean(minifying > 0 ? lobes : 2);
    Color4 sum = m.color;
    double covered = m.covered;
    if (minifying > 0 && minifying < 1) {
        const Mean reconstructed = mean(2);
        for (int k = 0; k < 4; k++) sum.c[k] = sum.c[k] * minifying + reconstructed.color.c[k] * (1 - minifying);
        covered = covered * minifying + reconstructed.covered * (1 - minifying);
    }
    // A magnification's interpolation, where the source has data at the centre, each by the share
    // of the footprint it covers.
    covered *= share;
    if (share < 1 && source.holds(x / scale, y / scale)) {
        const double all = covered + (1 - share);
        for (int k = 0; k < 4; k++) sum.c[k] = (sum.c[k] * covered + interpolated.c[k] * (1 - share)) / all;
        covered = all;
    }
    // Light is never negative: the ringing of the negative lobes is cut at black.
    for (int k = 0; k < 3; k++) sum.c[k] = std::max(sum.c[k], 0.0);
    *outCovered = covered;
    return sum;
}

// A float lat-long map of smooth and sharp detail in every channel, asymmetric in both axes.
FPMPixMapRef LatLongFixture(uint32_t width, uint32_t height)
{
    FPMPixMapRef map = FPMCreate(FPMMakeSize(width, height));
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            const float fx = float(x) / width, fy = float(y) / height;
            FPMSetPixel(map, {FPMDimension(x), FPMDimension(y)},
                        {0.5f + 0.4f * std::sin(fx * 13 + fy * 5), (x / 3 + y / 2) % 2 ? 0.9f : 0.1f, fy * fy,
                         x < width / 3 ? 1.0f : 0.5f});
        }
    }
    return map;
}

// A strip of six faces with a different pattern on each.
FPMPixMapRef CubeFixture(uint32_t side)
{
    FPMPixMapRef map = FPMCreate(FPMMakeSize(side, 6 * side));
    for (uint32_t y = 0; y < 6 * side; y++) {
        for (uint32_t x = 0; x < side; x++) {
            const uint32_t face = y / side, row = y % side;
            FPMSetPixel(map, {FPMDimension(x), FPMDimension(y)},
                        {face / 5.0f, (x + 2 * row) % 3 == 0 ? 1.0f : 0.2f, float(x) / side, float(row + 1) / side});
        }
    }
    return map;
}

struct InputCase {
    const char *name;
    FPMPixMapRef (*fixture)();
    SphericalPixelSourceConstructorFunction constructor;
    ReferenceSource (*reference)(FPMPixMapRef);
    // The kernel's table of squared distances and single precision, against channels that swing
    // by up to 0.8 between neighbouring pixels.
    double tolerance = 5e-4;
};

FPMPixMapRef SmallLatLong() { return LatLongFixture(64, 32); }
FPMPixMapRef LargeLatLong() { return LatLongFixture(256, 128); } // levels for the small outputs
FPMPixMapRef SmallCube() { return CubeFixture(32); }
FPMPixMapRef TinyLatLong() { return LatLongFixture(16, 8); } // magnified by every output
FPMPixMapRef TinyCube() { return CubeFixture(4); }
FPMPixMapRef SquareMap() { return LatLongFixture(64, 64); }
FPMPixMapRef GallPetersMap() { return LatLongFixture(64, 40); }

const InputCase sInputs[] = {
    {"lat-long 64 x 32", SmallLatLong, ReadLatLongConstructor, LatLongReference},
    {"lat-long 256 x 128", LargeLatLong, ReadLatLongConstructor, LatLongReference},
    {"cube strip of 32", SmallCube, ReadCubeConstructor, CubeReference},
    {"lat-long 16 x 8", TinyLatLong, ReadLatLongConstructor, LatLongReference},
    {"cube strip of 4", TinyCube, ReadCubeConstructor, CubeReference},
    {"Mercator 64 x 64", SquareMap, ReadMercatorConstructor, MercatorReference},
    {"Gall-Peters 64 x 40", GallPetersMap, ReadGallPetersConstructor, GallPetersReference},
    {"orthographic 64 x 64", SquareMap, ReadOrthographicConstructor, OrthographicReference},
    {"polar north to 60, 64 x 64", SquareMap, ReadPolarConstructor, NorthPolarReference},
    {"polar south to 45, 64 x 64", SquareMap, ReadSouthPolarConstructor, SouthPolarReference},
};

VelMatrix Turned()
{
    // Tilted and spun, then mirrored: the ellipses turn and the mirror flips them.
    VelMatrix m = VelMatrixMultiply(VelMatrixForXRotation(0.5f), VelMatrixForYRotation(1.1f));
    VelMatrix mirror = kIdentityMatrix;
    mirror.m[0][0] = -1;
    return VelMatrixMultiply(m, mirror);
}

// A reference source as a render of it alone shows it: alpha times the share it covers.
struct ShownSource {
    const ReferenceSource *source;
    Color4 operator()(const Output &output, const VelMatrix &turn, double u, double v, int lobes, int forcedLevel,
                      int *otherLevel) const
    {
        double covered = 0;
        Color4 c = ReferencePixel(*source, output, turn, u, v, lobes, &covered, forcedLevel, otherLevel);
        c.c[3] = std::clamp(c.c[3] * covered, 0.0, 1.0);
        return c;
    }
};

typedef std::function<Color4(const Output &, const VelMatrix &, double, double, int, int, int *)> ReferenceRender;

// The largest difference of any channel between a render and the reference, over the output's
// pixels but those skip names; where the reference's level is ambiguous, the nearer of the two.
double WorstDifference(FPMPixMapRef rendered, const Output &output, const VelMatrix &turn, int lobes,
                       const ReferenceRender &reference, const std::function<bool(V3)> &skip)
{
    double worst = 0;
    for (uint32_t y = 0; y < FPMGetHeight(rendered); y++) {
        for (uint32_t x = 0; x < FPMGetWidth(rendered); x++) {
            V3 d;
            if (!output.direction(x + 0.5, y + 0.5, nullptr, &d) || skip(TurnedDirection(output, turn, x + 0.5, y + 0.5))) {
                continue;
            }
            int otherLevel = -1;
            const Color4 want = reference(output, turn, x + 0.5, y + 0.5, lobes, -1, &otherLevel);
            const FPMColor got = FPMGetPixel(rendered, {FPMDimension(x), FPMDimension(y)});
            const float channels[4] = {got.r, got.g, got.b, got.a};
            auto difference = [&](const Color4 &c) {
                // The colour of a pixel clear in both says nothing.
                const bool clear = c.c[3] < 1e-4 && channels[3] < 1e-4;
                double e = 0;
                for (int k = clear ? 3 : 0; k < 4; k++) e = std::max(e, std::fabs(channels[k] - c.c[k]));
                return e;
            };
            double error = difference(want);
            if (otherLevel >= 0) {
                error = std::min(error, difference(reference(output, turn, x + 0.5, y + 0.5, lobes, otherLevel, nullptr)));
            }
            worst = std::max(worst, error);
        }
    }
    return worst;
}

TEST(LanczosFilterTest, EveryOutputAndInputMatchesTheDoublePrecisionEWA)
{
    const VelMatrix turns[] = {kIdentityMatrix, Turned()};
    for (const InputCase &input : sInputs) {
        for (int lobes : {2, 3}) {
            FPMPixMapRef map = input.fixture();
            const RenderFlags flags = RenderFlagsWithLobes(kRenderLanczos, uint32_t(lobes));
            SphericalPixelSource reader;
            ASSERT_TRUE(input.constructor(map, flags, &reader, FPMDiagnostics()));
            const ReferenceSource reference = input.reference(map);
            for (const VelMatrix &turn : turns) {
                SphericalPixelSource source;
                ASSERT_TRUE(MatrixTransformerSetUp(reader, nullptr, turn, &source));
                for (const Output &output : Outputs()) {
                    SCOPED_TRACE(std::string(input.name) + " to " + output.name + ", " + std::to_string(lobes) +
                                 " lobes" + (&turn == turns ? "" : ", turned and mirrored"));
                    FPMPixMapRef rendered = RenderMap(output.render, output.size, flags, source, FPMDiagnostics());
                    ASSERT_NE(rendered, nullptr);
                    const double worst = WorstDifference(rendered, output, turn, lobes, ShownSource{&reference},
                                                         reference.onEdge);
                    EXPECT_LT(worst, input.tolerance);
                    FPMRelease(&rendered);
                }
                MatrixTransformerDestructor(source.context);
            }
            if (input.constructor == ReadLatLongConstructor) {
                ReadLatLongDestructor(reader.context);
            } else if (input.constructor == ReadCubeConstructor) {
                ReadCubeDestructor(reader.context);
            } else {
                ReadProjectedDestructor(reader.context);
            }
            FPMRelease(&map);
        }
    }
}

// The maps of a mosaic drawn over each other as the mosaic's footprint draws them: from the last
// down, each covering first what those above left uncovered, then showing through them.
struct ShownMosaic {
    std::vector<const ReferenceSource *> sources;
    Color4 operator()(const Output &output, const VelMatrix &turn, double u, double v, int lobes, int forcedLevel,
                      int *otherLevel) const
    {
        double uncovered = 1, opacity = 0, sums[3] = {0, 0, 0};
        if (otherLevel != nullptr) *otherLevel = -1;
        for (size_t i = sources.size(); i-- > 0 && opacity < 1;) {
            double covered = 0;
            int other = -1;
            const Color4 c = ReferencePixel(*sources[i], output, turn, u, v, lobes, &covered, forcedLevel, &other);
            if (other >= 0 && otherLevel != nullptr) *otherLevel = other;
            if (!(covered > 0)) continue;
            const double fresh = std::min(covered, uncovered), under = covered - fresh, seen = 1 - uncovered;
            const double through = seen > 0 ? std::max(seen - opacity, 0.0) / seen : 1;
            const double o = std::clamp(c.c[3], 0.0, 1.0) * (fresh + under * through);
            for (int k = 0; k < 3; k++) sums[k] += o * c.c[k];
            opacity += o;
            uncovered -= fresh;
        }
        Color4 out;
        for (int k = 0; k < 3; k++) out.c[k] = opacity > 0 ? sums[k] / opacity : 0;
        out.c[3] = std::clamp(opacity, 0.0, 1.0);
        return out;
    }
};

// Partial maps and mosaics: each map's pixels with data weighed, the share they carry drawn over
// the maps below; across the 180 meridian, round a pole, and at the edge where two tiles meet.
TEST(LanczosFilterTest, PartialMapsAndMosaicsMatchTheDoublePrecisionEWA)
{
    struct Map {
        FPMPixMapRef map;
        MapExtent extent;
        bool partial;
    };
    const std::vector<Map> maps = {
        {LatLongFixture(32, 16), {-180, -90, 180, 90}, false}, // under the others
        {LatLongFixture(32, 28), {120, -20, -150, 50}, true},  // across the 180 meridian
        {LatLongFixture(64, 20), {-180, 30, 180, 90}, true},   // round the north pole
        {LatLongFixture(24, 28), {-60, -30, 30, 40}, true},    // two tiles meeting at 30 E
        {LatLongFixture(40, 28), {30, -30, 120, 40}, true},
    };
    struct Case {
        const char *name;
        std::vector<size_t> maps; // drawn in this order
    };
    const Case cases[] = {
        {"a tile across the 180 meridian", {1}},
        {"a band round the north pole", {2}},
        {"two tiles meeting over a whole map, a third across the meridian", {0, 3, 4, 1}},
    };
    const VelMatrix turns[] = {kIdentityMatrix, Turned()};
    for (int lobes : {2, 3}) {
        const RenderFlags flags = RenderFlagsWithLobes(kRenderLanczos, uint32_t(lobes));
        std::vector<ReferenceSource> references;
        for (const Map &m : maps) references.push_back(PlacedReference(m.map, m.extent));
        for (const Case &c : cases) {
            std::vector<SphericalPixelSource> readers;
            std::vector<SphericalPixelSourceDestructorFunction> destructors;
            std::vector<MapBounds> bounds(c.maps.size());
            std::vector<const MapBounds *> placed;
            ShownMosaic shown;
            for (size_t k = 0; k < c.maps.size(); k++) {
                const Map &m = maps[c.maps[k]];
                ASSERT_EQ(MapBoundsOfExtent(m.extent, &bounds[k]), kMapExtentFits);
                SphericalPixelSource reader;
                ASSERT_TRUE(m.partial ? ReadLatLongPlacedConstructor(m.map, flags, bounds[k], &reader, FPMDiagnostics())
                                      : ReadLatLongConstructor(m.map, flags, &reader, FPMDiagnostics()));
                readers.push_back(reader);
                destructors.push_back(ReadLatLongDestructor);
                placed.push_back(m.partial ? &bounds[k] : nullptr);
                shown.sources.push_back(&references[c.maps[k]]);
            }
            SphericalPixelSource source = readers[0];
            SphericalPixelSourceDestructorFunction destructor = ReadLatLongDestructor;
            if (readers.size() > 1) {
                ASSERT_TRUE(MosaicSourceSetUp(readers.data(), destructors.data(), placed.data(),
                                              uint32_t(readers.size()), &source));
                destructor = MosaicSourceDestructor;
            }
            auto onAnyEdge = [&](V3 d) {
                for (const ReferenceSource *r : shown.sources) {
                    if (r->onEdge(d)) return true;
                }
                return false;
            };
            for (const VelMatrix &turn : turns) {
                SphericalPixelSource turned;
                ASSERT_TRUE(MatrixTransformerSetUp(source, nullptr, turn, &turned));
                for (const Output &output : Outputs()) {
                    SCOPED_TRACE(std::string(c.name) + " to " + output.name + ", " + std::to_string(lobes) + " lobes" +
                                 (&turn == turns ? "" : ", turned and mirrored"));
                    FPMPixMapRef rendered = RenderMap(output.render, output.size, flags, turned, FPMDiagnostics());
                    ASSERT_NE(rendered, nullptr);
                    const ReferenceRender reference =
                        readers.size() > 1 ? ReferenceRender(shown) : ReferenceRender(ShownSource{shown.sources[0]});
                    EXPECT_LT(WorstDifference(rendered, output, turn, lobes, reference, onAnyEdge), 5e-4);
                    FPMRelease(&rendered);
                }
                MatrixTransformerDestructor(turned.context);
            }
            destructor(source.context);
        }
    }
    for (const Map &m : maps) {
        FPMPixMapRef map = m.map;
        FPMRelease(&map);
    }
}

// Two tiles cut from one map and magnified together show no seam where they meet: beside the
// edge each tile's kernel takes the share of the footprint it covers, where its interpolation
// would hold its edge pixels against the other tile's.
TEST(LanczosFilterTest, TilesOfOneMapMeetWithoutASeam)
{
    // Smooth detail, which the kernel and the interpolation magnify alike: the seam shows alone.
    FPMPixMapRef whole = FPMCreate(FPMMakeSize(64, 32));
    FPMPixMapRef halves[2] = {FPMCreate(FPMMakeSize(32, 32)), FPMCreate(FPMMakeSize(32, 32))};
    for (uint32_t y = 0; y < 32; y++) {
        for (uint32_t x = 0; x < 64; x++) {
            const float v = 0.5f + 0.4f * std::sin(float(x) * 0.4f + float(y) * 0.3f);
            const FPMColor c = {v, 1.0f - v, 0.5f * v, 1.0f};
            FPMSetPixel(whole, {FPMDimension(x), FPMDimension(y)}, c);
            FPMSetPixel(halves[x / 32], {FPMDimension(x % 32), FPMDimension(y)}, c);
        }
    }
    const RenderFlags flags = RenderFlagsWithLobes(kRenderLanczos, 3);
    MapBounds bounds[2];
    ASSERT_EQ(MapBoundsOfExtent({-180, -90, 0, 90}, &bounds[0]), kMapExtentFits);
    ASSERT_EQ(MapBoundsOfExtent({0, -90, 180, 90}, &bounds[1]), kMapExtentFits);
    SphericalPixelSource tiles[2], mosaic, reader;
    const SphericalPixelSourceDestructorFunction destructors[2] = {ReadLatLongDestructor, ReadLatLongDestructor};
    const MapBounds *placed[2] = {&bounds[0], &bounds[1]};
    for (int k = 0; k < 2; k++) {
        ASSERT_TRUE(ReadLatLongPlacedConstructor(halves[k], flags, bounds[k], &tiles[k], FPMDiagnostics()));
    }
    ASSERT_TRUE(MosaicSourceSetUp(tiles, destructors, placed, 2, &mosaic));
    ASSERT_TRUE(ReadLatLongConstructor(whole, flags, &reader, FPMDiagnostics()));
    // Four output pixels to a source pixel, the seams at the middle column and the edges.
    FPMPixMapRef a = RenderMap(RenderRowsOfLatLong, 128, flags, mosaic, FPMDiagnostics());
    FPMPixMapRef b = RenderMap(RenderRowsOfLatLong, 128, flags, reader, FPMDiagnostics());
    ASSERT_TRUE(a != nullptr && b != nullptr);
    float worst = 0;
    // Within 60 degrees of the equator: near a pole the tiles' ellipses, met there by the other
    // tile's, are not those of the whole map.
    for (uint32_t y = 22; y < 106; y++) {
        for (uint32_t x = 0; x < 256; x++) {
            const FPMColor p = FPMGetPixel(a, {FPMDimension(x), FPMDimension(y)});
            const FPMColor q = FPMGetPixel(b, {FPMDimension(x), FPMDimension(y)});
            worst = std::max({worst, std::fabs(p.r - q.r), std::fabs(p.g - q.g), std::fabs(p.b - q.b),
                              std::fabs(p.a - q.a)});
        }
    }
    // Measured 0.016; 0.059 where each tile's interpolation held its edge pixels.
    EXPECT_LT(worst, 0.03f);
    FPMRelease(&a);
    FPMRelease(&b);
    MosaicSourceDestructor(mosaic.context);
    ReadLatLongDestructor(reader.context);
    for (FPMPixMapRef &h : halves) FPMRelease(&h);
    FPMRelease(&whole);
}

// An 8-bit map read through its tables, with sharp detail: codes from a pattern of both axes.
FPMPixMapRef CompactLatLong(uint32_t width, uint32_t height)
{
    float table[256];
    for (int i = 0; i < 256; i++) table[i] = std::pow(i / 255.0f, 2.2f);
    FPMPixMapRef map = FPMCreateCompact(FPMMakeSize(width, height), kFPMStorage8, table, table);
    const FPMStorageLayout layout = FPMGetStorageLayout(map);
    for (uint32_t y = 0; y < height; y++) {
        auto *row = static_cast<uint8_t *>(layout.pixels) + y * layout.rowBytes;
        for (uint32_t x = 0; x < width; x++) {
            const uint8_t codes[4] = {uint8_t((x * 7 + y * 3) % 256), uint8_t((x / 4 + y / 4) % 2 ? 230 : 20),
                                      uint8_t(y * 255 / height), 255};
            memcpy(row + 4 * x, codes, 4);
        }
    }
    return map;
}

TEST(LanczosFilterTest, EveryInstructionSetGivesTheSameBits)
{
    // The pyramid's levels serve the cube faces of 8 (about 10:1) and the lat-long map of 32 (4:1).
    FPMPixMapRef map = CompactLatLong(512, 256);
    std::vector<std::vector<FPMColor>> first;
    ForEveryTarget([&](const std::string &target) {
        SCOPED_TRACE(target);
        SphericalPixelSource reader, source;
        ASSERT_TRUE(ReadLatLongConstructor(map, kRenderLanczos, &reader, FPMDiagnostics()));
        ASSERT_TRUE(MatrixTransformerSetUp(reader, ReadLatLongDestructor, Turned(), &source));
        std::vector<std::vector<FPMColor>> renders;
        for (auto [render, size] : {std::pair<RowRenderFunction, uint64_t>{RenderRowsOfCubeStrip, 8},
                                     std::pair<RowRenderFunction, uint64_t>{RenderRowsOfLatLong, 32}}) {
            FPMPixMapRef out = RenderMap(render, size, kRenderLanczos, source, FPMDiagnostics());
            ASSERT_NE(out, nullptr);
            std::vector<FPMColor> pixels;
            for (uint32_t y = 0; y < FPMGetHeight(out); y++) {
                for (uint32_t x = 0; x < FPMGetWidth(out); x++) {
                    pixels.push_back(FPMGetPixel(out, {FPMDimension(x), FPMDimension(y)}));
                }
            }
            renders.push_back(pixels);
            FPMRelease(&out);
        }
        MatrixTransformerDestructor(source.context);
        if (first.empty()) {
            first = renders;
            return;
        }
        for (size_t r = 0; r < renders.size(); r++) {
            ASSERT_EQ(renders[r].size(), first[r].size());
            EXPECT_EQ(memcmp(renders[r].data(), first[r].data(), renders[r].size() * sizeof(FPMColor)), 0);
        }
    });
    FPMRelease(&map);
}

TEST(LanczosFilterTest, AConstantStaysConstantThroughLevelsSeamsPolesAndFaceEdges)
{
    const FPMColor grey = {0.25f, 0.5f, 0.75f, 1.0f};
    FPMPixMapRef latlong = FPMCreate(FPMMakeSize(256, 128)), strip = FPMCreate(FPMMakeSize(32, 192));
    FPMPixMapRef gallPeters = FPMCreate(FPMMakeSize(128, 81)), disc = FPMCreate(FPMMakeSize(64, 64));
    for (FPMPixMapRef map : {latlong, strip, gallPeters, disc}) {
        for (uint32_t y = 0; y < FPMGetHeight(map); y++) {
            for (uint32_t x = 0; x < FPMGetWidth(map); x++) FPMSetPixel(map, {FPMDimension(x), FPMDimension(y)}, grey);
        }
    }
    SphericalPixelSource sources[5];
    ASSERT_TRUE(ReadLatLongConstructor(latlong, kRenderLanczos, &sources[0], FPMDiagnostics()));
    ASSERT_TRUE(ReadCubeConstructor(strip, kRenderLanczos, &sources[1], FPMDiagnostics()));
    ASSERT_TRUE(ReadGallPetersConstructor(gallPeters, kRenderLanczos, &sources[3], FPMDiagnostics()));
    ASSERT_TRUE(ReadOrthographicConstructor(disc, kRenderLanczos, &sources[4], FPMDiagnostics()));
    // The generator has no pixels: it is drawn at points over each footprint.
    ASSERT_TRUE(LatLongGridGeneratorConstructor(nullptr, kRenderLanczos, &sources[2], FPMDiagnostics()));
    const char *names[5] = {"lat-long", "cube", "", "Gall-Peters", "orthographic"};
    for (int s : {0, 1, 3, 4}) {
        for (const Output &output : Outputs()) {
            SCOPED_TRACE(std::string(names[s]) + " to " + output.name);
            FPMPixMapRef out = RenderMap(output.render, output.size, kRenderLanczos, sources[s], FPMDiagnostics());
            for (uint32_t y = 0; y < FPMGetHeight(out); y++) {
                for (uint32_t x = 0; x < FPMGetWidth(out); x++) {
                    V3 d;
                    if (!output.direction(x + 0.5, y + 0.5, nullptr, &d)) continue;
                    // Single-precision sums of hundreds of weights of both signs; the far side of an
                    // orthographic map is clear.
                    const FPMColor p = FPMGetPixel(out, {FPMDimension(x), FPMDimension(y)});
                    if (s == 4 && p.r == 0 && p.g == 0 && p.b == 0 && p.a == 0) continue;
                    EXPECT_NEAR(p.r, grey.r, 1e-5);
                    EXPECT_NEAR(p.g, grey.g, 1e-5);
                    EXPECT_NEAR(p.b, grey.b, 1e-5);
                    EXPECT_NEAR(p.a, grey.a, 1e-5);
                }
            }
            FPMRelease(&out);
        }
    }
    // The grid's background far from its lines is its own colour, not a blend with clear.
    FPMPixMapRef grid = RenderMap(RenderRowsOfLatLong, 36, kRenderLanczos, sources[2], FPMDiagnostics());
    const FPMColor between = FPMGetPixel(grid, {5, 5});
    EXPECT_NEAR(between.a, 1.0f, 1e-5);
    FPMRelease(&grid);
    ReadLatLongDestructor(sources[0].context);
    ReadCubeDestructor(sources[1].context);
    ReadProjectedDestructor(sources[3].context);
    ReadProjectedDestructor(sources[4].context);
    FPMRelease(&latlong);
    FPMRelease(&strip);
    FPMRelease(&gallPeters);
    FPMRelease(&disc);
}

bool SouthPolarRows(uint64_t size, RenderFlags flags, SphericalPixelSource source, const FPMDiagnostics &diagnostics,
                    RenderedRows *outRows)
{
    return RenderRowsOfPolarMap(size, flags, {-1.0f, 1.04719755f}, source, diagnostics, outRows);
}

TEST(LanczosFilterTest, DarkDetailRingsNeitherBelowBlackNorFarAboveTheMapsRange)
{
    // Noise with lines of black pixels, the kind of detail a crater's shadow beside its lit rim
    // makes, and hard-edged blocks: the kernel's negative lobes ring below black there, which an
    // integer file's gamma would turn into its brightest code. Its alpha has hard edges too.
    FPMPixMapRef map = FPMCreate(FPMMakeSize(256, 128));
    uint32_t seed = 1;
    for (uint32_t y = 0; y < 128; y++) {
        for (uint32_t x = 0; x < 256; x++) {
            seed = seed * 1664525u + 1013904223u;
            const float noise = float(seed >> 8) / float(1u << 24);
            const float v = (x + 2 * y) % 5 == 0 ? 0.0f : 0.5f + 0.5f * noise;
            FPMSetPixel(map, {FPMDimension(x), FPMDimension(y)},
                        {v, 0.5f * v, (x / 8 + y / 4) % 2 ? 1.0f : 0.0f, x % 16 < 8 ? 1.0f : 0.0f});
        }
    }
    SphericalPixelSource reader;
    ASSERT_TRUE(ReadLatLongConstructor(map, kRenderLanczos, &reader, FPMDiagnostics()));
    // Outputs that magnify the pole and that reduce it.
    const std::pair<RowRenderFunction, uint64_t> outputs[] = {
        {SouthPolarRows, 256}, {SouthPolarRows, 48}, {RenderRowsOfOrthographic, 64}, {RenderRowsOfCubeStrip, 16}};
    SphericalPixelSource source;
    // Turned so that the orthographic view looks at the south pole.
    ASSERT_TRUE(MatrixTransformerSetUp(reader, ReadLatLongDestructor, VelMatrixForXRotation(-1.5f), &source));
    for (const auto &[render, size] : outputs) {
        SCOPED_TRACE(size);
        FPMPixMapRef out = RenderMap(render, size, kRenderLanczos, render == SouthPolarRows ? reader : source,
                                     FPMDiagnostics());
        ASSERT_NE(out, nullptr);
        float lowest = 0, highest = 0, lowestAlpha = 0, highestAlpha = 0;
        for (uint32_t y = 0; y < FPMGetHeight(out); y++) {
            for (uint32_t x = 0; x < FPMGetWidth(out); x++) {
                const FPMColor p = FPMGetPixel(out, {FPMDimension(x), FPMDimension(y)});
                lowest = std::min({lowest, p.r, p.g, p.b});
                highest = std::max({highest, p.r, p.g, p.b});
                lowestAlpha = std::min(lowestAlpha, p.a);
                highestAlpha = std::max(highestAlpha, p.a);
            }
        }
        EXPECT_EQ(lowest, 0.0f);
        EXPECT_EQ(lowestAlpha, 0.0f);
        EXPECT_EQ(highestAlpha, 1.0f);
        // Nor far above white: no weight sum near zero (measured up to 1.33, the ringing of the
        // blocks' corners and of the lines near the map's detail limit).
        EXPECT_LT(highest, 1.5f);
        FPMRelease(&out);
    }
    MatrixTransformerDestructor(source.context);
    FPMRelease(&map);
}

TEST(LanczosFilterTest, APartialMapWeighsOnlyItsDataAndCarriesTheCoverageInAlpha)
{
    // The western hemisphere's northern half: longitudes -180 to 0, latitudes 0 to 90.
    MapBounds bounds;
    ASSERT_EQ(MapBoundsOfExtent({-180, 0, 0, 90}, &bounds), kMapExtentFits);
    FPMPixMapRef map = FPMCreate(FPMMakeSize(64, 32));
    for (uint32_t y = 0; y < 32; y++) {
        for (uint32_t x = 0; x < 64; x++) FPMSetPixel(map, {FPMDimension(x), FPMDimension(y)}, {0.5f, 0.5f, 0.5f, 1});
    }
    // Two lobes: the kernel reaches 12.5 degrees from a pixel of this 64 x 32 output.
    const RenderFlags flags = RenderFlagsWithLobes(kRenderLanczos, 2);
    SphericalPixelSource source;
    ASSERT_TRUE(ReadLatLongPlacedConstructor(map, flags, bounds, &source, FPMDiagnostics()));
    FPMPixMapRef out = RenderMap(RenderRowsOfLatLong, 32, flags, source, FPMDiagnostics());
    ASSERT_NE(out, nullptr);
    // 93 W 42 N, well inside; 87 E 42 S, far outside; 93 W 3 S, just below the data's edge.
    const FPMColor inside = FPMGetPixel(out, {15, 8}), outside = FPMGetPixel(out, {47, 24});
    const FPMColor edge = FPMGetPixel(out, {15, 16});
    EXPECT_NEAR(inside.r, 0.5f, 1e-5);
    EXPECT_NEAR(inside.a, 1.0f, 1e-5);
    EXPECT_EQ(outside.a, 0.0f);
    EXPECT_NEAR(edge.r, 0.5f, 1e-5); // the colour of the data alone, not blended with clear
    EXPECT_GT(edge.a, 0.0f);
    EXPECT_LT(edge.a, 0.5f);
    FPMRelease(&out);
    ReadLatLongDestructor(source.context);
    FPMRelease(&map);
}

} // namespace
