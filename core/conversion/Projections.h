// The one table of the projections a conversion reads and writes, and beside it the generators
// that make a source without an input file. The command line's type names and the desktop
// application's menus, size wording, preview sizes and input checks are columns of these tables:
// a new projection is a row here plus its renderer and reader, and nothing in a front end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imageio/FPMGDALCodec.h"
#include "sources/MapExtent.h"
#include "sources/ReadCube.h"
#include "sources/MapProjections.h"
#include "sources/SphericalPixelSource.h"

typedef uint32_t ProjectionRoles;
enum : ProjectionRoles {
    kProjectionInput = 1,  // has a reader
    kProjectionOutput = 2, // has a renderer
    kProjectionJitter = 4, // its renderer places samples at random with kRenderJitter
    kProjectionRowWindow = 8, // its input can be read as the window of rows that a part of a render reaches
    kProjectionGlobe = 16,    // the near side of the sphere as a disc: the view of the application's globe
    // Its map is an environment map as OpenEXR names them (its envmap attribute): lat-long, or
    // the six faces stacked from +x to -z.
    kProjectionLatLongEnvironment = 32,
    kProjectionCubeEnvironment = 64,
    // An image of exactly its aspect ratio is taken as this projection when the input is guessed
    // (ProjectionForImageSize): the maps whose shape tells them apart.
    kProjectionShapeTells = 128,
};

// Where a projection's map is stored.
typedef uint32_t ProjectionStorage;
enum : ProjectionStorage {
    kProjectionOneFile = 0, // one image file
    // The six cube faces as six square files of one size, named after the path NAME.EXT:
    // NAME_px.EXT, NAME_nx.EXT, NAME_py.EXT, NAME_ny.EXT, NAME_pz.EXT, NAME_nz.EXT (see
    // CubeFaceFiles.h). They are read into, and written from, the strip of the row's reader and
    // renderer.
    kProjectionFaceFiles = 1,
    // An input whose projection is told from the file (GuessInputProjection); it has no reader
    // of its own.
    kProjectionGuessed = 2,
    // One cube texture with its mip levels in a texture container file (the row's texture): the
    // strip's renderer makes the faces of each level, every level rendered from the source at its
    // own size (Conversion's texture write).
    kProjectionTexture = 3,
};

struct FPMCubeContainer;

// A renderer and a reader of a map centred on a pole, as RowRenderFunction and
// SphericalPixelSourceConstructorFunction with the pole and limit.
typedef bool (*PoleRowRenderFunction)(uint64_t size, RenderFlags flags, MapPole pole, SphericalPixelSource source,
                                      const FPMDiagnostics &diagnostics, RenderedRows *outRows);
typedef bool (*SphericalPixelSourcePoleConstructorFunction)(FPMPixMapRef inputPixMap, RenderFlags flags, MapPole pole,
                                                            SphericalPixelSource *outSource,
                                                            const FPMDiagnostics &diagnostics);

// How a size (the command line's --size) maps to the width and height of a rendered map; false
// when either would not fit 64 bits.
typedef bool (*ProjectionSizeFunction)(uint64_t size, uint64_t *outWidth, uint64_t *outHeight);

struct Projection {
    const char *name;
    char shortName;
    ProjectionRoles roles;
    RowRenderFunction renderRows;                        // null unless an output (RenderMap makes a whole map)
    SphericalPixelSourceConstructorFunction constructor; // null unless an input; sets the batch form
    SphericalPixelSourceDestructorFunction destructor;   // of the reader's context
    uint64_t defaultSize;                                // when no size is given
    ProjectionSizeFunction dimensions;                   // null for a guessed input
    double aspectRatio; // width / height of every map of the projection
    ProjectionStorage storage;
    const FPMCubeContainer *texture; // the container of kProjectionTexture, null otherwise
    // What the front ends show, in English (the application translates it).
    const char *label;       // the menu label; null for a row that no menu offers (auto)
    const char *sizeMeaning; // what the size counts: "pixels high"
    // The application's previews: the size of the quick first pass and of the larger second one.
    uint64_t smallPreviewSize;
    uint64_t largePreviewSize;
    // A cube layout's square faces across and down its map (cube 1 x 6, cubex 4 x 3); 0 for a map
    // that is not made of cube faces. A cube layout's size is the side of its faces.
    uint32_t facesAcross;
    uint32_t facesDown;
    // The quarter turns of a great circle that the size spans (a face's edge one, a lat-long map's
    // height two): maps whose sizes are in the ratio of these have about the same detail.
    uint32_t quarterTurns;
    // Of an input that cannot read every image: why an image cannot be read as it, in English.
    const char *mismatch;
    // Of an input whose map may cover only part of the sphere (an extent): its reader of such a
    // map, one of the lat-long reader's (ReadLatLong.h), ended by ReadLatLongDestructor; null for
    // the projections that always cover it all.
    SphericalPixelSourcePlacedConstructorFunction placedConstructor;
    // Of a cube layout: the cell of each face (+x ... -z) in its map, for the application's face
    // labels; null for a map that is not made of cube faces.
    const CubeLayout *faceCells;
    // The family of the CRS that its TIFF output carries (and that chooses it as the input of a
    // georeferenced file); kFPMGeoNone for the cube layouts, which no CRS describes. The polar
    // map's is kFPMGeoPolarNorth, which stands for both poles (ProjectionFamily).
    FPMGeoFamily crs;
    // Of a map centred on a pole (polar): its renderer and reader of a given pole and limit
    // (--pole, --polar-limit), renderRows and constructor being those of the north pole to 60
    // degrees; null for the others.
    PoleRowRenderFunction poleRenderRows;
    SphericalPixelSourcePoleConstructorFunction poleConstructor;
};

// A source without an input file. destructor may be null.
struct Generator {
    const char *name;
    char shortName;
    SphericalPixelSourceConstructorFunction constructor;
    SphericalPixelSourceDestructorFunction destructor;
};

extern const Projection kProjections[];
extern const size_t kProjectionCount;
extern const Generator kGenerators[];
extern const size_t kGeneratorCount;

// The row named `name` that has all of `roles`, or null. A one-character name is matched against
// the short names only, anything else (the empty string included) against the long names,
// exactly.
const Projection *FindProjection(const char *name, ProjectionRoles roles);
const Generator *FindGenerator(const char *name);

// The one-file input whose shape tells it (kProjectionShapeTells) and whose maps have exactly the
// aspect ratio of a width x height image, or null (latlong 2 : 1, cube 1 : 6, cubex 4 : 3, hstrip
// 6 : 1, vcross 3 : 4; a square image is no one's, since Mercator and orthographic maps share it).
const Projection *ProjectionForImageSize(uint32_t width, uint32_t height);

// The first row, in table order, that has all of `roles` and is a cube layout or not as asked;
// null when none is.
const Projection *FirstProjection(ProjectionRoles roles, bool cubeLayout);

inline bool ProjectionIsCubeLayout(const Projection &row)
{
    return row.facesAcross != 0;
}

// Whether the input can read a width x height image, opened as the six face files or not: the
// face files input only those files, a cube layout only images of exactly its square faces, any
// other input every image (stretched to its shape).
bool ProjectionReadsImage(const Projection &input, uint32_t width, uint32_t height, bool faceFiles);

// The size of a width x height map of the projection (a cube layout's face side, a lat-long map's
// height, a Mercator map's width), rounded down when the image is not of the projection's shape;
// 0 when the projection has no size rule.
uint64_t ProjectionSizeOfImage(const Projection &row, uint32_t width, uint32_t height);
