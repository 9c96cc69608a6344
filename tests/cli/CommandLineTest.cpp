// kartovel's command line as a user meets it: usage, help and version, every complaint about the
// options, and every way a conversion can fail, each with what it prints on which stream, its exit
// status and what it leaves at the output path; then the image on standard output, and the
// signals that end a conversion while it writes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "KartovelProcess.h"
#include "KartovelVersion.h"
#include "Options.h"
#include "imageio/FPMImageFile.h"
#include "imageio/FPMPNGRead.h"
#include "imageio/FPMPNGWrite.h"
#include "support/AsNobody.h"

#include <zlib.h>

namespace {

// What the help prints, which the cases expect wherever they give "@HELP@".
std::string PrintedHelp()
{
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    PrintHelp(stream);
    fclose(stream);
    std::string help(text, size);
    free(text);
    return help;
}

const std::string kNoInput = "No input specified. Try kartovel --help for help.\n";
const std::string kOutputTypes = "\"latlong\" (l), \"cube\" (c), \"cubex\" (x), \"hstrip\" (h), \"vcross\" (v), "
                                 "\"faces\" (f), \"ktx2\" (k), \"dds\" (d), \"mercator\" (m), \"gall-peters\" (g), \"orthographic\" (o), \"polar\" (p)";
const std::string kInputTypes = "\"latlong\" (l), \"cube\" (c), \"cubex\" (x), \"hstrip\" (h), \"vcross\" (v), "
                                "\"faces\" (f), \"mercator\" (m), \"gall-peters\" (g), \"orthographic\" (o), "
                                "\"polar\" (p), \"auto\" (a)";

// 'Unknown output type "x". Type must be one of: ...': every refused name lists the choices.
std::string Unknown(const std::string &what, const std::string &name, const std::string &kind,
                    const std::string &choices)
{
    return "Unknown " + what + " \"" + name + "\". " + kind + " must be one of: " + choices + ".\n";
}
std::string UnknownOutputType(const std::string &name) { return Unknown("output type", name, "Type", kOutputTypes); }
std::string UnknownInputType(const std::string &name) { return Unknown("input type", name, "Type", kInputTypes); }
std::string UnknownFilter(const std::string &name)
{
    return Unknown("filter", name, "Filter", "\"gaussian\", \"area\", \"lanczos\"");
}
const std::string kNoOutput = "No output specified. Try kartovel --help for help.\n";

// What a case must leave at @DIR@/out.png.
enum class Output {
    None,      // nothing there before or after
    Unchanged, // a file put there before the run keeps its bytes
    Written,   // a PNG is there after the run
    ReadOnly,  // as Unchanged, the file the user's own with mode 444
    Others,    // as Unchanged, the file another user's (root's) with mode 644
};

struct CommandLineCase {
    const char *name;
    std::vector<std::string> arguments; // "@DIR@" stands for the test's directory
    std::string standardOutput;
    std::string standardError;
    int exitStatus;
    Output output = Output::None;
    bool asNobody = false; // run as a user whom permissions stop, in a directory the user may write
};

const std::string kSizeNotZero = "Size may not be zero.\n";

std::string SizeNotInteger(const std::string &argument)
{
    return "Could not interpret size argument \"" + argument + "\" as a positive integer.\n";
}

std::string NotANumber(const std::string &argument)
{
    return "Could not interpret argument \"" + argument + "\" as a number.\n";
}

std::string NotSquare(const char *layout, const char *size)
{
    return std::string("Cube map faces must be square: ") + layout + ", this image is " + size + " pixels.\n";
}

std::string NotRows(const std::string &argument)
{
    return "Could not interpret rows argument \"" + argument + "\" as A:B, the first row and the row after the last.\n";
}

const CommandLineCase kCases[] = {
    // Usage, help and version.
    {"NoArguments", {}, "", kNoInput, 1},
    {"Help", {"--help"}, "@HELP@", "", 0},
    {"HelpShort", {"-H"}, "@HELP@", "", 0},
    {"HelpShortLowerCase", {"-h"}, "@HELP@", "", 0},
    {"HelpLongNameAfterOneDash", {"-help"}, "@HELP@", "", 0},
    {"Version", {"--version"}, "@VERSION@\n", kNoInput, 0},
    {"VersionShort", {"-V"}, "@VERSION@\n", kNoInput, 0},
    {"HelpAndVersionPrintHelpOnly", {"-V", "-H"}, "@HELP@", kNoInput, 0},
    {"HelpWithoutOutputDoesNotComplain", {"--help", "-g", "grid1"}, "@HELP@", "", 0},
    {"VersionWithoutOutput", {"-V", "-g", "grid1"}, "@VERSION@\n", kNoOutput, 0},
    {"HelpWithOptionError", {"--help", "--bogus"}, "@HELP@", "Unknown option --bogus.\n", 0},
    {"VersionWithSizeError", {"-V", "-S", "0"}, "@VERSION@\n", kSizeNotZero, 0},
    {"NoOutput", {"-g", "grid1"}, "", kNoOutput, 1},
    {"NoInput", {"-o", "latlong", "@DIR@/out.png"}, "", kNoInput, 1},

    // The argument walk.
    {"StrayWord", {"grid1"}, "", "Expected option identifier, got \"grid1\".\n", 1},
    {"EmptyArgument", {""}, "", "Expected option identifier, got \"\".\n", 1},
    {"StrayWordAfterOption", {"-F", "extra"}, "", "Expected option identifier, got \"extra\".\n", 1},
    {"LoneDash", {"-"}, "", "Unknown option -.\n", 1},
    {"LoneDoubleDash", {"--"}, "", "Unknown option --.\n", 1},
    {"DoubleDashWithOneLetter", {"--S", "8"}, "", "Unknown option --S.\n", 1},
    {"ShortOptionWithGluedValue", {"-S512"}, "", "Unknown option -S512.\n", 1},
    {"ThreeDashes", {"---size", "8"}, "", "Unknown option ---size.\n", 1},
    {"LongNamesAreCaseSensitive", {"--Size", "8"}, "", "Unknown option --Size.\n", 1},
    {"ShortNamesAreCaseSensitive", {"-s", "8"}, "", "Unknown option -s.\n", 1},
    {"GeneratorIsAnotherNameOfGenerate", {"--generator", "grid1", "-o", "l", "@DIR@/out.png", "-S", "4", "-Q"}, "",
     "", 0, Output::Written},
    {"GeneratorAfterOneDash", {"-generator", "grid1", "-o", "l", "@DIR@/out.png", "-S", "4", "-Q"}, "", "", 0,
     Output::Written},
    {"GeneratorAliasLacksArgument", {"--generator"}, "", "Option --generator requires 1 argument.\n", 1},
    {"OnlyTheFirstComplaint", {"-X", "-Y"}, "", "Unknown option -X.\n", 1},
    {"NothingParsedAfterAComplaint", {"-S", "0", "--bogus"}, "", kSizeNotZero, 1},
    {"OutputLacksArguments", {"-o", "latlong"}, "", "Option -o requires 2 arguments.\n", 1},
    {"OutputLongLacksArguments", {"--output", "l"}, "", "Option --output requires 2 arguments.\n", 1},
    {"RotateLacksArguments", {"-R", "1", "2"}, "", "Option -R requires 3 arguments.\n", 1},
    {"SizeLacksArgument", {"-g", "grid1", "-S"}, "", "Option -S requires 1 argument.\n", 1},

    // Type names.
    {"OutputTypeUpperCase", {"-o", "L", "@DIR@/out.png"}, "", UnknownOutputType("L"), 1},
    {"OutputTypePrefix", {"-o", "lat", "@DIR@/out.png"}, "", UnknownOutputType("lat"), 1},
    {"OutputTypeEmpty", {"-o", "", "@DIR@/out.png"}, "", UnknownOutputType(""), 1},
    // An option where the output's name should be: never a file of that name.
    {"OutputNamedLikeAShortOption", {"-o", "latlong", "-Q", "-g", "grid1"}, "",
     "The output file \"-Q\" is named like an option; for a file of that name write ./-Q\n", 1},
    {"OutputNamedLikeALongOption", {"-g", "grid1", "-o", "l", "--size", "8"}, "",
     "The output file \"--size\" is named like an option; for a file of that name write ./--size\n", 1},
    {"OutputTypeOfAnotherProgram", {"-o", "cubemap", "@DIR@/out.png"}, "", UnknownOutputType("cubemap"), 1},
    {"TextureIsNoInputType", {"-i", "ktx2", "in.png"}, "", UnknownInputType("ktx2"), 1},
    {"TextureShortIsNoInputType", {"-i", "k", "in.png"}, "", UnknownInputType("k"), 1},
    {"UnknownGenerator", {"-g", "grid2"}, "", Unknown("generator", "grid2", "Generator", "\"grid1\" (g)"), 1},
    {"OutputShortNameIsNoGenerator", {"-g", "l"}, "", Unknown("generator", "l", "Generator", "\"grid1\" (g)"), 1},
    {"UnknownFilter", {"--filter", "box"}, "", UnknownFilter("box"), 1},
    {"FilterNamesAreCaseSensitive", {"--filter", "Area"}, "", UnknownFilter("Area"), 1},
    {"FilterLacksArgument", {"-g", "grid1", "--filter"}, "", "Option --filter requires 1 argument.\n", 1},
    {"LobesOutOfRange", {"-g", "grid1", "-o", "l", "@DIR@/out.png", "--filter", "lanczos", "--lobes", "9"}, "",
     "Could not interpret lobes argument \"9\" as a whole number from 2 to 8.\n", 1},
    {"LobesNotANumber", {"-g", "grid1", "-o", "l", "@DIR@/out.png", "--filter", "lanczos", "--lobes", "3x"}, "",
     "Could not interpret lobes argument \"3x\" as a whole number from 2 to 8.\n", 1},
    {"LobesWithoutLanczos", {"-g", "grid1", "-o", "l", "@DIR@/out.png", "--lobes", "3"}, "",
     "--lobes applies to --filter lanczos only.\n", 1},

    // Sizes.
    {"SizeZero", {"-S", "0"}, "", kSizeNotZero, 1},
    {"SizeNegative", {"-S", "-5"}, "", kSizeNotZero, 1},
    {"SizeNegativeZero", {"-S", "-0"}, "", kSizeNotZero, 1},
    {"SizeNegativeThatWrapsToOne", {"-S", "-18446744073709551615"}, "", kSizeNotZero, 1},
    {"SizeAboveSignedRange", {"-S", "9223372036854775808"}, "", kSizeNotZero, 1},
    {"SizeTrailingLetter", {"-S", "12x"}, "", SizeNotInteger("12x"), 1},
    {"SizeTrailingSpace", {"-S", "12 "}, "", SizeNotInteger("12 "), 1},
    {"SizeFraction", {"-S", "1.5"}, "", SizeNotInteger("1.5"), 1},
    {"SizeEmpty", {"-S", ""}, "", SizeNotInteger(""), 1},
    {"SizeBeyondUnsignedRange", {"-S", "18446744073709551616"}, "", SizeNotInteger("18446744073709551616"), 1},
    {"SizeLeadingSpaceAndPlusAccepted", {"-S", " +12"}, "", kNoInput, 1},
    {"SizeAfterLongNameWithOneDash", {"-size", "8"}, "", kNoInput, 1},

    // Rotations.
    {"RotateFirstNotANumber", {"-R", "x", "0", "0"}, "", NotANumber("x"), 1},
    {"RotateLastNotANumber", {"-R", "0", "0", "y"}, "", NotANumber("y"), 1},
    {"RotateInfinite", {"-R", "inf", "0", "0"}, "", NotANumber("inf"), 1},
    {"RotateNaN", {"-R", "0", "nan", "0"}, "", NotANumber("nan"), 1},
    {"RotateBeyondSinglePrecision", {"-R", "1e39", "0", "0"}, "", NotANumber("1e39"), 1},
    {"RotateDecimalComma", {"-R", "1,5", "0", "0"}, "", NotANumber("1,5"), 1},
    {"RotateLetterO", {"-R", "0", "3O", "0"}, "", NotANumber("3O"), 1},
    {"RotateTrailingUnit", {"-R", "0", "0", "30deg"}, "", NotANumber("30deg"), 1},
    {"RotateLeadingSpaceAccepted", {"-R", " 30", "0", "0"}, "", kNoInput, 1},
    {"RotateUnderflowDoesNotSpoilSize", {"-R", "1e-50", "0", "0", "-S", "512"}, "", kNoInput, 1},

    // Extents of partial maps, refused before any input is read.
    {"ExtentSouthNotBelowNorth", {"-i", "l", "@DIR@/in.png", "--extent", "0", "60", "90", "0"}, "",
     "--extent: south (60) must be less than north (0).\n", 1},
    {"ExtentBeyondThePole", {"-i", "l", "@DIR@/in.png", "--extent", "0", "-95", "90", "0"}, "",
     "--extent: latitudes lie between -90 and 90 (-95 was given).\n", 1},
    {"ExtentLongitudeBeyond360", {"-i", "l", "@DIR@/in.png", "--extent", "0", "0", "400", "10"}, "",
     "--extent: longitudes lie between -180 and 360 (400 was given).\n", 1},
    {"ExtentWithoutWidth", {"-i", "l", "@DIR@/in.png", "--extent", "10", "0", "10", "10"}, "",
     "--extent: west and east (10, 10) must be more than 0 and at most 360 degrees apart.\n", 1},
    {"ExtentOnACubeLayout", {"-i", "l", "@DIR@/a.png", "-i", "c", "@DIR@/in.png", "--extent", "0", "0", "90", "60"},
     "", "--extent does not apply to -i cube: only latlong, mercator or gall-peters maps can cover part of the sphere.\n", 1},
    // Refused once the file is read: a georeferenced file's CRS would tell its projection.
    {"ExtentOnAGuessedInput",
     {"-i", "auto", "@DIR@/in.png", "--extent", "0", "0", "90", "60", "-o", "cube", "@DIR@/out.png"}, "Reading...\n",
     "--extent does not apply to -i auto of @DIR@/in.png, which carries no georeferencing: give its type (-i "
     "latlong, mercator or gall-peters).\n",
     1},
    {"ExtentOfAMercatorMapAtAPole", {"-i", "m", "@DIR@/in.png", "--extent", "0", "0", "90", "90"}, "",
     "--extent: a Mercator map cannot reach a pole: its latitudes must lie between -90 and 90.\n", 1},
    {"ExtentOnAGenerator", {"-g", "grid1", "--extent", "0", "0", "90", "60"}, "",
     "--extent does not apply to -g grid1: a generator draws the whole sphere.\n", 1},
    {"ExtentBeforeAnyInput", {"--extent", "0", "0", "90", "60", "-i", "l", "@DIR@/in.png"}, "",
     "--extent applies to the -i before it: give the input first.\n", 1},
    {"ExtentNotANumber", {"-i", "l", "@DIR@/in.png", "--extent", "0", "0", "east", "60"}, "", NotANumber("east"), 1},

    // The pole and limit of a polar map, which apply to the -i or -o before them.
    {"PoleOnAMapOfNoPole", {"-o", "polar", "@DIR@/out.png", "-i", "l", "@DIR@/in.png", "--pole", "south"}, "",
     "--pole does not apply to -i latlong: only polar maps are centred on a pole.\n", 1},
    {"PolarLimitOnAnOutputOfNoPole", {"-o", "mercator", "@DIR@/out.png", "--polar-limit", "50"}, "",
     "--polar-limit does not apply to -o mercator: only polar maps are centred on a pole.\n", 1},
    {"PoleBeforeAnyMap", {"--pole", "north", "-o", "polar", "@DIR@/out.png"}, "",
     "--pole applies to the -i or -o before it: give that first.\n", 1},
    {"PoleNeitherNorthNorSouth", {"-o", "polar", "@DIR@/out.png", "--pole", "up"}, "",
     "--pole must be north or south, not \"up\".\n", 1},
    {"PolarLimitAtThePole", {"-o", "polar", "@DIR@/out.png", "--polar-limit", "90"}, "",
     "--polar-limit: the limit lies between 0 and 90 degrees, short of the pole (90 was given).\n", 1},
    {"PolarLimitNotShortOfThePole", {"-o", "polar", "@DIR@/out.png", "--polar-limit", "89.99999999"}, "",
     "--polar-limit: the limit lies between 0 and 90 degrees, short of the pole (89.99999999 was given).\n", 1},
    {"PolarLimitAtTheEquator", {"-o", "polar", "@DIR@/out.png", "--polar-limit", "-10"}, "",
     "--polar-limit: the limit lies between 0 and 90 degrees, short of the pole (-10 was given).\n", 1},

    // Rows of the output, dry runs and joins of bands.
    {"RowsWithoutColon", {"--rows", "5"}, "", NotRows("5"), 1},
    {"RowsWithDash", {"--rows", "5-6"}, "", NotRows("5-6"), 1},
    {"RowsWithoutEnd", {"--rows", "3:"}, "", NotRows("3:"), 1},
    {"RowsWithSign", {"--rows", "+1:4"}, "", NotRows("+1:4"), 1},
    {"RowsWithSpace", {"--rows", "1: 4"}, "", NotRows("1: 4"), 1},
    {"RowsWithTwoColons", {"--rows", "1:2:3"}, "", NotRows("1:2:3"), 1},
    {"RowsBeyondSixtyFourBits", {"--rows", "0:18446744073709551616"}, "", NotRows("0:18446744073709551616"), 1},
    {"RowsEmpty", {"-g", "grid1", "-o", "m", "@DIR@/out.png", "-S", "8", "--rows", "4:4"}, "",
     "Rows 4:4 are empty: A must be less than B (the output is 8 rows high).\n", 1},
    {"RowsBackwards", {"-g", "grid1", "-o", "m", "@DIR@/out.png", "-S", "8", "--rows", "5:2"}, "",
     "Rows 5:2 are empty: A must be less than B (the output is 8 rows high).\n", 1},
    {"RowsPastTheHeight", {"-g", "grid1", "-o", "m", "@DIR@/out.png", "-S", "8", "--rows", "0:9"}, "",
     "Rows 0:9 reach past the output's height of 8 rows.\n", 1},
    {"RowsPastTheDefaultHeightOfACross", {"-g", "grid1", "-o", "x", "@DIR@/out.png", "--rows", "3000:3073"}, "",
     "Rows 3000:3073 reach past the output's height of 3072 rows.\n", 1},
    {"RowsRefusedBeforeTheInputIsRead",
     {"-i", "l", "@DIR@/missing.png", "-o", "l", "@DIR@/out.png", "-S", "8", "--rows", "8:9"}, "",
     "Rows 8:9 reach past the output's height of 8 rows.\n", 1, Output::Unchanged},
    {"RowsWritten", {"-Q", "-g", "grid1", "-o", "c", "@DIR@/out.png", "-S", "4", "-F", "--rows", "23:24"}, "", "", 0,
     Output::Written},
    // A dry run: each file's type, size, format, bytes of pixels (RGBA, RGB without alpha, at the
    // depth written) and name, then the memory of the input map and of the bands written.
    {"DryRun", {"-g", "grid1", "-o", "m", "@DIR@/out.png", "-S", "8", "--dry-run"},
     "mercator 8 8 PNG 256 @DIR@/out.png\nmemory 256\n", "", 0},
    {"DryRunOfRows", {"--dry-run", "-g", "grid1", "-o", "g", "@DIR@/out.png", "-S", "100", "--rows", "10:25"},
     "gall-peters 100 15 PNG 6000 @DIR@/out.png\nmemory 6000\n", "", 0},
    {"DryRunOfTheDefaultSizeFromAFile", {"-i", "l", "@DIR@/whole.png", "-o", "x", "@DIR@/out.tif", "--dry-run"},
     "cubex 4096 3072 TIFF 50331648 @DIR@/out.tif\nmemory 50332160\n", "", 0},
    {"DryRunOfTheDepthsWritten", {"-g", "grid1", "-o", "l", "@DIR@/out.exr", "-S", "8", "--float", "--dry-run"},
     "latlong 16 8 OpenEXR 2048 @DIR@/out.exr\nmemory 2048\n", "", 0},
    {"DryRunOfHalves", {"-g", "grid1", "-o", "l", "@DIR@/out.exr", "-S", "8", "--dry-run"},
     "latlong 16 8 OpenEXR 1024 @DIR@/out.exr\nmemory 1024\n", "", 0},
    {"DryRunWithoutAlpha", {"-g", "grid1", "-o", "l", "@DIR@/out.jpg", "-S", "8", "--dry-run"},
     "latlong 16 8 JPEG 384 @DIR@/out.jpg\nmemory 384\n", "", 0},
    {"DryRunOfBandsBeyond64MiB", {"-g", "grid1", "-o", "l", "@DIR@/out.png", "-S", "4096", "--sixteen-bit", "--dry-run"},
     "latlong 8192 4096 PNG 268435456 @DIR@/out.png\nmemory 67108864\n", "", 0},
    // A part of a lat-long map holds only the rows its samples reach: the first rows of a tall
    // map reach two rows of the input (2 x 48 x 4 bytes beside the file's).
    {"DryRunOfAPartHoldsItsRows",
     {"-i", "l", "@DIR@/latlong48x24.png", "-o", "l", "@DIR@/out.png", "-S", "240", "--rows", "0:10", "--dry-run"},
     "latlong 480 10 PNG 19200 @DIR@/out.png\nmemory 19584\n", "", 0},
    {"DryRunOfAMissingInput", {"-i", "l", "@DIR@/missing.png", "-o", "x", "@DIR@/out.tif", "--dry-run"}, "",
     "Could not load @DIR@/missing.png: No such file or directory\n", 1},
    {"DryRunStillChecksTheRows", {"-g", "grid1", "-o", "l", "@DIR@/out.png", "-S", "8", "--rows", "0:9", "--dry-run"},
     "", "Rows 0:9 reach past the output's height of 8 rows.\n", 1},
    {"DryRunOfFaces", {"--dry-run", "-g", "grid1", "-o", "f", "@DIR@/sky.tif", "-S", "16"},
     "faces 16 16 TIFF 1024 @DIR@/sky_px.tif\nfaces 16 16 TIFF 1024 @DIR@/sky_nx.tif\n"
     "faces 16 16 TIFF 1024 @DIR@/sky_py.tif\nfaces 16 16 TIFF 1024 @DIR@/sky_ny.tif\n"
     "faces 16 16 TIFF 1024 @DIR@/sky_pz.tif\nfaces 16 16 TIFF 1024 @DIR@/sky_nz.tif\nmemory 1024\n",
     "", 0},
    {"DryRunOfAFace", {"--dry-run", "-g", "grid1", "-o", "faces", "@DIR@/sky.v2.png", "-S", "16", "--face", "ny"},
     "faces 16 16 PNG 1024 @DIR@/sky.v2_ny.png\nmemory 1024\n", "", 0},
    // One face of faces: a face file's short name, and faces alone (not with --rows).
    {"FaceOfAnotherOutput", {"-g", "grid1", "-o", "cube", "@DIR@/out.png", "-S", "8", "--face", "px"}, "",
     "--face applies to the faces output only.\n", 1, Output::Unchanged},
    {"FaceByItsLongName", {"-g", "grid1", "-o", "f", "@DIR@/out.png", "--face", "posx"}, "",
     "Could not interpret face argument \"posx\": use px, nx, py, ny, pz or nz.\n", 1},
    {"FaceInCapitals", {"-g", "grid1", "-o", "f", "@DIR@/out.png", "--face", "PX"}, "",
     "Could not interpret face argument \"PX\": use px, nx, py, ny, pz or nz.\n", 1},
    {"RowsOfFaces", {"-g", "grid1", "-o", "f", "@DIR@/out.png", "-S", "8", "--rows", "0:8"}, "",
     "--rows does not apply to faces output: use --face.\n", 1},
    {"FaceAndRows", {"-g", "grid1", "-o", "f", "@DIR@/out.png", "-S", "8", "--face", "nz", "--rows", "0:8"}, "",
     "--rows does not apply to faces output: use --face.\n", 1},
    // Only the face's file is in the way, and only it is named.
    {"FaceIntoAMissingDirectory", {"-g", "grid1", "-o", "f", "@DIR@/missing/sky.png", "--face", "pz"}, "",
     "Could not write @DIR@/missing/sky_pz.png: No such file or directory\n", 1},
    {"DryRunOfAJoin", {"--dry-run", "--join", "@DIR@/out.png", "@DIR@/whole.png"}, "",
     "--dry-run describes a render, not a join.\n", 1},
    {"JoinWithoutBands", {"--join", "@DIR@/out.png"}, "", "Option --join requires 2 arguments.\n", 1},
    {"Join", {"--join", "@DIR@/out.png", "@DIR@/top.png", "@DIR@/bottom.png"}, "Reading...\nWriting...\nDone.\n",
     "", 0, Output::Written},
    {"JoinTakesTheRestOfTheCommandLine", {"--join", "@DIR@/out.png", "@DIR@/top.png", "-Q"}, "Reading...\n",
     "Could not load -Q: No such file or directory\n", 1, Output::Unchanged},
    {"JoinIgnoresTheOptionsOfARender",
     {"-Q", "-i", "l", "@DIR@/missing.png", "-o", "c", "@DIR@/other.png", "-S", "5", "--rows", "9:3", "--join",
      "@DIR@/out.png", "@DIR@/top.png", "@DIR@/bottom.png"},
     "", "", 0, Output::Written},
    {"JoinOfAMissingBand", {"--join", "@DIR@/out.png", "@DIR@/top.png", "@DIR@/missing.png"}, "Reading...\n",
     "Could not load @DIR@/missing.png: No such file or directory\n", 1, Output::Unchanged},
    {"JoinOfBandsOfTwoWidths", {"-Q", "--join", "@DIR@/out.png", "@DIR@/top.png", "@DIR@/narrow.png"}, "",
     "Could not join @DIR@/narrow.png: it is 8 pixels wide, the bands before it 16.\n", 1, Output::Unchanged},
    {"JoinIntoAnUnknownFormat", {"--join", "@DIR@/out.xyz", "@DIR@/whole.png"}, "",
     "Unknown output format \".xyz\": use .png, .jpg, .tif, .exr, .hdr or .webp\n", 1},
    {"JoinWithAnOptionTheFormatDoesNotTake", {"--quality", "80", "--join", "@DIR@/out.png", "@DIR@/whole.png"}, "",
     "--quality applies to JPEG and WebP output only.\n", 1},
    // A strip too high for JPEG, of which a band fits.
    {"RowsOfAJPEGWithinItsLimit",
     {"-g", "grid1", "-o", "c", "@DIR@/out.jpg", "-S", "11000", "--rows", "0:2", "--dry-run"},
     "cube 11000 2 JPEG 66000 @DIR@/out.jpg\nmemory 66000\n", "", 0},
    // Where the join's output goes is checked before any band is read (the band is missing).
    {"JoinIntoAMissingDirectory", {"--join", "@DIR@/missing/out.png", "@DIR@/missing.png"}, "",
     "Could not write @DIR@/missing/out.png: No such file or directory\n", 1},

    // Conversions named in every way the options allow.
    {"ShortNames", {"-g", "g", "-o", "l", "@DIR@/out.png", "-S", "4", "-F", "-Q"}, "", "", 0, Output::Written},
    {"LongNamesAfterOneDash",
     {"-generate", "grid1", "-output", "latlong", "@DIR@/out.png", "-size", "4", "-fast", "-quiet"}, "", "", 0,
     Output::Written},
    {"HelpThenConversion", {"--help", "-g", "grid1", "-o", "l", "@DIR@/out.png", "-S", "4", "-F"},
     "@HELP@Rendering...\n<progress>\nWriting...\nDone.\n", "", 0, Output::Written},
    {"AreaFilter", {"-g", "grid1", "-o", "l", "@DIR@/out.png", "-S", "4", "--filter", "area", "-Q"}, "", "", 0,
     Output::Written},
    {"VersionThenConversion", {"-V", "-Q", "-g", "grid1", "-o", "l", "@DIR@/out.png", "-S", "4", "-F"}, "@VERSION@\n",
     "", 0, Output::Written},
    {"LaterOutputWins", {"-o", "c", "@DIR@/other.png", "-o", "l", "@DIR@/out.png", "-g", "grid1", "-S", "4", "-Q"},
     "", "", 0, Output::Written},
    {"GeneratorAfterInputReadsNoFile",
     {"-i", "l", "@DIR@/missing.png", "-g", "grid1", "-o", "l", "@DIR@/out.png", "-S", "4", "-Q"}, "", "", 0,
     Output::Written},
    {"InputAfterGeneratorReadsTheFile",
     {"-g", "grid1", "-i", "l", "@DIR@/missing.png", "-o", "l", "@DIR@/out.png", "-S", "4", "-Q"}, "",
     "Could not load @DIR@/missing.png: No such file or directory\n", 1},
    {"JitterWithoutCubeOutputIsIgnored", {"-g", "grid1", "-o", "l", "@DIR@/out.png", "-S", "4", "-J", "-Q"}, "",
     "--jitter applies to cube outputs only; ignored.\n", 0, Output::Written},
    {"LanczosFilter", {"-g", "grid1", "-o", "c", "@DIR@/out.png", "-S", "4", "--filter", "lanczos", "--lobes", "4",
                       "-Q"},
     "", "", 0, Output::Written},
    {"JitterWithTheLanczosFilterIsIgnored",
     {"-g", "grid1", "-o", "c", "@DIR@/out.png", "-S", "4", "-J", "--filter", "lanczos", "-Q"}, "",
     "--jitter does not apply to --filter lanczos; ignored.\n", 0, Output::Written},
    {"JitterWithTheAreaFilterApplies",
     {"-g", "grid1", "-o", "l", "@DIR@/out.png", "-S", "4", "-J", "--filter", "area", "-Q"}, "", "", 0,
     Output::Written},

    // Failures of the conversion itself: one line, "Could not load FILE: REASON" or "Could not
    // write FILE: REASON", and nothing else.
    {"MissingInputFile", {"-i", "latlong", "@DIR@/missing.png", "-o", "latlong", "@DIR@/out.png", "-S", "8"},
     "Reading...\n", "Could not load @DIR@/missing.png: No such file or directory\n", 1},
    {"MissingInputFileQuiet", {"-Q", "-i", "l", "@DIR@/missing.png", "-o", "l", "@DIR@/out.png"}, "",
     "Could not load @DIR@/missing.png: No such file or directory\n", 1},
    {"MissingInputKeepsExistingOutput", {"-i", "l", "@DIR@/missing.png", "-o", "l", "@DIR@/out.png"},
     "Reading...\n", "Could not load @DIR@/missing.png: No such file or directory\n", 1, Output::Unchanged},
    // Not a PNG inside: OpenImageIO tries every format, and says so as the reader of the name's.
    {"InputNotAPNG", {"-i", "l", "@DIR@/text.png", "-o", "l", "@DIR@/out.png"}, "Reading...\n",
     "Could not load @DIR@/text.png: Not a PNG file\n", 1},
    {"InputEmptyFile", {"-i", "l", "@DIR@/empty.png", "-o", "l", "@DIR@/out.png"}, "Reading...\n",
     "Could not load @DIR@/empty.png: Not a PNG file\n", 1},
    {"InputTruncated", {"-i", "l", "@DIR@/truncated.png", "-o", "l", "@DIR@/out.png"}, "Reading...\n",
     "Could not load @DIR@/truncated.png: read failed.\n", 1},
    {"InputIsADirectory", {"-i", "l", "@DIR@", "-o", "l", "@DIR@/out.png"}, "Reading...\n",
     "Could not load @DIR@: Is a directory\n", 1},
    {"InputMayNotBeRead", {"-i", "l", "@DIR@/secret.png", "-o", "l", "@DIR@/out.png"}, "Reading...\n",
     "Could not load @DIR@/secret.png: Permission denied\n", 1, Output::None, true},
    {"CubeStripOfBadHeight", {"-i", "cube", "@DIR@/strip8x50.png", "-o", "l", "@DIR@/out.png", "-S", "8"},
     "Reading...\n",
     "Cube map height must be a multiple of six pixels; this image is 8 x 50 pixels.\n"
     "Could not use @DIR@/strip8x50.png as cube input.\n",
     1},
    {"CubeCrossOfBadWidth", {"-i", "x", "@DIR@/cross30x24.png", "-o", "l", "@DIR@/out.png", "-S", "8"},
     "Reading...\n",
     "Cross cube map width must be a multiple of four pixels and height must be a multiple of three pixels; this "
     "image is 30 x 24 pixels.\n"
     "Could not use @DIR@/cross30x24.png as cubex input.\n",
     1, Output::Unchanged},
    {"CubeStripOfALatLongMap", {"-i", "cube", "@DIR@/latlong48x24.png", "-o", "l", "@DIR@/out.png", "-S", "8"},
     "Reading...\n",
     NotSquare("a strip is 1 x 6 faces", "48 x 24") +
         "Could not use @DIR@/latlong48x24.png as cube input: its shape fits -i latlong (which -i auto chooses).\n",
     1},
    {"CubeStripOfLines", {"-i", "c", "@DIR@/strip100x6.png", "-o", "l", "@DIR@/out.png", "-S", "8"}, "Reading...\n",
     NotSquare("a strip is 1 x 6 faces", "100 x 6") + "Could not use @DIR@/strip100x6.png as cube input.\n", 1},
    {"CubeCrossOfALatLongMap", {"-i", "cubex", "@DIR@/latlong48x24.png", "-o", "l", "@DIR@/out.png", "-S", "8"},
     "Reading...\n",
     NotSquare("a cross is 4 x 3 faces", "48 x 24") +
         "Could not use @DIR@/latlong48x24.png as cubex input: its shape fits -i latlong (which -i auto chooses).\n",
     1},
    // A map the render cannot make is refused before anything is read or rendered.
    {"GallPetersOfSizeOneHasNoPixels", {"-g", "grid1", "-o", "g", "@DIR@/out.png", "-S", "1"}, "",
     "Could not write @DIR@/out.png: no pixels in a 1 x 0 map.\n", 1, Output::Unchanged},
    {"TooLargeAMapBeforeTheInputIsRead", {"-i", "l", "@DIR@/whole.png", "-o", "l", "@DIR@/out.png", "-S", "2000000"},
     "", "Could not write @DIR@/out.png: too many pixels for a map: 4000000 x 2000000.\n", 1, Output::Unchanged},
    {"TooLargeAMapBeyond32Bits", {"-Q", "-g", "grid1", "-o", "l", "@DIR@/out.png", "-S", "4294967296"}, "",
     "Could not write @DIR@/out.png: too many pixels for a map: 8589934592 x 4294967296.\n", 1},
    {"TooLargeAMapForADryRun", {"-g", "grid1", "-o", "c", "@DIR@/out.png", "-S", "30000", "--dry-run"}, "",
     "Could not write @DIR@/out.png: too many pixels for a map: 30000 x 180000.\n", 1},

    // Where the output goes is checked before the input is read: nothing on standard output,
    // nothing created.
    {"OutputDirectoryMissing", {"-i", "l", "@DIR@/whole.png", "-o", "l", "@DIR@/missing/out.png", "-S", "8", "-F"}, "",
     "Could not write @DIR@/missing/out.png: No such file or directory\n", 1},
    {"OutputDirectoryIsAFile", {"-g", "grid1", "-o", "l", "@DIR@/text.png/out.png"}, "",
     "Could not write @DIR@/text.png/out.png: Not a directory\n", 1},
    {"OutputIsADirectory", {"-g", "grid1", "-o", "l", "@DIR@/folder", "-S", "4"}, "",
     "Could not write @DIR@/folder: Is a directory\n", 1},
    {"OutputPathEndsInASlash", {"-g", "grid1", "-o", "l", "@DIR@/missing/", "-S", "4"}, "",
     "Could not write @DIR@/missing/: No such file or directory\n", 1},
    {"OutputDirectoryMayNotBeWritten", {"-i", "l", "@DIR@/whole.png", "-o", "l", "@DIR@/locked/out.png"}, "",
     "Could not write @DIR@/locked/out.png: Permission denied\n", 1, Output::None, true},
    {"OutputMayNotBeWritten", {"-i", "l", "@DIR@/whole.png", "-o", "l", "@DIR@/out.png"}, "",
     "Could not write @DIR@/out.png: Permission denied\n", 1, Output::ReadOnly, true},
    {"OutputIsAnotherUsersFile", {"-g", "grid1", "-o", "l", "@DIR@/out.png"}, "",
     "Could not write @DIR@/out.png: Permission denied\n", 1, Output::Others, true},
    {"OutputLinkIntoAMissingDirectory", {"-g", "grid1", "-o", "l", "@DIR@/lost-link.png"}, "",
     "Could not write @DIR@/lost-link.png: No such file or directory\n", 1},
    {"OutputDeviceIsFull", {"-g", "grid1", "-o", "l", "/dev/full", "-S", "8", "-F"},
     "Rendering...\n<progress>\nWriting...\n", "Could not write /dev/full: No space left on device\n", 1},

    // The output's format and what it can take are settled before anything is read or rendered
    // (the input does not exist): nothing is printed on standard output, nothing is created.
    {"UnknownOutputFormat", {"-i", "l", "@DIR@/missing.png", "-o", "l", "@DIR@/out.xyz"}, "",
     "Unknown output format \".xyz\": use .png, .jpg, .tif, .exr, .hdr or .webp\n", 1},
    {"UnknownOutputFormatAfterAKnownOne", {"-i", "l", "@DIR@/missing.png", "-o", "l", "@DIR@/out.png.bak"}, "",
     "Unknown output format \".bak\": use .png, .jpg, .tif, .exr, .hdr or .webp\n", 1},
    {"SixteenBitJPEG", {"-i", "l", "@DIR@/missing.png", "-o", "l", "@DIR@/out.JPG", "--sixteen-bit"}, "",
     "--sixteen-bit does not apply to JPEG output.\n", 1},
    {"SixteenBitWebP", {"-i", "l", "@DIR@/missing.png", "-o", "l", "@DIR@/out.webp", "--sixteen-bit"}, "",
     "--sixteen-bit does not apply to WebP output.\n", 1},
    {"SixteenBitOpenEXR", {"-i", "l", "@DIR@/missing.png", "-o", "l", "@DIR@/out.exr", "--sixteen-bit"}, "",
     "--sixteen-bit does not apply to OpenEXR output.\n", 1},
    {"SixteenBitHDR", {"-i", "l", "@DIR@/missing.png", "-o", "l", "@DIR@/out.hdr", "--sixteen-bit"}, "",
     "--sixteen-bit does not apply to HDR output.\n", 1},
    {"FloatPNG", {"-i", "l", "@DIR@/missing.png", "-o", "l", "@DIR@/out.png", "--float"}, "",
     "--float does not apply to PNG output.\n", 1},
    {"FloatJPEG", {"-i", "l", "@DIR@/missing.png", "-o", "l", "@DIR@/out.jpeg", "--float"}, "",
     "--float does not apply to JPEG output.\n", 1},
    {"FloatWebP", {"-i", "l", "@DIR@/missing.png", "-o", "l", "@DIR@/out.webp", "--float"}, "",
     "--float does not apply to WebP output.\n", 1},
    {"FloatHDR", {"-i", "l", "@DIR@/missing.png", "-o", "l", "@DIR@/out.hdr", "--float"}, "",
     "--float does not apply to HDR output.\n", 1},
    // The later of the two depth options decides.
    {"FloatThenSixteenBitPNG", {"-i", "l", "@DIR@/missing.png", "-o", "l", "@DIR@/out.exr", "--float", "--sixteen-bit"},
     "", "--sixteen-bit does not apply to OpenEXR output.\n", 1},
    {"QualityPNG", {"-i", "l", "@DIR@/missing.png", "-o", "l", "@DIR@/out.png", "--quality", "90"}, "",
     "--quality applies to JPEG and WebP output only.\n", 1},
    {"QualityTIFF", {"-i", "l", "@DIR@/missing.png", "-o", "l", "@DIR@/out.tif", "--quality", "90"}, "",
     "--quality applies to JPEG and WebP output only.\n", 1},
    {"QualityZero", {"-g", "grid1", "-o", "l", "@DIR@/out.jpg", "--quality", "0"}, "",
     "Could not interpret quality argument \"0\" as a whole number from 1 to 100.\n", 1},
    {"QualityAboveHundred", {"-g", "grid1", "-o", "l", "@DIR@/out.jpg", "--quality", "101"}, "",
     "Could not interpret quality argument \"101\" as a whole number from 1 to 100.\n", 1},
    {"QualityWithTrailingText", {"-g", "grid1", "-o", "l", "@DIR@/out.jpg", "--quality", "90%"}, "",
     "Could not interpret quality argument \"90%\" as a whole number from 1 to 100.\n", 1},
    {"JPEGTooLarge", {"-i", "l", "@DIR@/missing.png", "-o", "cube", "@DIR@/out.jpg", "-S", "16384"}, "",
     "JPEG output is limited to 65500 pixels a side; this output is 16384 x 98304.\n", 1},
    {"WebPTooLarge", {"-i", "l", "@DIR@/missing.png", "-o", "latlong", "@DIR@/out.webp", "-S", "8192"}, "",
     "WebP output is limited to 16383 pixels a side; this output is 16384 x 8192.\n", 1},
};

void PrintTo(const CommandLineCase &testCase, std::ostream *out)
{
    *out << testCase.name;
}

// A test image; with a description, the record of a band of a render (as --rows writes it).
void WriteTestImage(const std::string &path, uint32_t width, uint32_t height, const char *description = nullptr)
{
    FPMPixMapRef map = FPMCreate(FPMMakeSize(width, height));
    ASSERT_NE(map, nullptr);
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            FPMSetPixel(map, FPMMakePoint(x, y), FPMMakeColor(x / float(width), y / float(height), 0.5f, 1));
        }
    }
    ASSERT_TRUE(FPMWriteImageFile(
        map, path.c_str(),
        {.format = FPMGetFileFormatInfo(kFPMFileFormatPNG), .description = description, .diagnostics = {}}));
    FPMRelease(&map);
}

const std::set<std::string> kFixtureNames = {"text.png",     "empty.png",         "strip8x50.png",  "cross30x24.png",
                                             "whole.png",    "latlong48x24.png",  "strip100x6.png", "truncated.png",
                                             "secret.png",   "folder",            "locked",         "lost-link.png",
                                             "top.png",      "bottom.png",        "narrow.png"};

class CommandLineTest : public testing::TestWithParam<CommandLineCase> {
protected:
    void SetUp() override
    {
        WriteFileBytes(_directory.File("text.png"), "This is a text file, not a PNG image.\n");
        WriteFileBytes(_directory.File("empty.png"), "");
        WriteTestImage(_directory.File("strip8x50.png"), 8, 50);
        WriteTestImage(_directory.File("cross30x24.png"), 30, 24);
        WriteTestImage(_directory.File("whole.png"), 16, 8);
        WriteTestImage(_directory.File("latlong48x24.png"), 48, 24);
        WriteTestImage(_directory.File("strip100x6.png"), 100, 6);
        WriteTestImage(_directory.File("top.png"), 16, 4, "Kartovel band: rows 0-4 of 8, conversion 0123abcd");
        WriteTestImage(_directory.File("bottom.png"), 16, 4, "Kartovel band: rows 4-8 of 8, conversion 0123abcd");
        WriteTestImage(_directory.File("narrow.png"), 8, 4, "Kartovel band: rows 4-8 of 8, conversion 0123abcd");
        std::string whole = ReadFileBytes(_directory.File("whole.png"));
        WriteFileBytes(_directory.File("truncated.png"), whole.substr(0, whole.size() / 2));
        WriteFileBytes(_directory.File("secret.png"), whole);
        chmod(_directory.File("secret.png").c_str(), 0);
        std::filesystem::create_directory(_directory.File("folder"));
        std::filesystem::create_directory(_directory.File("locked"));
        chmod(_directory.File("locked").c_str(), 0555);
        std::filesystem::create_symlink("missing/out.png", _directory.File("lost-link.png"));
    }

    void TearDown() override { chmod(_directory.File("locked").c_str(), 0755); }

    std::string Expand(const std::string &text) const
    {
        static const std::string sHelp = PrintedHelp();
        return ReplaceAll(ReplaceAll(ReplaceAll(text, "@DIR@", _directory.Path()), "@HELP@", sHelp), "@VERSION@",
                          kKartovelVersion);
    }

    TemporaryDirectory _directory;
};

TEST_P(CommandLineTest, PrintsExitsAndLeavesOutputAsExpected)
{
    const CommandLineCase &testCase = GetParam();
    std::vector<std::string> arguments;
    for (const std::string &argument : testCase.arguments) {
        arguments.push_back(Expand(argument));
    }
    const std::string outputPath = _directory.File("out.png");
    const std::string previous = "previous contents of out.png\n";
    if (testCase.output == Output::Others && geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    if (testCase.output != Output::None && testCase.output != Output::Written) {
        WriteFileBytes(outputPath, previous);
    }
    if (testCase.output == Output::ReadOnly) {
        ASSERT_EQ(chmod(outputPath.c_str(), 0444), 0);
        ASSERT_EQ(chown(outputPath.c_str(), NobodyUserId(), static_cast<gid_t>(-1)), 0);
    }
    KartovelRunOptions options;
    TemporaryDirectory programDirectory;
    if (testCase.asNobody) {
        ASSERT_EQ(chmod(_directory.Path().c_str(), 0777), 0); // the user may write here, but not everything
        // The build tree may lie where the user may not go (a home folder of mode 0700): the
        // user runs a copy of the program from a folder of its own.
        ASSERT_EQ(chmod(programDirectory.Path().c_str(), 0755), 0);
        options.program = programDirectory.File("kartovel");
        std::filesystem::copy_file(KARTOVEL_BINARY, options.program);
        options.asNobody = true;
    }

    KartovelResult result = RunKartovel(arguments, options);

    EXPECT_EQ(CompareWithProgress(result.standardOutput, Expand(testCase.standardOutput)), "");
    EXPECT_EQ(result.standardError, Expand(testCase.standardError));
    EXPECT_EQ(result.exitStatus, testCase.exitStatus);
    switch (testCase.output) {
    case Output::None:
        EXPECT_FALSE(FileExists(outputPath));
        break;
    case Output::Unchanged:
    case Output::ReadOnly:
    case Output::Others:
        EXPECT_EQ(ReadFileBytes(outputPath), previous);
        break;
    case Output::Written: {
        FPMPixMapRef written = FPMCreateWithPNG(outputPath.c_str(), {}, kFPMGammaLinear);
        EXPECT_NE(written, nullptr);
        FPMRelease(&written);
        break;
    }
    }
    // No temporary or partial file may be left in the directory either.
    std::vector<std::string> leftovers;
    for (const auto &entry : std::filesystem::directory_iterator(_directory.Path())) {
        std::string name = entry.path().filename().string();
        if (!kFixtureNames.count(name) && name != "out.png") {
            leftovers.push_back(name);
        }
    }
    EXPECT_TRUE(leftovers.empty()) << "left behind: " << testing::PrintToString(leftovers);
    EXPECT_TRUE(std::filesystem::is_empty(_directory.File("locked")));
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CommandLineCase> &info) { return info.param.name; });

// A PNG of 8 x 8 black pixels with a damaged text chunk (libpng warns of it and reads on), its
// image data cut in half when `cut`.
std::string PNGWithWarnings(bool cut)
{
    auto chunk = [](const char *type, const std::string &data, bool damaged = false) {
        std::string bytes;
        for (int shift = 24; shift >= 0; shift -= 8) bytes += char((data.size() >> shift) & 0xff);
        const std::string body = type + data;
        uint32_t crc = (uint32_t)crc32(0, reinterpret_cast<const Bytef *>(body.data()), (uInt)body.size());
        crc ^= damaged ? 1u : 0u;
        bytes += body;
        for (int shift = 24; shift >= 0; shift -= 8) bytes += char((crc >> shift) & 0xff);
        return bytes;
    };
    const std::string header = {0, 0, 0, 8, 0, 0, 0, 8, 8, 2, 0, 0, 0};
    std::string rows(8 * (1 + 8 * 3), '\0');
    std::string deflated(compressBound((uLong)rows.size()), '\0');
    uLongf length = (uLongf)deflated.size();
    compress(reinterpret_cast<Bytef *>(deflated.data()), &length, reinterpret_cast<const Bytef *>(rows.data()),
             (uLong)rows.size());
    deflated.resize(cut ? length / 2 : length);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) +
           chunk("tEXt", std::string("Comment\0x", 9), true) + chunk("IDAT", deflated) + chunk("IEND", "");
}

// A failure is one line of printable text: control characters of a name (or of a codec's text)
// escaped, and the warnings of the step that failed left out; a step that succeeds keeps them.
TEST(CommandLineFailures, AreOneLineOfPrintableText)
{
    TemporaryDirectory directory;
    WriteFileBytes(directory.File("cut.png"), PNGWithWarnings(true));
    WriteFileBytes(directory.File("warned.png"), PNGWithWarnings(false));
    const struct {
        std::string input;
        int exitStatus;
        std::string error;
    } cases[] = {
        {"a\x1b[31mb\nc.png", 1,
         "Could not load " + directory.File("a\\x1b[31mb\\x0ac.png") + ": No such file or directory\n"},
        {"cut.png", 1, "Could not load " + directory.File("cut.png") + ": Not enough image data\n"},
        {"warned.png", 0, "Warning: tEXt: CRC error\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        KartovelResult run =
            RunKartovel({"-Q", "-o", "latlong", directory.File("out.png"), "-i", "latlong", directory.File(c.input)});
        EXPECT_EQ(run.exitStatus, c.exitStatus);
        EXPECT_EQ(run.standardError, c.error);
    }
}

// The help the cases compare with, against the text it should be.
TEST(CommandLineHelp, IsTheExpectedText)
{
    EXPECT_EQ(PrintedHelp(), std::string("Kartovel version ") + kKartovelVersion + "\n" + R"HELP(kartovel -o <outType> <outFile> [-i <inType> <inFile>] [--extent <west> <south> <east> <north>] [--pole <pole>] [--polar-limit <degrees>] [-g <generator>] [-S <size>] [-F] [-J] [--filter <filter>] [--lobes <lobes>] [--sixteen-bit] [--float] [--mips] [--rgb9e5] [--zstd] [--body <body>] [--cog] [--quality <quality>] [-L] [-R <rx> <ry> <rz>] [--rows <A:B>] [--face <face>] [--join <outFile> <band>...] [--commit-faces <outFile> <fromFile>] [--dry-run] [-H] [-V] [-Q]

    --output, -o:  Type and name of output file. Type must be one of: "latlong" (l), "cube" (c), "cubex" (x), "hstrip" (h), "vcross" (v), "faces" (f), "ktx2" (k), "dds" (d), "mercator" (m), "gall-peters" (g), "orthographic" (o), "polar" (p)
     --input, -i:  Type and name of input file. Up to 64 may be given, each drawn over the ones before it: each point of the sphere takes the last input that has data there, blended over the earlier ones by its alpha (a tile with a feathered edge blends); where no input has data the output is transparent, black in a file without alpha. Type must be one of: "latlong" (l), "cube" (c), "cubex" (x), "hstrip" (h), "vcross" (v), "faces" (f), "mercator" (m), "gall-peters" (g), "orthographic" (o), "polar" (p), "auto" (a)
        --extent:  The part of the sphere that the map of the -i before it covers, in degrees: longitudes -180 to 180 or 0 to 360, west to east (across the 180 meridian when east is less than west), latitudes -90 to 90. Outside it that input has no data. A georeferenced input's own extent comes from its geotransform; a given --extent wins over it. For the maps that can cover part of the sphere: "latlong" (l), "mercator" (m), "gall-peters" (g)
          --pole:  The pole that the map of the -i or -o before it is centred on: north (the default) or south. The north pole's map has longitude 0 at the bottom, the south pole's at the top, east to the right in both (the planetary convention). A georeferenced polar input's own pole and the rectangle it covers come from its CRS and geotransform; with -i polar, a given --pole or --polar-limit wins over them. For the maps centred on a pole: "polar" (p)
   --polar-limit:  The latitude, in degrees from the equator, that the map of the -i or -o before it reaches at the middles of its edges (default 60): more than 0 and less than 90. Beyond it a rendered map is transparent. For the maps centred on a pole: "polar" (p)
  --generate, -g:  Draw the input with a generator instead of reading a file; a later -g replaces the -i before it, and a later -i the generator. Generator must be one of: "grid1" (g)
      --size, -S:  Size of output, in pixels as each type counts them (the cube layouts and textures: the edge of a face). Left out, for each type, with the image it makes: "latlong" 2048 pixels high (4096 x 2048), "cube" 1024 pixels per edge (1024 x 6144), "cubex" 1024 pixels per edge (4096 x 3072), "hstrip" 1024 pixels per edge (6144 x 1024), "vcross" 1024 pixels per edge (3072 x 4096), "faces" 1024 pixels per edge (six faces of 1024 x 1024), "ktx2" 1024 pixels per edge (six faces of 1024 x 1024), "dds" 1024 pixels per edge (six faces of 1024 x 1024), "mercator" 2048 pixels wide (2048 x 2048), "gall-peters" 2048 pixels wide (2048 x 1303), "orthographic" 1024 pixels wide (1024 x 1024), "polar" 1024 pixels wide (1024 x 1024)
      --fast, -F:  Use faster, low-quality rendering.
    --jitter, -J:  Use jittering for slower, slightly noisy rendering which may look better in some cases.
        --filter:  Resampling filter, the first the default; see THE FILTERS below. Filter must be one of: "gaussian", "area", "lanczos"
         --lobes:  With --filter lanczos, the lobes of its kernel, from 2 to 8 (default 6; 2 with --fast): more lobes are sharper and ring a little more at hard edges, and cost more.
   --sixteen-bit:  Save in sixteen bit per channel format (instead of eight-bit-per-channel format). PNG and TIFF only.
         --float:  Save 32-bit floating point samples, linear and unclamped. TIFF, OpenEXR and the texture containers (-o ktx2, -o dds) only.
          --mips:  With -o ktx2 or -o dds, write every mip level from the size down to 1 x 1, each rendered from the input at its own size with the chosen filter and quality, so that no level has a seam; the size must be a power of two. Levels need a texture container: the image outputs hold one level.
        --rgb9e5:  With -o ktx2 or -o dds, save the shared-exponent RGB9E5 samples, the compact HDR format every GPU samples (no alpha).
          --zstd:  With -o ktx2, supercompress every level with Zstandard.
          --body:  The body whose sphere the CRS of a .tif output of latlong, mercator, gall-peters, orthographic or polar is drawn on: a name PROJ knows (Moon, Mars, Earth...). Left out: the body of a georeferenced input, otherwise the Earth (so for the generators).
           --cog:  Write the .tif output of latlong, mercator, gall-peters, orthographic or polar as a Cloud Optimized GeoTIFF, tiled and with overviews (GDAL's COG driver).
       --quality:  Quality of a JPEG or WebP output, from 1 to 100 (default 95).
      --flip, -L:  Mirror the texture in 3D space (through the YZ plane) while rendering. This produces an "inside-out" texture.
    --rotate, -R:  Rotate the planet while rendering, by angles in degrees: first by ry about its own axis (y, through the north pole), then by rz about z and by rx about x, which tilt the axis (z points at latitude 0, longitude 0 of the unrotated map, x at longitude 90 east). -R 0 90 0 brings longitude 90 east to the middle; several --rotate and --flip apply in the order given.
          --rows:  Render only rows A to B-1 of the output image and write them as an image of their own, a band for --join.
          --face:  With -o faces, render and write only the file of this face, NAME_<face>.EXT: one of px, nx, py, ny, pz, nz.
          --join:  Render nothing: stack the bands named by the rest of the command line, in order, into outFile, written as a render writes it (--sixteen-bit, --float and --quality apply). The options of a render may be given and do nothing.
  --commit-faces:  Render nothing: put the six face files of fromFile (fromFile_px.EXT ...), written by --face parts, in the place of outFile's six, all or none.
       --dry-run:  Print the type, width, height, file format, bytes of pixels and name of each file the command line would write, then the memory the conversion needs, and render nothing.
      --help, -H:  Show this help (-h as well).
   --version, -V:  Show version number.
     --quiet, -Q:  Don't print progress information.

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
             --fast the kernel has 2 lobes; --jitter changes nothing.
)HELP");
}

bool ReadFromString(void *data, size_t length, void *context)
{
    auto *rest = static_cast<std::pair<const std::string *, size_t> *>(context);
    if (length > rest->first->size() - rest->second) {
        return false;
    }
    memcpy(data, rest->first->data() + rest->second, length);
    rest->second += length;
    return true;
}

// "-" names standard output, and so does any name of the file it is open on: the image goes
// there whole, as PNG, and the status lines go to standard error instead.
TEST(StandardOutput, TakesTheImageAndTheStatusLinesGoToStandardError)
{
    const struct {
        const char *output;
        bool quiet;
    } cases[] = {{"-", false}, {"-", true}, {"/dev/stdout", false}, {"/proc/self/fd/1", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.output) + (c.quiet ? " -Q" : ""));
        std::vector<std::string> arguments = {"-g", "grid1", "-o", "l", c.output, "-S", "8", "-F", "--sixteen-bit"};
        if (c.quiet) {
            arguments.push_back("-Q");
        }
        KartovelResult result = RunKartovel(arguments);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(CompareWithProgress(result.standardError, c.quiet ? "" : "Rendering...\n<progress>\nWriting...\nDone.\n"),
                  "");
        std::pair<const std::string *, size_t> rest = {&result.standardOutput, 0};
        FPMPixMapRef map = FPMCreateWithPNGCustom(&rest, ReadFromString, {}, kFPMGammaLinear);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(FPMGetWidth(map), 16u);
        EXPECT_EQ(FPMGetHeight(map), 8u);
        EXPECT_EQ(rest.second, result.standardOutput.size()) << "nothing but the PNG file";
        EXPECT_EQ(static_cast<int>(static_cast<unsigned char>(result.standardOutput[24])), 16) << "bit depth";
        FPMRelease(&map);
    }
    // A file named "-" is written by its path.
    TemporaryDirectory directory;
    KartovelResult result = RunKartovel({"-Q", "-g", "grid1", "-o", "l", directory.File("-"), "-S", "4"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_TRUE(FileExists(directory.File("-")));
}

// Ctrl-C, SIGTERM or SIGHUP while a large output is written as it renders, by the PNG writer and
// by one of the other formats': the process ends by the signal, the file that was there keeps its
// bytes and no hidden temporary stays beside it.
TEST(InterruptedWrite, EachSignalLeavesTheOldFileAndNoTemporary)
{
    for (const char *name : {"out.png", "out.tif"}) {
        for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(name) + ", " + strsignal(signalNumber));
            TemporaryDirectory directory;
            const std::string previous = "previous contents of the output\n";
            WriteFileBytes(directory.File(name), previous);
            // 4096 x 2048 at sixteen bits: 64 MiB of samples to render and compress, long enough to
            // be caught in the middle.
            int pid = StartKartovel(
                {"-Q", "-g", "grid1", "-o", "l", directory.File(name), "-S", "2048", "-F", "--sixteen-bit"});
            const std::string temporaryPrefix = std::string(".") + name + ".";
            bool temporarySeen = false;
            for (int poll = 0; poll < 600000 && !temporarySeen; poll++) {
                for (const auto &entry : std::filesystem::directory_iterator(directory.Path())) {
                    temporarySeen = temporarySeen || entry.path().filename().string().rfind(temporaryPrefix, 0) == 0;
                }
                if (!temporarySeen) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            }
            ASSERT_TRUE(temporarySeen);
            kill(pid, signalNumber);
            EXPECT_EQ(WaitForKartovel(pid), 128 + signalNumber);
            EXPECT_EQ(ReadFileBytes(directory.File(name)), previous);
            std::vector<std::string> entries;
            for (const auto &entry : std::filesystem::directory_iterator(directory.Path())) {
                entries.push_back(entry.path().filename().string());
            }
            EXPECT_EQ(entries, std::vector<std::string>{name});
        }
    }
}

} // namespace
