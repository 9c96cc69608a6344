// Cube map readers: the image layouts of the six faces (strips and crosses), in the face order,
// orientation and placement that the cube renderers write (+x, -x, +y, -y, +z, -z).
#include "sources/ReadCube.h"

#include <cmath>
#include <cstdlib>

#include "pixmap/FPMImageOperations.h"

namespace {

// Indices into kCubeFaces.
enum : uint32_t { kFacePX, kFaceNX, kFacePY, kFaceNY, kFacePZ, kFaceNZ };

struct ReadCubeContext {
    FloatPixMapRef pixMap;
    uint32_t faceWidth;
    uint32_t faceHeight;
    float halfWidth;
    float halfHeight;
    // One sub-map per face, so that bilinear sampling clamps at the face's own edges and never
    // blends in pixels of an unrelated face or of the cross's empty cells.
    FloatPixMapRef faces[kCubeFaceCount];
};

void FreeContext(ReadCubeContext *context)
{
    for (FloatPixMapRef &face : context->faces) {
        FPMRelease(&face);
    }
    FPMRelease(&context->pixMap);
    free(context);
}

// A face that its layout stores turned by 180 degrees, as a copy turned back. Sampling the copy
// gives exactly what sampling the same face in another layout gives, which sampling the turned
// cell at mirrored positions would not (its interpolation weights round differently).
FloatPixMapRef TurnedBack(FloatPixMapRef image, FPMRect cell)
{
    FloatPixMapRef face = FPMCopySub(image, cell);
    FPMTurnHalfway(face);
    return face;
}

bool ConstructReader(FloatPixMapRef inputPixMap, const CubeLayout &layout, const char *sizeMessage,
                     SphericalPixelSource *outSource, ErrorCallbackFunction error, void *errorContext)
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
        CallErrorCallbackWithFormat(error, errorContext, "%s", sizeMessage);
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

    *outSource = {ReadCube, context, nullptr};
    return true;
}

} // namespace

bool ReadCubeConstructor(FloatPixMapRef inputPixMap, RenderFlags, SphericalPixelSource *outSource,
                         ErrorCallbackFunction error, void *errorContext)
{
    return ConstructReader(inputPixMap, kCubeStrip, "Cube map height must be a multiple of six pixels.\n", outSource,
                           error, errorContext);
}

bool ReadCubeCrossConstructor(FloatPixMapRef inputPixMap, RenderFlags, SphericalPixelSource *outSource,
                              ErrorCallbackFunction error, void *errorContext)
{
    return ConstructReader(inputPixMap, kCubeCross,
                           "Cross cube map width must be a multiple of four pixels and height must be a "
                           "multiple of three pixels.\n",
                           outSource, error, errorContext);
}

bool ReadCubeHorizontalStripConstructor(FloatPixMapRef inputPixMap, RenderFlags, SphericalPixelSource *outSource,
                                        ErrorCallbackFunction error, void *errorContext)
{
    return ConstructReader(inputPixMap, kCubeHorizontalStrip,
                           "Horizontal strip cube map width must be a multiple of six pixels.\n", outSource, error,
                           errorContext);
}

bool ReadCubeVerticalCrossConstructor(FloatPixMapRef inputPixMap, RenderFlags, SphericalPixelSource *outSource,
                                      ErrorCallbackFunction error, void *errorContext)
{
    return ConstructReader(inputPixMap, kCubeVerticalCross,
                           "Vertical cross cube map width must be a multiple of three pixels and height must be "
                           "a multiple of four pixels.\n",
                           outSource, error, errorContext);
}

FPMColor ReadCube(SphericalCoordinates coordinates, RenderFlags, void *context)
{
    const auto *cube = static_cast<const ReadCubeContext *>(context);
    Vector d = SphericalCoordinatesAs(coordinates, kCoordsVector).vector;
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

    float px = s * cube->halfWidth + cube->halfWidth;
    float py = t * cube->halfHeight + cube->halfHeight;
    return FPMSampleLinear(cube->faces[face], kFPMWrapClamp, kFPMWrapClamp, px, py);
}

void ReadCubeDestructor(void *context)
{
    if (context != nullptr) {
        FreeContext(static_cast<ReadCubeContext *>(context));
    }
}
