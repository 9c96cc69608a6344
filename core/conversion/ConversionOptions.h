// The words of a conversion's options as every front end takes them from text: the command
// line's arguments, the Python module's keywords. Each parser reads one option's argument into
// its value, or refuses it with the command line's message (one line, without a newline, through
// the diagnostics), so that a name or a number is refused alike whichever front end was given it.
#pragma once

#include <cstdint>
#include <string>

#include "conversion/Conversion.h"
#include "pixmap/FPMDiagnostics.h"

// The names an option chooses from, as messages and the help list them.
// kTypedInputs: the inputs but auto; kPlacedInputs: the inputs that can cover part of the sphere
// (--extent); kPoleMaps: the maps centred on a pole (--pole, --polar-limit);
// kGeoreferencedOutputs: the outputs whose TIFF carries a CRS.
enum class ConversionChoices {
    kOutputs,
    kInputs,
    kTypedInputs,
    kPlacedInputs,
    kPoleMaps,
    kGeoreferencedOutputs,
    kGenerators,
    kFilters
};
// "\"latlong\" (l), \"cube\" (c), ..." for the projections and the generators (with their short
// names), "\"gaussian\", \"area\"" for the filters.
std::string ConversionChoiceList(ConversionChoices choices);
// "latlong, mercator or gall-peters": the projections' names as a message lists them.
std::string ConversionChoiceNames(ConversionChoices choices);

// The output (role kProjectionOutput) or input (kProjectionInput) projection of that name or short
// name. Refusal: Unknown output type "cubemap". Type must be one of: "latlong" (l), ....
bool ParseConversionProjection(const char *name, ProjectionRoles role, const Projection **outProjection,
                               const FPMDiagnostics &diagnostics);
// Refusal: Unknown generator "grid". Generator must be one of: "grid1" (g).
bool ParseConversionGenerator(const char *name, const Generator **outGenerator, const FPMDiagnostics &diagnostics);
// Refusal: Unknown filter "box". Filter must be one of: "gaussian", "area".
bool ParseConversionFilter(const char *name, ConversionFilter *outFilter, const FPMDiagnostics &diagnostics);
// A positive whole number, the whole text. Refusals: Could not interpret size argument "x" as a
// positive integer. / Size may not be zero. (for 0 and every negative number)
bool ParseConversionSize(const char *text, uint64_t *outSize, const FPMDiagnostics &diagnostics);
// 1 to 100. Refusal: Could not interpret quality argument "x" as a whole number from 1 to 100.
bool ParseConversionQuality(const char *text, uint32_t *outQuality, const FPMDiagnostics &diagnostics);
// Three finite angles in degrees, rx ry rz, the rotation appended to *transform (ConversionRotation).
// Refusal: Could not interpret argument "x" as a number.
bool ParseConversionRotation(const char *const angles[3], VelMatrix *transform, const FPMDiagnostics &diagnostics);
// px, nx, py, ny, pz or nz. Refusal: Could not interpret face argument "x": use px, nx, py, ny, pz or nz.
bool ParseConversionFace(const char *name, uint32_t *outFace, const FPMDiagnostics &diagnostics);
// The lanczos kernel's lobes, kRenderMinLobes to kRenderMaxLobes. Refusal: Could not interpret
// lobes argument "x" as a whole number from 2 to 8.
bool ParseConversionLobes(const char *text, uint32_t *outLobes, const FPMDiagnostics &diagnostics);
// Refuses lobes given for a filter whose kernel has none: --lobes applies to --filter lanczos only.
bool CheckConversionLobes(const ConversionSettings &settings, const FPMDiagnostics &diagnostics);

// Four finite numbers, west south east north in degrees: the part of the sphere that the map of an
// input of that projection covers, checked by CheckConversionPlacement and set in *placement (its
// pole kept). Refusals: Could not interpret argument "x" as a number. / --extent does not apply to
// -g grid1: a generator draws the whole sphere. / --extent applies to the -i before it: give the
// input first. (neither an input nor a generator) / CheckConversionPlacement's.
bool ParseConversionExtent(const char *const degrees[4], const Projection *input, const Generator *generator,
                           ConversionPlacement *placement, const FPMDiagnostics &diagnostics);

// The map that --pole and --polar-limit apply to: the projection of the -i or -o before them (null:
// none), "-i" or "-o", and its placement.
struct ConversionPoleMap {
    const Projection *projection;
    const char *flag;
    ConversionPlacement *placement;
};
// north or south, the pole of the map. Refusals: --pole must be north or south, not "x". / --pole
// applies to the -i or -o before it: give that first. / --pole does not apply to -i latlong: only
// polar maps are centred on a pole.
bool ParseConversionPole(const char *text, ConversionPoleMap map, const FPMDiagnostics &diagnostics);
// Degrees from the equator, more than 0 and short of the pole, the map's limit. Refusals: Could
// not interpret argument "x" as a number. / --polar-limit: the limit lies between 0 and 90 degrees,
// short of the pole (95 was given). / and those of the map, as for --pole.
bool ParseConversionPolarLimit(const char *text, ConversionPoleMap map, const FPMDiagnostics &diagnostics);

// Refuses an output whose name chooses no format, an option that does not fit the format (the bit
// depth, the quality, a texture's options, rows of a format that keeps no record of them) and a
// size beyond the format's limit, before any work.
bool CheckConversionOutputFormat(const ConversionSettings &settings, const FPMDiagnostics &diagnostics);
// Refuses a Cloud Optimized GeoTIFF of an output that carries no CRS (A Cloud Optimized GeoTIFF is
// written as the .tif file of a latlong, ... output only.) and a body that PROJ does not know
// (Could not use the body Vulcan: PROJ knows no planetary body of that name.), for an output that
// is georeferenced or a body named.
bool CheckConversionGeoreference(const ConversionSettings &settings, const FPMDiagnostics &diagnostics);
// Refuses, with "Could not write FILE: REASON.", an output the render cannot make at all (no
// pixels, or more than a map holds), before anything is read.
bool CheckConversionMapSize(const ConversionSettings &settings, const FPMDiagnostics &diagnostics);

// The refusal of an input of auto whose image's shape tells no layout: Could not tell the layout
// of NAME (W x H pixels): use -i latlong, cube, ... or polar.
std::string ConversionUntoldLayoutLine(const char *name, uint32_t width, uint32_t height);
// The refusal of an extent given to an input of auto that carries no georeferencing (a plain
// image's shape tells its layout only for whole maps): --extent does not apply to -i auto of NAME,
// which carries no georeferencing: give its type (-i latlong, mercator or gall-peters).
std::string ConversionUnplacedGuessLine(const char *name);
