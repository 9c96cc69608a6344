#include "conversion/Conversion.h"

#include "sources/SphericalFootprint.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "conversion/ConversionOptions.h"
#include "conversion/CubeFaceFiles.h"
#include "imageio/FPMGDALFile.h"
#include "imageio/FPMImageFile.h"
#include "imageio/FPMPNGWrite.h"
#include "fileio/FPMSafeReplace.h"
#include "pixmap/FPMThreads.h"
#include "pixmap/FPMGamma.h"
#include "render/RenderCommon.h"
#include "sources/MatrixTransformer.h"
#include "sources/MosaicSource.h"
#include "sources/ReadLatLong.h"
#include "sources/ReadCube.h"
#include "sources/ReadProjected.h"

bool ConversionRenderRows(const ConversionSettings &settings, uint64_t size, RenderFlags flags,
                          SphericalPixelSource source, const FPMDiagnostics &diagnostics, RenderedRows *outRows)
{
    const Projection &output = *settings.output;
    return output.poleRenderRows != nullptr
               ? output.poleRenderRows(size, flags, ConversionPlacementPole(settings.outputPlacement), source,
                                       diagnostics, outRows)
               : output.renderRows(size, flags, source, diagnostics, outRows);
}

ConversionSettings DefaultConversionSettings(void)
{
    ConversionSettings settings = {};
    settings.transform = kIdentityMatrix;
    settings.bitDepth = 8;
    return settings;
}

bool ConversionWritesStandardOutput(const ConversionSettings &settings)
{
    return settings.outputPath != nullptr && strcmp(settings.outputPath, kConversionStandardOutput) == 0;
}

namespace {

// The descriptor a name of the file system stands for: /dev/stdin, /dev/stdout, /dev/stderr,
// /dev/fd/N, /proc/self/fd/N, /proc/thread-self/fd/N and /proc/PID/fd/N of this process; -1 for
// any other name.
int DescriptorOfName(const std::string &path)
{
    static const struct {
        const char *name;
        int descriptor;
    } sStandard[] = {{"/dev/stdin", 0}, {"/dev/stdout", 1}, {"/dev/stderr", 2}};
    for (const auto &standard : sStandard) {
        if (path == standard.name) return standard.descriptor;
    }
    const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/";
    for (const std::string &prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/"),
                                     std::string("/proc/thread-self/fd/"), own}) {
        if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size() ||
            path.size() - prefix.size() > 9) {
            continue;
        }
        const std::string number = path.substr(prefix.size());
        if (number.find_first_not_of("0123456789") == std::string::npos) return std::stoi(number);
    }
    return -1;
}

} // namespace

int ConversionOutputDescriptor(const ConversionSettings &settings)
{
    if (settings.outputPath == nullptr) return -1;
    if (ConversionWritesStandardOutput(settings)) return STDOUT_FILENO;
    // The name, or the links it leads through (/dev/stdout is a link to /proc/self/fd/1), up to
    // the first that names a descriptor.
    std::string path = settings.outputPath;
    for (int links = 0; links < 40; links++) {
        const int descriptor = DescriptorOfName(path);
        if (descriptor >= 0) return descriptor;
        char target[4096];
        const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0) return -1;
        target[length] = '\0';
        const size_t slash = path.rfind('/');
        path = target[0] == '/' || slash == std::string::npos ? std::string(target)
                                                              : path.substr(0, slash + 1) + target;
    }
    return -1;
}

// In the order of ConversionFilter; the first is the default.
const ConversionFilterRow kConversionFilters[kConversionFilterCount] = {
    {"gaussian", "Gaussian",
     "Gaussian: smooth, with the least shimmer on cube maps; for pictures and textures", 0, false, false, false},
    {"area", "Area (exact mean)",
     "Area: every pixel the exact mean of the map over its footprint; for measured data such as albedo or "
     "elevation, and for strong reductions",
     kRenderAreaFilter, true, false, false},
    {"lanczos", "Lanczos",
     "Lanczos: the sharpest with the least aliasing, an ideal low-pass windowed to a few lobes that follows the "
     "map's stretch; for detailed maps and strong reductions, with a slight ringing at hard edges",
     kRenderLanczos, false, true, true},
};

bool ConversionJitterApplies(const ConversionSettings &settings)
{
    if (settings.output == nullptr || settings.filter >= kConversionFilterCount) {
        return false;
    }
    const ConversionFilterRow &row = kConversionFilters[settings.filter];
    return !row.neverJitters && (row.jitters || (settings.output->roles & kProjectionJitter) != 0);
}

const char *ConversionFilterName(ConversionFilter filter)
{
    return filter < kConversionFilterCount ? kConversionFilters[filter].name : nullptr;
}

bool FindConversionFilter(const char *name, ConversionFilter *outFilter)
{
    for (ConversionFilter filter = 0; filter < kConversionFilterCount; filter++) {
        if (strcmp(kConversionFilters[filter].name, name) == 0) {
            *outFilter = filter;
            return true;
        }
    }
    return false;
}

RenderFlags ConversionRenderFlags(const ConversionSettings &settings)
{
    RenderFlags flags =
        (settings.fast ? RenderFlags(kRenderFast) : 0u) | (settings.jitter ? RenderFlags(kRenderJitter) : 0u);
    if (settings.filter < kConversionFilterCount) {
        const ConversionFilterRow &row = kConversionFilters[settings.filter];
        flags |= row.flags;
        if (row.takesLobes) {
            flags = RenderFlagsWithLobes(flags, settings.lobes);
        }
        if (row.neverJitters) {
            flags &= ~RenderFlags(kRenderJitter);
        }
    }
    return flags;
}

uint64_t ConversionFilterBytes(const ConversionSettings &settings, FPMSize inputSize, FPMStorage storage,
                               uint32_t faces)
{
    if (settings.filter >= kConversionFilterCount || !kConversionFilters[settings.filter].takesLobes) {
        return 0;
    }
    // Levels of a quarter, a sixteenth... of the pixels: a third in all, at most the levels' budget.
    const uint64_t pixelBytes = uint64_t(inputSize.width) * inputSize.height * sizeof(FPMColor) * faces;
    uint64_t bytes = pixelBytes / 3 < kFootprintPyramidBytes ? pixelBytes / 3 : kFootprintPyramidBytes;
    // A compact map decoded into the pyramid's first level where it fits.
    if (storage != kFPMStorageFloat && pixelBytes <= kFootprintDecodedBytes) {
        bytes += pixelBytes;
    }
    return bytes;
}

uint64_t ConversionOutputSize(const ConversionSettings &settings)
{
    if (settings.size != 0 || settings.output == nullptr) {
        return settings.size;
    }
    return settings.output->defaultSize;
}

bool ConversionOutputDimensions(const ConversionSettings &settings, uint64_t *outWidth, uint64_t *outHeight)
{
    return settings.output != nullptr &&
           settings.output->dimensions(ConversionOutputSize(settings), outWidth, outHeight);
}

namespace {

// Whether rows lie within an image `height` rows high; otherwise the refusal, naming the height,
// is reported.
bool RenderRowsFit(RenderRows rows, uint64_t height, const FPMDiagnostics &diagnostics)
{
    const auto first = static_cast<unsigned long long>(rows.first);
    const auto end = static_cast<unsigned long long>(rows.end);
    char message[160];
    if (rows.first >= rows.end) {
        snprintf(message, sizeof message,
                 "Rows %llu:%llu are empty: A must be less than B (the output is %llu rows high).", first, end,
                 static_cast<unsigned long long>(height));
    } else if (rows.end > height) {
        snprintf(message, sizeof message, "Rows %llu:%llu reach past the output's height of %llu rows.", first, end,
                 static_cast<unsigned long long>(height));
    } else {
        return true;
    }
    diagnostics.Report(message);
    return false;
}

// Some rows of a row source, from `first` on, as a row source of their own; the progress is
// counted over them.
struct PartRows {
    FPMRowSource whole;
    uint32_t first;
};

bool PartRow(uint32_t y, FPMColor *pixels, void *context)
{
    const PartRows *part = static_cast<const PartRows *>(context);
    return part->whole.row(part->first + y, pixels, part->whole.context);
}

// The rows of part->whole that lie within it (RenderRowsFit).
FPMRowSource PartOfRows(PartRows *part, RenderRows rows)
{
    part->first = static_cast<uint32_t>(rows.first);
    return {part->whole.width, static_cast<uint32_t>(rows.end - rows.first), PartRow, part, part->whole.progress,
            part->whole.progressContext};
}

} // namespace

bool CheckConversionRows(const ConversionSettings &settings, const FPMDiagnostics &diagnostics)
{
    if (!settings.limitRows) {
        return true;
    }
    uint64_t width = 0, height = 0;
    if (!ConversionOutputDimensions(settings, &width, &height)) {
        height = UINT64_MAX; // beyond 64 bits: every row number fits
    }
    return RenderRowsFit(settings.rows, height, diagnostics);
}

VelMatrix ConversionRotation(VelMatrix before, float xDegrees, float yDegrees, float zDegrees)
{
    VelMatrix m = VelMatrixMultiply(before, VelMatrixForXRotation(xDegrees * kDegreesToRadians));
    m = VelMatrixMultiply(m, VelMatrixForZRotation(zDegrees * kDegreesToRadians));
    return VelMatrixMultiply(m, VelMatrixForYRotation(yDegrees * kDegreesToRadians));
}

VelMatrix ConversionMirrored(VelMatrix before)
{
    return VelMatrixMultiply(before, kMirrorXMatrix);
}

FPMGeoFamily ProjectionFamily(const Projection &row, MapPole pole)
{
    return row.crs == kFPMGeoPolarNorth && pole.pole < 0 ? kFPMGeoPolarSouth : row.crs;
}

bool ProjectionGeoTransform(const Projection &row, uint64_t width, uint64_t height, double outTransform[6],
                            MapPole pole)
{
    if (width == 0 || height == 0) return false;
    // The left and top edges and the span across and down, in the family's plane units.
    double left = 0, top = 0, across = 0, down = 0;
    switch (row.crs) {
    case kFPMGeoLatLong: left = -180, top = 90, across = 360, down = 180; break;
    case kFPMGeoMercator: left = -M_PI, top = M_PI, across = 2 * M_PI, down = 2 * M_PI; break;
    // Radians of longitude across, the sine of latitude down.
    case kFPMGeoEqualArea: left = -M_PI, top = 1, across = 2 * M_PI, down = 2; break;
    case kFPMGeoOrthographic: left = -1, top = 1, across = 2, down = 2; break;
    case kFPMGeoPolarNorth: {
        // The stereographic plane of scale 1 at the pole: the limit lies 2 PolarPlaneRadius from it.
        const double edge = 2 * PolarPlaneRadius(double(pole.limit));
        left = -edge, top = edge, across = 2 * edge, down = 2 * edge;
        break;
    }
    default: return false;
    }
    const double transform[6] = {left, across / double(width), 0, top, 0, -down / double(height)};
    std::copy(transform, transform + 6, outTransform);
    return true;
}

bool ConversionOutputGeoreference(const ConversionSettings &settings, FPMGeoOutput *outGeo)
{
    const FPMFileFormatInfo *format = ConversionOutputFormat(settings, nullptr);
    uint64_t fullWidth = 0, fullHeight = 0;
    if (settings.output == nullptr || settings.output->storage != kProjectionOneFile || format == nullptr ||
        !format->georeferenced || ConversionOutputDescriptor(settings) >= 0 ||
        !ConversionOutputDimensions(settings, &fullWidth, &fullHeight)) {
        return false;
    }
    FPMGeoOutput geo = {};
    const MapPole pole = ConversionPlacementPole(settings.outputPlacement);
    geo.family = ProjectionFamily(*settings.output, pole);
    geo.standardParallel = geo.family == kFPMGeoEqualArea ? 45 : 0;  // Gall-Peters
    geo.body = settings.body != nullptr ? settings.body : kConversionDefaultBody;
    if (!ProjectionGeoTransform(*settings.output, fullWidth, fullHeight, geo.transform, pole)) {
        return false;
    }
    if (settings.limitRows) {
        geo.transform[3] += double(settings.rows.first) * geo.transform[5];  // a band's own top edge
    }
    *outGeo = geo;
    return true;
}

const FPMFileFormatInfo *ConversionOutputFormat(const ConversionSettings &settings, const char **outExtension)
{
    return FPMFileFormatForOutput(settings.outputPath, outExtension);
}

uint32_t ConversionWriteOptions(const ConversionSettings &settings)
{
    const ProjectionRoles roles = settings.output != nullptr ? settings.output->roles : 0;
    const uint32_t environment = (roles & kProjectionLatLongEnvironment) != 0 ? uint32_t(kFPMWriteLatLongEnvironment)
                                 : (roles & kProjectionCubeEnvironment) != 0  ? uint32_t(kFPMWriteCubeEnvironment)
                                                                              : 0u;
    switch (settings.bitDepth) {
    case 16:
        return kFPMWriteSixteenBit | environment;
    case 32:
        return kFPMWriteFloat | environment;
    default:
        return environment;
    }
}

FPMTexelFormat ConversionTexelFormat(const ConversionSettings &settings, bool floatInput)
{
    if (settings.sharedExponent || settings.bitDepth == kConversionSharedExponentDepth) return kFPMTexelRGB9E5;
    if (settings.bitDepth == 32) return kFPMTexelFloat;
    return floatInput ? kFPMTexelHalf : kFPMTexelSRGB8;
}

bool CheckConversionTexture(const ConversionSettings &settings, const FPMDiagnostics &diagnostics)
{
    const FPMFileFormatInfo *format = ConversionOutputFormat(settings, nullptr);
    const FPMCubeContainer *container = settings.output != nullptr ? settings.output->texture : nullptr;
    char message[200];
    message[0] = '\0';
    if (container != nullptr && (format == nullptr || format->texture != container)) {
        snprintf(message, sizeof message, "-o %s writes a %s file: name it NAME.%s.", settings.output->name,
                 container->name, settings.output->name);
    } else if (container == nullptr && format != nullptr && format->texture != nullptr && settings.output != nullptr) {
        snprintf(message, sizeof message, "A %s file holds one cube texture: use -o %s.", format->name,
                 format->extensions[0]);
    } else if (settings.mips && container == nullptr) {
        snprintf(message, sizeof message,
                 "Mip levels need a texture container (-o ktx2 or -o dds): %s output holds one level.",
                 settings.output != nullptr ? settings.output->name : "this");
    } else if (settings.mips && (settings.size & (settings.size - 1)) != 0) {
        const unsigned long long size = settings.size;
        unsigned long long below = 1;
        while (below * 2 < size) below *= 2;
        snprintf(message, sizeof message, "Mip levels need a power-of-two size: %llu is not (%llu or %llu is).", size,
                 below, below * 2);
    } else if ((settings.sharedExponent || settings.bitDepth == kConversionSharedExponentDepth) &&
               container == nullptr) {
        snprintf(message, sizeof message, "RGB9E5 samples are written to texture containers only (-o ktx2 or -o dds).");
    } else if (settings.sharedExponent && settings.bitDepth == 32) {
        snprintf(message, sizeof message, "RGB9E5 and 32-bit float samples cannot both be written: choose one.");
    } else if (settings.zstd && (container == nullptr || (container->options & kFPMCubeWriteZstd) == 0)) {
        snprintf(message, sizeof message, "Zstandard supercompression is written to KTX2 files only (-o ktx2).");
    } else if (container != nullptr && settings.limitRows) {
        snprintf(message, sizeof message, "--rows does not apply to a texture, which is written whole.");
    } else {
        return true;
    }
    diagnostics.Report(message);
    return false;
}

namespace {

// The source turned by the settings' transform when it is not exactly the identity. The chain
// owns the source's context from here on, also on failure.
ConversionStep TransformedSource(const ConversionSettings &settings, SphericalPixelSource source,
                                 SphericalPixelSourceDestructorFunction destructor, ConversionSource *outSource)
{
    *outSource = {};
    if (!VelMatrixEqual(settings.transform, kIdentityMatrix)) {
        SphericalPixelSource transformer;
        if (!MatrixTransformerSetUp(source, destructor, settings.transform, &transformer)) {
            if (destructor != nullptr) {
                destructor(source.context); // still ours: the transformer did not take it
            }
            return kConversionStepTransform;
        }
        source = transformer;
        destructor = MatrixTransformerDestructor;
    }
    *outSource = {source, destructor};
    return kConversionStepNone;
}

} // namespace

uint32_t ConversionInputCount(const ConversionSettings &settings)
{
    if (settings.generator != nullptr) return 0;
    return 1 + (settings.moreInputCount < kConversionMaxInputs ? settings.moreInputCount : kConversionMaxInputs - 1);
}

ConversionInput ConversionInputAt(const ConversionSettings &settings, uint32_t i)
{
    if (i == 0) return {settings.input, settings.inputPath, settings.placement};
    return settings.moreInputs[i - 1];
}

ConversionSettings ConversionSettingsOfInput(const ConversionSettings &settings, uint32_t i)
{
    ConversionSettings one = settings;
    const ConversionInput input = ConversionInputAt(settings, i);
    one.input = input.projection;
    one.inputPath = input.path;
    one.placement = input.placement;
    one.moreInputCount = 0;
    return one;
}

bool CheckConversionPlacement(const Projection *projection, const ConversionPlacement &placement,
                              const FPMDiagnostics &diagnostics)
{
    if (!placement.limited) return true;
    const MapExtent e = placement.extent;
    char message[200];
    // A guessed input may be georeferenced, its CRS telling a projection that takes extents: a
    // plain image's is refused once it is read.
    const bool guessed = projection != nullptr && projection->storage == kProjectionGuessed;
    if (projection == nullptr || (projection->placedConstructor == nullptr && !guessed)) {
        snprintf(message, sizeof message, "--extent does not apply to -i %s: only %s maps can cover part of the sphere.",
                 projection != nullptr ? projection->name : "of a generator",
                 ConversionChoiceNames(ConversionChoices::kPlacedInputs).c_str());
    } else {
        MapBounds bounds;
        switch (MapBoundsOfExtent(e, &bounds)) {
        case kMapExtentFits:
            // The reader's own limits (a Mercator map reaches no pole), said by the reader.
            return projection->placedConstructor == nullptr ||
                   projection->placedConstructor(nullptr, 0, bounds, nullptr, diagnostics);
        case kMapExtentLatitudeRange:
            snprintf(message, sizeof message, "--extent: latitudes lie between -90 and 90 (%g was given).",
                     e.south >= -90.0 && e.south <= 90.0 ? e.north : e.south);
            break;
        case kMapExtentLatitudeOrder:
            snprintf(message, sizeof message, "--extent: south (%g) must be less than north (%g).", e.south, e.north);
            break;
        case kMapExtentLongitudeRange:
            snprintf(message, sizeof message, "--extent: longitudes lie between -180 and 360 (%g was given).",
                     e.west >= -180.0 && e.west <= 360.0 ? e.east : e.west);
            break;
        default:
            snprintf(message, sizeof message,
                     "--extent: west and east (%g, %g) must be more than 0 and at most 360 degrees apart.", e.west,
                     e.east);
            break;
        }
    }
    diagnostics.Report(message);
    return false;
}

bool CheckConversionInputs(const ConversionSettings &settings, const FPMDiagnostics &diagnostics)
{
    if (settings.generator == nullptr && settings.moreInputCount >= kConversionMaxInputs) {
        diagnostics.ReportFormat("At most %u inputs can be given (-i), not %u.", kConversionMaxInputs,
                                 settings.moreInputCount + 1);
        return false;
    }
    for (uint32_t i = 0; i < ConversionInputCount(settings); i++) {
        const ConversionInput input = ConversionInputAt(settings, i);
        if (!CheckConversionPlacement(input.projection, input.placement, diagnostics)) return false;
    }
    return true;
}

namespace {

// The bounds of a placement whose extent its projection takes (CheckConversionPlacement); false
// for a map of the whole sphere from -180 degrees.
bool PlacementBounds(const ConversionSettings &settings, MapBounds *outBounds)
{
    return settings.placement.limited && settings.input != nullptr && settings.input->placedConstructor != nullptr &&
           MapBoundsOfExtent(settings.placement.extent, outBounds) == kMapExtentFits &&
           !MapBoundsCoverSphere(*outBounds);
}

// The render's flags for the source's constructor: for the lanczos filter, the pyramid levels its
// strongest reduction needs. The nominal reduction is that of the pixels of a quarter turn of a
// great circle of the input and of the output (of its smallest mip level); the minor axis of a
// pixel's ellipse, which chooses the level, is at most about 1.5 times it anywhere (the centre of
// a cube face, where a face pixel spans 4 / pi of a lat-long pixel of the same count a quarter
// turn). A level too few only makes those pixels weigh more source pixels.
RenderFlags SourceFlags(const ConversionSettings &settings, FPMPixMapRef input)
{
    const RenderFlags flags = ConversionRenderFlags(settings);
    if (!(flags & kRenderLanczos) || input == nullptr || settings.input == nullptr || settings.output == nullptr) {
        return flags;
    }
    const uint64_t inputSize = ProjectionSizeOfImage(*settings.input, FPMGetWidth(input), FPMGetHeight(input));
    const uint64_t outputSize = settings.mips ? 1 : ConversionOutputSize(settings);
    if (inputSize == 0 || outputSize == 0 || settings.input->quarterTurns == 0 || settings.output->quarterTurns == 0) {
        return flags;
    }
    const double reduction = (double(inputSize) / settings.input->quarterTurns) /
                             (double(outputSize) / settings.output->quarterTurns) * 1.5;
    uint32_t levels = 0;
    while (levels < 14 && reduction / double(2u << levels) >= kFootprintLevelPixels) {
        levels++;
    }
    return RenderFlagsWithLevels(flags, levels);
}

// Turns the reader of a map with a centre of its own (ConversionPlacement) so that it is asked in
// its map's own directions: about the pole by the centre's meridian, then about the axis through
// longitude 90 by its latitude. On failure the reader is ended and the source cleared.
bool TurnToCentre(const ConversionPlacement &placement, SphericalPixelSource *inOutSource,
                  SphericalPixelSourceDestructorFunction *inOutDestructor)
{
    if (placement.centreLongitude == 0 && placement.centreLatitude == 0) return true;
    const VelMatrix turn = VelMatrixMultiply(VelMatrixForYRotation(float(-placement.centreLongitude * M_PI / 180)),
                                             VelMatrixForXRotation(float(placement.centreLatitude * M_PI / 180)));
    SphericalPixelSource turned;
    if (!MatrixTransformerSetUp(*inOutSource, *inOutDestructor, turn, &turned)) {
        if (*inOutDestructor != nullptr) (*inOutDestructor)(inOutSource->context);
        *inOutSource = {};
        *inOutDestructor = nullptr;
        return false;
    }
    *inOutSource = turned;
    *inOutDestructor = MatrixTransformerDestructor;
    return true;
}

// The reader (or generator) of the settings' first input over input, untransformed.
ConversionStep BuildReader(const ConversionSettings &settings, FPMPixMapRef input, SphericalPixelSource *outSource,
                           SphericalPixelSourceDestructorFunction *outDestructor, const FPMDiagnostics &diagnostics)
{
    *outSource = {};
    *outDestructor = nullptr;
    const RenderFlags flags = ConversionRenderFlags(settings);
    if (settings.generator != nullptr) {
        if (settings.generator->constructor == nullptr ||
            !settings.generator->constructor(nullptr, flags, outSource, diagnostics)) {
            return kConversionStepGenerator;
        }
        *outDestructor = settings.generator->destructor;
        return kConversionStepNone;
    }
    if (settings.input == nullptr) return kConversionStepReader;
    MapBounds bounds;
    const bool placed = PlacementBounds(settings, &bounds);
    const Projection &row = *settings.input;
    const bool read =
        placed ? row.placedConstructor(input, flags, bounds, outSource, diagnostics)
        : row.poleConstructor != nullptr
            ? row.poleConstructor(input, SourceFlags(settings, input), ConversionPlacementPole(settings.placement),
                                  outSource, diagnostics)
            : row.constructor != nullptr && row.constructor(input, SourceFlags(settings, input), outSource, diagnostics);
    if (!read) {
        *outSource = {};
        return kConversionStepReader;
    }
    // Every reader of a partial map is the lat-long reader's, whatever the row's own reader is.
    *outDestructor = placed ? ReadLatLongDestructor : settings.input->destructor;
    return TurnToCentre(settings.placement, outSource, outDestructor) ? kConversionStepNone : kConversionStepReader;
}

// The window reader of a lat-long input's rows (BuildConversionWindowSource), untransformed.
bool BuildWindowReader(const ConversionSettings &settings, FPMPixMapRef windowMap, ConversionRowWindow window,
                       std::atomic<bool> *guard, SphericalPixelSource *outSource)
{
    MapBounds bounds;
    const bool placed = PlacementBounds(settings, &bounds);
    return ReadLatLongWindowConstructor(windowMap, window.imageHeight, window.first, guard,
                                        ConversionRenderFlags(settings), outSource, placed ? &bounds : nullptr);
}

} // namespace

ConversionStep BuildConversionSource(const ConversionSettings &settings, FPMPixMapRef input,
                                     ConversionSource *outSource, const FPMDiagnostics &diagnostics)
{
    *outSource = {};
    SphericalPixelSource source;
    SphericalPixelSourceDestructorFunction destructor;
    const ConversionStep step = BuildReader(settings, input, &source, &destructor, diagnostics);
    if (step != kConversionStepNone) {
        return step;
    }
    return TransformedSource(settings, source, destructor, outSource);
}

namespace {

// Where the settings' input may have data, as the mosaic asks it (after TurnToCentre): its
// extent's bounds, a map centred on a pole around it; null for the whole sphere, and for a map
// tilted to a centre's latitude, whose bounds no longer run along the meridians.
const MapBounds *MosaicBounds(const ConversionSettings &settings, MapBounds *outBounds)
{
    if (!PlacementBounds(settings, outBounds)) {
        if (settings.input == nullptr || settings.input->poleConstructor == nullptr) return nullptr;
        *outBounds = ReadPolarMapBounds(ConversionPlacementPole(settings.placement));
    }
    if (settings.placement.centreLatitude != 0) return nullptr;
    if (!outBounds->wholeLongitude && settings.placement.centreLongitude != 0) {
        // The map's own longitudes are the sphere's less the centre's.
        float west = outBounds->west + float(settings.placement.centreLongitude * M_PI / 180);
        west = west - kTwoPiF * std::floor((west + kPiF) / kTwoPiF);
        outBounds->west = west >= kPiF ? west - kTwoPiF : west;
    }
    return outBounds;
}

} // namespace

ConversionStep BuildConversionMosaicSource(const ConversionSettings &settings, const FPMPixMapRef *maps,
                                           const ConversionRowWindow *windows, ConversionSource *outSource,
                                           uint32_t *outFailed, const FPMDiagnostics &diagnostics)
{
    *outSource = {};
    const uint32_t count = ConversionInputCount(settings);
    if (count <= 1) {
        if (count == 1 && windows != nullptr && windows[0].imageHeight != 0) {
            return BuildConversionWindowSource(settings, maps[0], windows[0], nullptr, outSource);
        }
        return BuildConversionSource(settings, count == 1 ? maps[0] : nullptr, outSource, diagnostics);
    }
    std::vector<SphericalPixelSource> sources(count);
    std::vector<SphericalPixelSourceDestructorFunction> destructors(count, nullptr);
    std::vector<MapBounds> bounds(count);
    std::vector<const MapBounds *> placed(count, nullptr); // where each input has data
    auto endAll = [&](uint32_t built) {
        for (uint32_t i = 0; i < built; i++) {
            if (destructors[i] != nullptr) destructors[i](sources[i].context);
        }
    };
    for (uint32_t i = 0; i < count; i++) {
        const ConversionSettings one = ConversionSettingsOfInput(settings, i);
        placed[i] = MosaicBounds(one, &bounds[i]);
        bool built;
        if (windows != nullptr && windows[i].imageHeight != 0) {
            built = BuildWindowReader(one, maps[i], windows[i], nullptr, &sources[i]);
            destructors[i] = built ? ReadLatLongDestructor : nullptr;
        } else {
            built = BuildReader(one, maps[i], &sources[i], &destructors[i], diagnostics) == kConversionStepNone;
        }
        if (!built) {
            endAll(i);
            if (outFailed != nullptr) *outFailed = i;
            return kConversionStepReader;
        }
    }
    SphericalPixelSource mosaic;
    if (!MosaicSourceSetUp(sources.data(), destructors.data(), placed.data(), count, &mosaic)) {
        endAll(count);
        if (outFailed != nullptr) *outFailed = 0;
        return kConversionStepReader;
    }
    return TransformedSource(settings, mosaic, MosaicSourceDestructor, outSource);
}

const Projection *GuessInputProjection(const char *path, uint32_t width, uint32_t height)
{
    if (path != nullptr && IsCubeFaceFilePath(path)) {
        for (size_t i = 0; i < kProjectionCount; i++) {
            if (kProjections[i].storage == kProjectionFaceFiles && (kProjections[i].roles & kProjectionInput)) {
                return &kProjections[i];
            }
        }
    }
    return ProjectionForImageSize(width, height);
}

bool ConversionReadsRowWindow(const ConversionSettings &settings)
{
    const bool part = settings.limitRows || (settings.limitFace && settings.output != nullptr &&
                                             settings.output->storage == kProjectionFaceFiles);
    // The lanczos filter reads the whole map: its pyramid's levels are made from all of it.
    const bool wholeMap = settings.filter < kConversionFilterCount && kConversionFilters[settings.filter].takesLobes;
    return part && !wholeMap && !settings.jitter && settings.generator == nullptr && settings.input != nullptr &&
           (settings.input->roles & kProjectionRowWindow) && settings.output != nullptr;
}

bool ConversionPartRows(const ConversionSettings &settings, uint32_t width, uint32_t height, RenderRows *outRows,
                        const FPMDiagnostics &diagnostics)
{
    if (settings.limitFace && settings.output != nullptr && settings.output->storage == kProjectionFaceFiles) {
        // The face's rows of the strip.
        *outRows = {uint64_t{settings.face} * width, uint64_t{settings.face + 1} * width};
        return outRows->end <= height;
    }
    *outRows = settings.limitRows ? settings.rows : RenderRows{0, height};
    return RenderRowsFit(*outRows, height, diagnostics);
}

namespace {

// Makes every row of a part of a render, dropping the pixels.
struct PartPass {
    FPMRowSource rows;
    uint64_t first;
};

bool MakePartRow(uint64_t index, uint64_t, void *context)
{
    const PartPass *pass = static_cast<const PartPass *>(context);
    std::unique_ptr<FPMColor[]> pixels(new (std::nothrow) FPMColor[pass->rows.width]);
    return pixels != nullptr &&
           pass->rows.row(static_cast<uint32_t>(pass->first + index), pixels.get(), pass->rows.context);
}

} // namespace

bool FindConversionRowWindow(const ConversionSettings &settings, FPMSize imageSize, ConversionRowWindow *outWindow,
                             const FPMDiagnostics &diagnostics)
{
    if (settings.output == nullptr) {
        return false;
    }
    const RenderFlags flags = ConversionRenderFlags(settings);
    SphericalPixelSource probe;
    MapBounds bounds;
    if (!ReadLatLongReachConstructor(imageSize.width, imageSize.height, flags, &probe,
                                     PlacementBounds(settings, &bounds) ? &bounds : nullptr)) {
        return false;
    }
    void *reach = probe.context;
    ConversionSource chain;
    if (TransformedSource(settings, probe, ReadLatLongReachDestructor, &chain) != kConversionStepNone) {
        return false;
    }
    RenderedRows rendered;
    bool found =
        ConversionRenderRows(settings, ConversionOutputSize(settings), flags, chain.source, diagnostics, &rendered);
    if (found) {
        RenderRows part;
        found = ConversionPartRows(settings, rendered.rows.width, rendered.rows.height, &part, diagnostics);
        if (found) {
            PartPass pass = {rendered.rows, part.first};
            found = FPMRunParallel({part.end - part.first, MakePartRow, &pass}, diagnostics) == kFPMParallelDone;
        }
        rendered.destructor(rendered.rows.context);
    }
    *outWindow = {imageSize.height, 0, imageSize.height};
    // A part that samples nothing (the transparent cells of a cross) needs one row all the same.
    if (found && !ReadLatLongReach(reach, &outWindow->first, &outWindow->end)) {
        outWindow->end = 1;
    }
    DestroyConversionSource(&chain);
    return found;
}

ConversionStep BuildConversionWindowSource(const ConversionSettings &settings, FPMPixMapRef windowMap,
                                           ConversionRowWindow window, std::atomic<bool> *guard,
                                           ConversionSource *outSource)
{
    *outSource = {};
    SphericalPixelSource source = {};
    if (!BuildWindowReader(settings, windowMap, window, guard, &source)) {
        return kConversionStepReader;
    }
    return TransformedSource(settings, source, ReadLatLongDestructor, outSource);
}

void DestroyConversionSource(ConversionSource *source)
{
    if (source->destructor != nullptr) {
        source->destructor(source->source.context);
    }
    *source = {};
}

namespace {

// Face k of a cube strip made row by row: rows k s to (k + 1) s - 1 of the strip, the render's
// progress counted over the whole strip.
struct StripFace {
    FPMRowSource strip;
    uint32_t firstRow;
};

bool StripFaceRow(uint32_t y, FPMColor *pixels, void *context)
{
    const StripFace *face = static_cast<const StripFace *>(context);
    return face->strip.row(face->firstRow + y, pixels, face->strip.context);
}

bool StripFaceProgress(uint64_t made, uint64_t, void *context)
{
    const StripFace *face = static_cast<const StripFace *>(context);
    return face->strip.progress(face->firstRow + made, face->strip.height, face->strip.progressContext);
}

// What the settings ask of the writer of the output in this format.
FPMWriteRequest OutputRequest(const ConversionSettings &settings, const FPMFileFormatInfo *format,
                              const FPMDiagnostics &diagnostics)
{
    FPMWriteRequest request;
    request.format = format;
    request.options = ConversionWriteOptions(settings);
    request.quality = settings.quality;
    request.sourceGamma = kFPMGammaLinear;
    request.fileGamma = kFPMGammaSRGB;
    request.diagnostics = diagnostics;
    return request;
}

// The six faces of a strip (s x 6s) written to the face files of the output path, all or none,
// each streamed in turn.
bool WriteStripFaces(const ConversionSettings &settings, const FPMWriteRequest &request, FPMRowSource strip,
                     char **outFailedPath)
{
    CubeFaceFiles files;
    if (settings.outputPath == nullptr || !CubeFaceFilesForOutput(settings.outputPath, &files)) {
        return false;
    }
    const uint32_t s = strip.width;
    StripFace faces[kCubeFaceCount];
    FPMRowSource rows[kCubeFaceCount];
    char *paths[kCubeFaceCount] = {};
    for (uint32_t face = 0; face < kCubeFaceCount; face++) {
        faces[face] = {strip, face * s};
        rows[face] = {s, s, StripFaceRow, &faces[face], strip.progress != nullptr ? StripFaceProgress : nullptr,
                      &faces[face]};
        paths[face] = CubeFaceFilePath(files, face);
    }
    size_t failed = 0;
    bool written = uint64_t(strip.height) == uint64_t(kCubeFaceCount) * s &&
                   FPMWriteImageFilesRows(rows, paths, kCubeFaceCount, request, &failed);
    if (!written && outFailedPath != nullptr) {
        *outFailedPath = CubeFaceFilePath(files, uint32_t(failed < kCubeFaceCount ? failed : 0));
    }
    for (char *path : paths) {
        free(path);
    }
    FreeCubeFaceFiles(&files);
    return written;
}

// WriteConversionRows; when the writing fails and outFailedPath is not null, it receives the
// path of the face file that failed (allocated), for faces. A TIFF file carries the georeferencing
// of the settings' output, or `joined`'s when given (of a join's bands).
bool WriteOutputRows(const ConversionSettings &settings, FPMRowSource rows, const FPMDiagnostics &diagnostics,
                     char **outFailedPath, const char *description = nullptr, const FPMGeoOutput *joined = nullptr)
{
    const char *extension = nullptr;
    const FPMFileFormatInfo *format = ConversionOutputFormat(settings, &extension);
    if (format == nullptr) {
        diagnostics.ReportFormat("no format is written for \"%s\".", extension != nullptr ? extension : "");
        return false;
    }
    FPMWriteRequest request = OutputRequest(settings, format, diagnostics);
    request.description = description;
    FPMGeoOutput georeference = joined != nullptr ? *joined : FPMGeoOutput{};
    if (joined != nullptr ? format->georeferenced && ConversionOutputDescriptor(settings) < 0
                          : ConversionOutputGeoreference(settings, &georeference)) {
        request.georeference = &georeference;
        request.cloudOptimized = settings.cloudOptimized;
    }
    const bool faceFiles = settings.output != nullptr && settings.output->storage == kProjectionFaceFiles;
    const int descriptor = ConversionOutputDescriptor(settings);
    if (descriptor >= 0) { // a PNG, as for standard output
        FILE *stream = descriptor == STDOUT_FILENO ? stdout : nullptr;
        const int copy = stream == nullptr ? dup(descriptor) : -1;
        if (stream == nullptr && (copy < 0 || (stream = fdopen(copy, "wb")) == nullptr)) {
            const int error = errno;
            if (copy >= 0) close(copy);
            diagnostics.ReportSystemError(error);
            return false;
        }
        const bool written = !faceFiles && FPMWritePNGRowsToStream(rows, stream, request);
        if (stream != stdout) fclose(stream);
        return written;
    }
    if (faceFiles && settings.limitFace) { // the rows are that face alone
        CubeFaceFiles files;
        if (settings.outputPath == nullptr || !CubeFaceFilesForOutput(settings.outputPath, &files)) {
            return false;
        }
        char *path = CubeFaceFilePath(files, settings.face);
        FreeCubeFaceFiles(&files);
        bool written = path != nullptr && FPMWriteImageFileRows(rows, path, request);
        if (!written && outFailedPath != nullptr) {
            *outFailedPath = path;
        } else {
            free(path);
        }
        return written;
    }
    if (faceFiles) {
        return WriteStripFaces(settings, request, rows, outFailedPath);
    }
    return FPMWriteImageFileRows(rows, settings.outputPath, request);
}

} // namespace

bool WriteConversionOutput(const ConversionSettings &settings, FPMPixMapRef map, const FPMDiagnostics &diagnostics)
{
    return map != nullptr && WriteOutputRows(settings, FPMRowSourceOfMap(map), diagnostics.MessagesOnly(), nullptr);
}

bool WriteConversionRows(const ConversionSettings &settings, FPMRowSource rows, const FPMDiagnostics &diagnostics)
{
    return WriteOutputRows(settings, rows, diagnostics, nullptr);
}

namespace {

// What the lower layers' callbacks of one run need: the front end's callbacks, the step that is
// running and, while the output is rendered and written together, where that stands.
struct Run {
    const ConversionCallbacks &callbacks;
    ConversionStep step;
    std::string fileError;  // the image file code's first error: the reason of a failed read or write
    std::string inputBody;  // the body the first georeferenced input names, its radius and its file
    double inputRadius;
    std::string bodyPath;
    bool rendered = false;  // the rendered stage has been announced
    bool writing = false;   // the writing stage has been announced
    bool cancelled = false; // the render progress asked to stop
    uint64_t rowsReported = 0; // rows made that the front end has heard of

    void Stage(ConversionStage stage) const
    {
        if (callbacks.stage != nullptr) {
            callbacks.stage(stage, callbacks.diagnostics.context);
        }
    }

    // The rendered and writing stages, each once, in order.
    void EndRender()
    {
        if (!rendered) {
            rendered = true;
            Stage(kConversionRendered);
        }
    }
    void BeginWriting()
    {
        EndRender();
        if (!writing) {
            writing = true;
            step = kConversionStepWrite;
            Stage(kConversionWriting);
        }
    }

    void FileProgress(float fraction) const
    {
        if (callbacks.fileProgress != nullptr) {
            constexpr uint64_t kSteps = 1000000;
            callbacks.fileProgress(static_cast<uint64_t>(static_cast<double>(fraction) * kSteps), kSteps,
                                   callbacks.diagnostics.context);
        }
    }

    ConversionStep Fail(const char *format, ...) const __attribute__((format(printf, 2, 3)))
    {
        va_list arguments;
        va_start(arguments, format);
        char *message = nullptr;
        int length = vasprintf(&message, format, arguments);
        va_end(arguments);
        // Without memory for the message, the format itself still names the step.
        callbacks.diagnostics.Report(length < 0 ? format : message);
        free(message);
        return step;
    }
};

// A reader's or renderer's reason, told as it comes.
void SayReason(const char *message, FPMMessageKind kind, void *context)
{
    static_cast<const Run *>(context)->callbacks.diagnostics.Report(message, kind);
}

// The image file code's messages while the output is written come from writing, which begins
// with the render: they wait for the stages before them to be announced. Its first error is kept
// for the failure line, which gives it as the reason; its warnings are told.
void SayFileMessage(const char *message, FPMMessageKind kind, void *context)
{
    const bool isError = kind == kFPMMessageError;
    Run *run = static_cast<Run *>(context);
    if (run->step == kConversionStepRender) {
        run->BeginWriting();
    }
    if (isError && run->fileError.empty()) {
        run->fileError.assign(message, strcspn(message, "\n")); // a reason is one line
    }
    if (!isError) {
        run->callbacks.diagnostics.Report(message, kind);
    }
}

// Where the output goes can take it: the descriptor it names is open for writing, or FPMCheckOutputFile
// finds nothing in the way (of any of the six face files, for faces). Otherwise the reason has
// been said and *outFailedPath (allocated) names the face file in the way, for faces.
bool CheckOutput(const ConversionSettings &settings, Run *run, char **outFailedPath)
{
    const int descriptor = ConversionOutputDescriptor(settings);
    if (descriptor < 0) {
        const char *path = settings.outputPath != nullptr ? settings.outputPath : "";
        if (settings.output == nullptr || settings.output->storage != kProjectionFaceFiles) {
            return FPMCheckOutputFile(path, {SayFileMessage, nullptr, run});
        }
        CubeFaceFiles files;
        if (!CubeFaceFilesForOutput(path, &files)) {
            return false;
        }
        bool writable = true;
        const uint32_t firstFace = settings.limitFace ? settings.face : 0;
        const uint32_t endFace = settings.limitFace ? settings.face + 1 : 6;
        for (uint32_t face = firstFace; face < endFace && writable; face++) {
            char *facePath = CubeFaceFilePath(files, face);
            writable = facePath != nullptr && FPMCheckOutputFile(facePath, {SayFileMessage, nullptr, run});
            if (!writable) {
                *outFailedPath = facePath;
            } else {
                free(facePath);
            }
        }
        FreeCubeFaceFiles(&files);
        return writable;
    }
    int flags = fcntl(descriptor, F_GETFL);
    int error = flags < 0 ? errno : (flags & O_ACCMODE) == O_RDONLY ? EBADF : 0;
    if (error != 0) {
        char reason[256];
        SayFileMessage(strerror_r(error, reason, sizeof reason), kFPMMessageError, run);
    }
    return error == 0;
}

bool ReportReading(uint64_t done, uint64_t total, void *context)
{
    static_cast<const Run *>(context)->FileProgress(static_cast<float>(done) / static_cast<float>(total));
    return true;
}

// The window of the input's rows that a part needs, found once the input's size is known.
struct WindowChoice {
    const ConversionSettings *settings;
    Run *run;
    ConversionRowWindow window;
};

// The read of a part shows as one: the pass that finds its window is the first half, the
// decoding of the window the second.
bool ReportWindowPass(uint64_t finished, uint64_t count, void *context)
{
    if (count > 0) {
        static_cast<const Run *>(context)->FileProgress(0.5f * static_cast<float>(finished) / static_cast<float>(count));
    }
    return true;
}

bool ReportWindowReading(uint64_t done, uint64_t total, void *context)
{
    static_cast<const Run *>(context)->FileProgress(0.5f +
                                                    0.5f * (static_cast<float>(done) / static_cast<float>(total)));
    return true;
}

bool ChooseRowWindow(FPMSize imageSize, uint32_t *outFirst, uint32_t *outEnd, void *context)
{
    WindowChoice *choice = static_cast<WindowChoice *>(context);
    const bool shown = choice->run->callbacks.fileProgress != nullptr;
    if (!FindConversionRowWindow(*choice->settings, imageSize, &choice->window,
                                 {SayReason, shown ? ReportWindowPass : nullptr, choice->run})) {
        return false;
    }
    *outFirst = choice->window.first;
    *outEnd = choice->window.end;
    return true;
}

// Whether two geotransforms agree to within a thousandth of a pixel.
bool SameGeoTransform(const double *a, const double *b, uint64_t width, uint64_t height)
{
    const double x = fabs(b[1]) / 1000, y = fabs(b[5]) / 1000;
    return fabs(a[0] - b[0]) <= x && fabs(a[1] - b[1]) * double(width) <= x && fabs(a[2]) * double(height) <= x &&
           fabs(a[3] - b[3]) <= y && fabs(a[4]) * double(width) <= y && fabs(a[5] - b[5]) * double(height) <= y;
}

// The extent of a lat-long map of this geotransform: its edges, a latitude past a pole by less
// than a thousandth of a pixel (rounding in the file's own units) taken to the pole, and its west
// edge from -180 to below 360. False for a rotated or upside-down map.
bool GeographicExtent(const FPMRasterGeoreference &geo, MapExtent *outExtent)
{
    const double *t = geo.transform;
    if (t[2] != 0 || t[4] != 0 || t[1] <= 0 || t[5] >= 0) return false;
    const double x = t[1] / 1000, y = -t[5] / 1000;
    MapExtent e = {t[0], t[3] + t[5] * geo.height, t[0] + t[1] * geo.width, t[3]};
    if (e.north > 90 && e.north < 90 + y) e.north = 90;
    if (e.south < -90 && e.south > -90 - y) e.south = -90;
    const double span = e.east - e.west;
    if (e.west < -180 - x) {
        e.west += 360;
    } else if (e.west < -180) {
        e.west = -180;
    }
    // A whole turn ends where it begins; an extent names that by its east edge after the west.
    e.east = fabs(span - 360) <= x ? e.west + 360 : e.west + span;
    if (e.east > 360) e.east -= 360;
    *outExtent = e;
    return true;
}

} // namespace

bool TellGeoreferencedInput(const char *path, const Projection *named, ConversionGeoreferencedInput *out,
                            const FPMDiagnostics &diagnostics)
{
    *out = {};
    FPMRasterGeoreference geo;
    FPMReadGeoreference(path, &geo);
    // The polar row stands for both poles.
    const FPMGeoFamily family = geo.family == kFPMGeoPolarSouth ? kFPMGeoPolarNorth : geo.family;
    if (geo.family == kFPMGeoNone || (named != nullptr && named->crs != family)) return true;
    const Projection *row = named;
    for (size_t i = 0; i < kProjectionCount && row == nullptr; i++) {
        if ((kProjections[i].roles & kProjectionInput) && kProjections[i].storage == kProjectionOneFile &&
            kProjections[i].crs == family) {
            row = &kProjections[i];
        }
    }
    if (row == nullptr) {
        diagnostics.ReportFormat("Could not use %s as input: its projection \"%s\" is not one Kartovel reads.", path,
                                 geo.projectionName[0] != '\0' ? geo.projectionName : geo.crsName);
        return false;
    }
    double whole[6];
    MapExtent extent;
    const double *t = geo.transform;
    // A lat-long map may cover any part of the sphere, a polar map any rectangle of its plane; a
    // map of another projection is read whole.
    if (geo.family == kFPMGeoLatLong && row->placedConstructor != nullptr && GeographicExtent(geo, &extent)) {
        out->placement.limited = true;
        out->placement.extent = extent;
    } else if (family == kFPMGeoPolarNorth && t[2] == 0 && t[4] == 0 && t[1] > 0 && t[5] < 0) {
        MapPole pole = {geo.family == kFPMGeoPolarNorth ? 1.0f : -1.0f, kDefaultMapPole.limit, true,
                        float(t[0]), float(t[3] + t[5] * geo.height), float(t[0] + t[1] * geo.width), float(t[3])};
        // The limit of the centred square as wide, where there is one: what the map roughly reaches.
        const double halfWidth = t[1] * geo.width / 4;
        if (halfWidth < 1) pole.limit = float(M_PI / 2 - 2 * atan(halfWidth));
        if (!MapPoleFits(pole)) pole.limit = kDefaultMapPole.limit;
        out->placement.poleGiven = true;
        out->placement.pole = pole;
    } else if (!ProjectionGeoTransform(*row, geo.width, geo.height, whole) ||
               !SameGeoTransform(geo.transform, whole, geo.width, geo.height)) {
        diagnostics.ReportFormat("Could not use %s as input: it covers part of the %s map only.", path, row->name);
        return false;
    }
    out->placement.centreLongitude = geo.centreLongitude;
    out->placement.centreLatitude = geo.family == kFPMGeoOrthographic ? geo.centreLatitude : 0;
    if (!CheckConversionPlacement(row, out->placement, diagnostics)) return false;
    out->projection = row;
    snprintf(out->body, sizeof out->body, "%s", geo.bodyName);
    out->radius = geo.radius;
    return true;
}

bool CheckConversionInputBody(const char *path, const ConversionGeoreferencedInput &told, const char *firstPath,
                              const ConversionGeoreferencedInput &first, const FPMDiagnostics &diagnostics)
{
    if (strcasecmp(first.body, told.body) == 0 && fabs(first.radius - told.radius) <= 1e-6 * first.radius) return true;
    diagnostics.ReportFormat("Could not use %s as input: it maps %s (radius %.0f m), %s maps %s (radius %.0f m).", path,
                             told.body, told.radius, firstPath, first.body, first.radius);
    return false;
}

namespace {

// What a georeferenced input's CRS and geotransform say of it (TellGeoreferencedInput), taken
// into the settings: the projection told (for auto), the part of the sphere it covers (unless an
// extent was given, which wins), and its body; two inputs of different bodies are refused. False
// after the failure line.
bool UseInputGeoreference(ConversionSettings *settings, Run &run, const Projection **inOutInput, bool *inOutGuessed)
{
    const char *path = settings->inputPath;
    ConversionGeoreferencedInput told;
    run.step = kConversionStepReader;
    const FPMDiagnostics failure = {[](const char *message, FPMMessageKind, void *context) {
                                        static_cast<Run *>(context)->Fail("%s", message);
                                    },
                                    nullptr, &run};
    if (!TellGeoreferencedInput(path, *inOutGuessed ? nullptr : *inOutInput, &told, failure)) return false;
    run.step = kConversionStepRead;
    if (told.projection == nullptr) return true;
    // The centre told; the extent and a polar map's place told unless given, which win.
    settings->placement.centreLongitude = told.placement.centreLongitude;
    settings->placement.centreLatitude = told.placement.centreLatitude;
    if (!settings->placement.poleGiven) {
        settings->placement.poleGiven = told.placement.poleGiven;
        settings->placement.pole = told.placement.pole;
    }
    if (!settings->placement.limited) {
        settings->placement.limited = told.placement.limited;
        settings->placement.extent = told.placement.extent;
    } else if (!CheckConversionPlacement(told.projection, settings->placement, {SayReason, nullptr, &run})) {
        run.step = kConversionStepReader;
        return false;
    }
    // One body for every input: the first georeferenced input's.
    if (run.inputBody.empty()) {
        run.inputBody = told.body;
        run.inputRadius = told.radius;
        run.bodyPath = path;
    } else {
        ConversionGeoreferencedInput first = {};
        snprintf(first.body, sizeof first.body, "%s", run.inputBody.c_str());
        first.radius = run.inputRadius;
        if (!CheckConversionInputBody(path, told, run.bodyPath.c_str(), first, failure)) {
            run.step = kConversionStepReader;
            return false;
        }
    }
    if (settings->body == nullptr && !run.inputBody.empty()) settings->body = run.inputBody.c_str();
    *inOutInput = told.projection;
    *inOutGuessed = false;
    return true;
}

// Reads the input of the settings: one image file, or the six files of the faces layout put
// together as a strip; for a part of a render from a lat-long file only the window of rows that
// the part reaches (ConversionReadsRowWindow), which *outWindow then names (otherwise its
// imageHeight is 0). A guessed input is told from the path (face files) or from the image's
// size, and settings->input becomes the projection told. Null after the failure line.
FPMPixMapRef ReadConversionInput(ConversionSettings *settings, Run &run, ConversionRowWindow *outWindow)
{
    *outWindow = {};
    const char *path = settings->inputPath != nullptr ? settings->inputPath : "";
    const Projection *input = settings->input;
    bool guessed = input != nullptr && input->storage == kProjectionGuessed;
    if (guessed) {
        if (const Projection *told = GuessInputProjection(path, 0, 0)) {
            input = told;
            guessed = false;
        }
    }
    if (input != nullptr && input->storage == kProjectionFaceFiles) {
        CubeFaceFiles files;
        FPMPixMapRef strip = nullptr;
        if (!CubeFaceFilesForInput(path, &files)) {
            run.Fail("Could not load %s: %s", path, strerror(ENOMEM));
            return nullptr;
        }
        uint32_t failedFace = 0;
        strip = ReadCubeFaceFiles(files, kFPMGammaLinear, {SayFileMessage, nullptr, &run}, &failedFace);
        if (strip == nullptr) {
            char *facePath = CubeFaceFilePath(files, failedFace);
            run.Fail("Could not load %s: %s", facePath != nullptr ? facePath : path,
                     run.fileError.empty() ? "could not be read." : run.fileError.c_str());
            free(facePath);
        }
        FreeCubeFaceFiles(&files);
        settings->input = input;
        return strip;
    }

    const bool wasGuessed = guessed;
    if (!UseInputGeoreference(settings, run, &input, &guessed)) return nullptr;
    settings->input = input;
    if (guessed && wasGuessed && settings->placement.limited) {
        run.step = kConversionStepReader;
        run.Fail("%s", ConversionUnplacedGuessLine(path).c_str());
        return nullptr;  // a plain image's shape tells its layout only for whole maps
    }

    WindowChoice choice = {settings, &run, {}};
    const FPMRowWindow window = {ChooseRowWindow, &choice};
    FPMPixMapRef map = settings->inputPath != nullptr
                             ? FPMCreateWithImageFileRows(path, ConversionReadsRowWindow(*settings) ? &window : nullptr,
                                                          {SayFileMessage,
                                                           run.callbacks.fileProgress == nullptr ? nullptr
                                                           : ConversionReadsRowWindow(*settings) ? ReportWindowReading
                                                                                                 : ReportReading,
                                                           &run},
                                                          kFPMGammaLinear)
                             : nullptr;
    if (map != nullptr && ConversionReadsRowWindow(*settings)) {
        *outWindow = choice.window;
    }
    if (map == nullptr) {
        run.Fail("Could not load %s: %s", path, run.fileError.empty() ? "could not be read." : run.fileError.c_str());
        return nullptr;
    }
    if (guessed) {
        FPMSize size = FPMGetSize(map);
        input = GuessInputProjection(path, size.width, size.height);
        if (input == nullptr) {
            FPMRelease(&map);
            run.Fail("%s", ConversionUntoldLayoutLine(path, size.width, size.height).c_str());
            return nullptr;
        }
    }
    settings->input = input;
    return map;
}

// Rows written are the writing's progress once the render is done; before, the render's shows.
bool ReportWriting(uint64_t done, uint64_t total, void *context)
{
    const Run *run = static_cast<const Run *>(context);
    if (run->writing) {
        run->FileProgress(static_cast<float>(done) / static_cast<float>(total));
    }
    return true;
}

// The render's progress, in rows rendered; the last row ends the render. The writer asks again
// with every row made before it commits the file: the front end hears of each count once.
bool ReportRows(uint64_t made, uint64_t height, void *context)
{
    Run *run = static_cast<Run *>(context);
    if (made <= run->rowsReported) {
        return !run->cancelled;
    }
    run->rowsReported = made;
    if (!run->callbacks.diagnostics.Progress(made, height)) {
        run->cancelled = true;
        return false;
    }
    if (made == height) {
        run->BeginWriting();
    }
    return true;
}

} // namespace

// Float storage, or a compact map of halves, whose table reaches past 1 where an integer file's
// tops at 1.
bool ConversionInputHoldsFloats(FPMPixMapRef map)
{
    const FPMStorageLayout layout = FPMGetStorageLayout(map);
    if (map == nullptr || layout.storage == kFPMStorageFloat) return map != nullptr;
    const size_t codes = layout.storage == kFPMStorage8 ? 256 : 65536;
    return layout.colourTable != nullptr && *std::max_element(layout.colourTable, layout.colourTable + codes) > 1.0f;
}

namespace {

// The rows of each level of a texture: the strip renderer at the level's size.
struct TextureLevels {
    const ConversionSettings *settings;
    SphericalPixelSource source;
    const FPMDiagnostics *diagnostics; // the renderer's reasons
    RenderedRows rendered;
};

bool BeginTextureLevel(uint32_t, uint32_t levelSize, FPMRowSource *outRows, void *context)
{
    TextureLevels *levels = static_cast<TextureLevels *>(context);
    if (!ConversionRenderRows(*levels->settings, levelSize, ConversionRenderFlags(*levels->settings), levels->source,
                              *levels->diagnostics, &levels->rendered)) {
        return false;
    }
    *outRows = levels->rendered.rows;
    return true;
}

void EndTextureLevel(void *context)
{
    TextureLevels *levels = static_cast<TextureLevels *>(context);
    levels->rendered.destructor(levels->rendered.rows.context);
    levels->rendered = {};
}

} // namespace

namespace {

// WriteConversionTexture with the renderer's reasons apart from the file's messages and progress.
bool WriteTexture(const ConversionSettings &settings, bool floatInput, SphericalPixelSource source,
                  const FPMDiagnostics &render, const FPMDiagnostics &file)
{
    const uint64_t size = ConversionOutputSize(settings);
    if (settings.output == nullptr || settings.output->texture == nullptr || size == 0 || size > UINT32_MAX ||
        settings.outputPath == nullptr) {
        return false;
    }
    const FPMCubeTextureInfo info = {ConversionTexelFormat(settings, floatInput), uint32_t(size),
                                     settings.mips ? FPMCubeFullLevelCount(uint32_t(size)) : 1};
    TextureLevels levels = {&settings, source, &render, {}};
    return FPMWriteCubeTextureFile(*settings.output->texture, settings.outputPath, info,
                                   settings.zstd ? FPMCubeWriteOptions(kFPMCubeWriteZstd) : 0u,
                                   {BeginTextureLevel, EndTextureLevel, &levels}, file);
}

} // namespace

bool WriteConversionTexture(const ConversionSettings &settings, bool floatInput, SphericalPixelSource source,
                            const FPMDiagnostics &diagnostics)
{
    return WriteTexture(settings, floatInput, source, diagnostics.MessagesOnly(), diagnostics);
}

namespace {

// Renders and writes a texture output, every level from the source (Run's steps and failure
// lines as for the other outputs), and ends the source.
ConversionStep RunTextureWrite(const ConversionSettings &settings, bool floatInput, ConversionSource *source, Run &run)
{
    const bool written = WriteTexture(settings, floatInput, source->source, {SayReason, nullptr, &run},
                                      {SayFileMessage, ReportRows, &run});
    DestroyConversionSource(source);
    if (run.cancelled || (!written && run.step == kConversionStepRender)) {
        run.EndRender();
        return run.Fail("Rendering failed.");
    }
    if (!written) {
        run.Fail("Could not write %s: %s", settings.outputPath,
                 run.fileError.empty() ? "could not be written." : run.fileError.c_str());
        return run.step;
    }
    run.BeginWriting();
    run.Stage(kConversionDone);
    return kConversionStepNone;
}

// What a band of a split render records in its file, so that a join can tell that its bands are
// of one conversion, in order and complete: its rows, the height of the whole image, and a digest
// of everything that shapes its pixels (the projections or the generator, the size of the input
// image, the output size, the quality settings, the transform and the samples written). Paths do
// not count: the bands of one conversion may be rendered on several machines.
constexpr char kBandRecordFormat[] = "Kartovel band: rows %llu-%llu of %llu, conversion %08lx";

std::string BandRecord(const ConversionSettings &settings, const std::vector<FPMSize> &inputSizes, RenderRows rows,
                       uint64_t height)
{
    const FPMSize inputSize = inputSizes.empty() ? FPMMakeSize(0, 0) : inputSizes[0];
    std::string shape;
    auto add = [&shape](const char *format, auto... values) {
        char text[96];
        snprintf(text, sizeof text, format, values...);
        shape += text;
    };
    add("%s %s %s %ux%u %llu %d %d %s %u", settings.input != nullptr ? settings.input->name : "-",
        settings.generator != nullptr ? settings.generator->name : "-", settings.output->name, inputSize.width,
        inputSize.height, (unsigned long long)ConversionOutputSize(settings), settings.fast ? 1 : 0,
        ConversionJitterApplies(settings) ? 1 : 0, ConversionFilterName(settings.filter), settings.bitDepth);
    if (settings.filter < kConversionFilterCount && kConversionFilters[settings.filter].takesLobes) {
        add(" lobes %u", RenderLobesOfFlags(ConversionRenderFlags(settings)));
    }
    for (const auto &row : settings.transform.m) {
        for (float value : row) {
            add(" %a", (double)value);
        }
    }
    // A partial map and the inputs of a mosaic, each with its extent.
    for (uint32_t i = 0; i < inputSizes.size(); i++) {
        const ConversionInput input = ConversionInputAt(settings, i);
        if (i != 0) {
            add(" + %s %ux%u", input.projection != nullptr ? input.projection->name : "-", inputSizes[i].width,
                inputSizes[i].height);
        }
        if (input.placement.limited) {
            const MapExtent e = input.placement.extent;
            add(" extent %a %a %a %a", e.west, e.south, e.east, e.north);
        }
    }
    const unsigned long digest = crc32(0, reinterpret_cast<const Bytef *>(shape.data()), (uInt)shape.size());
    char record[128];
    snprintf(record, sizeof record, kBandRecordFormat, (unsigned long long)rows.first, (unsigned long long)rows.end,
             (unsigned long long)height, digest);
    return record;
}

struct BandRecordFields {
    uint64_t first, end, height;
    unsigned long digest;
};

bool ParseBandRecord(const char *text, BandRecordFields *out)
{
    unsigned long long first = 0, end = 0, height = 0;
    int length = 0;
    if (text == nullptr || sscanf(text, "Kartovel band: rows %llu-%llu of %llu, conversion %8lx%n", &first, &end,
                                  &height, &out->digest, &length) != 4 ||
        text[length] != '\0' || first >= end || end > height) {
        return false;
    }
    out->first = first;
    out->end = end;
    out->height = height;
    return true;
}

} // namespace

bool CheckConversionOutput(const ConversionSettings &settings, const FPMDiagnostics &diagnostics)
{
    ConversionCallbacks quiet = {};
    Run run{quiet, kConversionStepWrite, {}, {}, 0, {}};
    char *failedPath = nullptr;
    if (CheckOutput(settings, &run, &failedPath)) return true;
    diagnostics.ReportFormat("Could not write %s: %s",
                             failedPath != nullptr            ? failedPath
                             : settings.outputPath != nullptr ? settings.outputPath
                                                              : "",
                             run.fileError.c_str());
    free(failedPath);
    return false;
}

namespace {

// The maps of a run's input files, with their windows and sizes, released together.
struct InputMaps {
    std::vector<FPMPixMapRef> maps;
    std::vector<ConversionRowWindow> windows;
    std::vector<FPMSize> sizes;

    explicit InputMaps(uint32_t count) : maps(count, nullptr), windows(count, ConversionRowWindow{}), sizes(count) {}
    ~InputMaps() { Release(); }
    void Release()
    {
        for (FPMPixMapRef &map : maps) FPMRelease(&map);
    }
};

} // namespace

ConversionStep RunConversion(const ConversionSettings &requested, const ConversionCallbacks &callbacks)
{
    ConversionSettings settings = requested; // a guessed input becomes the projection told
    Run run{callbacks, kConversionStepWrite, {}, {}, 0, {}};
    if (settings.output != nullptr && settings.output->storage == kProjectionFaceFiles &&
        ConversionOutputDescriptor(settings) >= 0) {
        return run.Fail("The faces layout writes six files; give it a file name.");
    }
    if (!CheckConversionTexture(settings, {SayReason, nullptr, &run}) ||
        !CheckConversionGeoreference(settings, {SayReason, nullptr, &run})) {
        return run.step;
    }
    char *failedPath = nullptr;
    if (!CheckOutput(settings, &run, &failedPath)) {
        run.Fail("Could not write %s: %s",
                 failedPath != nullptr            ? failedPath
                 : settings.outputPath != nullptr ? settings.outputPath
                                                  : "",
                 run.fileError.c_str());
        free(failedPath);
        return run.step;
    }

    run.step = kConversionStepRead;
    if (!CheckConversionInputs(settings, {SayReason, nullptr, &run})) {
        return run.step;
    }
    // Every input file, each with its window of rows when a part reads one (imageHeight 0: the
    // whole input), read before any is used.
    const uint32_t inputCount = ConversionInputCount(settings);
    InputMaps inputs(inputCount);
    if (inputCount != 0) {
        run.Stage(kConversionReading);
    }
    for (uint32_t i = 0; i < inputCount; i++) {
        ConversionSettings one = ConversionSettingsOfInput(settings, i);
        inputs.maps[i] = ReadConversionInput(&one, run, &inputs.windows[i]);
        if (inputs.maps[i] == nullptr) {
            return run.step;
        }
        if (i == 0) {
            settings.input = one.input;
            settings.placement = one.placement;
        } else {
            settings.moreInputs[i - 1].projection = one.input;
            settings.moreInputs[i - 1].placement = one.placement;
        }
        inputs.sizes[i] = FPMMakeSize(FPMGetWidth(inputs.maps[i]), inputs.windows[i].imageHeight != 0
                                                                       ? inputs.windows[i].imageHeight
                                                                       : FPMGetHeight(inputs.maps[i]));
        // The body of a georeferenced input, which the output's CRS is drawn on.
        if (requested.body == nullptr && settings.body == nullptr && one.body != nullptr) {
            settings.body = one.body;
            if (!CheckConversionGeoreference(settings, {SayReason, nullptr, &run})) return run.step;
        }
    }

    ConversionSource source;
    run.step = settings.generator != nullptr ? kConversionStepGenerator : kConversionStepReader; // for the reasons
    uint32_t failedInput = 0;
    ConversionStep failed = BuildConversionMosaicSource(settings, inputs.maps.data(), inputs.windows.data(), &source,
                                                        &failedInput, {SayReason, nullptr, &run});
    bool floatInput = false;
    for (FPMPixMapRef map : inputs.maps) {
        floatInput = floatInput || ConversionInputHoldsFloats(map);
    }
    const std::vector<FPMSize> inputSizes = inputs.sizes;
    const bool windowed = inputCount != 0 && inputs.windows[failedInput].imageHeight != 0;
    // The readers hold their own references to the inputs.
    inputs.Release();
    if (failed != kConversionStepNone) {
        run.step = failed;
        switch (failed) {
        case kConversionStepGenerator:
            return run.Fail("Could not set up generator %s.", settings.generator->name);
        case kConversionStepTransform:
            return run.Fail("Internal error: failed to set up transformation matrix.");
        default: {
            const ConversionInput input = ConversionInputAt(settings, failedInput);
            const FPMSize size = inputSizes[failedInput];
            // An input of the wrong layout is refused for its size; its shape may fit another.
            const Projection *fits = !windowed ? ProjectionForImageSize(size.width, size.height) : nullptr;
            if (fits != nullptr && fits != input.projection) {
                return run.Fail("Could not use %s as %s input: its shape fits -i %s (which -i auto chooses).",
                                input.path, input.projection != nullptr ? input.projection->name : "an unknown",
                                fits->name);
            }
            return run.Fail("Could not use %s as %s input.", input.path,
                            input.projection != nullptr ? input.projection->name : "an unknown");
        }
        }
    }

    run.step = kConversionStepRender;
    run.Stage(kConversionRendering);
    if (settings.output->storage == kProjectionTexture) {
        return RunTextureWrite(settings, floatInput, &source, run);
    }
    RenderedRows rendered;
    if (!ConversionRenderRows(settings, ConversionOutputSize(settings), ConversionRenderFlags(settings), source.source,
                              {SayReason, nullptr, &run}, &rendered)) {
        DestroyConversionSource(&source);
        run.EndRender();
        return run.Fail("Rendering failed.");
    }
    rendered.rows.progress = ReportRows;
    rendered.rows.progressContext = &run;
    PartRows part = {rendered.rows, 0};
    FPMRowSource rows = rendered.rows;
    bool written = false;
    if (settings.limitFace && settings.output->storage == kProjectionFaceFiles) {
        // The face's rows of the strip.
        const uint64_t s = rendered.rows.width;
        rows = PartOfRows(&part, {settings.face * s, (settings.face + 1) * s});
    } else if (settings.limitRows) {
        if (RenderRowsFit(settings.rows, rendered.rows.height, {SayReason, nullptr, &run})) {
            rows = PartOfRows(&part, settings.rows);
        } else {
            run.cancelled = true; // nothing is rendered: the render failed
        }
    }
    if (!run.cancelled) {
        const std::string band =
            settings.limitRows ? BandRecord(settings, inputSizes, settings.rows, rendered.rows.height) : "";
        written = WriteOutputRows(settings, rows, {SayFileMessage, ReportWriting, &run}, &failedPath,
                                  settings.limitRows ? band.c_str() : nullptr);
    }
    rendered.destructor(rendered.rows.context);
    DestroyConversionSource(&source);
    if (run.cancelled) {
        run.EndRender();
        return run.Fail("Rendering failed.");
    }
    if (!written) {
        run.BeginWriting();
        run.Fail("Could not write %s: %s", failedPath != nullptr ? failedPath : settings.outputPath,
                 run.fileError.empty() ? "could not be written." : run.fileError.c_str());
        free(failedPath);
        return run.step;
    }
    run.BeginWriting();
    run.Stage(kConversionDone);
    return kConversionStepNone;
}

namespace {

// The maps of a join's bands, released together, and the rows of the image they stack: row y
// is row y - tops[i] of band i, where tops[i] <= y < tops[i + 1].
struct Bands {
    std::unique_ptr<FPMPixMapRef[]> maps;
    std::unique_ptr<FPMRowSource[]> rows;
    std::unique_ptr<uint64_t[]> tops; // count + 1 of them
    size_t count;

    ~Bands()
    {
        for (size_t i = 0; i < count; i++) {
            FPMRelease(&maps[i]);
        }
    }
};

bool BandsRow(uint32_t y, FPMColor *pixels, void *context)
{
    const Bands *bands = static_cast<const Bands *>(context);
    const uint64_t *after = std::upper_bound(bands->tops.get(), bands->tops.get() + bands->count + 1, uint64_t{y});
    const size_t band = static_cast<size_t>(after - bands->tops.get()) - 1;
    const FPMRowSource &rows = bands->rows[band];
    return rows.row(static_cast<uint32_t>(y - bands->tops[band]), pixels, rows.context);
}

} // namespace

ConversionStep JoinConversionBands(const ConversionSettings &settings, const char *const *bandPaths,
                                   size_t bandCount, const ConversionCallbacks &callbacks)
{
    Run run{callbacks, kConversionStepWrite, {}, {}, 0, {}};
    char *failedPath = nullptr; // a join writes one file: no face file is named
    if (!CheckOutput(settings, &run, &failedPath)) {
        free(failedPath);
        return run.Fail("Could not write %s: %s", settings.outputPath != nullptr ? settings.outputPath : "",
                        run.fileError.c_str());
    }
    // Each band's record first, before any pixel is read: of one conversion, in order, complete.
    run.step = kConversionStepJoin;
    BandRecordFields first = {};
    uint64_t expected = 0;
    for (size_t i = 0; i < bandCount; i++) {
        char *text = FPMCopyImageFileDescription(bandPaths[i]);
        BandRecordFields band = {};
        const bool recorded = ParseBandRecord(text, &band);
        free(text);
        struct stat status;
        const bool readable =
            stat(bandPaths[i], &status) == 0 && S_ISREG(status.st_mode) && access(bandPaths[i], R_OK) == 0;
        if (!recorded && readable) {
            return run.Fail("Could not join: band %zu, %s, is not a band of a render with --rows.", i + 1,
                            bandPaths[i]);
        }
        if (!recorded) {
            break; // it cannot be read: loading it says why
        }
        if (i == 0) {
            first = band;
        } else if (band.digest != first.digest || band.height != first.height) {
            return run.Fail("Could not join: band %zu is of another conversion than band 1.", i + 1);
        }
        if (band.first != expected) {
            return run.Fail("Could not join: band %zu holds rows %llu-%llu, expected %llu-%llu.", i + 1,
                            (unsigned long long)band.first, (unsigned long long)band.end, (unsigned long long)expected,
                            (unsigned long long)(band.end > expected ? band.end : band.height));
        }
        expected = band.end;
        if (i + 1 == bandCount && expected != band.height) {
            return run.Fail("Could not join: the bands end at row %llu of %llu.", (unsigned long long)expected,
                            (unsigned long long)band.height);
        }
    }

    run.step = kConversionStepRead;
    run.Stage(kConversionReading);
    FPMRasterGeoreference bandGeo;
    FPMReadGeoreference(bandPaths[0], &bandGeo);
    Bands bands{std::unique_ptr<FPMPixMapRef[]>(new (std::nothrow) FPMPixMapRef[bandCount]()),
                std::unique_ptr<FPMRowSource[]>(new (std::nothrow) FPMRowSource[bandCount]()),
                std::unique_ptr<uint64_t[]>(new (std::nothrow) uint64_t[bandCount + 1]()), 0};
    if (bands.maps == nullptr || bands.rows == nullptr || bands.tops == nullptr) {
        return run.Fail("Could not load %s: %s", bandPaths[0], "out of memory.");
    }
    while (bands.count < bandCount) {
        const char *path = bandPaths[bands.count];
        FPMPixMapRef band = FPMCreateWithImageFile(path, {SayFileMessage, nullptr, &run}, kFPMGammaLinear);
        if (band == nullptr) {
            return run.Fail("Could not load %s: %s", path,
                            run.fileError.empty() ? "could not be read." : run.fileError.c_str());
        }
        const size_t i = bands.count++;
        bands.maps[i] = band;
        bands.rows[i] = FPMRowSourceOfMap(band);
        bands.tops[i + 1] = bands.tops[i] + FPMGetHeight(band);
        if (FPMGetWidth(band) != FPMGetWidth(bands.maps[0])) {
            run.step = kConversionStepJoin;
            return run.Fail("Could not join %s: it is %u pixels wide, the bands before it %u.", path, FPMGetWidth(band),
                            FPMGetWidth(bands.maps[0]));
        }
    }

    // The bands' rows are streamed to the writer: the joined image is never held whole.
    run.step = kConversionStepJoin;
    const uint64_t height = bands.tops[bands.count];
    if (height > UINT32_MAX) {
        run.callbacks.diagnostics.ReportFormat("Could not create a %u by %llu pixel pixmap.",
                                               FPMGetWidth(bands.maps[0]), static_cast<unsigned long long>(height));
        return run.Fail("Could not join the bands.");
    }
    FPMRowSource joined = {FPMGetWidth(bands.maps[0]), static_cast<uint32_t>(height), BandsRow, &bands, nullptr,
                           nullptr};
    run.step = kConversionStepWrite;
    run.rendered = run.writing = true; // a join renders nothing: its rows written are its progress
    run.Stage(kConversionWriting);
    // The joined file is an environment map when its bands are (the whole map's mark, which every
    // band of a lat-long or cube OpenEXR output carries), as one render of it would be.
    ConversionSettings whole = settings;
    const uint32_t environment = FPMImageFileEnvironment(bandPaths[0]);
    for (size_t i = 0; i < kProjectionCount && whole.output == nullptr && environment != 0; i++) {
        const ProjectionRoles mark = environment == kFPMWriteLatLongEnvironment ? kProjectionLatLongEnvironment
                                                                                : kProjectionCubeEnvironment;
        if ((kProjections[i].roles & mark) != 0) whole.output = &kProjections[i];
    }
    // The joined file carries the CRS and geotransform of the whole render, which are those of the
    // first band (its top rows): the band's own body, which the join's settings do not know.
    FPMGeoOutput geo = {bandGeo.family, {}, bandGeo.centreLongitude, bandGeo.centreLatitude,
                        bandGeo.standardParallel, bandGeo.bodyName};
    std::copy(bandGeo.transform, bandGeo.transform + 6, geo.transform);
    const bool georeferenced = geo.family != kFPMGeoNone && geo.family != kFPMGeoOther;
    bool written = WriteOutputRows(whole, joined, {SayFileMessage, ReportWriting, &run}, nullptr, nullptr,
                                   georeferenced ? &geo : nullptr);
    if (!written) {
        return run.Fail("Could not write %s: %s", settings.outputPath,
                        run.fileError.empty() ? "could not be written." : run.fileError.c_str());
    }
    run.Stage(kConversionDone);
    return kConversionStepNone;
}

ConversionStep CommitConversionFaces(const char *outputPath, const char *fromPath,
                                     const ConversionCallbacks &callbacks)
{
    Run run{callbacks, kConversionStepWrite, {}, {}, 0, {}};
    ConversionSettings settings = DefaultConversionSettings();
    settings.output = FindProjection("faces", kProjectionOutput);
    settings.outputPath = outputPath;
    char *failedPath = nullptr;
    if (settings.output == nullptr || ConversionOutputDescriptor(settings) >= 0) {
        return run.Fail("The faces layout writes six files; give it a file name.");
    }
    if (!CheckOutput(settings, &run, &failedPath)) {
        run.Fail("Could not write %s: %s", failedPath != nullptr ? failedPath : outputPath, run.fileError.c_str());
        free(failedPath);
        return run.step;
    }
    CubeFaceFiles targets, sources;
    if (!CubeFaceFilesForOutput(outputPath, &targets)) {
        return run.Fail("Could not write %s: %s", outputPath, "out of memory.");
    }
    if (!CubeFaceFilesForOutput(fromPath, &sources)) {
        FreeCubeFaceFiles(&targets);
        return run.Fail("Could not write %s: %s", outputPath, "out of memory.");
    }
    run.Stage(kConversionWriting);
    FPMOutputFile *files[kCubeFaceCount] = {};
    char *targetPaths[kCubeFaceCount] = {};
    bool copied = true;
    for (uint32_t face = 0; face < kCubeFaceCount && copied; face++) {
        targetPaths[face] = CubeFaceFilePath(targets, face);
        char *sourcePath = CubeFaceFilePath(sources, face);
        FILE *source = sourcePath != nullptr ? fopen(sourcePath, "rb") : nullptr;
        if (source == nullptr) {
            char reason[256];
            run.step = kConversionStepRead;
            run.Fail("Could not load %s: %s", sourcePath != nullptr ? sourcePath : fromPath,
                     strerror_r(sourcePath != nullptr ? errno : ENOMEM, reason, sizeof reason));
            copied = false;
        } else {
            files[face] = targetPaths[face] != nullptr ? FPMOpenOutputFile(targetPaths[face], {SayFileMessage, nullptr, &run})
                                                       : nullptr;
            copied = files[face] != nullptr;
            char buffer[1 << 16];
            for (size_t length; copied && (length = fread(buffer, 1, sizeof buffer, source)) > 0;) {
                if (fwrite(buffer, 1, length, FPMOutputFileStream(files[face])) != length) {
                    SayFileMessage(strerror_r(errno, buffer, sizeof buffer), kFPMMessageError, &run);
                    copied = false;
                }
            }
            if (copied && ferror(source)) {
                run.step = kConversionStepRead;
                char reason[256];
                run.Fail("Could not load %s: %s", sourcePath, strerror_r(EIO, reason, sizeof reason));
                copied = false;
            } else if (!copied) {
                run.Fail("Could not write %s: %s", targetPaths[face] != nullptr ? targetPaths[face] : outputPath,
                         run.fileError.c_str());
            }
            fclose(source);
        }
        free(sourcePath);
    }
    size_t failed = 0;
    bool committed = copied;
    if (copied) {
        committed = FPMCommitOutputFiles(files, kCubeFaceCount, {SayFileMessage, nullptr, &run}, &failed);
        if (!committed) {
            run.Fail("Could not write %s: %s", targetPaths[failed], run.fileError.c_str());
        }
    } else {
        for (FPMOutputFile *file : files) {
            FPMAbandonOutputFile(file);
        }
    }
    for (char *path : targetPaths) {
        free(path);
    }
    FreeCubeFaceFiles(&targets);
    FreeCubeFaceFiles(&sources);
    if (!committed) {
        return run.step;
    }
    run.Stage(kConversionDone);
    return kConversionStepNone;
}
