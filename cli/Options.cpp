#include "Options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "KartovelVersion.h"
#include "conversion/ConversionOptions.h"
#include "conversion/CubeFaceFiles.h"
#include "imageio/FPMCubeTexture.h"
#include "imageio/FPMImageFile.h"

const Handler sHandlers[] = {
    {"output", 'o', 2, ParseOutput, "<outType> <outFile>", true,
     "Type and name of output file. Type must be one of: ", TypeList::kOutputs},
    {"input", 'i', 2, ParseInput, "<inType> <inFile>", false,
     "Type and name of input file. Up to 64 may be given, each drawn over the ones before it: each point of the "
     "sphere takes the last input that has data there, blended over the earlier ones by its alpha (a tile with a "
     "feathered edge blends); where no input has data the output is transparent, black in a file without alpha. "
     "Type must be one of: ",
     TypeList::kInputs},
    {"extent", '\0', 4, ParseExtent, "<west> <south> <east> <north>", false,
     "The part of the sphere that the map of the -i before it covers, in degrees: longitudes -180 to 180 or 0 "
     "to 360, west to east (across the 180 meridian when east is less than west), latitudes -90 to 90. Outside "
     "it that input has no data. A georeferenced input's own extent comes from its geotransform; a given "
     "--extent wins over it. For the maps that can cover part of the sphere: ",
     TypeList::kPlacedInputs},
    {"pole", '\0', 1, ParsePole, "<pole>", false,
     "The pole that the map of the -i or -o before it is centred on: north (the default) or south. The north "
     "pole's map has longitude 0 at the bottom, the south pole's at the top, east to the right in both (the "
     "planetary convention). A georeferenced polar input's own pole and the rectangle it covers come from its CRS "
     "and geotransform; with -i polar, a given --pole or --polar-limit wins over them. For the maps centred on a pole: ",
     TypeList::kPoleMaps},
    {"polar-limit", '\0', 1, ParsePolarLimit, "<degrees>", false,
     "The latitude, in degrees from the equator, that the map of the -i or -o before it reaches at the middles "
     "of its edges (default 60): more than 0 and less than 90. Beyond it a rendered map is transparent. For the "
     "maps centred on a pole: ",
     TypeList::kPoleMaps},
    {"generate", 'g', 1, ParseGenerate, "<generator>", false,
     "Draw the input with a generator instead of reading a file; a later -g replaces the -i before it, and a "
     "later -i the generator. Generator must be one of: ",
     TypeList::kGenerators},
    {"size", 'S', 1, ParseSize, "<size>", false,
     "Size of output, in pixels as each type counts them (the cube layouts and textures: the edge of a face). "
     "Left out, for each type, with the image it makes: ",
     TypeList::kSizes},
    {"fast", 'F', 0, ParseFast, nullptr, false, "Use faster, low-quality rendering.", TypeList::kNone},
    {"jitter", 'J', 0, ParseJitter, nullptr, false,
     "Use jittering for slower, slightly noisy rendering which may look better in some cases.", TypeList::kNone},
    {"filter", '\0', 1, ParseFilter, "<filter>", false,
     "Resampling filter, the first the default; see THE FILTERS below. Filter must be one of: ", TypeList::kFilters},
    {"lobes", '\0', 1, ParseLobes, "<lobes>", false,
     "With --filter lanczos, the lobes of its kernel, from 2 to 8 (default 6; 2 with --fast): more lobes are "
     "sharper and ring a little more at hard edges, and cost more.",
     TypeList::kNone},
    {"sixteen-bit", '\0', 0, ParseSixteenBit, nullptr, false,
     "Save in sixteen bit per channel format (instead of eight-bit-per-channel format). PNG and TIFF only.",
     TypeList::kNone},
    {"float", '\0', 0, ParseFloat, nullptr, false,
     "Save 32-bit floating point samples, linear and unclamped. TIFF, OpenEXR and the texture containers "
     "(-o ktx2, -o dds) only.",
     TypeList::kNone},
    {"mips", '\0', 0, ParseMips, nullptr, false,
     "With -o ktx2 or -o dds, write every mip level from the size down to 1 x 1, each rendered from the input at "
     "its own size with the chosen filter and quality, so that no level has a seam; the size must be a power of "
     "two. Levels need a texture container: the image outputs hold one level.",
     TypeList::kNone},
    {"rgb9e5", '\0', 0, ParseRGB9E5, nullptr, false,
     "With -o ktx2 or -o dds, save the shared-exponent RGB9E5 samples, the compact HDR format every GPU "
     "samples (no alpha).",
     TypeList::kNone},
    {"zstd", '\0', 0, ParseZstd, nullptr, false,
     "With -o ktx2, supercompress every level with Zstandard.", TypeList::kNone},
    {"body", '\0', 1, ParseBody, "<body>", false,
     "The body whose sphere the CRS of a .tif output of latlong, mercator, gall-peters, orthographic or polar is "
     "drawn on: a name PROJ knows (Moon, Mars, Earth...). Left out: the body of a georeferenced input, otherwise the "
     "Earth (so for the generators).",
     TypeList::kNone},
    {"cog", '\0', 0, ParseCog, nullptr, false,
     "Write the .tif output of latlong, mercator, gall-peters, orthographic or polar as a Cloud Optimized GeoTIFF, "
     "tiled and with overviews (GDAL's COG driver).",
     TypeList::kNone},
    {"quality", '\0', 1, ParseQuality, "<quality>", false,
     "Quality of a JPEG or WebP output, from 1 to 100 (default 95).", TypeList::kNone},
    {"flip", 'L', 0, ParseFlip, nullptr, false,
     "Mirror the texture in 3D space (through the YZ plane) while rendering. This produces an \"inside-out\" "
     "texture.",
     TypeList::kNone},
    {"rotate", 'R', 3, ParseRotate, "<rx> <ry> <rz>", false,
     "Rotate the planet while rendering, by angles in degrees: first by ry about its own axis (y, through the "
     "north pole), then by rz about z and by rx about x, which tilt the axis (z points at latitude 0, longitude "
     "0 of the unrotated map, x at longitude 90 east). -R 0 90 0 brings longitude 90 east to the middle; "
     "several --rotate and --flip apply in the order given.",
     TypeList::kNone},
    {"rows", '\0', 1, ParseRows, "<A:B>", false,
     "Render only rows A to B-1 of the output image and write them as an image of their own, a band for "
     "--join.",
     TypeList::kNone},
    {"face", '\0', 1, ParseFace, "<face>", false,
     "With -o faces, render and write only the file of this face, NAME_<face>.EXT: one of px, nx, py, ny, pz, nz.",
     TypeList::kNone},
    {"join", '\0', 2, ParseJoin, "<outFile> <band>...", false,
     "Render nothing: stack the bands named by the rest of the command line, in order, into outFile, written as "
     "a render writes it (--sixteen-bit, --float and --quality apply). The options of a render may be given and "
     "do nothing.",
     TypeList::kNone},
    {"commit-faces", '\0', 2, ParseCommitFaces, "<outFile> <fromFile>", false,
     "Render nothing: put the six face files of fromFile (fromFile_px.EXT ...), written by --face parts, in the "
     "place of outFile's six, all or none.",
     TypeList::kNone},
    {"dry-run", '\0', 0, ParseDryRun, nullptr, false,
     "Print the type, width, height, file format, bytes of pixels and name of each file the command line "
     "would write, then the memory the conversion needs, and render nothing.",
     TypeList::kNone},
    {"help", 'H', 0, ParseHelp, nullptr, false, "Show this help (-h as well).", TypeList::kNone},
    {"version", 'V', 0, ParseVersion, nullptr, false, "Show version number.", TypeList::kNone},
    {"quiet", 'Q', 0, ParseQuiet, nullptr, false, "Don't print progress information.", TypeList::kNone},
};
const size_t kHandlerCount = std::size(sHandlers);

// Further long names of options, not in the help's list of options: --generator, which the help's
// examples use, for --generate.
static const struct {
    const char *alias;
    const char *name;
} sAliases[] = {
    {"generator", "generate"},
};
// Further short names: -h, which every program answers with its help.
static const struct {
    char alias;
    char shortName;
} sShortAliases[] = {
    {'h', 'H'},
};

static const char kHelpText[] = R"(
Kartovel reads a texture map from an input file or a generator function, and
writes it to an output file. In so doing, it may change the projection and scale
of the map, and may rotate it around the planet.

Quality comes first: each output pixel is a Gaussian-weighted mean of 121
samples (9 with --fast), with --filter area the mean of its footprint, or with
--filter lanczos an ideal low-pass over the ellipse the pixel covers in the
input, computed in linear floating point on all processors. On a desktop
machine a 4096 x 2048 map becomes six 1024-pixel cube faces in about a second.

EXAMPLES:
kartovel --output cube "cubemap.png" --input latlong "original.png" --size 512
    Reads original.png, treated as a latitude-longitude map, and remaps it to a
    cube map with a side length of 512 pixels.

kartovel -o c cubemap.png -i l original.png -S 512
    Same as above, only less legible for extra geek cred.

kartovel -o cube grid.png --generator grid1 --fast --rotate 30 0 0 --flip
    Generate a grid, tilted 30 degrees and projected onto an inside-out cube map
    at low quality.

kartovel -o mercator top.png -i latlong original.png -S 4096 --rows 0:2048
kartovel -o mercator bottom.png -i latlong original.png -S 4096 --rows 2048:4096
kartovel --join mercator.png top.png bottom.png
    Render a Mercator map in two halves, on two machines if you like, and join
    them into the very file that one render would have written.

THE PROJECTION TYPES:
    latlong: Equirectangular projection. In this format, the intervals between
             pixels are constant steps of latitude and longitude. This is
             conceptually simple, but inefficient; lots of pixels are crammed
             together tightly near the poles.
       cube: The surface is divided into six equal areas, which are projected
             onto squares. These are then stacked vertically, in the following
             order:
             +x, -x, +y, -y, +z, -z.
      cubex: The same projection as cube, but the squares are rearranged into a
             more human-friendly layout (which can be printed and folded into a
             cube if you're bored).
     hstrip: The same faces side by side, from left to right, in the order of
             cube.
     vcross: The same faces as a cross of 3 x 4 squares: +y on top, -x, +z and
             +x across, then -y and -z (turned by 180 degrees) below +z.
      faces: The same faces as six files, NAME_px.EXT, NAME_nx.EXT, NAME_py.EXT,
             NAME_ny.EXT, NAME_pz.EXT and NAME_nz.EXT for the file NAME.EXT.
             NAME_posx.EXT ... NAME_negz.EXT are read too.
       ktx2: The same faces as one cube texture in a KTX2 file (NAME.ktx2), as
             Vulkan, three.js, Babylon.js and Godot load it; with --mips all
             its mip levels, each rendered from the input at its own size.
        dds: The same as a DirectDraw Surface cube texture (NAME.dds), as
             Direct3D, Unreal and Unity load it.
       auto: Input only: faces for a file NAME_px.EXT or one beside NAME.EXT,
             otherwise told from the image's aspect ratio (latlong and the
             cube layouts only: a square image could be several maps).
   mercator: An angle-preserving map projection. The traditional projection for
             sailors and people who can't be bothered to choose a more
             appropriate projection for whatever they're doing. Entirely
             unsuitable for texturing, but possibly useful if you want a wall
             map. Read as an input, it has no data beyond 85.05 degrees of
             latitude.
gall-peters: A variant of the cylindric equal-area projection, in which the
             proportions between different areas are preserved.
orthographic:
             The planet as seen from far away: a square image holding the disc
             of one hemisphere, north up and east to the right, with latitude
             0, longitude 0 (after any rotation and flip) in the centre. Outside
             the disc the image is transparent. Read as an input, the far
             hemisphere has no data.
      polar: Polar stereographic, the standard map of a planet's poles: a
             square image centred on the pole (--pole north or south), whose
             edges reach --polar-limit degrees of latitude (60) at their
             middles. The north pole's map has longitude 0 at the bottom, the
             south pole's at the top, east to the right in both. Beyond the
             limit the image is transparent; read as an input, the whole square
             is read and outside it there is no data.

THE FILE FORMATS:
      input: PNG, JPEG, TIFF, OpenEXR, Radiance HDR, WebP and every other format
             OpenImageIO reads, recognised by the file's content. Integer
             samples are read with gamma 2.2, float samples as linear light.
             Georeferenced rasters (GeoTIFF and COG, PDS3, PDS4, ISIS3, VRT,
             JPEG 2000) are read through GDAL: with -i auto their CRS
             chooses the type and their geotransform the extent (0 to 360
             or -180 to 180, or a part of the sphere), unless --extent is
             given, or a polar cap's rectangle (with -i polar, unless --pole
             or --polar-limit is); a central meridian turns the map about the
             pole; their no-data is transparent.
     output: Chosen by the output file's extension:
             .png (8 or 16 bits), .jpg or .jpeg (8 bits, no alpha),
             .tif or .tiff (8 or 16 bits, or 32-bit float), .exr (half or
             32-bit float), .hdr (Radiance RGBE, no alpha) and .webp (8 bits).
             Float outputs are linear and keep values above 1. A name without
             an extension, a pipe or a device is written as PNG. A .tif
             output of latlong, mercator, gall-peters, orthographic or polar
             is a GeoTIFF that carries its CRS and geotransform (see --body).
   textures: .ktx2 and .dds, written by -o ktx2 and -o dds: 8-bit sRGB with
             alpha for integer inputs, half floats for float inputs, 32-bit
             floats with --float, RGB9E5 with --rgb9e5. Mip levels (--mips)
             need one of these texture containers.

THE GENERATORS:
      grid1: A grid with lines spaced ten degrees apart. Longitude lines are
             blue in the northern hemisphere, green in the south. Latitude lines
             are red in the western hemisphere, teal in the east.

THE FILTERS:
   gaussian: Each pixel is a Gaussian-weighted mean of samples of its
             footprint; on cube maps they reach past the pixel's edges, which
             gives soft faces with the least shimmer. Pick it for pictures and
             textures: it is the default.
       area: Each pixel is the plain mean of the map over its own footprint,
             the true average. Pick it for maps whose averages must hold
             (albedo, elevation, measurements) and for strong reductions; it
             also gives sharper cube faces. With --jitter, one random sample
             in each of the footprint's cells, on every projection.
    lanczos: Each pixel weighs the input's own pixels inside the ellipse its
             footprint covers there (elliptical weighted averaging) by a
             windowed jinc of --lobes lobes, the radial form of a Lanczos
             kernel; strong reductions read a pyramid of the input
             prefiltered with the same kernel. The sharpest and least aliased
             of the filters: pick it for detailed maps, zone plates and strong
             reductions, where a hard edge may ring by a few percent. With
             --fast the kernel has 2 lobes; --jitter changes nothing.)";

static void PrintTypes(FILE *out, TypeList types);

// The refusals of the option parsers, one line each on standard error.
static void PrintLine(const char *message, FPMMessageKind, void *)
{
    fprintf(stderr, "%s\n", message);
}
static const FPMDiagnostics kStandardError = {PrintLine, nullptr, nullptr};

Settings DefaultSettings(void)
{
    Settings settings = {};
    settings.conversion = DefaultConversionSettings();
    return settings;
}

static const Handler *FindHandler(const char *argument);

// An output file named like one of the options ("-Q", "--quiet") is most likely an option given
// where the file name was forgotten: refused, with the way to name such a file.
static bool IsOptionName(const char *path)
{
    return path[0] == '-' && path[1] != '\0' && FindHandler(path) != nullptr;
}

bool ParseOutput(uint32_t, const char *const *arguments, int32_t *consumed, Settings *settings)
{
    *consumed = 2;
    const Projection *output = nullptr;
    if (!ParseConversionProjection(arguments[0], kProjectionOutput, &output, kStandardError)) {
        return false;
    }
    if (IsOptionName(arguments[1])) {
        fprintf(stderr, "The output file \"%s\" is named like an option; for a file of that name write ./%s\n",
                arguments[1], arguments[1]);
        return false;
    }
    settings->conversion.output = output;
    settings->conversion.outputPath = arguments[1];
    settings->conversion.outputPlacement = {};
    settings->lastMap = MapOption::kOutput;
    return true;
}

bool ParseInput(uint32_t, const char *const *arguments, int32_t *consumed, Settings *settings)
{
    *consumed = 2;
    const Projection *input = nullptr;
    if (!ParseConversionProjection(arguments[0], kProjectionInput, &input, kStandardError)) {
        return false;
    }
    ConversionSettings &conversion = settings->conversion;
    if (conversion.generator != nullptr || conversion.input == nullptr) {
        // The first input file (a generator before it gives way, as a later -g replaces the files).
        conversion.input = input;
        conversion.generator = nullptr;
        conversion.inputPath = arguments[1];
        conversion.placement = {};
        conversion.moreInputCount = 0;
        settings->lastMap = MapOption::kInput;
        return true;
    }
    if (conversion.moreInputCount + 1 >= kConversionMaxInputs) {
        fprintf(stderr, "At most %u inputs can be given (-i); %s is one more.\n", kConversionMaxInputs, arguments[1]);
        return false;
    }
    conversion.moreInputs[conversion.moreInputCount++] = {input, arguments[1], {}};
    settings->lastMap = MapOption::kInput;
    return true;
}

bool ParseExtent(uint32_t, const char *const *arguments, int32_t *consumed, Settings *settings)
{
    *consumed += 4;
    ConversionSettings &conversion = settings->conversion;
    ConversionInput *input = conversion.moreInputCount != 0 ? &conversion.moreInputs[conversion.moreInputCount - 1]
                                                            : nullptr;
    return ParseConversionExtent(arguments, input != nullptr ? input->projection : conversion.input,
                                 conversion.generator, input != nullptr ? &input->placement : &conversion.placement,
                                 kStandardError);
}

// The map of the -i or -o before a pole option (none when a generator came after the last -i).
static ConversionPoleMap PoleMap(Settings *settings)
{
    ConversionSettings &conversion = settings->conversion;
    if (settings->lastMap == MapOption::kOutput && conversion.output != nullptr) {
        return {conversion.output, "-o", &conversion.outputPlacement};
    }
    if (settings->lastMap == MapOption::kInput && conversion.generator == nullptr && conversion.input != nullptr) {
        ConversionInput *more =
            conversion.moreInputCount != 0 ? &conversion.moreInputs[conversion.moreInputCount - 1] : nullptr;
        return more != nullptr ? ConversionPoleMap{more->projection, "-i", &more->placement}
                               : ConversionPoleMap{conversion.input, "-i", &conversion.placement};
    }
    return {nullptr, "-i", nullptr};
}

bool ParsePole(uint32_t, const char *const *arguments, int32_t *consumed, Settings *settings)
{
    *consumed = 1;
    return ParseConversionPole(arguments[0], PoleMap(settings), kStandardError);
}

bool ParsePolarLimit(uint32_t, const char *const *arguments, int32_t *consumed, Settings *settings)
{
    *consumed = 1;
    return ParseConversionPolarLimit(arguments[0], PoleMap(settings), kStandardError);
}

bool ParseGenerate(uint32_t, const char *const *arguments, int32_t *consumed, Settings *settings)
{
    *consumed = 1;
    const Generator *generator = nullptr;
    if (!ParseConversionGenerator(arguments[0], &generator, kStandardError)) {
        return false;
    }
    settings->conversion.generator = generator;
    settings->conversion.input = nullptr;
    settings->conversion.inputPath = nullptr;
    settings->conversion.placement = {};
    settings->conversion.moreInputCount = 0;
    return true;
}

bool ParseSize(uint32_t, const char *const *arguments, int32_t *consumed, Settings *settings)
{
    *consumed += 1;
    return ParseConversionSize(arguments[0], &settings->conversion.size, kStandardError);
}

bool ParseFast(uint32_t, const char *const *, int32_t *, Settings *settings)
{
    settings->conversion.fast = true;
    return true;
}

bool ParseJitter(uint32_t, const char *const *, int32_t *, Settings *settings)
{
    settings->conversion.jitter = true;
    return true;
}

bool ParseFilter(uint32_t, const char *const *arguments, int32_t *consumed, Settings *settings)
{
    *consumed = 1;
    return ParseConversionFilter(arguments[0], &settings->conversion.filter, kStandardError);
}

bool ParseLobes(uint32_t, const char *const *arguments, int32_t *consumed, Settings *settings)
{
    *consumed += 1;
    return ParseConversionLobes(arguments[0], &settings->conversion.lobes, kStandardError);
}

bool ParseSixteenBit(uint32_t, const char *const *, int32_t *, Settings *settings)
{
    settings->conversion.bitDepth = 16;
    return true;
}

bool ParseFloat(uint32_t, const char *const *, int32_t *, Settings *settings)
{
    settings->conversion.bitDepth = 32;
    return true;
}

bool ParseMips(uint32_t, const char *const *, int32_t *, Settings *settings)
{
    settings->conversion.mips = true;
    return true;
}

bool ParseRGB9E5(uint32_t, const char *const *, int32_t *, Settings *settings)
{
    settings->conversion.sharedExponent = true;
    return true;
}

bool ParseZstd(uint32_t, const char *const *, int32_t *, Settings *settings)
{
    settings->conversion.zstd = true;
    return true;
}

bool ParseBody(uint32_t, const char *const *arguments, int32_t *consumed, Settings *settings)
{
    *consumed += 1;
    settings->conversion.body = arguments[0];
    return true;
}

bool ParseCog(uint32_t, const char *const *, int32_t *, Settings *settings)
{
    settings->conversion.cloudOptimized = true;
    return true;
}

bool ParseQuality(uint32_t, const char *const *arguments, int32_t *consumed, Settings *settings)
{
    *consumed += 1;
    return ParseConversionQuality(arguments[0], &settings->conversion.quality, kStandardError);
}

bool ParseFlip(uint32_t, const char *const *, int32_t *, Settings *settings)
{
    settings->conversion.transform = ConversionMirrored(settings->conversion.transform);
    return true;
}

bool ParseRotate(uint32_t, const char *const *arguments, int32_t *consumed, Settings *settings)
{
    *consumed += 3;
    return ParseConversionRotation(arguments, &settings->conversion.transform, kStandardError);
}

bool ParseHelp(uint32_t, const char *const *, int32_t *, Settings *settings)
{
    settings->help = true;
    return true;
}

bool ParseVersion(uint32_t, const char *const *, int32_t *, Settings *settings)
{
    settings->version = true;
    return true;
}

bool ParseQuiet(uint32_t, const char *const *, int32_t *, Settings *settings)
{
    settings->quiet = true;
    return true;
}

// A row number: decimal digits only, no sign or white space, within 64 bits.
static bool ParseRowNumber(const char *start, const char *end, uint64_t *outValue)
{
    if (start == end) {
        return false;
    }
    uint64_t value = 0;
    for (const char *p = start; p < end; p++) {
        if (!isdigit(static_cast<unsigned char>(*p)) || __builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<uint64_t>(*p - '0'), &value)) {
            return false;
        }
    }
    *outValue = value;
    return true;
}

bool ParseRows(uint32_t, const char *const *arguments, int32_t *consumed, Settings *settings)
{
    *consumed += 1;
    const char *argument = arguments[0];
    const char *colon = strchr(argument, ':');
    RenderRows rows = {};
    if (colon == nullptr || !ParseRowNumber(argument, colon, &rows.first) ||
        !ParseRowNumber(colon + 1, colon + strlen(colon), &rows.end)) {
        fprintf(stderr, "Could not interpret rows argument \"%s\" as A:B, the first row and the row after the last.\n",
                argument);
        return false;
    }
    settings->conversion.limitRows = true;
    settings->conversion.rows = rows;
    return true;
}

bool ParseFace(uint32_t, const char *const *arguments, int32_t *consumed, Settings *settings)
{
    *consumed += 1;
    uint32_t face = 0;
    if (!ParseConversionFace(arguments[0], &face, kStandardError)) {
        return false;
    }
    settings->conversion.limitFace = true;
    settings->conversion.face = face;
    return true;
}

bool ParseCommitFaces(uint32_t, const char *const *arguments, int32_t *consumed, Settings *settings)
{
    *consumed = 2;
    settings->conversion.outputPath = arguments[0];
    settings->commitFaces = arguments[1];
    return true;
}

bool ParseJoin(uint32_t remaining, const char *const *arguments, int32_t *consumed, Settings *settings)
{
    // The bands are the rest of the command line.
    *consumed = static_cast<int32_t>(remaining);
    settings->conversion.outputPath = arguments[0];
    settings->joinBands = arguments + 1;
    settings->joinBandCount = remaining - 1;
    return true;
}

bool ParseDryRun(uint32_t, const char *const *, int32_t *, Settings *settings)
{
    settings->dryRun = true;
    return true;
}

// A dash and one character names a short option; anything else names a long option by the text
// after one dash, or after two. So "-size" and "--size" are the same option, "-" names the empty
// string, and "--S" is the long name "S", which no option has.
static const Handler *FindHandler(const char *argument)
{
    if (argument[1] != '\0' && argument[2] == '\0') {
        char shortName = argument[1];
        for (const auto &alias : sShortAliases) {
            if (alias.alias == shortName) {
                shortName = alias.shortName;
            }
        }
        for (const Handler &row : sHandlers) {
            if (row.shortName == shortName) {
                return &row;
            }
        }
        return nullptr;
    }
    const char *name = argument[1] == '-' ? argument + 2 : argument + 1;
    for (const auto &alias : sAliases) {
        if (strcmp(alias.alias, name) == 0) {
            name = alias.name;
        }
    }
    for (const Handler &row : sHandlers) {
        if (strcmp(row.name, name) == 0) {
            return &row;
        }
    }
    return nullptr;
}

bool ParseArguments(int argc, const char *const argv[], Settings *settings)
{
    int32_t index = 1;
    while (index < argc) {
        const char *argument = argv[index];
        if (argument[0] != '-') {
            fprintf(stderr, "Expected option identifier, got \"%s\".\n", argument);
            return false;
        }
        const Handler *row = FindHandler(argument);
        if (row == nullptr) {
            fprintf(stderr, "Unknown option %s.\n", argument);
            return false;
        }
        uint32_t remaining = static_cast<uint32_t>(argc - index - 1);
        if (remaining < row->argumentCount) {
            fprintf(stderr, "Option %s requires %u argument%s.\n", argument, row->argumentCount,
                    row->argumentCount == 1 ? "" : "s");
            return false;
        }
        int32_t consumed = 0;
        if (!row->handler(remaining, argv + index + 1, &consumed, settings)) {
            return false;
        }
        if (consumed > 0) {
            index += consumed;
        }
        index += 1;
    }
    return true;
}

// The rows of a type list as "name" (letter), separated by commas.
static void PrintTypes(FILE *out, TypeList types)
{
    const char *separator = "";
    if (types == TypeList::kNone) {
        return;
    }
    if (types == TypeList::kSizes) {
        for (size_t i = 0; i < kProjectionCount; i++) {
            const Projection &row = kProjections[i];
            uint64_t width = 0, height = 0;
            if (!(row.roles & kProjectionOutput) || !row.dimensions(row.defaultSize, &width, &height)) {
                continue;
            }
            fprintf(out, "%s\"%s\" %llu %s (", separator, row.name, static_cast<unsigned long long>(row.defaultSize),
                    row.sizeMeaning);
            if (row.storage == kProjectionFaceFiles || row.storage == kProjectionTexture) {
                fprintf(out, "six faces of %llu x %llu)", static_cast<unsigned long long>(row.defaultSize),
                        static_cast<unsigned long long>(row.defaultSize));
            } else {
                fprintf(out, "%llu x %llu)", static_cast<unsigned long long>(width),
                        static_cast<unsigned long long>(height));
            }
            separator = ", ";
        }
        return;
    }
    const ConversionChoices choices = types == TypeList::kFilters        ? ConversionChoices::kFilters
                                      : types == TypeList::kGenerators   ? ConversionChoices::kGenerators
                                      : types == TypeList::kInputs       ? ConversionChoices::kInputs
                                      : types == TypeList::kPlacedInputs ? ConversionChoices::kPlacedInputs
                                      : types == TypeList::kPoleMaps     ? ConversionChoices::kPoleMaps
                                                                         : ConversionChoices::kOutputs;
    fputs(ConversionChoiceList(choices).c_str(), out);
}

void PrintHelp(FILE *out)
{
    fprintf(out, "Kartovel version %s\nkartovel", kKartovelVersion);
    for (const Handler &row : sHandlers) {
        fputs(row.required ? " " : " [", out);
        if (row.shortName != '\0') {
            fprintf(out, "-%c", row.shortName);
        } else {
            fprintf(out, "--%s", row.name);
        }
        if (row.synopsis != nullptr) {
            fprintf(out, " %s", row.synopsis);
        }
        if (!row.required) {
            fputc(']', out);
        }
    }
    fputs("\n\n", out);

    for (const Handler &row : sHandlers) {
        char names[16];
        if (row.shortName != '\0') {
            snprintf(names, sizeof names, "--%s, -%c", row.name, row.shortName);
        } else {
            snprintf(names, sizeof names, "--%s", row.name);
        }
        fprintf(out, "%*s:  %s", 16, names, row.description);
        PrintTypes(out, row.types);
        fputc('\n', out);
    }
    fprintf(out, "%s\n", kHelpText);
}

void PrintVersion(FILE *out)
{
    fprintf(out, "%s\n", kKartovelVersion);
}

bool CheckOutputFormat(const ConversionSettings &settings)
{
    return CheckConversionOutputFormat(settings, kStandardError);
}

bool CheckOutputMapSize(const ConversionSettings &settings)
{
    return CheckConversionMapSize(settings, kStandardError);
}

namespace {

// The bytes of a file's pixels as written: its channels (RGBA, RGB without alpha, RGBE for HDR)
// at its sample depth. Saturates at UINT64_MAX.
uint64_t FilePixelBytes(const FPMFileFormatInfo *format, uint32_t bitDepth, uint64_t width, uint64_t height)
{
    uint64_t pixelBytes = 4;
    if (format != nullptr && format->format != kFPMFileFormatHDR) {
        const uint64_t sampleBytes = bitDepth == 16 ? 2 : bitDepth == 32 ? 4 : format->floatByDefault ? 2 : 1;
        pixelBytes = (format->alpha ? 4 : 3) * sampleBytes;
    }
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(width, height, &bytes) || __builtin_mul_overflow(bytes, pixelBytes, &bytes)) {
        return UINT64_MAX;
    }
    return bytes;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b)
{
    uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// The bytes of a cube texture's texels: the six faces of every level written.
uint64_t TextureBytes(const ConversionSettings &settings, bool floatInput)
{
    if (settings.size > UINT32_MAX) {
        return UINT64_MAX;
    }
    const uint32_t size = static_cast<uint32_t>(settings.size);
    const FPMCubeTextureInfo info = {ConversionTexelFormat(settings, floatInput), size,
                                     settings.mips ? FPMCubeFullLevelCount(size) : 1};
    uint64_t bytes = 0;
    for (uint32_t level = 0; level < info.levelCount; level++) {
        const uint64_t face = FPMCubeFaceBytes(info, level);
        bytes = SaturatingAdd(bytes, face > UINT64_MAX / 6 ? UINT64_MAX : 6 * face);
    }
    return bytes;
}

// What a look at an input file found: its size (from the header; one row is decoded, for the
// storage) and the storage its map is held in, or the reason it cannot be read.
struct InputProbe {
    FPMSize size = {};
    FPMStorage storage = kFPMStorageFloat;
    std::string error;
};

bool ChooseFirstRow(FPMSize imageSize, uint32_t *outFirst, uint32_t *outEnd, void *context)
{
    static_cast<InputProbe *>(context)->size = imageSize;
    *outFirst = 0;
    *outEnd = imageSize.height > 0 ? 1 : 0;
    return true;
}

void KeepFirstError(const char *message, FPMMessageKind kind, void *context)
{
    auto *probe = static_cast<InputProbe *>(context);
    if (kind == kFPMMessageError && probe->error.empty()) {
        probe->error = message;
        const size_t newline = probe->error.find('\n');
        if (newline != std::string::npos) {
            probe->error.resize(newline);
        }
    }
}

bool ProbeInput(const char *path, InputProbe *probe)
{
    const FPMRowWindow window = {ChooseFirstRow, probe};
    FPMPixMapRef row = FPMCreateWithImageFileRows(path, &window, {KeepFirstError, nullptr, probe}, kFPMGammaLinear);
    if (row == nullptr) {
        if (probe->error.empty()) {
            probe->error = "could not be read.";
        }
        return false;
    }
    probe->storage = FPMGetStorage(row);
    FPMRelease(&row);
    return true;
}

// The bytes of the input map a run holds: none for a generator, the six faces of face files, the
// window of rows a part of a lat-long map needs, otherwise the whole map. False, after "Could not
// load FILE: REASON" on standard error, when the input cannot be read. *outFloat tells whether it
// holds float samples.
bool InputMapBytes(const ConversionSettings &requested, uint64_t *outBytes, bool *outFloat)
{
    *outBytes = 0;
    *outFloat = false;
    if (requested.generator != nullptr || requested.inputPath == nullptr) {
        return true;
    }
    ConversionSettings settings = requested;
    const char *path = settings.inputPath;
    const bool guessed = settings.input != nullptr && settings.input->storage == kProjectionGuessed;
    const bool faces = (settings.input != nullptr && settings.input->storage == kProjectionFaceFiles) ||
                       (guessed && IsCubeFaceFilePath(path));
    char *facePath = nullptr;
    if (faces) {
        CubeFaceFiles files;
        if (CubeFaceFilesForInput(path, &files)) {
            facePath = CubeFaceFilePath(files, 0);
            FreeCubeFaceFiles(&files);
        }
    }
    const char *probed = facePath != nullptr ? facePath : path;
    InputProbe probe;
    if (!ProbeInput(probed, &probe)) {
        fprintf(stderr, "Could not load %s: %s\n", probed, probe.error.c_str());
        free(facePath);
        return false;
    }
    free(facePath);
    *outFloat = probe.storage == kFPMStorageFloat;
    const uint64_t mapBytes = FPMStorageByteCount(probe.size, probe.storage);
    if (faces) {
        *outBytes = mapBytes > UINT64_MAX / 6 ? UINT64_MAX : mapBytes * 6; // the strip of the six
        *outBytes = SaturatingAdd(*outBytes, ConversionFilterBytes(settings, probe.size, probe.storage, 6));
        return true;
    }
    if (guessed) {
        settings.input = ProjectionForImageSize(probe.size.width, probe.size.height);
    }
    ConversionRowWindow window = {};
    if (settings.input != nullptr && ConversionReadsRowWindow(settings) &&
        FindConversionRowWindow(settings, probe.size, &window, {}) && window.end > window.first) {
        *outBytes = FPMStorageByteCount(FPMMakeSize(probe.size.width, window.end - window.first), probe.storage);
        return true;
    }
    *outBytes = SaturatingAdd(mapBytes, ConversionFilterBytes(settings, probe.size, probe.storage, 1));
    return true;
}

// The bands of rows that are rendered and encoded at once, within about this many bytes.
constexpr uint64_t kBandMemory = uint64_t(64) << 20;

} // namespace

bool PrintDryRun(FILE *out, const Settings &settings)
{
    const ConversionSettings &conversion = settings.conversion;
    uint64_t inputBytes = 0;
    bool floatInput = false;
    // Every input file's map is held at once.
    for (uint32_t i = 0; i < ConversionInputCount(conversion); i++) {
        uint64_t bytes = 0;
        bool floats = false;
        if (!InputMapBytes(ConversionSettingsOfInput(conversion, i), &bytes, &floats)) {
            return false;
        }
        inputBytes = SaturatingAdd(inputBytes, bytes);
        floatInput = floatInput || floats;
    }
    uint64_t width = 0, height = 0;
    if (!ConversionOutputDimensions(conversion, &width, &height)) {
        width = height = UINT64_MAX; // the render refuses it; the line says how far off it is
    }
    if (conversion.limitRows) {
        height = conversion.rows.end - conversion.rows.first;
    }
    const FPMFileFormatInfo *format = ConversionOutputFormat(conversion, nullptr);
    uint64_t largestFile = 0;
    auto print = [&](const char *path) {
        const uint64_t bytes = conversion.output->storage == kProjectionTexture
                                   ? TextureBytes(conversion, floatInput)
                                   : FilePixelBytes(format, conversion.bitDepth, width, height);
        largestFile = bytes > largestFile ? bytes : largestFile;
        fprintf(out, "%s %llu %llu %s %llu %s\n", conversion.output->name, static_cast<unsigned long long>(width),
                static_cast<unsigned long long>(height), format != nullptr ? format->name : "?",
                static_cast<unsigned long long>(bytes), path);
    };
    CubeFaceFiles files;
    if (conversion.output->storage != kProjectionFaceFiles || ConversionWritesStandardOutput(conversion) ||
        !CubeFaceFilesForOutput(conversion.outputPath, &files)) {
        print(conversion.outputPath);
    } else {
        width = height = conversion.size; // each file is one face
        for (uint32_t face = 0; face < 6; face++) {
            if (conversion.limitFace && face != conversion.face) {
                continue;
            }
            char *path = CubeFaceFilePath(files, face);
            print(path != nullptr ? path : conversion.outputPath);
            free(path);
        }
        FreeCubeFaceFiles(&files);
    }
    // The input map and the bands of the file being written.
    const uint64_t bands = largestFile < kBandMemory ? largestFile : kBandMemory;
    fprintf(out, "memory %llu\n", static_cast<unsigned long long>(SaturatingAdd(inputBytes, bands)));
    return true;
}

bool ParseCommandLine(int argc, const char *const argv[], Settings *settings, int *exitStatus)
{
    *settings = DefaultSettings();
    bool error = !ParseArguments(argc, argv, settings);

    if (settings->help) {
        PrintHelp(stdout);
    } else if (settings->version) {
        PrintVersion(stdout);
    }

    if (!error && settings->commitFaces != nullptr) {
        if (settings->dryRun || settings->joinBands != nullptr) {
            fprintf(stderr, "--commit-faces puts files in place: it takes no --dry-run or --join.\n");
            error = true;
        }
        *exitStatus = error ? 1 : 0;
        return !error && !settings->help && !settings->version;
    }
    const bool joining = settings->joinBands != nullptr;
    if (!error && joining) {
        if (settings->dryRun) {
            fprintf(stderr, "--dry-run describes a render, not a join.\n");
            error = true;
        }
        ConversionSettings join = settings->conversion;
        join.output = nullptr; // the options of a render do not apply
        if (!error && !CheckOutputFormat(join)) {
            error = true;
        }
        *exitStatus = error ? 1 : 0;
        return !error && !settings->help && !settings->version;
    }
    if (!error && settings->conversion.input == nullptr && settings->conversion.generator == nullptr) {
        if (!settings->help || settings->version) {
            fprintf(stderr, "No %s specified. Try kartovel --help for help.\n", "input");
        }
        error = true;
    }
    if (!error && settings->conversion.output == nullptr) {
        if (!settings->help || settings->version) {
            fprintf(stderr, "No %s specified. Try kartovel --help for help.\n", "output");
        }
        error = true;
    }
    const bool faces = settings->conversion.output != nullptr &&
                       settings->conversion.output->storage == kProjectionFaceFiles;
    if (!error && settings->conversion.limitFace && !faces) {
        fprintf(stderr, "--face applies to the faces output only.\n");
        error = true;
    }
    if (!error && settings->conversion.limitRows && faces) {
        fprintf(stderr, "--rows does not apply to faces output: use --face.\n");
        error = true;
    }
    if (!error && !CheckConversionLobes(settings->conversion, kStandardError)) {
        error = true;
    }
    settings->conversion.size = ConversionOutputSize(settings->conversion);
    if (!error && !CheckConversionRows(settings->conversion, kStandardError)) {
        error = true;
    }
    if (!error && !CheckOutputFormat(settings->conversion)) {
        error = true;
    }
    if (!error && !CheckOutputMapSize(settings->conversion)) {
        error = true;
    }
    if (error) {
        *exitStatus = settings->help || settings->version ? 0 : 1;
        return false;
    }
    if (settings->dryRun && !CheckConversionOutput(settings->conversion, kStandardError)) {
        *exitStatus = 1;
        return false;
    }
    if (settings->dryRun) {
        *exitStatus = PrintDryRun(stdout, *settings) ? 0 : 1;
        return false;
    }
    return true;
}
