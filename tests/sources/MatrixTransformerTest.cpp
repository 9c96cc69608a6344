#include <cmath>

#include <gtest/gtest.h>

#include "sources/LatLongGridGenerator.h"
#include "sources/MatrixTransformer.h"
#include "sources/TestCoordinates.h"

namespace {

// Answers with the direction it was asked about: (x, y, z, type + 10 * flags).
FPMColor Echo(SphericalCoordinates c, RenderFlags flags, void *)
{
    return {c.vector.x, c.vector.y, c.vector.z, static_cast<float>(c.type + 10 * flags)};
}

struct Transformer {
    explicit Transformer(VelMatrix matrix, SphericalPixelSourceFunction source = Echo)
    {
        EXPECT_TRUE(MatrixTransformerSetUp({source, nullptr}, nullptr, matrix, &transformer));
        EXPECT_EQ(transformer.function, MatrixTransformer);
        EXPECT_EQ(transformer.batch, MatrixTransformerBatch);
    }
    ~Transformer() { MatrixTransformerDestructor(transformer.context); }
    FPMColor operator()(SphericalCoordinates c, RenderFlags flags = 0) const
    {
        return MatrixTransformer(c, flags, transformer.context);
    }
    SphericalPixelSource transformer = {};
};

void ExpectDirection(FPMColor echoed, Vector expected, float tolerance)
{
    EXPECT_NEAR(echoed.r, expected.x, tolerance);
    EXPECT_NEAR(echoed.g, expected.y, tolerance);
    EXPECT_NEAR(echoed.b, expected.z, tolerance);
}

TEST(MatrixTransformer, IdentityAsksTheSameDirectionAsAVector)
{
    Transformer identity(kIdentityMatrix);
    // Vectors pass unchanged, not normalised.
    FPMColor c = identity(Coordinates(kCoordsVector, 2, -3, 0.5f));
    EXPECT_EQ(c.r, 2.0f);
    EXPECT_EQ(c.g, -3.0f);
    EXPECT_EQ(c.b, 0.5f);
    EXPECT_EQ(c.a, static_cast<float>(kCoordsVector));

    Vector expected = VectorFromCoordsRad(0.4f, -2.5f);
    c = identity(Coordinates(kCoordsLatLongRad, 0.4f, -2.5f));
    EXPECT_EQ(c.r, expected.x);
    EXPECT_EQ(c.g, expected.y);
    EXPECT_EQ(c.b, expected.z);
    EXPECT_EQ(c.a, static_cast<float>(kCoordsVector));
}

TEST(MatrixTransformer, MirrorAndRotationMoveTheDirection)
{
    Transformer mirror(kMirrorXMatrix);
    // Longitude +90 (the +x direction) asks the wrapped source at longitude -90; 0 stays 0.
    ExpectDirection(mirror(Coordinates(kCoordsLatLongDeg, 0, 90)), {-1, 0, 0}, 1e-6f);
    ExpectDirection(mirror(Coordinates(kCoordsLatLongDeg, 0, 0)), {0, 0, 1}, 0);
    ExpectDirection(mirror(Coordinates(kCoordsLatLongDeg, 30, -60)),
                    VectorFromCoordsRad(30 * kDegreesToRadians, 60 * kDegreesToRadians), 1e-6f);

    // Row vector times matrix: a quarter turn about y takes +z (longitude 0) to row 2, +x.
    Transformer turn(VelMatrixForYRotation(kHalfPiF));
    ExpectDirection(turn(Coordinates(kCoordsVector, 0, 0, 1)), {1, 0, 0}, 1e-6f);
    ExpectDirection(turn(Coordinates(kCoordsVector, 1, 0, 0)), {0, 0, -1}, 1e-6f);

    // Through the grid: just east of the meridian 0 on the equator is teal, mirrored it is red.
    Transformer mirroredGrid(kMirrorXMatrix, LatLongGridGenerator);
    EXPECT_EQ(LatLongGridGenerator(Coordinates(kCoordsLatLongDeg, 0, 1), 0, nullptr).r, kLatGridEastColor.r);
    EXPECT_EQ(mirroredGrid(Coordinates(kCoordsLatLongDeg, 0, 1)).r, kLatGridWestColor.r);
    EXPECT_EQ(mirroredGrid(Coordinates(kCoordsLatLongDeg, 45, -30)).b, kLonGridNorthColor.b);
}

TEST(MatrixTransformer, DegreesRadiansAndVectorsAgreeAndFlagsPassThrough)
{
    VelMatrix matrix = VelMatrixMultiply(VelMatrixForXRotation(0.3f), VelMatrixForZRotation(-1.1f));
    Transformer rotated(matrix);
    for (float latitude = -80; latitude <= 80; latitude += 20) {
        for (float longitude = -170; longitude <= 170; longitude += 34) {
            SCOPED_TRACE(testing::Message() << "lat " << latitude << " lon " << longitude);
            Vector v = VectorFromCoordsRad(latitude * kDegreesToRadians, longitude * kDegreesToRadians);
            FPMColor fromVector = rotated(Coordinates(kCoordsVector, v.x, v.y, v.z), kRenderFast);
            FPMColor fromDegrees = rotated(Coordinates(kCoordsLatLongDeg, latitude, longitude), kRenderJitter);
            FPMColor fromRadians =
                rotated(Coordinates(kCoordsLatLongRad, latitude * kDegreesToRadians, longitude * kDegreesToRadians), 3);
            ExpectDirection(fromVector, VelVectorMultiplyMatrix(v, matrix), 0);
            ExpectDirection(fromDegrees, {fromVector.r, fromVector.g, fromVector.b}, 1e-6f);
            ExpectDirection(fromRadians, {fromVector.r, fromVector.g, fromVector.b}, 1e-6f);
            EXPECT_EQ(fromVector.a, 10.0f);
            EXPECT_EQ(fromDegrees.a, 20.0f);
            EXPECT_EQ(fromRadians.a, 30.0f);
        }
    }
}

struct DestructorLog {
    int calls = 0;
    void *lastContext = nullptr;
};
DestructorLog sDestructorLog;

void LogDestructor(void *context)
{
    sDestructorLog.calls++;
    sDestructorLog.lastContext = context;
}

TEST(MatrixTransformerDestructor, DestroysTheWrappedContextExactlyOnce)
{
    int wrapped = 0;
    SphericalPixelSource transformer = {};
    sDestructorLog = {};
    ASSERT_TRUE(MatrixTransformerSetUp({Echo, &wrapped}, LogDestructor, kMirrorXMatrix, &transformer));
    ASSERT_NE(transformer.context, nullptr);
    EXPECT_EQ(sDestructorLog.calls, 0);
    MatrixTransformerDestructor(transformer.context);
    EXPECT_EQ(sDestructorLog.calls, 1);
    EXPECT_EQ(sDestructorLog.lastContext, &wrapped);

    // Without a wrapped destructor only the transformer goes; a null context is nothing to do.
    ASSERT_TRUE(MatrixTransformerSetUp({Echo, &wrapped}, nullptr, kIdentityMatrix, &transformer));
    MatrixTransformerDestructor(transformer.context);
    MatrixTransformerDestructor(nullptr);
    EXPECT_EQ(sDestructorLog.calls, 1);
}

} // namespace
