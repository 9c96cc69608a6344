#include <cmath>

#include <gtest/gtest.h>

#include "sources/ReadLatLong.h"
#include "sources/TestCoordinates.h"

namespace {

// Pixel (x, y) holds (x, y, 10 + x + 4y, 1 - y / 8): every pixel tells where it came from.
FPMColor FixtureColor(float x, float y)
{
    return {x, y, 10 + x + 4 * y, 1 - y / 8};
}

// 4 x 2: columns of 90 degrees from -180, rows of 90 degrees from the north pole.
class ReadLatLongTest : public testing::Test {
protected:
    void SetUp() override
    {
        map = FPMCreate(FPMMakeSize(4, 2));
        ASSERT_NE(map, nullptr);
        for (FPMDimension y = 0; y < 2; y++) {
            for (FPMDimension x = 0; x < 4; x++) {
                FPMSetPixel(map, {x, y}, FixtureColor(x, y));
            }
        }
    }
    void TearDown() override { FPMRelease(&map); }

    // Constructs a reader with the given flags, checks which lookup it chose and hands it out.
    void *Reader(RenderFlags flags, SphericalPixelSourceFunction *function)
    {
        SphericalPixelSource source = {};
        EXPECT_TRUE(ReadLatLongConstructor(map, flags, &source, {}));
        *function = source.function;
        return source.context;
    }

    FPMPixMapRef map = nullptr;
};

void ExpectColorNear(FPMColor actual, FPMColor expected, float tolerance = 1e-5f)
{
    EXPECT_NEAR(actual.r, expected.r, tolerance);
    EXPECT_NEAR(actual.g, expected.g, tolerance);
    EXPECT_NEAR(actual.b, expected.b, tolerance);
    EXPECT_NEAR(actual.a, expected.a, tolerance);
}

// The bilinear reader's mean of two pixels: colours weighted by alpha.
FPMColor Mean(FPMColor a, FPMColor b)
{
    float alpha = (a.a + b.a) / 2, wa = a.a / (a.a + b.a), wb = b.a / (a.a + b.a);
    return {wa * a.r + wb * b.r, wa * a.g + wb * b.g, wa * a.b + wb * b.b, alpha};
}

TEST_F(ReadLatLongTest, ConstructorChoosesTheLookupWithItsBatchFormAndOwnsAReference)
{
    const struct {
        RenderFlags flags;
        SphericalPixelSourceFunction function;
        SphericalPixelSourceBatchFunction batch;
    } cases[] = {
        {kRenderFast, ReadLatLongFast, ReadLatLongFastBatch},
        {0, ReadLatLong, ReadLatLongBatch},
        {kRenderJitter, ReadLatLong, ReadLatLongBatch},
    };
    void *contexts[3];
    for (int i = 0; i < 3; i++) {
        SphericalPixelSource source = {};
        ASSERT_TRUE(ReadLatLongConstructor(map, cases[i].flags, &source, {}));
        EXPECT_EQ(source.function, cases[i].function) << cases[i].flags;
        EXPECT_EQ(source.batch, cases[i].batch) << cases[i].flags;
        contexts[i] = source.context;
    }
    void *fast = contexts[0], *full = contexts[1], *jitter = contexts[2];
    EXPECT_EQ(FPMGetRetainCount(map), 4u);
    ReadLatLongDestructor(fast);
    ReadLatLongDestructor(full);
    ReadLatLongDestructor(jitter);
    EXPECT_EQ(FPMGetRetainCount(map), 1u);
    ReadLatLongDestructor(nullptr);
}

TEST_F(ReadLatLongTest, ConstructorRefusals)
{
    int marker = 0;
    const SphericalPixelSource untouched = {ReadLatLong, &marker};
    SphericalPixelSource source = untouched;
    EXPECT_FALSE(ReadLatLongConstructor(nullptr, 0, &source, {}));
    EXPECT_FALSE(ReadLatLongConstructor(map, 0, nullptr, {}));
    // A sub-map outside the image has no pixels to read.
    FPMPixMapRef empty = FPMCreateSub(map, FPMMakeRect(10, 0, 2, 2));
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(ReadLatLongConstructor(empty, 0, &source, {}));
    FPMRelease(&empty);
    EXPECT_EQ(source.function, untouched.function);
    EXPECT_EQ(source.context, untouched.context);
    EXPECT_EQ(FPMGetRetainCount(map), 1u);
}

TEST_F(ReadLatLongTest, NearestPixelEdgeRules)
{
    SphericalPixelSourceFunction function;
    void *reader = Reader(kRenderFast, &function);
    struct Case {
        float latitude, longitude;
        int x, y;
    } cases[] = {
        {45, -135, 0, 0}, {45, -45, 1, 0},  {45, 45, 2, 0},   {45, 135, 3, 0},  {-45, -135, 0, 1},
        {-45, 135, 3, 1}, {1, -0.1f, 1, 0}, {-1, 0.1f, 2, 1},
        // The poles read the first and last rows at any longitude.
        {90, -170, 0, 0}, {90, 100, 3, 0},  {-90, -10, 1, 1}, {-90, 10, 2, 1},
        // The date line: -180 is column 0.
        {30, -180, 0, 0},
        // Points given beyond the poles or the date line stay inside the image.
        {100, 45, 2, 0},  {-100, 45, 2, 1}, {30, 200, 0, 0},  {30, -200, 3, 0}, {30, 540, 0, 0},
        {30, -1e30f, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "lat " << c.latitude << " lon " << c.longitude);
        ExpectColorNear(ReadLatLongFast(Degrees(c.latitude, c.longitude), 0, reader), FixtureColor(c.x, c.y), 0);
    }
    // +180 degrees is column 0, or the last column where rounding leaves it just short.
    FPMColor east = ReadLatLongFast(Degrees(30, 180), 0, reader);
    EXPECT_TRUE(east.r == 0 || east.r == 3) << east.r;
    EXPECT_EQ(east.g, 0);

    // The zero vector is latitude 0, longitude 0: the middle of the image.
    ExpectColorNear(ReadLatLongFast(Direction({0, 0, 0}), 0, reader), FixtureColor(2, 1), 0);
    ExpectColorNear(ReadLatLongFast(Direction({0, 3, 0}), 0, reader), FixtureColor(2, 0), 0);
    ExpectColorNear(ReadLatLongFast(Direction({-1, 0.5f, 0.2f}), 0, reader), FixtureColor(1, 0), 0);
    // NaN still reads a pixel of the image.
    FPMColor nan = ReadLatLongFast(Degrees(NAN, NAN), 0, reader);
    EXPECT_GE(nan.r, 0);
    ReadLatLongDestructor(reader);
}

TEST_F(ReadLatLongTest, BilinearBlendsAcrossTheDateLineAndClampsAtThePoles)
{
    SphericalPixelSourceFunction function;
    void *reader = Reader(0, &function);
    // Pixel centres read the pixel; lat 45 and -45 are the centres of the two rows.
    for (int y = 0; y < 2; y++) {
        for (int x = 0; x < 4; x++) {
            float latitude = 45 - 90 * y, longitude = -135 + 90 * x;
            SCOPED_TRACE(testing::Message() << "lat " << latitude << " lon " << longitude);
            ExpectColorNear(ReadLatLong(Degrees(latitude, longitude), 0, reader), FixtureColor(x, y));
        }
    }
    // Half-way between centres is the mean; across the date line the last and first columns blend.
    ExpectColorNear(ReadLatLong(Degrees(45, 0), 0, reader), Mean(FixtureColor(1, 0), FixtureColor(2, 0)));
    ExpectColorNear(ReadLatLong(Degrees(45, 180), 0, reader), Mean(FixtureColor(3, 0), FixtureColor(0, 0)), 1e-4f);
    ExpectColorNear(ReadLatLong(Degrees(45, -180), 0, reader), Mean(FixtureColor(3, 0), FixtureColor(0, 0)), 1e-4f);
    ExpectColorNear(ReadLatLong(Degrees(0, -135), 0, reader), Mean(FixtureColor(0, 0), FixtureColor(0, 1)));
    // At the poles the rows are held, not wrapped.
    ExpectColorNear(ReadLatLong(Degrees(90, -45), 0, reader), FixtureColor(1, 0));
    ExpectColorNear(ReadLatLong(Degrees(-90, 45), 0, reader), FixtureColor(2, 1));
    ExpectColorNear(ReadLatLong(Direction({0, 1, 0}), 0, reader), Mean(FixtureColor(1, 0), FixtureColor(2, 0)));
    ReadLatLongDestructor(reader);
}

TEST_F(ReadLatLongTest, DegreesRadiansAndVectorsAgree)
{
    for (RenderFlags flags : {RenderFlags(0), RenderFlags(kRenderFast)}) {
        SphericalPixelSourceFunction function;
        void *reader = Reader(flags, &function);
        for (float latitude = -80; latitude <= 80; latitude += 13.3f) {
            for (float longitude = -170; longitude <= 170; longitude += 17.1f) {
                SCOPED_TRACE(testing::Message() << "flags " << flags << " lat " << latitude << " lon " << longitude);
                FPMColor degrees = function(Degrees(latitude, longitude), 0, reader);
                ExpectColorNear(
                    function(Radians(latitude * kDegreesToRadians, longitude * kDegreesToRadians), 0, reader), degrees,
                    1e-4f);
                Vector v = VectorFromCoordsRad(latitude * kDegreesToRadians, longitude * kDegreesToRadians);
                ExpectColorNear(function(Direction({v.x * 3, v.y * 3, v.z * 3}), 0, reader), degrees, 1e-3f);
            }
        }
        ReadLatLongDestructor(reader);
    }
}

TEST(ReadLatLong, AnyImageSize)
{
    // One pixel is the whole sphere.
    FPMPixMapRef one = FPMCreate(FPMMakeSize(1, 1));
    FPMSetPixel(one, {0, 0}, {0.25f, 0.5f, 0.75f, 1});
    // Three wide and five high: not twice as wide as high, stretched over the sphere.
    FPMPixMapRef odd = FPMCreate(FPMMakeSize(3, 5));
    for (FPMDimension y = 0; y < 5; y++) {
        for (FPMDimension x = 0; x < 3; x++) {
            FPMSetPixel(odd, {x, y}, FixtureColor(x, y));
        }
    }
    for (RenderFlags flags : {RenderFlags(0), RenderFlags(kRenderFast)}) {
        SphericalPixelSource source;
        ASSERT_TRUE(ReadLatLongConstructor(one, flags, &source, {}));
        SphericalPixelSourceFunction function = source.function;
        void *oneReader = source.context;
        for (float latitude : {-90.0f, -33.0f, 0.0f, 61.0f, 90.0f}) {
            for (float longitude : {-180.0f, -100.0f, 0.0f, 77.0f, 180.0f}) {
                ExpectColorNear(function(Degrees(latitude, longitude), 0, oneReader), {0.25f, 0.5f, 0.75f, 1}, 0);
            }
        }
        ASSERT_TRUE(ReadLatLongConstructor(odd, flags, &source, {}));
        void *oddReader = source.context;
        // Column 2 spans 60..180 degrees, row 3 spans -18..-54 degrees.
        ExpectColorNear(function(Degrees(-36, 120), 0, oddReader), FixtureColor(2, 3), 1e-5f);
        ReadLatLongDestructor(oneReader);
        ReadLatLongDestructor(oddReader);
    }
    FPMRelease(&one);
    FPMRelease(&odd);
}

} // namespace
