// Quaternions (scalar part first) and the rotations they describe.
#pragma once

#include "geometry/VelMatrix.h"

// A unit quaternion turns by angle t about a unit axis when w is cos(t/2) and x, y, z are the axis
// times sin(t/2): 90 degrees about z is (0.707, 0, 0, 0.707).
struct Quaternion {
    float w, x, y, z;
};

inline constexpr Quaternion kIdentityQuaternion = {1, 0, 0, 0};
// Not a rotation: its matrix comes out as the identity, but quaternion_rotate_vector with it gives
// the zero vector.
inline constexpr Quaternion kZeroQuaternion = {0, 0, 0, 0};

VelMatrix VelMatrixForQuaternionRotation(Quaternion q);

Quaternion quaternion_multiply(Quaternion q1, Quaternion q2);
Vector vector_right_from_quaternion(Quaternion q);
Vector vector_up_from_quaternion(Quaternion q);
Vector vector_forward_from_quaternion(Quaternion q);
void basis_vectors_from_quaternion(Quaternion q, Vector *outRight, Vector *outUp, Vector *outForward);
Quaternion quaternion_rotation_between(Vector p, Vector q);
Quaternion quaternion_limited_rotation_between(Vector p, Vector q, float maxAngle);
void quaternion_rotate_about_x(Quaternion *q, float radians);
void quaternion_rotate_about_y(Quaternion *q, float radians);
void quaternion_rotate_about_z(Quaternion *q, float radians);
void quaternion_rotate_about_axis(Quaternion *q, Vector axis, float radians);
Vector quaternion_rotate_vector(Quaternion q, Vector v);
