#include "conversion/Projections.h"

#include <cstring>
#include <iterator>

#include "render/RenderToCube.h"
#include "render/RenderToGallPeters.h"
#include "render/RenderToLatLong.h"
#include "render/RenderToMercator.h"
#include "render/RenderToOrthographic.h"
#include "sources/LatLongGridGenerator.h"
#include "sources/ReadCube.h"
#include "sources/ReadLatLong.h"

namespace {

template <uint64_t kWidthFactor, uint64_t kHeightFactor>
bool ScaledDimensions(uint64_t size, uint64_t *outWidth, uint64_t *outHeight)
{
    return !__builtin_mul_overflow(size, kWidthFactor, outWidth) &&
           !__builtin_mul_overflow(size, kHeightFactor, outHeight);
}

bool GallPetersDimensions(uint64_t size, uint64_t *outWidth, uint64_t *outHeight)
{
    *outWidth = size;
    *outHeight = GallPetersHeight(size);
    return true;
}

constexpr ProjectionRoles kBoth = kProjectionInput | kProjectionOutput;

template <typename Row>
const Row *FindRow(const Row *rows, size_t count, const char *name)
{
    bool isShort = name[0] != '\0' && name[1] == '\0';
    for (size_t i = 0; i < count; i++) {
        if (isShort ? rows[i].shortName == name[0] : strcmp(rows[i].name, name) == 0) {
            return &rows[i];
        }
    }
    return nullptr;
}

} // namespace

// The order is that of the command line's help and of the application's format menus.
const Projection kProjections[] = {
    {"latlong", 'l', kBoth, RenderToLatLong, ReadLatLongConstructor, ReadLatLongDestructor, 2048,
     ScaledDimensions<2, 1>, 2.0},
    {"cube", 'c', kBoth | kProjectionJitter, RenderToCube, ReadCubeConstructor, ReadCubeDestructor, 1024, ScaledDimensions<1, 6>,
     1.0 / 6.0},
    {"cubex", 'x', kBoth | kProjectionJitter, RenderToCubeCross, ReadCubeCrossConstructor, ReadCubeDestructor, 1024,
     ScaledDimensions<4, 3>, 4.0 / 3.0},
    {"mercator", 'm', kProjectionOutput, RenderToMercator, nullptr, nullptr, 2048, ScaledDimensions<1, 1>, 1.0},
    {"gall-peters", 'g', kProjectionOutput, RenderToGallPeters, nullptr, nullptr, 2048, GallPetersDimensions,
     1.5707963267948966}, // pi / 2
    {"orthographic", 'o', kProjectionOutput, RenderToOrthographic, nullptr, nullptr, 1024, ScaledDimensions<1, 1>,
     1.0},
};
const size_t kProjectionCount = std::size(kProjections);

const Generator kGenerators[] = {
    {"grid1", 'g', LatLongGridGeneratorConstructor, nullptr},
};
const size_t kGeneratorCount = std::size(kGenerators);

const Projection *FindProjection(const char *name, ProjectionRoles roles)
{
    const Projection *row = FindRow(kProjections, kProjectionCount, name);
    return row != nullptr && (row->roles & roles) == roles ? row : nullptr;
}

const Generator *FindGenerator(const char *name)
{
    return FindRow(kGenerators, kGeneratorCount, name);
}
