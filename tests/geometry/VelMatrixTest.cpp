#include <cmath>

#include <gtest/gtest.h>

#include "geometry/VelMatrix.h"
#include "geometry/VelQuaternion.h"

namespace {

VelMatrix WithElement(VelMatrix m, int row, int column, float value)
{
    m.m[row][column] = value;
    return m;
}

void ExpectVectorNear(Vector actual, Vector expected, float tolerance = 1e-6f)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

TEST(VelMatrixEqual, IsExactWithoutTolerance)
{
    VelMatrix twice = VelMatrixMultiply(VelMatrixMultiply(kIdentityMatrix, kMirrorXMatrix), kMirrorXMatrix);
    EXPECT_TRUE(VelMatrixEqual(kIdentityMatrix, twice));
    EXPECT_FALSE(VelMatrixEqual(kIdentityMatrix, VelMatrixMultiply(kIdentityMatrix, kMirrorXMatrix)));
    EXPECT_TRUE(VelMatrixEqual(kIdentityMatrix, WithElement(kIdentityMatrix, 2, 1, -0.0f)));
    EXPECT_FALSE(VelMatrixEqual(kIdentityMatrix, WithElement(kIdentityMatrix, 3, 3, std::nextafter(1.0f, 2.0f))));
    VelMatrix withNaN = WithElement(kIdentityMatrix, 1, 2, NAN);
    EXPECT_FALSE(VelMatrixEqual(withNaN, withNaN));
}

TEST(VelMatrixMultiply, IdentityOnEitherSideChangesNothing)
{
    VelMatrix a = {{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}}};
    EXPECT_TRUE(VelMatrixEqual(VelMatrixMultiply(a, kIdentityMatrix), a));
    EXPECT_TRUE(VelMatrixEqual(VelMatrixMultiply(kIdentityMatrix, a), a));
}

TEST(VelMatrixMultiply, LeftOperandIsAppliedFirst)
{
    // +y turned 90 degrees about x lands on +z; turning that about y by 90 degrees lands on +x.
    VelMatrix x90 = VelMatrixForXRotation(kDegreesToRadians * 90);
    VelMatrix y90 = VelMatrixForYRotation(kDegreesToRadians * 90);
    Vector v = {0.3f, 0.9f, -0.2f};
    Vector stepwise = VelVectorMultiplyMatrix(VelVectorMultiplyMatrix(v, x90), y90);
    ExpectVectorNear(VelVectorMultiplyMatrix(v, VelMatrixMultiply(x90, y90)), stepwise);
    ExpectVectorNear(VelVectorMultiplyMatrix(kBasisYVector, x90), kBasisZVector);
    ExpectVectorNear(VelVectorMultiplyMatrix(kBasisZVector, y90), kBasisXVector);
    // The other order gives a different result.
    Vector reversed = VelVectorMultiplyMatrix(v, VelMatrixMultiply(y90, x90));
    EXPECT_GT(std::fabs(reversed.x - stepwise.x) + std::fabs(reversed.y - stepwise.y), 0.1f);
}

TEST(VelVectorMultiplyMatrix, DividesByTheHomogeneousComponent)
{
    Vector v = {1, 2, 3};
    Vector same = VelVectorMultiplyMatrix(v, kIdentityMatrix);
    EXPECT_EQ(same.x, 1);
    EXPECT_EQ(same.y, 2);
    EXPECT_EQ(same.z, 3);
    Vector halved = VelVectorMultiplyMatrix(v, WithElement(kIdentityMatrix, 3, 3, 2));
    EXPECT_EQ(halved.x, 0.5f);
    EXPECT_EQ(halved.y, 1);
    EXPECT_EQ(halved.z, 1.5f);
    Vector moved = VelVectorMultiplyMatrix(v, WithElement(kIdentityMatrix, 3, 0, 5));
    EXPECT_EQ(moved.x, 6);
    EXPECT_EQ(moved.y, 2);
    EXPECT_EQ(moved.z, 3);
}

TEST(AxisRotations, ZeroAnglesGiveTheExactIdentity)
{
    VelMatrix r = VelMatrixMultiply(VelMatrixMultiply(VelMatrixMultiply(kIdentityMatrix, VelMatrixForXRotation(0)),
                                                      VelMatrixForZRotation(0)),
                                    VelMatrixForYRotation(-0.0f));
    EXPECT_TRUE(VelMatrixEqual(r, kIdentityMatrix));
}

TEST(AxisRotations, TurnTheBasisAsDocumented)
{
    float a = kDegreesToRadians * 90;
    // Rows: X (1,0,0)(0,c,s)(0,-s,c); Y (c,0,-s)(0,1,0)(s,0,c); Z (c,s,0)(-s,c,0)(0,0,1).
    ExpectVectorNear(VelVectorMultiplyMatrix(kBasisZVector, VelMatrixForXRotation(a)), {0, -1, 0});
    ExpectVectorNear(VelVectorMultiplyMatrix(kBasisXVector, VelMatrixForYRotation(a)), {0, 0, -1});
    ExpectVectorNear(VelVectorMultiplyMatrix(kBasisXVector, VelMatrixForZRotation(a)), {0, 1, 0});
}

TEST(VelVectorNormal, ZeroStaysZeroAndOthersGetUnitLength)
{
    Vector zero = VelVectorNormal(kZeroVector);
    EXPECT_EQ(zero.x, 0);
    EXPECT_EQ(zero.y, 0);
    EXPECT_EQ(zero.z, 0);
    ExpectVectorNear(VelVectorNormal({0, 5, 0}), kBasisYVector);
    ExpectVectorNear(VelVectorNormal({3, 0, -4}), {0.6f, 0, -0.8f});
}

TEST(VelMatrixForRotation, MatchesTheAxisRotationsUpToTheirSense)
{
    float a = 0.7f;
    VelMatrix general = VelMatrixForRotation({0, 0, 2}, a);
    VelMatrix z = VelMatrixForZRotation(a);
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) {
            EXPECT_NEAR(general.m[i][j], z.m[i][j], 1e-6f) << i << "," << j;
        }
    }
}

TEST(VelMatrixOrthogonalize, MakesColumnsOrthonormal)
{
    VelMatrix skewed = {{{1, 0.2f, 0, 0}, {0.1f, 1, 0.3f, 0}, {0, 0, 2, 0}, {7, 8, 9, 1}}};
    VelMatrix m = VelMatrixOrthogonalize(skewed);
    for (int a = 0; a < 3; a++) {
        for (int b = 0; b < 3; b++) {
            float dot = m.m[0][a] * m.m[0][b] + m.m[1][a] * m.m[1][b] + m.m[2][a] * m.m[2][b];
            EXPECT_NEAR(dot, a == b ? 1.0f : 0.0f, 1e-5f) << a << "," << b;
        }
    }
    EXPECT_EQ(m.m[3][0], 7);
    EXPECT_EQ(m.m[3][3], 1);
}

TEST(VelMatrixForBillboard, FacesFromQToP)
{
    VelMatrix m = VelMatrixForBillboard({0, 0, 5}, {0, 0, 1});
    ExpectVectorNear({m.m[2][0], m.m[2][1], m.m[2][2]}, kBasisZVector);
    Vector right = {m.m[0][0], m.m[0][1], m.m[0][2]};
    EXPECT_NEAR((right.x * right.x + right.y * right.y) + right.z * right.z, 1.0f, 1e-6f);
    VelMatrix same = VelMatrixForBillboard({1, 1, 1}, {1, 1, 1});
    ExpectVectorNear({same.m[2][0], same.m[2][1], same.m[2][2]}, kBasisZVector);
}

TEST(Quaternions, RotateLikeTheirMatrices)
{
    Quaternion q = kIdentityQuaternion;
    quaternion_rotate_about_y(&q, 0.9f);
    quaternion_rotate_about_x(&q, -0.4f);
    Vector v = {0.2f, -0.5f, 0.8f};
    Vector byQuaternion = quaternion_rotate_vector(q, v);
    // The quaternion's matrix acts on column vectors: row i dotted with v.
    VelMatrix m = VelMatrixForQuaternionRotation(q);
    Vector byMatrix = {(m.m[0][0] * v.x + m.m[0][1] * v.y) + m.m[0][2] * v.z,
                       (m.m[1][0] * v.x + m.m[1][1] * v.y) + m.m[1][2] * v.z,
                       (m.m[2][0] * v.x + m.m[2][1] * v.y) + m.m[2][2] * v.z};
    ExpectVectorNear(byQuaternion, byMatrix, 1e-5f);

    Vector right, forward;
    basis_vectors_from_quaternion(q, &right, nullptr, &forward);
    ExpectVectorNear(right, vector_right_from_quaternion(q));
    ExpectVectorNear(forward, {m.m[2][0], m.m[2][1], m.m[2][2]}, 1e-6f);
}

TEST(Quaternions, RotationBetweenVectors)
{
    Quaternion q = quaternion_rotation_between(kBasisXVector, kBasisYVector);
    ExpectVectorNear(quaternion_rotate_vector(q, kBasisXVector), kBasisYVector, 1e-6f);
    // More than 120 degrees apart: the identity.
    Quaternion far = quaternion_rotation_between(kBasisXVector, {-1, 0, 0});
    EXPECT_EQ(far.w, 1);
    EXPECT_EQ(far.x, 0);
    // Limited to 30 degrees: a quarter turn is cut short.
    Quaternion limited = quaternion_limited_rotation_between(kBasisXVector, kBasisYVector, kDegreesToRadians * 30);
    EXPECT_NEAR(limited.w, cosf(kDegreesToRadians * 15), 1e-6f);
    Quaternion none = quaternion_limited_rotation_between(kBasisXVector, {-1, 0, 0}, 1.0f);
    EXPECT_EQ(none.w, 1);
}

TEST(Quaternions, ZeroRowsFallBackToTheBasis)
{
    ExpectVectorNear(vector_up_from_quaternion(kIdentityQuaternion), kBasisYVector);
    Quaternion product = quaternion_multiply(kIdentityQuaternion, {0.5f, 0.5f, 0.5f, 0.5f});
    EXPECT_EQ(product.w, 0.5f);
    EXPECT_EQ(product.z, 0.5f);
}

} // namespace
