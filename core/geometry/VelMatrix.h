// Vectors and 4 x 4 matrices acting on row vectors: a * b applies a first, then b.
#pragma once

struct Vector {
    float x, y, z;
};

struct Vector2D {
    float x, y;
};

struct VelMatrix {
    float m[4][4]; // [row][column]
};

inline constexpr VelMatrix kIdentityMatrix = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
inline constexpr VelMatrix kZeroMatrix = {{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}};
inline constexpr Vector kZeroVector = {0, 0, 0};
inline constexpr Vector kBasisXVector = {1, 0, 0};
inline constexpr Vector kBasisYVector = {0, 1, 0};
inline constexpr Vector kBasisZVector = {0, 0, 1};
inline constexpr Vector2D kZeroVector2D = {0, 0};
inline constexpr Vector2D kBasisXVector2D = {1, 0};
inline constexpr Vector2D kBasisYVector2D = {0, 1};

// Mirror through the y-z plane (x negated).
inline constexpr VelMatrix kMirrorXMatrix = {{{-1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};

// pi / 180 rounded to single precision.
inline constexpr float kDegreesToRadians = 0.0174532924f;

bool VelMatrixEqual(VelMatrix a, VelMatrix b);
VelMatrix VelMatrixMultiply(VelMatrix a, VelMatrix b);
Vector VelVectorMultiplyMatrix(Vector v, VelMatrix m);

// Rotations about one axis by an angle in radians, as both front ends compose them:
// X: rows (1,0,0,0) (0,c,s,0) (0,-s,c,0) (0,0,0,1); Y: (c,0,-s,0) (0,1,0,0) (s,0,c,0) (0,0,0,1);
// Z: (c,s,0,0) (-s,c,0,0) (0,0,1,0) (0,0,0,1); c and s the single-precision cosine and sine.
VelMatrix VelMatrixForXRotation(float radians);
VelMatrix VelMatrixForYRotation(float radians);
VelMatrix VelMatrixForZRotation(float radians);

// Library operations the system itself does not call.
VelMatrix VelMatrixForRotation(Vector axis, float radians);
VelMatrix VelMatrixOrthogonalize(VelMatrix m);
VelMatrix VelMatrixForBillboard(Vector p, Vector q);

// Normalisation as the library and its users do it: (x*x + y*y) + z*z, zero stays zero,
// otherwise every component times 1 / sqrt(squared length).
Vector VelVectorNormal(Vector v);
