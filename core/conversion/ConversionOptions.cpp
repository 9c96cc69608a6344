/*
 * Turns the text of conversion options into values, and checks that the settings gathered from
 * them fit together. A parser or check that refuses returns false, and the reason goes to the
 * diagnostics passed in. Names are looked up among the known projections, generators and filters,
 * and a refused name is answered with the list of choices built from the same kinds. The pole and
 * extent options change the placement of a map named earlier, so they depend on the order of the
 * options. The checks that take whole settings belong after the parsing, once the values they
 * compare are known.
 */
#include "conversion/ConversionOptions.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "conversion/CubeFaceFiles.h"
#include "imageio/FPMGDALFile.h"
#include "imageio/FPMImageFile.h"

namespace {

// Whether a projection is among the choices (of a projection's kind).
bool Offers(const Projection &row, ConversionChoices choices)
{
    // The roles are bits, so one projection can be both input and output, and the two tests are
    // independent.
    const bool input = (row.roles & kProjectionInput) != 0, output = (row.roles & kProjectionOutput) != 0;
    switch (choices) {
    case ConversionChoices::kOutputs: return output;
    // The guessed input is left out because this list is shown when guessing has failed: naming it
    // again would not help the user.
    case ConversionChoices::kTypedInputs: return input && row.storage != kProjectionGuessed;
    case ConversionChoices::kPlacedInputs: return input && row.placedConstructor != nullptr;
    case ConversionChoices::kPoleMaps:
        // Either of the two pole functions is enough. PolePlacement refuses a projection that has
        // neither, so the two conditions must change together or the message would name maps that
        // are refused.
        return input && (row.poleRenderRows != nullptr || row.poleConstructor != nullptr);
    case ConversionChoices::kGeoreferencedOutputs: return output && row.crs != kFPMGeoNone;
    // Plain inputs land here. Filters and generators are no projections; ConversionChoiceList
    // handles them before it asks about any row.
    default: return input;
    }
}

} // namespace

// Builds the quoted list used in refusals, with a short name in brackets where there is one: an
// entry "a" with short name x followed by "b" without one gives "a" (x), "b". The result is empty
// when nothing matches.
std::string ConversionChoiceList(ConversionChoices choices)
{
    std::string list;
    auto add = [&list](const char *name, char shortName) {
        // The separator depends on whether the list is still empty, not on an index, so rows that
        // are skipped leave no stray comma.
        list += (list.empty() ? "\"" : ", \"") + std::string(name) + "\"";
        if (shortName != '\0') {
            list += std::string(" (") + shortName + ")";
        }
    };
    switch (choices) {
    case ConversionChoices::kFilters:
        for (ConversionFilter filter = 0; filter < kConversionFilterCount; filter++) {
            add(ConversionFilterName(filter), '\0');
        }
        break;
    case ConversionChoices::kGenerators:
        for (size_t i = 0; i < kGeneratorCount; i++) {
            add(kGenerators[i].name, kGenerators[i].shortName);
        }
        break;
    default:
        for (size_t i = 0; i < kProjectionCount; i++) {
            if (Offers(kProjections[i], choices)) {
                add(kProjections[i].name, kProjections[i].shortName);
            }
        }
    }
    return list;
}

// Joins bare names for use inside a sentence: one name gives "a", two give "a or b", three give
// "a, b or c". The names are collected first because the " or " needs to know which one is last.
std::string ConversionChoiceNames(ConversionChoices choices)
{
    std::vector<const char *> names;
    for (size_t i = 0; i < kProjectionCount; i++) {
        if (Offers(kProjections[i], choices)) {
            names.push_back(kProjections[i].name);
        }
    }
    std::string list;
    for (size_t i = 0; i < names.size(); i++) {
        // The first position is tested before the last one, so a single name, which is both, gets
        // no " or " in front.
        list += std::string(i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    }
    return list;
}

namespace {

// A refused name with the choices, as the help lists them: Unknown output type "cubemap". Type
// must be one of: ...
void UnknownChoice(const FPMDiagnostics &diagnostics, const char *what, const char *argument, const char *kind,
                   ConversionChoices choices)
{
    // The temporary string behind c_str() lives until the end of this full statement, which covers
    // the call. Storing the pointer for later use would leave it dangling.
    diagnostics.ReportFormat("Unknown %s \"%s\". %s must be one of: %s.", what, argument, kind,
                             ConversionChoiceList(choices).c_str());
}

} // namespace

// On refusal *outProjection keeps its old value. Any role other than output is worded, and its
// choices listed, as an input.
bool ParseConversionProjection(const char *name, ProjectionRoles role, const Projection **outProjection,
                               const FPMDiagnostics &diagnostics)
{
    const Projection *projection = FindProjection(name, role);
    if (projection == nullptr) {
        const bool output = role == kProjectionOutput;
        UnknownChoice(diagnostics, output ? "output type" : "input type", name, "Type",
                      output ? ConversionChoices::kOutputs : ConversionChoices::kInputs);
        return false;
    }
    *outProjection = projection;
    return true;
}

bool ParseConversionGenerator(const char *name, const Generator **outGenerator, const FPMDiagnostics &diagnostics)
{
    const Generator *generator = FindGenerator(name);
    if (generator == nullptr) {
        UnknownChoice(diagnostics, "generator", name, "Generator", ConversionChoices::kGenerators);
        return false;
    }
    *outGenerator = generator;
    return true;
}

bool ParseConversionFilter(const char *name, ConversionFilter *outFilter, const FPMDiagnostics &diagnostics)
{
    if (!FindConversionFilter(name, outFilter)) {
        UnknownChoice(diagnostics, "filter", name, "Filter", ConversionChoices::kFilters);
        return false;
    }
    return true;
}

// Accepts a decimal number from 1 to the largest signed 64-bit value and writes *outSize only on
// success. Leading spaces and a plus sign pass, as strtoull takes them.
bool ParseConversionSize(const char *text, uint64_t *outSize, const FPMDiagnostics &diagnostics)
{
    char *end = nullptr;
    errno = 0; // only this conversion's outcome counts
    unsigned long long value = strtoull(text, &end, 10);
    // No digits at all, including empty text, leave end at the start; "4096k" stops at the k; a
    // number beyond 64 bits sets ERANGE.
    if (end == text || *end != '\0' || errno == ERANGE) {
        diagnostics.ReportFormat("Could not interpret size argument \"%s\" as a positive integer.", text);
        return false;
    }
    // strtoull negates a number after a minus sign in unsigned arithmetic, so "-18446744073709551615"
    // would come back as 1: any minus sign is a refusal, whatever the value wrapped to.
    const char *start = text;
    // strtoull skips leading space by itself, so the sign has to be looked for behind the same
    // space. The cast is needed because isspace is undefined for negative char values.
    while (isspace(static_cast<unsigned char>(*start))) {
        start++;
    }
    // Seen as signed, values from 2^63 up turn negative, so this one comparison refuses them
    // together with zero.
    if (*start == '-' || static_cast<int64_t>(value) <= 0) {
        diagnostics.Report("Size may not be zero.");
        return false;
    }
    *outSize = value;
    return true;
}

namespace {

// A whole number from low to high, the whole argument; otherwise the line that names the option.
bool ParseWholeNumberInRange(const char *text, const char *what, uint32_t low, uint32_t high, uint32_t *outValue,
                             const FPMDiagnostics &diagnostics)
{
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    // The bounds are cast to long so that the comparison is signed: "-1" is compared as -1 and
    // falls below low. "1.5" stops at the point and is refused as well.
    if (end == text || *end != '\0' || errno == ERANGE || value < long(low) || value > long(high)) {
        diagnostics.ReportFormat("Could not interpret %s argument \"%s\" as a whole number from %u to %u.", what, text,
                                 low, high);
        return false;
    }
    *outValue = static_cast<uint32_t>(value);
    return true;
}

} // namespace

// Because 0 is out of range here, a quality of 0 in the settings can mean that none was given,
// which is how CheckConversionOutputFormat reads it.
bool ParseConversionQuality(const char *text, uint32_t *outQuality, const FPMDiagnostics &diagnostics)
{
    return ParseWholeNumberInRange(text, "quality", 1, 100, outQuality, diagnostics);
}

// The angles are in degrees. The rotation is multiplied onto the transform already there, so
// repeated calls add up, and a refused angle leaves the transform unchanged.
bool ParseConversionRotation(const char *const angles[3], VelMatrix *transform, const FPMDiagnostics &diagnostics)
{
    float degrees[3];
    for (int i = 0; i < 3; i++) {
        char *end = nullptr;
        // errno is not needed here: an overflow comes back as infinity, which the finite test
        // below refuses.
        degrees[i] = strtof(angles[i], &end);
        // The whole argument must be the number, as with a size ("1,5" is no 1, "3O" no 3), and
        // finite: "inf", "nan" or a value beyond single precision would turn every sample
        // direction into NaN.
        if (end == angles[i] || *end != '\0' || !std::isfinite(degrees[i])) {
            diagnostics.ReportFormat("Could not interpret argument \"%s\" as a number.", angles[i]);
            return false;
        }
    }
    // The first angle tilts the axis in the y-z plane, the second turns the planet about its
    // axis, the third tilts the axis in the x-y plane. Each rotation is appended to what came
    // before it: this product order is what users rely on.
    VelMatrix rotation = ConversionRotation(kIdentityMatrix, degrees[0], degrees[1], degrees[2]);
    *transform = VelMatrixMultiply(*transform, rotation);
    return true;
}

bool ParseConversionFace(const char *name, uint32_t *outFace, const FPMDiagnostics &diagnostics)
{
    if (!CubeFaceForShortName(name, outFace)) {
        diagnostics.ReportFormat("Could not interpret face argument \"%s\": use px, nx, py, ny, pz or nz.", name);
        return false;
    }
    return true;
}

bool ParseConversionLobes(const char *text, uint32_t *outLobes, const FPMDiagnostics &diagnostics)
{
    return ParseWholeNumberInRange(text, "lobes", kRenderMinLobes, kRenderMaxLobes, outLobes, diagnostics);
}

// Zero lobes means none were given and passes with any filter. The filter indexes the table of
// filters, so it must already be a valid one.
bool CheckConversionLobes(const ConversionSettings &settings, const FPMDiagnostics &diagnostics)
{
    if (settings.lobes != 0 && !kConversionFilters[settings.filter].takesLobes) {
        diagnostics.Report("--lobes applies to --filter lanczos only.");
        return false;
    }
    return true;
}

namespace {

// A finite number, the whole text. Refusal: Could not interpret argument "x" as a number.
bool ParseDegrees(const char *text, double *outDegrees, const FPMDiagnostics &diagnostics)
{
    // The value is written even when the text is refused, so callers pass a local variable and
    // copy it on after success.
    char *end = nullptr;
    *outDegrees = strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(*outDegrees)) {
        diagnostics.ReportFormat("Could not interpret argument \"%s\" as a number.", text);
        return false;
    }
    return true;
}

// The placement of the map that a pole option applies to, which must be centred on a pole; null,
// after the refusal, when there is none. The pole and limit given become its own.
ConversionPlacement *PolePlacement(const char *option, ConversionPoleMap map, const FPMDiagnostics &diagnostics)
{
    // Either pointer is null when no map has been named yet for the option to act on.
    if (map.projection == nullptr || map.placement == nullptr) {
        diagnostics.ReportFormat("%s applies to the -i or -o before it: give that first.", option);
        return nullptr;
    }
    if (map.projection->poleRenderRows == nullptr && map.projection->poleConstructor == nullptr) {
        diagnostics.ReportFormat("%s does not apply to %s %s: only %s maps are centred on a pole.", option, map.flag,
                                 map.projection->name, ConversionChoiceNames(ConversionChoices::kPoleMaps).c_str());
        return nullptr;
    }
    // The defaults are set by the first pole option alone. With --polar-limit followed by --pole
    // south, the second finds poleGiven set and keeps the limit; resetting here each time would
    // lose it.
    if (!map.placement->poleGiven) {
        map.placement->poleGiven = true;
        map.placement->pole = kDefaultMapPole;
    }
    return map.placement;
}

} // namespace

bool ParseConversionExtent(const char *const degrees[4], const Projection *input, const Generator *generator,
                           ConversionPlacement *placement, const FPMDiagnostics &diagnostics)
{
    double values[4];
    for (int i = 0; i < 4; i++) {
        if (!ParseDegrees(degrees[i], &values[i], diagnostics)) return false;
    }
    // Tested before the missing input, so a user of -g is told that the option does not apply
    // instead of being asked for an -i.
    if (generator != nullptr) {
        diagnostics.ReportFormat("--extent does not apply to -g %s: a generator draws the whole sphere.",
                                 generator->name);
        return false;
    }
    if (input == nullptr) {
        diagnostics.Report("--extent applies to the -i before it: give the input first.");
        return false;
    }
    // The extent is tried on a copy, so the check sees it together with what the placement already
    // holds, and a refused extent leaves the caller's placement as it was.
    ConversionPlacement placed = *placement;
    placed.limited = true;
    placed.extent = {values[0], values[1], values[2], values[3]};
    if (!CheckConversionPlacement(input, placed, diagnostics)) return false;
    *placement = placed;
    return true;
}

bool ParseConversionPole(const char *text, ConversionPoleMap map, const FPMDiagnostics &diagnostics)
{
    // The match is exact, so "North" is refused.
    const bool north = strcmp(text, "north") == 0, south = strcmp(text, "south") == 0;
    if (!north && !south) {
        diagnostics.ReportFormat("--pole must be north or south, not \"%s\".", text);
        return false;
    }
    // Called after the word has been checked, since it marks the placement as having a pole: a bad
    // word must not leave that mark behind.
    ConversionPlacement *placement = PolePlacement("--pole", map, diagnostics);
    if (placement == nullptr) return false;
    placement->pole.pole = north ? 1.0f : -1.0f;
    return true;
}

bool ParseConversionPolarLimit(const char *text, ConversionPoleMap map, const FPMDiagnostics &diagnostics)
{
    double degrees = 0;
    if (!ParseDegrees(text, &degrees, diagnostics)) return false;
    // In single precision, as the projections use it: a limit that rounds to the pole is refused too.
    const MapPole limit = {1.0f, static_cast<float>(degrees * M_PI / 180)};
    // The range is tested in degrees and the fit on the rounded radians: "60" gives about 1.0472
    // and passes the range test, while 0, 90 and negative values fail it.
    if (!(degrees > 0 && degrees < 90) || !MapPoleFits(limit)) {
        diagnostics.ReportFormat(
            "--polar-limit: the limit lies between 0 and 90 degrees, short of the pole (%s was given).", text);
        return false;
    }
    ConversionPlacement *placement = PolePlacement("--polar-limit", map, diagnostics);
    if (placement == nullptr) return false;
    // Only the limit is copied. The pole of 1 in the local value served the test, and copying it
    // would undo an earlier --pole south.
    placement->pole.limit = limit.limit;
    return true;
}

// The format is settled first because the later tests ask what it can hold: sample depth, quality,
// a description and finally the pixel size.
bool CheckConversionOutputFormat(const ConversionSettings &settings, const FPMDiagnostics &diagnostics)
{
    const char *extension = nullptr;
    const FPMFileFormatInfo *format = ConversionOutputFormat(settings, &extension);
    if (format == nullptr) {
        diagnostics.ReportFormat("Unknown output format \"%s\": use .png, .jpg, .tif, .exr, .hdr or .webp",
                                 extension);
        return false;
    }
    if (settings.bitDepth == 16 && !format->sixteenBit) {
        diagnostics.ReportFormat("--sixteen-bit does not apply to %s output.", format->name);
        return false;
    }
    if (settings.bitDepth == 32 && !format->floatSamples) {
        diagnostics.ReportFormat("--float does not apply to %s output.", format->name);
        return false;
    }
    if (settings.quality != 0 && !format->quality) {
        diagnostics.Report("--quality applies to JPEG and WebP output only.");
        return false;
    }
    if (!CheckConversionTexture(settings, diagnostics)) {
        return false;
    }
    if (settings.limitRows && !format->keepsDescription) {
        diagnostics.ReportFormat("--rows writes a band for --join, which records its rows in the file: %s files "
                                 "cannot; use PNG, TIFF or OpenEXR.",
                                 format->name);
        return false;
    }
    if (settings.output == nullptr) {
        return true; // a join: the size is the bands', known once they are read
    }
    uint64_t width = 0, height = 0;
    const bool sized = settings.output->storage == kProjectionFaceFiles
                           ? (width = height = settings.size, true) // each of the six files is one face
                           : settings.output->dimensions(settings.size, &width, &height);
    // The height is cut to the band before the size limits are applied, so a map too tall for a
    // format can still be written in bands. The end row is exclusive: rows 256 to 512 give a
    // height of 256.
    if (sized && settings.limitRows) {
        height = settings.rows.end - settings.rows.first; // what is written is the band
    }
    // Clamped before the casts below, where a width of 4294967296 would wrap to 0 and no longer
    // look too large.
    if (sized && (width > UINT32_MAX || height > UINT32_MAX)) {
        width = height = UINT32_MAX; // beyond every format's limit; the renderer refuses it anyway
    }
    char message[160];
    if (!FPMCheckOutputSize(format, FPMMakeSize((uint32_t)width, (uint32_t)height), message, sizeof message)) {
        diagnostics.Report(message);
        return false;
    }
    return true;
}

bool CheckConversionGeoreference(const ConversionSettings &settings, const FPMDiagnostics &diagnostics)
{
    FPMGeoOutput geo;
    const bool georeferenced = ConversionOutputGeoreference(settings, &geo);
    if (settings.cloudOptimized && !georeferenced) {
        diagnostics.ReportFormat("A Cloud Optimized GeoTIFF is written as the .tif file of a %s output only.",
                                 ConversionChoiceNames(ConversionChoices::kGeoreferencedOutputs).c_str());
        return false;
    }
    // The body of the georeferenced output takes precedence over the one in the settings. Without
    // any body there is nothing to look up and the check passes.
    const char *body = georeferenced ? geo.body : settings.body;
    char name[64];
    double radius = 0;
    // The name and radius found are discarded; what counts here is whether the body is known.
    if (body != nullptr && !FPMFindBody(body, name, sizeof name, &radius, {})) {
        diagnostics.ReportFormat("Could not use the body %s: PROJ knows no planetary body of that name.", body);
        return false;
    }
    return true;
}

// Tries three limits in turn: dimensions that cannot be worked out, dimensions beyond 32 bits, and
// the map size check. The order matters, since the casts in the last step are exact only after the
// second has passed. Whichever fails leaves its text in reason for the report at the end.
bool CheckConversionMapSize(const ConversionSettings &settings, const FPMDiagnostics &diagnostics)
{
    uint64_t width = 0, height = 0;
    char reason[160];
    if (!ConversionOutputDimensions(settings, &width, &height)) {
        // The size asked for is printed because there are no usable dimensions to show.
        snprintf(reason, sizeof reason, "too many pixels for a map: the size %llu is too large",
                 static_cast<unsigned long long>(settings.size));
    } else if (width > UINT32_MAX || height > UINT32_MAX) {
        snprintf(reason, sizeof reason, "too many pixels for a map: %llu x %llu",
                 static_cast<unsigned long long>(width), static_cast<unsigned long long>(height));
    } else if (FPMCheckMapSize(FPMMakeSize(static_cast<uint32_t>(width), static_cast<uint32_t>(height)), reason,
                               sizeof reason)) {
        return true;
    }
    diagnostics.ReportFormat("Could not write %s: %s.", settings.outputPath, reason);
    return false;
}

// Returns the line without reporting it. The list names the input types that can be given
// explicitly.
std::string ConversionUntoldLayoutLine(const char *name, uint32_t width, uint32_t height)
{
    // Two 32-bit numbers of ten digits make 42 characters with the fixed text, so the buffer is
    // large enough. The file name, whose length is unbounded, is joined as a string instead.
    char size[64];
    snprintf(size, sizeof size, " (%u x %u pixels): use -i ", width, height);
    return std::string("Could not tell the layout of ") + name + size +
           ConversionChoiceNames(ConversionChoices::kTypedInputs) + ".";
}

// Suggests just the inputs that have a placed constructor, as these are the types that an extent
// can be given for.
std::string ConversionUnplacedGuessLine(const char *name)
{
    return std::string("--extent does not apply to -i auto of ") + name +
           ", which carries no georeferencing: give its type (-i " +
           ConversionChoiceNames(ConversionChoices::kPlacedInputs) + ").";
}
