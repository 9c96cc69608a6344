// A conversion as both front ends describe it (ConversionSettings), the source chain built from
// it (a reader or a generator, then a MatrixTransformer when the transform is not exactly the
// identity), and the whole run: read the input file, build the source, render, write the output
// file. The front end hears of the run through its diagnostics and stages, and decides what to
// show. Every message is one line without a newline.
#pragma once

#include <atomic>
#include <cstdint>

#include "conversion/Projections.h"
#include "geometry/VelMatrix.h"
#include "imageio/FPMImageFile.h"
#include "pixmap/FPMThreads.h"
#include "pixmap/FPMPixMap.h"
#include "sources/SphericalPixelSource.h"

// Rows first to end - 1 of an output image.
struct RenderRows {
    uint64_t first;
    uint64_t end;
};

// How the renderer weights the samples of a pixel: an index into kConversionFilters.
typedef uint32_t ConversionFilter;
enum : ConversionFilter {
    kConversionFilterGaussian = 0, // Gaussian weights over the pixel's footprint (the default)
    kConversionFilterArea,         // equal weights inside the pixel's own footprint: its mean
    kConversionFilterLanczos,      // elliptical weighted averaging with a windowed-jinc kernel
    kConversionFilterCount,
};

// The one table of filters: a new filter is a row here plus its kernel, and the front ends'
// names, menus and help come from its columns.
struct ConversionFilterRow {
    const char *name;    // the command line's --filter name
    const char *label;   // the application's menu label, in English
    const char *purpose; // what to choose it for, in English: the menu's tool tip
    RenderFlags flags;   // what the renderers are asked for
    bool jitters;        // jitter applies on every output (otherwise as the output's renderer has it)
    bool neverJitters;   // jitter changes nothing on any output
    bool takesLobes;     // the kernel's lobes are a setting (ConversionSettings::lobes)
};
extern const ConversionFilterRow kConversionFilters[kConversionFilterCount];

// "gaussian", "area" and "lanczos", the names the command line takes.
const char *ConversionFilterName(ConversionFilter filter);
// Sets *outFilter to the filter of that name and returns true, or returns false.
bool FindConversionFilter(const char *name, ConversionFilter *outFilter);

// Where an input's map lies when it covers only part of the sphere.
struct ConversionPlacement {
    bool limited;     // the map covers only `extent` (its projection's placedConstructor reads it)
    MapExtent extent; // degrees
    // A map centred on a pole (a projection with a poleConstructor or poleRenderRows): its pole
    // and limit when given, otherwise kDefaultMapPole's; a georeferenced polar map's own
    // rectangle of the polar plane (MapPole's placed), which its geotransform tells.
    bool poleGiven;
    MapPole pole;
    // The map's own centre, a rotation of the sphere for this input alone, in degrees: the
    // meridian at the middle of a cylindrical map, at the centre of an orthographic view (with
    // its latitude) and straight down from (north) or up from (south) a polar map's pole, which
    // its projection otherwise puts at 0. A georeferenced map's CRS tells them (its central
    // meridian and latitude of origin).
    double centreLongitude;
    double centreLatitude;
};

// The pole of a placement: its own when given, otherwise the north pole to 60 degrees.
inline MapPole ConversionPlacementPole(const ConversionPlacement &placement)
{
    return placement.poleGiven ? placement.pole : kDefaultMapPole;
}

// One input file: its projection (or auto), its path and its placement.
struct ConversionInput {
    const Projection *projection;
    const char *path;
    ConversionPlacement placement;
};

// The most input files of one conversion (a mosaic of maps).
inline constexpr uint32_t kConversionMaxInputs = 64;

struct ConversionSettings {
    const Projection *input;    // the input file's projection (or auto); null when a generator makes the source
    const Generator *generator; // null when an input file is read
    const char *inputPath;      // the input file, with input
    const Projection *output;
    const char *outputPath;     // kConversionStandardOutput for standard output
    uint64_t size; // 0: the output projection's default size
    bool fast;
    bool jitter;
    ConversionFilter filter;
    // The lanczos kernel's lobes, kRenderMinLobes to kRenderMaxLobes; 0: the default
    // (kRenderDefaultLobes; kRenderFastLobes with fast).
    uint32_t lobes;
    VelMatrix transform; // the mirror and the rotations, in the order given
    // Samples of the written file: 16 bits (PNG, TIFF), 32 for 32-bit floats (TIFF, OpenEXR), or
    // anything else for the format's own default (8 bits; half floats for OpenEXR, RGBE for HDR).
    uint32_t bitDepth;
    uint32_t quality; // of a JPEG or WebP output, 1..100; 0: the default
    // With limitRows, only these rows of the output image are rendered, and written as an image
    // of their own (a band that JoinConversionBands puts together with the others).
    bool limitRows;
    RenderRows rows;
    // With limitFace, for the faces output: only face `face` (0..5, +x to -z as kCubeFaces has
    // them) is rendered and written, to its own face file alone, which is then the same file as
    // that face's of a whole run. The other five files are left as they are.
    bool limitFace;
    uint32_t face;
    // Of a texture output (kProjectionTexture): every mip level from the size down to 1 x 1, each
    // rendered from the source at its own size (otherwise one level); RGB9E5 texels; Zstandard
    // supercompression (KTX2).
    bool mips;
    bool sharedExponent;
    bool zstd;
    ConversionPlacement placement; // of the input file
    ConversionPlacement outputPlacement; // of the output: its pole
    // Further input files, each drawn over the ones before it (the first being input and
    // inputPath): at each point the last that has data there, blended over the earlier ones by
    // its alpha (MosaicSource.h); where none has data the output is clear. Not with a generator.
    uint32_t moreInputCount;
    ConversionInput moreInputs[kConversionMaxInputs - 1];
    // The body whose sphere a TIFF output's CRS is drawn on: a name PROJ knows ("Moon", "Mars");
    // null: the body of a georeferenced input, else the Earth.
    const char *body;
    // A TIFF output of a projection that a CRS describes written as a Cloud Optimized GeoTIFF,
    // with overviews.
    bool cloudOptimized;
};

// The input files of the settings: 0 with a generator, otherwise 1 + moreInputCount.
uint32_t ConversionInputCount(const ConversionSettings &settings);
// Input file i of the settings (0: input, inputPath and placement).
ConversionInput ConversionInputAt(const ConversionSettings &settings, uint32_t i);
// The settings with input file i as their only input.
ConversionSettings ConversionSettingsOfInput(const ConversionSettings &settings, uint32_t i);
// Whether the placement fits its input's projection: an extent only on a projection with a
// placedConstructor, and one that MapBoundsOfExtent accepts. Otherwise the one-line refusal goes
// is reported: "--extent does not apply to -i cube: only latlong maps can cover part of the sphere.",
// "--extent: south (60) must be less than north (0).", "--extent: latitudes lie between -90 and
// 90 (120 was given).", "--extent: longitudes lie between -180 and 360 (400 was given).",
// "--extent: west and east (10, 10) must be more than 0 and at most 360 degrees apart.". A
// guessed input (auto) may take an extent, which is refused once it is read unless the file is
// georeferenced (its CRS tells its projection): a plain image's shape tells its layout only for
// whole maps.
bool CheckConversionPlacement(const Projection *projection, const ConversionPlacement &placement,
                              const FPMDiagnostics &diagnostics);
// CheckConversionPlacement of every input file, and no more than kConversionMaxInputs of them.
bool CheckConversionInputs(const ConversionSettings &settings, const FPMDiagnostics &diagnostics);

// The output path that stands for standard output, where the image is written as PNG (a file of
// that name is "./-").
inline constexpr const char kConversionStandardOutput[] = "-";

// No input, output or paths, the identity transform, eight bits.
ConversionSettings DefaultConversionSettings(void);
bool ConversionWritesStandardOutput(const ConversionSettings &settings);
// The open descriptor of this process that the output is written into, as a PNG stream: 1 for
// "-", N for a name of descriptor N (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N, or a
// link to one), whatever file it is open on, so that a file standard output appends to is
// appended to, not replaced; -1 for a file written by name.
int ConversionOutputDescriptor(const ConversionSettings &settings);
// Whether the render samples at random with jitter: the area filter on every output, the
// Gaussian on the outputs whose renderer has it; false: jitter changes nothing.
bool ConversionJitterApplies(const ConversionSettings &settings);
RenderFlags ConversionRenderFlags(const ConversionSettings &settings);
// The memory the filter takes beside an input of `faces` maps of this size and storage: for
// lanczos about the float pixels of the maps' prefiltered levels (a third of their pixel count,
// 16 bytes each), and those of the maps themselves where a compact map is decoded for it; 0 for
// the others.
uint64_t ConversionFilterBytes(const ConversionSettings &settings, FPMSize inputSize, FPMStorage storage,
                               uint32_t faces);
// settings.size, or the output projection's default size when it is 0.
uint64_t ConversionOutputSize(const ConversionSettings &settings);

// The width and height of the whole output image at the settings' size (rows or not); false when
// either does not fit 64 bits.
bool ConversionOutputDimensions(const ConversionSettings &settings, uint64_t *outWidth, uint64_t *outHeight);
// Whether the settings' rows, when limited, lie within the output image; otherwise the refusal,
// naming the height, is reported.
bool CheckConversionRows(const ConversionSettings &settings, const FPMDiagnostics &diagnostics);
// Whether where the output goes can take it, as a run checks it before any work (each of the six
// files for faces); otherwise its failure line ("Could not write %s: %s") is reported.
bool CheckConversionOutput(const ConversionSettings &settings, const FPMDiagnostics &diagnostics);

// before, then about x, then about z, then about y, by angles in degrees (matrix products on
// row vectors, in that order). The command line's --rotate appends
// ConversionRotation(kIdentityMatrix, ...) to what came before it; the application's settings
// are ConversionRotation(ConversionMirrored(kIdentityMatrix) or kIdentityMatrix, x, y, z).
VelMatrix ConversionRotation(VelMatrix before, float xDegrees, float yDegrees, float zDegrees);
// before, then the mirror through the y-z plane.
VelMatrix ConversionMirrored(VelMatrix before);

// The format of the output file, which its name chooses (FPMFileFormatForOutput); null for an
// extension that names no format written, *outExtension then pointing at it. The six face files
// of faces are in the format that the output name's extension chooses.
const FPMFileFormatInfo *ConversionOutputFormat(const ConversionSettings &settings, const char **outExtension);
// The options of FPMWriteImageFile that the bit depth asks for.
uint32_t ConversionWriteOptions(const ConversionSettings &settings);
// Writes a rendered map as the settings' output file (outputPath, in the format its name chooses,
// at bitDepth and quality; a PNG on standard output for kConversionStandardOutput), as a run
// does: for faces the six face files of the strip, all or none (CubeFaceFiles.h). The image file
// code's errors and warnings go to the diagnostics. A name that chooses no format is refused with
// the reason "no format is written for ".xyz".".
bool WriteConversionOutput(const ConversionSettings &settings, FPMPixMapRef map, const FPMDiagnostics &diagnostics);
// The same for a render made row by row, as a run writes it: the rows are rendered and written a
// band at a time, never held whole (the faces' files one after the other); the diagnostics'
// progress is of the rows written, rows.progress of the rows rendered (and may stop the write).
bool WriteConversionRows(const ConversionSettings &settings, FPMRowSource rows, const FPMDiagnostics &diagnostics);

// The body a TIFF output is drawn on when neither the settings nor the input name one.
inline constexpr const char kConversionDefaultBody[] = "Earth";
// What a TIFF output of the settings carries: its CRS family and geotransform on the unit sphere
// (of its rows, when limited), on the settings' body (or kConversionDefaultBody). False for an
// output no CRS describes (the cube layouts), for other formats and for standard output.
bool ConversionOutputGeoreference(const ConversionSettings &settings, FPMGeoOutput *outGeo);
// The geotransform of a whole map of the projection's (of family crs) on the unit sphere, of
// width x height pixels, as its TIFF output carries it (a polar map's of that pole and limit);
// false for a projection no CRS describes.
bool ProjectionGeoTransform(const Projection &row, uint64_t width, uint64_t height, double outTransform[6],
                            MapPole pole = kDefaultMapPole);
// The CRS family of the projection's maps of that pole: the row's own, or for a polar map of the
// south pole kFPMGeoPolarSouth.
FPMGeoFamily ProjectionFamily(const Projection &row, MapPole pole);

// The texels of a texture output: RGB9E5 when asked, 32-bit floats for bitDepth 32, otherwise half
// floats for an input of float samples (floatInput: a float or half file) and 8-bit sRGB for any
// other input and for a generator.
FPMTexelFormat ConversionTexelFormat(const ConversionSettings &settings, bool floatInput);
// Whether a map was read from float samples (a float or half file), which a texture output holds
// as half floats unless asked otherwise.
bool ConversionInputHoldsFloats(FPMPixMapRef input);
// The bit depth that stands for RGB9E5 texels, as sharedExponent does (the application's samples).
inline constexpr uint32_t kConversionSharedExponentDepth = 9;
// Renders a texture output (kProjectionTexture) from the source and writes it to outputPath:
// every level at its own size with settings.mips (otherwise one), the texels of
// ConversionTexelFormat, streamed a band at a time. The renderer's reasons and the file's messages
// are reported; the progress hears of the rows of every level together and may stop the write,
// which then fails without a message.
bool WriteConversionTexture(const ConversionSettings &settings, bool floatInput, SphericalPixelSource source,
                            const FPMDiagnostics &diagnostics);
// Refuses, reporting one line, what a texture or its absence cannot take, before any
// work: the output type and the file name's format must agree (a texture container written by
// its own type, -o ktx2 NAME.ktx2), levels only for a texture container and at a power-of-two
// size, RGB9E5 only there and not with 32-bit floats, Zstandard only where the container has it,
// and no rows of a texture. True when nothing is in the way (and for other outputs).
bool CheckConversionTexture(const ConversionSettings &settings, const FPMDiagnostics &diagnostics);

// The steps of a conversion, in order; a run's result names the one that failed.
typedef uint32_t ConversionStep;
enum : ConversionStep {
    kConversionStepNone = 0, // nothing failed
    kConversionStepRead,     // the input file could not be read
    kConversionStepReader,   // the input projection's reader refused the image
    kConversionStepGenerator,
    kConversionStepTransform, // the transformer could not be set up
    kConversionStepRender,    // the renderer failed (or was stopped through the progress callback)
    kConversionStepWrite,
    kConversionStepJoin, // the bands of a join do not fit together
};

// A built source and the destructor of its context (null: nothing to end).
struct ConversionSource {
    SphericalPixelSource source;
    SphericalPixelSourceDestructorFunction destructor;
};

// What a georeferenced input file says of itself, as -i auto takes it: the input projection of its
// CRS's family, the part of the sphere its geotransform covers (as --extent gives it; not limited
// for a whole map that begins at -180 degrees), and its datum's body (PROJ's name) and radius.
struct ConversionGeoreferencedInput {
    const Projection *projection; // null: the file carries no georeferencing, or is read as named
    ConversionPlacement placement;
    char body[64];
    double radius; // metres
};
// Tells a georeferenced input file's projection, placement and body (FPMReadGeoreference through
// GDAL). A file without georeferencing, and one whose CRS is not of the family of a named input
// (named: null for auto), which is then read as named, leave out->projection null. False, with the
// refusal reported ("Could not use moon.tif as input: its projection "Lambert Conformal Conic" is
// not one Kartovel reads.", "... it covers part of the mercator map only.", an extent
// CheckConversionPlacement refuses), for a georeferenced file Kartovel cannot read.
bool TellGeoreferencedInput(const char *path, const Projection *named, ConversionGeoreferencedInput *out,
                            const FPMDiagnostics &diagnostics);
// Whether a georeferenced input (at path) maps the body of the georeferenced input at firstPath:
// the same body name and radius, as every input of one conversion must. Refusal: "Could not use
// mars.tif as input: it maps Mars (radius 3396190 m), moon.tif maps Moon (radius 1737400 m)."
bool CheckConversionInputBody(const char *path, const ConversionGeoreferencedInput &told, const char *firstPath,
                              const ConversionGeoreferencedInput &first, const FPMDiagnostics &diagnostics);

// The input projection that an input tells by itself, as -i auto and every image the application
// opens are told: faces when the path names a set of face files (IsCubeFaceFilePath: one of the
// six files of a set, or NAME.EXT with the set beside it); otherwise the one-file layout of
// exactly the image's aspect ratio (ProjectionForImageSize). Null when neither tells; before the
// image is read (a size of 0 x 0) only the path can.
const Projection *GuessInputProjection(const char *path, uint32_t width, uint32_t height);

// Rows first to end - 1 of an input image imageHeight rows high.
struct ConversionRowWindow {
    uint32_t imageHeight;
    uint32_t first;
    uint32_t end;
};

// Sets up the rows of the settings' output of this size: its projection's renderer, with the output
// placement's pole for a map centred on one (as RowRenderFunction otherwise).
bool ConversionRenderRows(const ConversionSettings &settings, uint64_t size, RenderFlags flags,
                          SphericalPixelSource source, const FPMDiagnostics &diagnostics, RenderedRows *outRows);

// Builds the source chain of the settings over input (ignored for a generator), the map of the
// settings' first input file with its placement. Returns the step that failed,
// kConversionStepNone on success; the lower layer's reason, if it gave one (the cube readers name
// the dimension they refuse), has been reported. On failure *outSource holds nothing.
ConversionStep BuildConversionSource(const ConversionSettings &settings, FPMPixMapRef input,
                                     ConversionSource *outSource, const FPMDiagnostics &diagnostics);
// The same over the maps of every input file of the settings (ConversionInputCount of them, in
// order; the projections told, not auto): one input's reader, or the mosaic of them all, then the
// transform. windows, when not null, holds for each input the window of its rows that its map
// holds (imageHeight 0: the whole image). On a reader's failure *outFailed is that input's index.
ConversionStep BuildConversionMosaicSource(const ConversionSettings &settings, const FPMPixMapRef *maps,
                                           const ConversionRowWindow *windows, ConversionSource *outSource,
                                           uint32_t *outFailed, const FPMDiagnostics &diagnostics);
// Whether a run of the settings reads only a window of its input's rows: a part of the output
// (rows, or one face of faces) rendered from a lat-long file, not jittered (jittered samples
// differ from one pass to the next).
bool ConversionReadsRowWindow(const ConversionSettings &settings);
// The rows of an imageSize lat-long input that the samples of the settings' part reach, after the
// transform and with the margin of bilinear sampling: found exactly, by a pass over every sample
// direction of the part that reads no pixel, with the diagnostics' progress (whose answer may stop
// the pass). False, with the renderer's reason reported, when the part cannot be rendered at all.
bool FindConversionRowWindow(const ConversionSettings &settings, FPMSize imageSize, ConversionRowWindow *outWindow,
                             const FPMDiagnostics &diagnostics);
// BuildConversionSource over a lat-long input of which windowMap holds the window's rows. With a
// guard (null: none), a sample that reaches past them sets *guard.
ConversionStep BuildConversionWindowSource(const ConversionSettings &settings, FPMPixMapRef windowMap,
                                           ConversionRowWindow window, std::atomic<bool> *guard,
                                           ConversionSource *outSource);
// The rows of a rendered image (width x height) that the settings write: their rows, one face of
// faces, or all of them. False, with the refusal reported, for rows outside the image.
bool ConversionPartRows(const ConversionSettings &settings, uint32_t width, uint32_t height, RenderRows *outRows,
                        const FPMDiagnostics &diagnostics);

// Ends the chain and empties *source; an empty source is left alone.
void DestroyConversionSource(ConversionSource *source);

// What a run tells its front end.
typedef uint32_t ConversionStage;
enum : ConversionStage {
    kConversionReading,   // before the input file is read (not for a generator)
    kConversionRendering, // before the render
    kConversionRendered,  // after the render, whether it succeeded or not
    kConversionWriting,   // the file is written while the render goes on: what is left once it is done
    kConversionDone,
};

// What a run tells its front end, each with diagnostics.context. The diagnostics' messages are the
// errors, a reader's or renderer's reason as it comes and, last, the failure line of the step that
// failed (which gives the image file code's first error as its reason), and the image file code's
// warnings; their progress is the render's, in rows, and may stop it.
struct ConversionCallbacks {
    FPMDiagnostics diagnostics;
    void (*stage)(ConversionStage stage, void *context); // may be null
    // Of reading the input file and of the writing that is left once the render is done; null:
    // none. Its answer is ignored: reading and writing are not stopped.
    FPMProgressFunction fileProgress;
};

// Runs the whole conversion: the input read into a compact map, the output rendered and written a
// band at a time (WriteConversionRows), so that no whole output map is held. Where the output goes
// is checked first (FPMCheckOutputFile; for faces, each of the six files), so that an output that
// cannot be written fails before any stage begins and nothing is created. A guessed input (auto) is
// told from the input path or the image's size; faces are read from, and written to, six files
// (CubeFaceFiles.h), written one after the other as their rows are rendered. The output file is
// opened when the render starts and written as rows are rendered; the writing stage comes once the
// last row is rendered. On failure the last error is the failure line of the step: "Could not
// load %s: %s" (the reason of a map that could not be had is what it needed, "needs 8.0 GiB for
// a 65536 x 32768 map"), "Could not tell the layout of %s (%u x %u pixels): use -i latlong, cube,
// cubex, hstrip, vcross or faces.", "Could not use %s as %s input." (when the image's shape
// fits another layout, "Could not use %s as %s input: its shape fits -i %s (which -i auto
// chooses)."), "Could not set up generator %s.", "Internal error: failed to set up transformation
// matrix.", "Rendering failed." or "Could not write %s: %s", where the first line of the image
// file code's first error is the reason and, for faces, the file named is the face file that
// failed; or, before anything else, "The faces layout writes six files; give it a file name."
// for faces written to standard output. With limitFace only the face's file is checked and
// written. Returns the failed step, kConversionStepNone when the file was written.
ConversionStep RunConversion(const ConversionSettings &settings, const ConversionCallbacks &callbacks);

// Stacks the images of the bands, top to bottom in the order given, into one image and writes it
// as the settings' output file, exactly as a run writes a rendered map: the bands of a render
// split by rows, written losslessly, give the file of the whole render, a GeoTIFF's CRS and
// geotransform included (the first band's, whose top edge is the render's). Only the settings of the
// written file count (outputPath, bitDepth, quality); where the output goes is checked first, as
// for a run. Stages: kConversionReading, kConversionWriting, kConversionDone. Failure lines: "Could
// not load %s: %s" (a band), "Could not join %s: it is %u pixels wide, the bands before it %u.",
// "Could not join the bands." (after the reason, "Could not create a %llu by %llu pixel pixmap.")
// and "Could not write %s: %s". bandCount is at least 1.
ConversionStep JoinConversionBands(const ConversionSettings &settings, const char *const *bandPaths,
                                   size_t bandCount, const ConversionCallbacks &callbacks);

// Puts the six face files of a faces output written elsewhere, by parts (the face files of
// fromPath, NAME_px.EXT ... as --face writes them), in the place of the six of outputPath, all or
// none, as a whole faces run commits its files: each target is checked first, as for a run; each
// file is copied into a temporary beside its target, and the six take their names together, the
// renames before a failed one undone. The files of fromPath are left as they are. Stages:
// kConversionWriting, kConversionDone. Failure lines: "Could not load %s: %s" (a face file of
// fromPath) and "Could not write %s: %s" (a target).
ConversionStep CommitConversionFaces(const char *outputPath, const char *fromPath,
                                     const ConversionCallbacks &callbacks);
