// Cube map readers: the image layouts of the six faces (strips and crosses), in the face order,
// orientation and placement that the cube renderers write (+x, -x, +y, -y, +z, -z).
#include "sources/ReadCube.h"

#include <cmath>
#include <cstdlib>

#include "pixmap/FPMImageOperations.h"
#include "sources/SphericalFootprint.h"

// The faces and face positions of a batch's points are compiled for every instruction set
// Highway targets, and chosen at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "sources/ReadCube.cpp"
#include <hwy/foreach_target.h>

#include <hwy/highway.h>

#include "sources/SphericalCoordinates-inl.h"

HWY_BEFORE_NAMESPACE();
namespace kartovel {
namespace HWY_NAMESPACE {

// ReadCube's choice of face and position on it, for up to kSphericalChunk points of the given
// type: faces[i] indexes kCubeFaces, (columns[i], rows[i]) is the position in the face's pixels.
// The three face rules are selected lane by lane; each division is the one ReadCube makes.
void CubeFacePositions(float halfWidth, float halfHeight, SphericalCoordinateType type, const float *x,
                       const float *y, const float *z, uint32_t count, uint32_t *faces, float *columns, float *rows)
{
    const hn::ScalableTag<float> d;
    const hn::RebindToSigned<decltype(d)> di;
    const auto zero = hn::Zero(d);
    const auto vHalfWidth = hn::Set(d, halfWidth), vHalfHeight = hn::Set(d, halfHeight);
    VelForEachVector(d, count, [&](size_t i, size_t n) {
        hn::Vec<decltype(d)> vx, vy, vz;
        SphericalLoadDirections(d, type, x, y, z, i, n, &vx, &vy, &vz);
        const auto ax = hn::Abs(vx), ay = hn::Abs(vy), az = hn::Abs(vz);
        const auto xMajor = hn::And(hn::Gt(ax, ay), hn::Gt(ax, az));
        const auto yMajor = hn::AndNot(xMajor, hn::Gt(ay, az));
        const auto major = hn::IfThenElse(xMajor, ax, hn::IfThenElse(yMajor, ay, az));
        const auto zMajor = hn::Not(hn::Or(xMajor, yMajor));
        const auto positive = hn::Or(hn::Or(hn::And(xMajor, hn::Gt(vx, zero)), hn::And(yMajor, hn::Gt(vy, zero))),
                                     hn::And(zMajor, hn::Gt(vz, zero)));
        // x faces: s = -+z, t = -y; y faces: s = x, t = +-z; z faces: s = +-x, t = -y.
        const auto sNumerator = hn::IfThenElse(
            xMajor, hn::IfThenElse(positive, hn::Neg(vz), vz),
            hn::IfThenElse(yMajor, vx, hn::IfThenElse(positive, vx, hn::Neg(vx))));
        const auto tNumerator = hn::IfThenElse(yMajor, hn::IfThenElse(positive, vz, hn::Neg(vz)), hn::Neg(vy));
        auto s = hn::Div(sNumerator, major);
        auto t = hn::Div(tNumerator, major);
        // Faces in the order of kCubeFaces: +x, -x, +y, -y, +z, -z.
        auto face = hn::IfThenElse(hn::RebindMask(di, xMajor), hn::Zero(di),
                                   hn::IfThenElse(hn::RebindMask(di, yMajor), hn::Set(di, 2), hn::Set(di, 4)));
        face = hn::Add(face, hn::IfThenElseZero(hn::RebindMask(di, hn::Not(positive)), hn::Set(di, 1)));
        // The zero vector, and directions whose infinite or NaN components leave no face, read
        // the centre of the +z face.
        const auto noFace = hn::Not(hn::And(hn::Eq(s, s), hn::Eq(t, t)));  // NaN in either
        face = hn::IfThenElse(hn::RebindMask(di, noFace), hn::Set(di, 4), face);
        s = hn::IfThenElse(noFace, zero, s);
        t = hn::IfThenElse(noFace, zero, t);

        HWY_ALIGN int32_t lanes[hn::MaxLanes(decltype(di)())];
        hn::Store(face, di, lanes);
        for (size_t lane = 0; lane < n; lane++) {
            faces[i + lane] = static_cast<uint32_t>(lanes[lane]);
        }
        VelStoreN(d, hn::Add(hn::Mul(s, vHalfWidth), vHalfWidth), columns + i, n);
        VelStoreN(d, hn::Add(hn::Mul(t, vHalfHeight), vHalfHeight), rows + i, n);
    });
}

} // namespace HWY_NAMESPACE
} // namespace kartovel
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace kartovel {
HWY_EXPORT(CubeFacePositions);
} // namespace kartovel

namespace {

// Indices into kCubeFaces.
enum : uint32_t { kFacePX, kFaceNX, kFacePY, kFaceNY, kFacePZ, kFaceNZ };

struct ReadCubeContext {
    FPMPixMapRef pixMap;
    uint32_t faceWidth;
    uint32_t faceHeight;
    float halfWidth;
    float halfHeight;
    // One sub-map per face, so that bilinear sampling clamps at the face's own edges and never
    // blends in pixels of an unrelated face or of the cross's empty cells.
    FPMPixMapRef faces[kCubeFaceCount];
    // With kRenderLanczos, the faces and their prefiltered levels.
    FootprintPyramid *pyramid;
};

void FreeContext(ReadCubeContext *context)
{
    if (context->pyramid != nullptr) {
        FreeFootprintPyramid(context->pyramid);
        delete context->pyramid;
    }
    for (FPMPixMapRef &face : context->faces) {
        FPMRelease(&face);
    }
    FPMRelease(&context->pixMap);
    free(context);
}

// A face that its layout stores turned by 180 degrees, as a copy turned back. Sampling the copy
// gives exactly what sampling the same face in another layout gives, which sampling the turned
// cell at mirrored positions would not (its interpolation weights round differently).
FPMPixMapRef TurnedBack(FPMPixMapRef image, FPMRect cell)
{
    FPMPixMapRef face = FPMCopySub(image, cell);
    FPMTurnHalfway(face);
    return face;
}

void CubeOutside(uint32_t face, int64_t column, int64_t row, uint32_t width, uint32_t height, uint32_t *outFace,
                 uint32_t *outColumn, uint32_t *outRow);
void ReadCubeFootprint(const SphericalFootprint *footprints, uint32_t count, RenderFlags flags, void *context,
                       FPMColor *colors, float *coverage);

// `layoutName` names the layout in the complaint about faces that are not square ("a strip").
bool ConstructReader(FPMPixMapRef inputPixMap, const CubeLayout &layout, const char *sizeMessage,
                     const char *layoutName, RenderFlags flags, SphericalPixelSource *outSource,
                     const FPMDiagnostics &diagnostics)
{
    if (outSource == nullptr || inputPixMap == nullptr) {
        return false;
    }
    // A map without pixels has no face to sample, and face origins are signed 32-bit positions.
    FPMSize size = FPMGetSize(inputPixMap);
    if (size.width == 0 || size.height == 0 || size.width > INT32_MAX || size.height > INT32_MAX) {
        return false;
    }
    auto *context = static_cast<ReadCubeContext *>(calloc(1, sizeof(ReadCubeContext)));
    if (context == nullptr) {
        return false;
    }
    context->pixMap = FPMRetain(inputPixMap);

    if (size.width % layout.columns != 0 || size.height % layout.rows != 0) {
        diagnostics.ReportFormat("%s; this image is %u x %u pixels.", sizeMessage, size.width, size.height);
        FreeContext(context);
        return false;
    }
    // Stretched faces would render garbage: a lat-long map read as a strip divides, but not into squares.
    if (size.width / layout.columns != size.height / layout.rows) {
        diagnostics.ReportFormat("Cube map faces must be square: %s is %u x %u faces, this image is %u x %u "
                                 "pixels.",
                                 layoutName, layout.columns, layout.rows, size.width, size.height);
        FreeContext(context);
        return false;
    }

    context->faceWidth = size.width / layout.columns;
    context->faceHeight = size.height / layout.rows;
    context->halfWidth = static_cast<float>(context->faceWidth) / 2;
    context->halfHeight = static_cast<float>(context->faceHeight) / 2;
    for (uint32_t face = 0; face < kCubeFaceCount; face++) {
        const CubeCell &cell = layout.cells[face];
        FPMRect rect = FPMMakeRect(static_cast<FPMDimension>(cell.column * context->faceWidth),
                                   static_cast<FPMDimension>(cell.row * context->faceHeight), context->faceWidth,
                                   context->faceHeight);
        context->faces[face] = cell.turned ? TurnedBack(inputPixMap, rect) : FPMCreateSub(inputPixMap, rect);
        if (context->faces[face] == nullptr) {
            FreeContext(context);
            return false;
        }
    }

    *outSource = {ReadCube, context, ReadCubeBatch};
    if (flags & kRenderLanczos) {
        context->pyramid = new (std::nothrow) FootprintPyramid;
        // Half the circumference: two faces.
        const float maxAxis = static_cast<float>(context->faceWidth) * 2;
        if (context->pyramid == nullptr ||
            !SetUpFootprintPyramid(context->faces, kCubeFaceCount, CubeOutside, maxAxis,
                                   RenderLevelsOfFlags(flags), context->pyramid, diagnostics)) {
            delete context->pyramid;
            context->pyramid = nullptr;
            FreeContext(context);
            return false;
        }
        outSource->footprint = ReadCubeFootprint;
    }
    return true;
}

} // namespace

bool ReadCubeConstructor(FPMPixMapRef inputPixMap, RenderFlags flags, SphericalPixelSource *outSource,
                         const FPMDiagnostics &diagnostics)
{
    return ConstructReader(inputPixMap, kCubeStrip, "Cube map height must be a multiple of six pixels", "a strip",
                           flags, outSource, diagnostics);
}

bool ReadCubeCrossConstructor(FPMPixMapRef inputPixMap, RenderFlags flags, SphericalPixelSource *outSource,
                              const FPMDiagnostics &diagnostics)
{
    return ConstructReader(inputPixMap, kCubeCross,
                           "Cross cube map width must be a multiple of four pixels and height must be a "
                           "multiple of three pixels",
                           "a cross", flags, outSource, diagnostics);
}

bool ReadCubeHorizontalStripConstructor(FPMPixMapRef inputPixMap, RenderFlags flags, SphericalPixelSource *outSource,
                                        const FPMDiagnostics &diagnostics)
{
    return ConstructReader(inputPixMap, kCubeHorizontalStrip,
                           "Horizontal strip cube map width must be a multiple of six pixels", "a horizontal strip",
                           flags, outSource, diagnostics);
}

bool ReadCubeVerticalCrossConstructor(FPMPixMapRef inputPixMap, RenderFlags flags, SphericalPixelSource *outSource,
                                      const FPMDiagnostics &diagnostics)
{
    return ConstructReader(inputPixMap, kCubeVerticalCross,
                           "Vertical cross cube map width must be a multiple of three pixels and height must be "
                           "a multiple of four pixels",
                           "a vertical cross", flags, outSource, diagnostics);
}

namespace {

// The face a direction points at, and the position on it in the face's pixels.
struct FacePoint {
    uint32_t face;
    float x, y;
};

// The face a direction points at and the point (s, t) on it, both in [-1, 1].
uint32_t FaceOfDirection(Vector d, float *outS, float *outT)
{
    float ax = fabsf(d.x), ay = fabsf(d.y), az = fabsf(d.z);

    // The major axis picks the face; s runs left to right and t top to bottom over it, both in
    // [-1, 1]. On a tie the z faces win over x and y, and the y faces over x: the edges and
    // corners shared with a z face read the z face, and the four edges where |x| = |y| > |z|
    // read the +y or -y face. Both faces of a shared edge give the same point of the cube.
    uint32_t face;
    float s, t;
    if (ax > ay && ax > az) {
        t = -d.y / ax;
        face = d.x > 0 ? kFacePX : kFaceNX;
        s = d.x > 0 ? -d.z / ax : d.z / ax;
    } else if (ay > az) {
        s = d.x / ay;
        face = d.y > 0 ? kFacePY : kFaceNY;
        t = d.y > 0 ? d.z / ay : -d.z / ay;
    } else {
        t = -d.y / az;
        face = d.z > 0 ? kFacePZ : kFaceNZ;
        s = d.z > 0 ? d.x / az : -d.x / az;
    }
    // The zero vector (0 / 0), and directions whose infinite or NaN components leave no face,
    // read the centre of the +z face: the direction of latitude 0, longitude 0.
    if (std::isnan(s) || std::isnan(t)) {
        face = kFacePZ;
        s = 0;
        t = 0;
    }
    *outS = s;
    *outT = t;
    return face;
}

FacePoint PointOnFace(const ReadCubeContext *cube, Vector d)
{
    float s, t;
    const uint32_t face = FaceOfDirection(d, &s, &t);
    return {face, s * cube->halfWidth + cube->halfWidth, t * cube->halfHeight + cube->halfHeight};
}

Vector FaceRight(uint32_t face)
{
    return VelVectorNormal(VelVectorCrossProduct(kCubeFaces[face].centre, kCubeFaces[face].down));
}

// A pixel beyond its face's edge: the pixel of the face that the direction of its centre, on the
// face's plane extended, points at (held to that face), the neighbour that the face's edge
// joins. Faces are square.
void CubeOutside(uint32_t face, int64_t column, int64_t row, uint32_t width, uint32_t, uint32_t *outFace,
                 uint32_t *outColumn, uint32_t *outRow)
{
    const float half = static_cast<float>(width) / 2;
    const float u = (static_cast<float>(column) + 0.5f) / half - 1, v = (static_cast<float>(row) + 0.5f) / half - 1;
    const CubeFace &cubeFace = kCubeFaces[face];
    const Vector right = FaceRight(face);
    const Vector d = {cubeFace.centre.x + u * right.x + v * cubeFace.down.x,
                      cubeFace.centre.y + u * right.y + v * cubeFace.down.y,
                      cubeFace.centre.z + u * right.z + v * cubeFace.down.z};
    float s, t;
    *outFace = FaceOfDirection(d, &s, &t);
    auto held = [width](float position) {
        const float p = std::floor(position);
        return static_cast<uint32_t>(!(p >= 0) ? 0.0f : p >= static_cast<float>(width) ? static_cast<float>(width - 1) : p);
    };
    *outColumn = held(s * half + half);
    *outRow = held(t * half + half);
}

// The lanczos filter over each footprint, on the face its direction points at: the ellipse from
// the footprint's Jacobian and that of the face position x = hw (p.right / p.centre) + hw,
// y = hh (p.down / p.centre) + hh by the direction p.
void ReadCubeFootprint(const SphericalFootprint *footprints, uint32_t count, RenderFlags flags, void *context,
                       FPMColor *colors, float *coverage)
{
    const auto *cube = static_cast<const ReadCubeContext *>(context);
    const FootprintKernel &kernel = FootprintKernelForLobes(RenderLobesOfFlags(flags));
    for (uint32_t i = 0; i < count; i++) {
        const SphericalFootprint &f = footprints[i];
        const FacePoint point = PointOnFace(cube, f.point);
        const Vector c = kCubeFaces[point.face].centre, dn = kCubeFaces[point.face].down, r = FaceRight(point.face);
        const double px = f.point.x, py = f.point.y, pz = f.point.z;
        const double pc = px * c.x + py * c.y + pz * c.z;
        const double pr = px * r.x + py * r.y + pz * r.z, pd = px * dn.x + py * dn.y + pz * dn.z;
        const double xs = cube->halfWidth / (pc * pc), ys = cube->halfHeight / (pc * pc);
        const double xGradient[3] = {xs * (r.x * pc - pr * c.x), xs * (r.y * pc - pr * c.y), xs * (r.z * pc - pr * c.z)};
        const double yGradient[3] = {ys * (dn.x * pc - pd * c.x), ys * (dn.y * pc - pd * c.y),
                                     ys * (dn.z * pc - pd * c.z)};
        double jacobian[4];
        FootprintJacobian(f, xGradient, yGradient, jacobian);
        const FootprintEllipse e = FootprintEllipseOf(*cube->pyramid, kernel, point.x, point.y, jacobian);
        const FPMColor mean = e.kernelShare > 0.0f ? FootprintMean(*cube->pyramid, point.face, e)
                                                   : kFPMColorClear;
        // A magnification's interpolation: the bilinear reader's, on the face the point is on.
        colors[i] = e.kernelShare < 1.0f ? FootprintBlend(mean, FPMSampleLinear(cube->faces[point.face], kFPMWrapClamp,
                                                                                 kFPMWrapClamp, point.x, point.y),
                                                          e.kernelShare)
                                         : mean;
        if (coverage != nullptr) {
            coverage[i] = 1.0f; // a cube has data everywhere
        }
    }
}

} // namespace

FPMColor ReadCube(SphericalCoordinates coordinates, RenderFlags, void *context)
{
    const auto *cube = static_cast<const ReadCubeContext *>(context);
    FacePoint point = PointOnFace(cube, SphericalCoordinatesAs(coordinates, kCoordsVector).vector);
    return FPMSampleLinear(cube->faces[point.face], kFPMWrapClamp, kFPMWrapClamp, point.x, point.y);
}

void ReadCubeBatch(SphericalCoordinateType type, const float *x, const float *y, const float *z, uint32_t count,
                   RenderFlags, void *context, FPMColor *colors)
{
    const auto *cube = static_cast<const ReadCubeContext *>(context);
    uint32_t faces[kSphericalChunk];
    float columns[kSphericalChunk], rows[kSphericalChunk];
    ForEachSphericalChunk(count, [&](uint32_t start, uint32_t n) {
        using namespace kartovel;
        HWY_DYNAMIC_DISPATCH(CubeFacePositions)(cube->halfWidth, cube->halfHeight, type, x + start, y + start,
                                                type == kCoordsVector ? z + start : nullptr, n, faces, columns, rows);
        // The samples of a pixel mostly lie on one face: each run of points on one face is
        // sampled in one call.
        for (uint32_t i = 0; i < n;) {
            uint32_t end = i + 1;
            while (end < n && faces[end] == faces[i]) {
                end++;
            }
            FPMSampleLinearBatch(cube->faces[faces[i]], kFPMWrapClamp, kFPMWrapClamp, columns + i, rows + i, end - i,
                                 colors + start + i);
            i = end;
        }
    });
}

void ReadCubeDestructor(void *context)
{
    if (context != nullptr) {
        FreeContext(static_cast<ReadCubeContext *>(context));
    }
}

#endif // HWY_ONCE
