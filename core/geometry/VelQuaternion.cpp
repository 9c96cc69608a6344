/*
 * Turns quaternions into rotation matrices and basis vectors, builds them from two directions or
 * an axis and angle, and rotates vectors. The basis vectors are matrix rows, and the matrix
 * normalises its quaternion first. Products and quaternion_rotate_vector do not: a quaternion of
 * length 2 makes a rotated vector four times as long.
 */
#include "geometry/VelQuaternion.h"

#include <cmath>

static Quaternion Normalized(Quaternion q)
{
    float squaredLength = ((q.w * q.w + q.x * q.x) + q.y * q.y) + q.z * q.z;
    // The zero quaternion makes the matrix the identity, where dividing by zero would give NaN.
    if (squaredLength == 0.0f) {
        return kZeroQuaternion;
    }
    float k = 1.0f / sqrtf(squaredLength);
    return {q.w * k, q.x * k, q.y * k, q.z * k};
}

VelMatrix VelMatrixForQuaternionRotation(Quaternion q)
{
    Quaternion n = Normalized(q);
    float w = n.w, x = n.x, y = n.y, z = n.z;
    return {{
        {1 - 2 * y * y - 2 * z * z, 2 * x * y - 2 * w * z, 2 * x * z + 2 * w * y, 0},
        {2 * x * y + 2 * w * z, 1 - 2 * x * x - 2 * z * z, 2 * y * z - 2 * w * x, 0},
        {2 * x * z - 2 * w * y, 2 * y * z + 2 * w * x, 1 - 2 * x * x - 2 * y * y, 0},
        {0, 0, 0, 1},
    }};
}

// The order matters: as a rotation, the product applies b first, then a.
Quaternion quaternion_multiply(Quaternion a, Quaternion b)
{
    return {
        a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
        a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
        a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
        a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
    };
}

// Row `row` of the rotation matrix, normalised; `fallback` when that row is exactly zero.
static Vector MatrixRow(Quaternion q, int row, Vector fallback)
{
    VelMatrix m = VelMatrixForQuaternionRotation(q);
    // Rows are the axes turned by the inverse rotation: 90 degrees about z gives (0, -1, 0) for
    // row 0, where quaternion_rotate_vector takes x to (0, 1, 0).
    Vector v = VelVectorNormal({m.m[row][0], m.m[row][1], m.m[row][2]});
    if (v.x == 0.0f && v.y == 0.0f && v.z == 0.0f) {
        return fallback;
    }
    return v;
}

Vector vector_right_from_quaternion(Quaternion q) { return MatrixRow(q, 0, kBasisXVector); }
Vector vector_up_from_quaternion(Quaternion q) { return MatrixRow(q, 1, kBasisYVector); }
Vector vector_forward_from_quaternion(Quaternion q) { return MatrixRow(q, 2, kBasisZVector); }

void basis_vectors_from_quaternion(Quaternion q, Vector *outRight, Vector *outUp, Vector *outForward)
{
    if (outRight != nullptr) *outRight = vector_right_from_quaternion(q);
    if (outUp != nullptr) *outUp = vector_up_from_quaternion(q);
    if (outForward != nullptr) *outForward = vector_forward_from_quaternion(q);
}

Quaternion quaternion_rotation_between(Vector p, Vector q)
{
    // For unit p and q an angle t apart, s is 2 cos(t/2) and the cross product has length sin t,
    // so dividing by s leaves sin(t/2).
    float s = sqrtf(2.0f * (1.0f + VelVectorDotProduct(p, q)));
    // Below one (more than 120 degrees apart) the axis is too ill-conditioned to use.
    if (static_cast<int>(s) == 0) {
        return kIdentityQuaternion;
    }
    Vector axis = VelVectorCrossProduct(p, q);
    return {s / 2.0f, axis.x / s, axis.y / s, axis.z / s};
}

Quaternion quaternion_limited_rotation_between(Vector p, Vector q, float maxAngle)
{
    float s = sqrtf(2.0f * (1.0f + VelVectorDotProduct(p, q)));
    if (s == 0.0f) {
        return kIdentityQuaternion;
    }
    Vector axis = VelVectorCrossProduct(p, q);
    float halfAngle = maxAngle / 2.0f;
    // s shrinks as the angle grows: with maxAngle at 60 degrees the bound is 1.732, and vectors 90
    // degrees apart, at 1.414, fall below it.
    if (s < 2.0f * cosf(halfAngle)) {
        float k = sinf(halfAngle);
        return {cosf(halfAngle), axis.x * k, axis.y * k, axis.z * k};
    }
    return {s / 2.0f, axis.x / s, axis.y / s, axis.z / s};
}

// The turn multiplies from the right, so it acts before the rotation already in *q. A unit axis
// keeps the length of *q.
void quaternion_rotate_about_axis(Quaternion *q, Vector axis, float radians)
{
    float halfAngle = radians / 2.0f;
    float k = sinf(halfAngle);
    *q = quaternion_multiply(*q, {cosf(halfAngle), axis.x * k, axis.y * k, axis.z * k});
}

void quaternion_rotate_about_x(Quaternion *q, float radians) { quaternion_rotate_about_axis(q, kBasisXVector, radians); }
void quaternion_rotate_about_y(Quaternion *q, float radians) { quaternion_rotate_about_axis(q, kBasisYVector, radians); }
void quaternion_rotate_about_z(Quaternion *q, float radians) { quaternion_rotate_about_axis(q, kBasisZVector, radians); }

Vector quaternion_rotate_vector(Quaternion q, Vector v)
{
    Quaternion conjugate = {q.w, -q.x, -q.y, -q.z};
    Quaternion r = quaternion_multiply(quaternion_multiply(q, {0, v.x, v.y, v.z}), conjugate);
    return {r.x, r.y, r.z};
}
