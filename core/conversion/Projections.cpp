#include "conversion/Projections.h"

#include <cstring>
#include <iterator>

#include "imageio/FPMDDS.h"
#include "imageio/FPMKTX2.h"
#include "render/RenderToCube.h"
#include "render/RenderToGallPeters.h"
#include "render/RenderToLatLong.h"
#include "render/RenderToMercator.h"
#include "render/RenderToOrthographic.h"
#include "render/RenderToPolar.h"
#include "sources/LatLongGridGenerator.h"
#include "sources/ReadCube.h"
#include "sources/ReadLatLong.h"
#include "sources/ReadProjected.h"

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
// The maps that auto tells by their shape.
constexpr ProjectionRoles kShaped = kBoth | kProjectionShapeTells;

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

// The order is that of the command line's help and of the application's menus; the first input
// and the first output are a new document's.
const Projection kProjections[] = {
    {"latlong", 'l', kShaped | kProjectionRowWindow | kProjectionLatLongEnvironment, RenderRowsOfLatLong, ReadLatLongConstructor,
     ReadLatLongDestructor, 2048, ScaledDimensions<2, 1>, 2.0, kProjectionOneFile, nullptr, "Latitude-Longitude",
     "pixels high", 128, 512, 0, 0, 2, nullptr, ReadLatLongPlacedConstructor, nullptr, kFPMGeoLatLong, nullptr, nullptr},
    {"cube", 'c', kShaped | kProjectionJitter | kProjectionCubeEnvironment, RenderRowsOfCubeStrip, ReadCubeConstructor,
     ReadCubeDestructor, 1024, ScaledDimensions<1, 6>, 1.0 / 6.0, kProjectionOneFile, nullptr, "Cube Map (Vertical Strip)",
     "pixels per edge", 64, 128, 1, 6, 1,
     "The image is not six square faces high: its height is not six times its width.", nullptr, &kCubeStrip, kFPMGeoNone, nullptr, nullptr},
    {"cubex", 'x', kShaped | kProjectionJitter, RenderRowsOfCubeCross, ReadCubeCrossConstructor,
     ReadCubeDestructor, 1024, ScaledDimensions<4, 3>, 4.0 / 3.0, kProjectionOneFile, nullptr, "Cube Map (Cross)",
     "pixels per edge", 64, 256, 4, 3, 1,
     "The image is not 4 x 3 square faces: its width is not 4/3 of its height.", nullptr, &kCubeCross, kFPMGeoNone, nullptr, nullptr},
    {"hstrip", 'h', kShaped | kProjectionJitter, RenderRowsOfCubeHorizontalStrip,
     ReadCubeHorizontalStripConstructor, ReadCubeDestructor, 1024, ScaledDimensions<6, 1>, 6.0, kProjectionOneFile, nullptr,
     "Cube Map (Horizontal Strip)", "pixels per edge", 64, 128, 6, 1, 1,
     "The image is not six square faces wide: its width is not six times its height.", nullptr, &kCubeHorizontalStrip, kFPMGeoNone, nullptr, nullptr},
    {"vcross", 'v', kShaped | kProjectionJitter, RenderRowsOfCubeVerticalCross,
     ReadCubeVerticalCrossConstructor, ReadCubeDestructor, 1024, ScaledDimensions<3, 4>, 3.0 / 4.0,
     kProjectionOneFile, nullptr, "Cube Map (Vertical Cross)", "pixels per edge", 64, 256, 3, 4, 1,
     "The image is not 3 x 4 square faces: its width is not 3/4 of its height.", nullptr, &kCubeVerticalCross, kFPMGeoNone, nullptr, nullptr},
    // The strip's renderer and reader; the conversion cuts the strip into the six files and puts
    // the six files together into a strip.
    {"faces", 'f', kBoth | kProjectionJitter, RenderRowsOfCubeStrip, ReadCubeConstructor,
     ReadCubeDestructor, 1024, ScaledDimensions<1, 6>, 1.0 / 6.0, kProjectionFaceFiles, nullptr, "Cube Map (Six Face Files)",
     "pixels per edge", 64, 128, 1, 6, 1, "Open one of the six face files (NAME_px.png ... NAME_nz.png) to use them.", nullptr, &kCubeStrip, kFPMGeoNone, nullptr, nullptr},
    // One cube texture file with its levels: the strip's renderer makes each level's faces.
    {"ktx2", 'k', kProjectionOutput | kProjectionJitter, RenderRowsOfCubeStrip, nullptr, nullptr, 1024,
     ScaledDimensions<1, 6>, 1.0 / 6.0, kProjectionTexture, &kFPMKTX2Container, "Cube Texture (KTX2)", "pixels per edge", 64, 128, 1,
     6, 1, nullptr, nullptr, &kCubeStrip, kFPMGeoNone, nullptr, nullptr},
    {"dds", 'd', kProjectionOutput | kProjectionJitter, RenderRowsOfCubeStrip, nullptr, nullptr, 1024,
     ScaledDimensions<1, 6>, 1.0 / 6.0, kProjectionTexture, &kFPMDDSContainer, "Cube Texture (DDS)", "pixels per edge", 64, 128, 1,
     6, 1, nullptr, nullptr, &kCubeStrip, kFPMGeoNone, nullptr, nullptr},
    {"mercator", 'm', kBoth, RenderRowsOfMercator, ReadMercatorConstructor, ReadProjectedDestructor, 2048,
     ScaledDimensions<1, 1>, 1.0, kProjectionOneFile, nullptr, "Mercator", "pixels wide", 256, 512, 0, 0, 4, nullptr,
     ReadMercatorPlacedConstructor, nullptr, kFPMGeoMercator, nullptr, nullptr},
    {"gall-peters", 'g', kBoth, RenderRowsOfGallPeters, ReadGallPetersConstructor, ReadProjectedDestructor, 2048,
     GallPetersDimensions, 1.5707963267948966, kProjectionOneFile, nullptr, "Gall-Peters", "pixels wide", 256, 512, 0, 0, 4,
     nullptr, ReadGallPetersPlacedConstructor, nullptr, kFPMGeoEqualArea, nullptr, nullptr}, // pi / 2
    {"orthographic", 'o', kBoth | kProjectionGlobe, RenderRowsOfOrthographic,
     ReadOrthographicConstructor, ReadProjectedDestructor, 1024, ScaledDimensions<1, 1>, 1.0, kProjectionOneFile, nullptr, "Orthographic (Globe)", "pixels wide",
     256, 512, 0, 0, 2, nullptr, nullptr, nullptr, kFPMGeoOrthographic, nullptr, nullptr},
    // The size spans the map's side, from the limit latitude across the pole to the limit. Its CRS
    // depends on the pole, which the row cannot say: its TIFF output carries none.
    {"polar", 'p', kBoth, RenderRowsOfPolar, ReadPolarConstructor, ReadProjectedDestructor, 1024,
     ScaledDimensions<1, 1>, 1.0, kProjectionOneFile, nullptr, "Polar Stereographic", "pixels wide", 256, 512, 0, 0, 1,
     nullptr, nullptr, nullptr, kFPMGeoPolarNorth, RenderRowsOfPolarMap, ReadPolarMapConstructor},
    {"auto", 'a', kProjectionInput, nullptr, nullptr, nullptr, 0, nullptr, 0, kProjectionGuessed, nullptr, nullptr,
     nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, kFPMGeoNone, nullptr, nullptr},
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

// The table's ratios are p / q with q at most 6, so width / height differs from one of them by at
// least 1 / (6 height) > 2^-35 unless the two are equal, while rounding to a double moves each by
// less than 2^-50: comparing the rounded quotients compares the ratios exactly.
const Projection *ProjectionForImageSize(uint32_t width, uint32_t height)
{
    if (width == 0 || height == 0) {
        return nullptr;
    }
    double ratio = double(width) / double(height);
    for (size_t i = 0; i < kProjectionCount; i++) {
        const Projection &row = kProjections[i];
        if ((row.roles & (kProjectionInput | kProjectionShapeTells)) == (kProjectionInput | kProjectionShapeTells) &&
            row.storage == kProjectionOneFile && row.aspectRatio == ratio) {
            return &row;
        }
    }
    return nullptr;
}

const Projection *FirstProjection(ProjectionRoles roles, bool cubeLayout)
{
    for (size_t i = 0; i < kProjectionCount; i++) {
        const Projection &row = kProjections[i];
        if ((row.roles & roles) == roles && row.storage != kProjectionGuessed &&
            ProjectionIsCubeLayout(row) == cubeLayout) {
            return &row;
        }
    }
    return nullptr;
}

bool ProjectionReadsImage(const Projection &input, uint32_t width, uint32_t height, bool faceFiles)
{
    if (!(input.roles & kProjectionInput) || input.storage == kProjectionGuessed) {
        return false;
    }
    if (input.storage == kProjectionFaceFiles) {
        return faceFiles;
    }
    return !ProjectionIsCubeLayout(input) || ProjectionForImageSize(width, height) == &input;
}

uint64_t ProjectionSizeOfImage(const Projection &row, uint32_t width, uint32_t height)
{
    if (ProjectionIsCubeLayout(row)) {
        return width / row.facesAcross;
    }
    // The size in the ratio of the height to the height at the default size: exact for the
    // projections whose sides are multiples of the size.
    uint64_t defaultWidth = 0, defaultHeight = 0;
    if (row.dimensions == nullptr || !row.dimensions(row.defaultSize, &defaultWidth, &defaultHeight) ||
        defaultHeight == 0) {
        return 0;
    }
    return uint64_t((unsigned __int128)height * row.defaultSize / defaultHeight);
}
