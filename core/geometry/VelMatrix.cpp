#include "geometry/VelMatrix.h"

#include <cmath>

bool VelMatrixEqual(VelMatrix a, VelMatrix b)
{
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) {
            if (!(a.m[i][j] == b.m[i][j])) {
                return false;
            }
        }
    }
    return true;
}

VelMatrix VelMatrixMultiply(VelMatrix a, VelMatrix b)
{
    VelMatrix result;
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) {
            // The order of the additions is fixed: the identity test downstream is exact.
            result.m[i][j] = ((a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j]) + a.m[i][2] * b.m[2][j]) +
                             a.m[i][3] * b.m[3][j];
        }
    }
    return result;
}

VelMatrix VelMatrixForXRotation(float radians)
{
    float c = cosf(radians), s = sinf(radians);
    return {{{1, 0, 0, 0}, {0, c, s, 0}, {0, -s, c, 0}, {0, 0, 0, 1}}};
}

VelMatrix VelMatrixForYRotation(float radians)
{
    float c = cosf(radians), s = sinf(radians);
    return {{{c, 0, -s, 0}, {0, 1, 0, 0}, {s, 0, c, 0}, {0, 0, 0, 1}}};
}

VelMatrix VelMatrixForZRotation(float radians)
{
    float c = cosf(radians), s = sinf(radians);
    return {{{c, s, 0, 0}, {-s, c, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
}

VelMatrix VelMatrixForRotation(Vector axis, float radians)
{
    Vector n = VelVectorNormal(axis);
    float x = n.x, y = n.y, z = n.z;
    float k = cosf(radians), s = sinf(radians), t = 1.0f - k;
    return {{
        {t * x * x + k, t * x * y + s * z, t * x * z - s * y, 0},
        {t * x * y - s * z, t * y * y + k, t * y * z + s * x, 0},
        {t * x * z + s * y, t * y * z - s * x, t * z * z + k, 0},
        {0, 0, 0, 1},
    }};
}

VelMatrix VelMatrixOrthogonalize(VelMatrix m)
{
    Vector column1 = {m.m[0][1], m.m[1][1], m.m[2][1]};
    Vector forward = VelVectorNormal({m.m[0][2], m.m[1][2], m.m[2][2]});
    Vector right = VelVectorNormal(VelVectorCrossProduct(column1, forward));
    Vector up = VelVectorNormal(VelVectorCrossProduct(forward, right));
    VelMatrix result = m;
    const Vector columns[3] = {right, up, forward};
    for (int j = 0; j < 3; j++) {
        result.m[0][j] = columns[j].x;
        result.m[1][j] = columns[j].y;
        result.m[2][j] = columns[j].z;
    }
    return result;
}

VelMatrix VelMatrixForBillboard(Vector p, Vector q)
{
    Vector forward = VelVectorNormal({p.x - q.x, p.y - q.y, p.z - q.z});
    if (forward.x == 0.0f && forward.y == 0.0f && forward.z == 0.0f) {
        forward = kBasisZVector;
    }
    Vector reference = (forward.x == 0.0f && forward.y == 0.0f) ? kBasisXVector : kBasisZVector;
    Vector right = VelVectorNormal(VelVectorCrossProduct(forward, reference));
    Vector up = VelVectorNormal(VelVectorCrossProduct(forward, right));
    return {{
        {right.x, right.y, right.z, 0},
        {up.x, up.y, up.z, 0},
        {forward.x, forward.y, forward.z, 0},
        {0, 0, 0, 1},
    }};
}
