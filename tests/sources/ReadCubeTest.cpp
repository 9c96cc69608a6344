#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "pixmap/FloatPixMap.h"
#include "sources/ReadCube.h"

namespace {

// The cube layout as the files have it (see the cube renderer): the point (u, v) of a face lies
// in the direction centre + u * right + v * down.
struct ExpectedFace {
    const char *name;
    Vector centre, right, down;
    int stripRow, crossColumn, crossRow;
};

constexpr ExpectedFace sFaces[6] = {
    {"+x", {1, 0, 0}, {0, 0, -1}, {0, -1, 0}, 0, 2, 1},  {"-x", {-1, 0, 0}, {0, 0, 1}, {0, -1, 0}, 1, 0, 1},
    {"+y", {0, 1, 0}, {1, 0, 0}, {0, 0, 1}, 2, 1, 0},    {"-y", {0, -1, 0}, {1, 0, 0}, {0, 0, -1}, 3, 1, 2},
    {"+z", {0, 0, 1}, {1, 0, 0}, {0, -1, 0}, 4, 1, 1},   {"-z", {0, 0, -1}, {-1, 0, 0}, {0, -1, 0}, 5, 3, 1},
};
constexpr int kPlusY = 2, kPlusZ = 4;

SphericalCoordinates AsVector(Vector v)
{
    SphericalCoordinates c;
    c.vector = v;
    c.type = kCoordsVector;
    return c;
}

SphericalCoordinates AsLatLong(float latitude, float longitude, SphericalCoordinateType type)
{
    SphericalCoordinates c;
    c.vector = kZeroVector;
    c.latitude = latitude;
    c.longitude = longitude;
    c.type = type;
    return c;
}

// A cube map whose face pixel (i, j) of face k holds (k, i, j, 1); cells outside the faces hold
// `empty`.
FloatPixMapRef LabelledCube(bool cross, uint32_t faceWidth, uint32_t faceHeight, FPMColor empty = kFPMColorClear)
{
    FloatPixMapRef map = cross ? FPMCreate(FPMMakeSize(4 * faceWidth, 3 * faceHeight))
                               : FPMCreate(FPMMakeSize(faceWidth, 6 * faceHeight));
    FPMSize size = FPMGetSize(map);
    for (uint32_t y = 0; y < size.height; y++) {
        for (uint32_t x = 0; x < size.width; x++) {
            FPMSetPixel(map, FPMMakePoint(x, y), empty);
        }
    }
    for (int k = 0; k < 6; k++) {
        uint32_t x0 = cross ? sFaces[k].crossColumn * faceWidth : 0;
        uint32_t y0 = (cross ? sFaces[k].crossRow : sFaces[k].stripRow) * faceHeight;
        for (uint32_t j = 0; j < faceHeight; j++) {
            for (uint32_t i = 0; i < faceWidth; i++) {
                FPMSetPixel(map, FPMMakePoint(x0 + i, y0 + j), FPMMakeColor(k, i, j, 1));
            }
        }
    }
    return map;
}

struct Reader {
    SphericalPixelSourceFunction function = nullptr;
    void *context = nullptr;

    Reader(FloatPixMapRef map, bool cross, RenderFlags flags = 0)
    {
        bool ok = cross ? ReadCubeCrossConstructor(map, flags, &function, &context)
                        : ReadCubeConstructor(map, flags, &function, &context);
        EXPECT_TRUE(ok);
    }
    ~Reader() { ReadCubeDestructor(context); }
    FPMColor operator()(SphericalCoordinates c) const { return function(c, 0, context); }
    FPMColor operator()(Vector v) const { return function(AsVector(v), 0, context); }
};

void ExpectColorNear(FPMColor actual, FPMColor expected, float tolerance = 1e-3f)
{
    EXPECT_NEAR(actual.r, expected.r, tolerance);
    EXPECT_NEAR(actual.g, expected.g, tolerance);
    EXPECT_NEAR(actual.b, expected.b, tolerance);
    EXPECT_NEAR(actual.a, expected.a, tolerance);
}

TEST(ReadCube, ChecksTheImageSizeOfEachLayout)
{
    struct Case {
        bool cross;
        uint32_t width, height;
        const char *message; // null: accepted
    };
    const char *stripMessage = "Cube map height must be a multiple of six pixels.\n";
    const char *crossMessage = "Cross cube map width must be a multiple of four pixels and height must be a "
                               "multiple of three pixels.\n";
    const Case cases[] = {
        {false, 16, 96, nullptr}, {false, 32, 96, nullptr},     {false, 1, 6, nullptr},
        {false, 16, 100, stripMessage}, {false, 16, 3, stripMessage}, {true, 64, 48, nullptr},
        {true, 4, 3, nullptr},    {true, 66, 48, crossMessage}, {true, 64, 50, crossMessage},
        {true, 2, 3, crossMessage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + (c.cross ? " cross" : " strip"));
        FloatPixMapRef map = FPMCreate(FPMMakeSize(c.width, c.height));
        ASSERT_NE(map, nullptr);
        SphericalPixelSourceFunction function = nullptr;
        void *context = nullptr;
        testing::internal::CaptureStderr();
        bool ok = c.cross ? ReadCubeCrossConstructor(map, 0, &function, &context)
                          : ReadCubeConstructor(map, 0, &function, &context);
        std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.message == nullptr);
        EXPECT_EQ(errors, c.message ? c.message : "");
        if (ok) {
            EXPECT_EQ(function, ReadCube);
            EXPECT_GT(FPMGetRetainCount(map), 1u); // the reader keeps the image alive
            ReadCubeDestructor(context);
        } else {
            EXPECT_EQ(context, nullptr);
        }
        EXPECT_EQ(FPMGetRetainCount(map), 1u);
        FPMRelease(&map);
    }
}

TEST(ReadCube, RefusesMissingArgumentsSilently)
{
    FloatPixMapRef map = FPMCreate(FPMMakeSize(4, 24));
    SphericalPixelSourceFunction function = nullptr;
    void *context = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ReadCubeConstructor(nullptr, 0, &function, &context));
    EXPECT_FALSE(ReadCubeCrossConstructor(nullptr, 0, &function, &context));
    EXPECT_FALSE(ReadCubeConstructor(map, 0, &function, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(FPMGetRetainCount(map), 1u);
    ReadCubeDestructor(nullptr);
    FPMRelease(&map);
}

// The centre of every pixel of every face reads that pixel, in both layouts, with non-square faces:
// the face order, cells, orientation and the separate horizontal and vertical scales all agree.
TEST(ReadCube, EveryFacePixelIsReadAtItsDirection)
{
    for (bool cross : {false, true}) {
        for (auto [w, h] : {std::pair{4u, 4u}, std::pair{5u, 3u}}) {
            SCOPED_TRACE(std::string(cross ? "cross " : "strip ") + std::to_string(w) + " x " + std::to_string(h));
            FloatPixMapRef map = LabelledCube(cross, w, h);
            Reader read(map, cross, kRenderFast | kRenderJitter);
            FPMRelease(&map); // the reader keeps it
            for (int k = 0; k < 6; k++) {
                for (uint32_t j = 0; j < h; j++) {
                    for (uint32_t i = 0; i < w; i++) {
                        float u = (i + 0.5f) * 2 / w - 1, v = (j + 0.5f) * 2 / h - 1;
                        const ExpectedFace &f = sFaces[k];
                        Vector d = {f.centre.x + u * f.right.x + v * f.down.x, f.centre.y + u * f.right.y + v * f.down.y,
                                    f.centre.z + u * f.right.z + v * f.down.z};
                        SCOPED_TRACE(std::string(f.name) + " pixel " + std::to_string(i) + ", " + std::to_string(j));
                        ExpectColorNear(read(d), FPMMakeColor(k, i, j, 1));
                        // Any length of the same direction reads the same.
                        ExpectColorNear(read(Vector{d.x * 7, d.y * 7, d.z * 7}), FPMMakeColor(k, i, j, 1));
                    }
                }
            }
        }
    }
}

TEST(ReadCube, CentresCornersTiesAndTheZeroVector)
{
    const float W = 4, H = 4;
    for (bool cross : {false, true}) {
        SCOPED_TRACE(cross ? "cross" : "strip");
        FloatPixMapRef map = LabelledCube(cross, 4, 4);
        Reader read(map, cross);
        FPMRelease(&map);
        // Face centres lie between the four middle pixels.
        FPMColor plusZCentre = {kPlusZ, W / 2 - 0.5f, H / 2 - 0.5f, 1};
        ExpectColorNear(read(kBasisZVector), plusZCentre);
        ExpectColorNear(read(kBasisXVector), FPMMakeColor(0, 1.5f, 1.5f, 1));
        ExpectColorNear(read(Vector{0, 0, -2}), FPMMakeColor(5, 1.5f, 1.5f, 1));
        // The north pole as a vector of any length, in radians and in degrees: the +y centre.
        FPMColor plusYCentre = {kPlusY, 1.5f, 1.5f, 1};
        ExpectColorNear(read(Vector{0, 5, 0}), plusYCentre);
        ExpectColorNear(read(AsLatLong(kHalfPiF, 0.3f, kCoordsLatLongRad)), plusYCentre);
        ExpectColorNear(read(AsLatLong(90, -120, kCoordsLatLongDeg)), plusYCentre);
        // Longitude 90 degrees east is +x, -90 is -x.
        ExpectColorNear(read(AsLatLong(0, 90, kCoordsLatLongDeg)), FPMMakeColor(0, 1.5f, 1.5f, 1));
        ExpectColorNear(read(AsLatLong(0, -kHalfPiF, kCoordsLatLongRad)), FPMMakeColor(1, 1.5f, 1.5f, 1));
        // A corner shared with a z face reads the z face: top-right corner of +z.
        ExpectColorNear(read(Vector{1, 1, 1}), FPMMakeColor(kPlusZ, 3, 0, 1));
        ExpectColorNear(read(Vector{1, 0.5f, 1}), FPMMakeColor(kPlusZ, 3, 0.5f, 1));
        // Where |x| = |y| > |z| the y face reads: (1, 1, 0.5) is on the right edge of +y, three
        // quarters of the way down; (-1, -1, 0) the middle of the left edge of -y.
        ExpectColorNear(read(Vector{1, 1, 0.5f}), FPMMakeColor(kPlusY, 3, 2.5f, 1));
        ExpectColorNear(read(Vector{-1, -1, 0}), FPMMakeColor(3, 0, 1.5f, 1));
        // Directions with no face read the centre of +z, without a division by zero.
        ExpectColorNear(read(kZeroVector), plusZCentre);
        ExpectColorNear(read(Vector{NAN, 0, 1}), plusZCentre);
        ExpectColorNear(read(Vector{INFINITY, INFINITY, 0}), plusZCentre);
    }
}

// Each face is sampled on its own: next to an empty cell of the cross, or next to another face in
// the image, the edge pixels are held rather than blended with unrelated pixels.
TEST(ReadCube, EdgesDoNotBlendWithOtherCells)
{
    FloatPixMapRef clean = LabelledCube(true, 4, 4);
    FloatPixMapRef garbage = LabelledCube(true, 4, 4, FPMMakeColor(NAN, 1e30f, -7, 0.25f));
    FloatPixMapRef strip = LabelledCube(false, 4, 4);
    Reader readClean(clean, true), readGarbage(garbage, true), readStrip(strip, false);
    for (FloatPixMapRef *map : {&clean, &garbage, &strip}) {
        FPMRelease(map);
    }
    // Just inside the left edge of +y, which borders an empty cell in the cross.
    ExpectColorNear(readClean(Vector{-0.99f, 1, 0}), FPMMakeColor(kPlusY, 0, 1.5f, 1));
    // Along the bottom edge of +x, which the strip stacks on top of -x.
    ExpectColorNear(readStrip(Vector{1, -0.999f, 0.2f}), FPMMakeColor(0, 1.1f, 3, 1));
    // A sweep over the sphere reads identical colours from the clean and the garbage cross.
    for (int lat = -90; lat <= 90; lat += 3) {
        for (int lon = -180; lon <= 180; lon += 3) {
            SphericalCoordinates c = AsLatLong(lat, lon, kCoordsLatLongDeg);
            FPMColor a = readClean(c), b = readGarbage(c);
            ASSERT_EQ(a.r, b.r) << lat << ", " << lon;
            ASSERT_EQ(a.g, b.g) << lat << ", " << lon;
            ASSERT_EQ(a.b, b.b) << lat << ", " << lon;
            ASSERT_EQ(a.a, 1) << lat << ", " << lon;
        }
    }
}

} // namespace
