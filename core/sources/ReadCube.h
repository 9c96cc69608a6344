#pragma once

#include "sources/SphericalPixelSource.h"

// The cube layout shared by the cube renderers and these readers. On every face u runs from -1 at
// the left edge to +1 at the right edge and v from -1 at the top to +1 at the bottom; the point
// (u, v) lies in the direction centre + u * right + v * down, right being centre x down. Cells are
// in units of one face: the strip stacks the faces in this order, the cross is 4 x 3 cells.
struct CubeFaceLayout {
    Vector centre;
    Vector down;
    uint32_t stripColumn, stripRow;
    uint32_t crossColumn, crossRow;
};

inline constexpr uint32_t kCubeFaceCount = 6;
inline constexpr CubeFaceLayout kCubeFaces[kCubeFaceCount] = {
    {{1, 0, 0}, {0, -1, 0}, 0, 0, 2, 1},  // +x
    {{-1, 0, 0}, {0, -1, 0}, 0, 1, 0, 1}, // -x
    {{0, 1, 0}, {0, 0, 1}, 0, 2, 1, 0},   // +y
    {{0, -1, 0}, {0, 0, -1}, 0, 3, 1, 2}, // -y
    {{0, 0, 1}, {0, -1, 0}, 0, 4, 1, 1},  // +z
    {{0, 0, -1}, {0, -1, 0}, 0, 5, 3, 1}, // -z
};

// Strip: the height must be a multiple of six. Cross: the width a multiple of four and the height
// a multiple of three. Both print their complaint on standard error and return false otherwise.
bool ReadCubeConstructor(FloatPixMapRef inputPixMap, RenderFlags flags,
                         SphericalPixelSourceFunction *outFunction, void **outContext);
bool ReadCubeCrossConstructor(FloatPixMapRef inputPixMap, RenderFlags flags,
                              SphericalPixelSourceFunction *outFunction, void **outContext);
// Samples the face that the direction points at, bilinearly and clamped to that face's own edges.
// The zero vector reads the centre of the +z face.
FPMColor ReadCube(SphericalCoordinates coordinates, RenderFlags flags, void *context);
void ReadCubeDestructor(void *context);
