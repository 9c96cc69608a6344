// kartovel's command line as a user meets it: usage, help and version, every complaint about the
// options, and every way a conversion can fail, each with what it prints on which stream, its exit
// status and what it leaves at the output path.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "KartovelProcess.h"
#include "imageio/FPMPNGRead.h"
#include "imageio/FPMPNGWrite.h"

namespace {

const std::string kHelp = R"HELP(Kartovel version 0.4.2
kartovel -o <outType> <outFile> [-i <inType> <inFile>] [-g <generator>] [-S <size>] [-F] [-J] [--sixteen-bit] [-L] [-R <ry> <rx> <rz>] [-H] [-V] [-Q]

    --output, -o:  Type and name of output file. Type must be one of: "latlong" (l), "cube" (c), "cubex" (x), "mercator" (m), "gall-peters" (g)
     --input, -i:  Type and name of input file. Type must be one of: "latlong" (l), "cube" (c), "cubex" (x)
  --generate, -g:  Type and name of generator. Type must be one of: "grid1" (g)
      --size, -S:  Size of output, in pixels. Interpretation depends on output type.
      --fast, -F:  Use faster, low-quality rendering.
    --jitter, -J:  Use jittering for slower, slightly noisy rendering which may look better in some cases.
   --sixteen-bit:  Save in sixteen bit per channel format (instead of eight-bit-per-channel format).
      --flip, -L:  Mirror the texture in 3D space (through the YZ plane) while rendering. This produces an "inside-out" texture.
    --rotate, -R:  Rotate the texture around the planet while rendering. The ry axis corresponds to the planet's axis of rotation.
      --help, -H:  Show this helpful help.
   --version, -V:  Show version number.
     --quiet, -Q:  Don't print progress information.

Kartovel reads a texture map from an input file (in PNG format) or a generator
function, and writes it to an output file (in PNG format). In so doing, it may
change the projection and scale of the map, and may rotate it around the planet.

Kartovel's design is geared for flexibility and quality. As a side effect, it
is extremely slow. Don't be alarmed if it takes several minutes to do anything.

EXAMPLES:
kartovel --output cube "cubemap.png" --input latlong "original.png" --size 512
    Reads original.png, treated as a latitude-longitude map, and remaps it to a
    cube map with a side length of 512 pixels.

kartovel -o c cubemap.png -i l original.png -S 512
    Same as above, only less legible for extra geek cred.

kartovel -o cube grid.png --generator grid1 --fast --rotate 30 0 0 --flip
    Generate a grid, tilted 30 degrees and projected onto an inside-out cube map
    at low quality.

THE PROJECTION TYPES:
    latlong: Equirectangular projection. In this format, the intervals between
             pixels are constant steps of latitude and longitude. This is
             conceptually simple, but inefficent; lots of pixels are crammed
             together tightly near the poles.
       cube: The surface is divided into six equal areas, which are projected
             onto squares. These are then stacked vertically, in the following
             order:
             +x, -x, +y, -y, +z, -z.
      cubex: The same projection as cube, but the squares are rearranged into a
             more human-friendly layout (which can be printed and folded into a
             cube if you're bored).
   mercator: An angle-preserving map projection. The traditional projection for
             sailors and people who can't be bothered to choose a more approp-
             riate projection for whatever they're doing. Entirely unsuitable
             for texturing, but possibly useful if you want a wall map.
gall-peters: A variant of the cylindric equal-area projection, in which the
             proportions between different areas are preserved.

THE GENERATORS:
      grid1: A grid with lines spaced ten degrees apart. Longitude lines are
             green in the northern hemisphere, blue in the south. Latitude lines
             are red in the western hemisphere, teal in the east.
)HELP";

const std::string kNoInput = "No input specified. Try kartovel --help for help.\n";
const std::string kNoOutput = "No output specified. Try kartovel --help for help.\n";

// What a case must leave at @DIR@/out.png.
enum class Output {
    None,      // nothing there before or after
    Unchanged, // a file put there before the run keeps its bytes
    Written,   // a PNG is there after the run
};

struct CommandLineCase {
    const char *name;
    std::vector<std::string> arguments; // "@DIR@" stands for the test's directory
    std::string standardOutput;
    std::string standardError;
    int exitStatus;
    Output output = Output::None;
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

const CommandLineCase kCases[] = {
    // Usage, help and version.
    {"NoArguments", {}, "", kNoInput, 1},
    {"Help", {"--help"}, kHelp, "", 0},
    {"HelpShort", {"-H"}, kHelp, "", 0},
    {"HelpLongNameAfterOneDash", {"-help"}, kHelp, "", 0},
    {"Version", {"--version"}, "0.4.2\n", kNoInput, 0},
    {"VersionShort", {"-V"}, "0.4.2\n", kNoInput, 0},
    {"HelpAndVersionPrintHelpOnly", {"-V", "-H"}, kHelp, kNoInput, 0},
    {"HelpWithoutOutputDoesNotComplain", {"--help", "-g", "grid1"}, kHelp, "", 0},
    {"VersionWithoutOutput", {"-V", "-g", "grid1"}, "0.4.2\n", kNoOutput, 0},
    {"HelpWithOptionError", {"--help", "--bogus"}, kHelp, "Unknown option --bogus.\n", 0},
    {"VersionWithSizeError", {"-V", "-S", "0"}, "0.4.2\n", kSizeNotZero, 0},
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
    {"GeneratorIsNotAnOptionName", {"--generator", "grid1"}, "", "Unknown option --generator.\n", 1},
    {"OnlyTheFirstComplaint", {"-X", "-Y"}, "", "Unknown option -X.\n", 1},
    {"NothingParsedAfterAComplaint", {"-S", "0", "--bogus"}, "", kSizeNotZero, 1},
    {"OutputLacksArguments", {"-o", "latlong"}, "", "Option -o requires 2 arguments.\n", 1},
    {"OutputLongLacksArguments", {"--output", "l"}, "", "Option --output requires 2 arguments.\n", 1},
    {"RotateLacksArguments", {"-R", "1", "2"}, "", "Option -R requires 3 arguments.\n", 1},
    {"SizeLacksArgument", {"-g", "grid1", "-S"}, "", "Option -S requires 1 arguments.\n", 1},

    // Type names.
    {"OutputTypeUpperCase", {"-o", "L", "@DIR@/out.png"}, "", "Unknown output type \"L\"\n", 1},
    {"OutputTypePrefix", {"-o", "lat", "@DIR@/out.png"}, "", "Unknown output type \"lat\"\n", 1},
    {"OutputTypeEmpty", {"-o", "", "@DIR@/out.png"}, "", "Unknown output type \"\"\n", 1},
    {"MercatorIsNoInputType", {"-i", "mercator", "in.png"}, "", "Unknown input type \"mercator\"\n", 1},
    {"MercatorShortIsNoInputType", {"-i", "m", "in.png"}, "", "Unknown input type \"m\"\n", 1},
    {"UnknownGenerator", {"-g", "grid2"}, "", "Unknown generator \"grid2\"\n", 1},
    {"OutputShortNameIsNoGenerator", {"-g", "l"}, "", "Unknown generator \"l\"\n", 1},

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
    {"RotateTrailingTextAccepted", {"-R", "30deg", "0", "0"}, "", kNoInput, 1},
    {"RotateUnderflowDoesNotSpoilSize", {"-R", "1e-50", "0", "0", "-S", "512"}, "", kNoInput, 1},

    // Conversions named in every way the options allow.
    {"ShortNames", {"-g", "g", "-o", "l", "@DIR@/out.png", "-S", "4", "-F", "-Q"}, "", "", 0, Output::Written},
    {"LongNamesAfterOneDash",
     {"-generate", "grid1", "-output", "latlong", "@DIR@/out.png", "-size", "4", "-fast", "-quiet"}, "", "", 0,
     Output::Written},
    {"HelpThenConversion", {"--help", "-g", "grid1", "-o", "l", "@DIR@/out.png", "-S", "4", "-F"},
     kHelp + "Rendering...\n<progress>\nWriting...\nDone.\n", "", 0, Output::Written},
    {"VersionThenConversion", {"-V", "-Q", "-g", "grid1", "-o", "l", "@DIR@/out.png", "-S", "4", "-F"}, "0.4.2\n",
     "", 0, Output::Written},
    {"LaterOutputWins", {"-o", "c", "@DIR@/other.png", "-o", "l", "@DIR@/out.png", "-g", "grid1", "-S", "4", "-Q"},
     "", "", 0, Output::Written},
    {"GeneratorAfterInputReadsNoFile",
     {"-i", "l", "@DIR@/missing.png", "-g", "grid1", "-o", "l", "@DIR@/out.png", "-S", "4", "-Q"}, "", "", 0,
     Output::Written},
    {"InputAfterGeneratorReadsTheFile",
     {"-g", "grid1", "-i", "l", "@DIR@/missing.png", "-o", "l", "@DIR@/out.png", "-S", "4", "-Q"}, "",
     "Could not load @DIR@/missing.png\n", 1},

    // Failures of the conversion itself.
    {"MissingInputFile", {"-i", "latlong", "@DIR@/missing.png", "-o", "latlong", "@DIR@/out.png", "-S", "8"},
     "Reading...\n", "Could not load @DIR@/missing.png\n", 1},
    {"MissingInputFileQuiet", {"-Q", "-i", "l", "@DIR@/missing.png", "-o", "l", "@DIR@/out.png"}, "",
     "Could not load @DIR@/missing.png\n", 1},
    {"MissingInputKeepsExistingOutput", {"-i", "l", "@DIR@/missing.png", "-o", "l", "@DIR@/out.png"},
     "Reading...\n", "Could not load @DIR@/missing.png\n", 1, Output::Unchanged},
    {"InputNotAPNG", {"-i", "l", "@DIR@/text.png", "-o", "l", "@DIR@/out.png"}, "Reading...\n",
     "Could not load @DIR@/text.png\n", 1},
    {"InputEmptyFile", {"-i", "l", "@DIR@/empty.png", "-o", "l", "@DIR@/out.png"}, "Reading...\n",
     "Could not load @DIR@/empty.png\n", 1},
    {"InputTruncated", {"-i", "l", "@DIR@/truncated.png", "-o", "l", "@DIR@/out.png"}, "Reading...\n",
     "Could not load @DIR@/truncated.png\n", 1},
    {"InputIsADirectory", {"-i", "l", "@DIR@", "-o", "l", "@DIR@/out.png"}, "Reading...\n",
     "Could not load @DIR@\n", 1},
    {"CubeStripOfBadHeight", {"-i", "cube", "@DIR@/strip8x50.png", "-o", "l", "@DIR@/out.png", "-S", "8"},
     "Reading...\n",
     "Cube map height must be a multiple of six pixels.\nCould not use @DIR@/strip8x50.png as cube input.\n", 1},
    {"CubeCrossOfBadWidth", {"-i", "x", "@DIR@/cross30x24.png", "-o", "l", "@DIR@/out.png", "-S", "8"},
     "Reading...\n",
     "Cross cube map width must be a multiple of four pixels and height must be a multiple of three pixels.\n"
     "Could not use @DIR@/cross30x24.png as cubex input.\n",
     1, Output::Unchanged},
    {"RenderFailsForGallPetersOfSizeOne", {"-g", "grid1", "-o", "g", "@DIR@/out.png", "-S", "1"}, "Rendering...\n\n",
     "Could not create a 1 by 0 pixel pixmap.\n\nRendering failed.\n", 1, Output::Unchanged},
    {"RenderFailsForTooLargeAMap", {"-Q", "-g", "grid1", "-o", "l", "@DIR@/out.png", "-S", "4294967296"}, "",
     "Could not create a 8589934592 by 4294967296 pixel pixmap.\n\nRendering failed.\n", 1},
    {"OutputDirectoryMissing", {"-g", "grid1", "-o", "l", "@DIR@/missing/out.png", "-S", "8", "-F"},
     "Rendering...\n<progress>\nWriting...\n", "ERROR: file not found.\nCould not write @DIR@/missing/out.png\n", 1},
    {"OutputIsADirectory", {"-Q", "-g", "grid1", "-o", "l", "@DIR@/folder", "-S", "4"}, "",
     "ERROR: file not found.\nCould not write @DIR@/folder\n", 1},
};

void PrintTo(const CommandLineCase &testCase, std::ostream *out)
{
    *out << testCase.name;
}

void WriteTestImage(const std::string &path, uint32_t width, uint32_t height)
{
    FloatPixMapRef map = FPMCreate(FPMMakeSize(width, height));
    ASSERT_NE(map, nullptr);
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            FPMSetPixel(map, FPMMakePoint(x, y), FPMMakeColor(x / float(width), y / float(height), 0.5f, 1));
        }
    }
    ASSERT_TRUE(FPMWritePNG(map, path.c_str(), 0, nullptr, nullptr, nullptr, kFPMGammaLinear, kFPMGammaSRGB));
    FPMRelease(&map);
}

class CommandLineTest : public testing::TestWithParam<CommandLineCase> {
protected:
    void SetUp() override
    {
        WriteFileBytes(_directory.File("text.png"), "This is a text file, not a PNG image.\n");
        WriteFileBytes(_directory.File("empty.png"), "");
        WriteTestImage(_directory.File("strip8x50.png"), 8, 50);
        WriteTestImage(_directory.File("cross30x24.png"), 30, 24);
        WriteTestImage(_directory.File("whole.png"), 16, 8);
        std::string whole = ReadFileBytes(_directory.File("whole.png"));
        WriteFileBytes(_directory.File("truncated.png"), whole.substr(0, whole.size() / 2));
        std::filesystem::create_directory(_directory.File("folder"));
    }

    std::string Expand(const std::string &text) const
    {
        return ReplaceAll(text, "@DIR@", _directory.Path());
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
    if (testCase.output == Output::Unchanged) {
        WriteFileBytes(outputPath, previous);
    }

    KartovelResult result = RunKartovel(arguments);

    EXPECT_EQ(CompareWithProgress(result.standardOutput, Expand(testCase.standardOutput)), "");
    EXPECT_EQ(result.standardError, Expand(testCase.standardError));
    EXPECT_EQ(result.exitStatus, testCase.exitStatus);
    switch (testCase.output) {
    case Output::None:
        EXPECT_FALSE(FileExists(outputPath));
        break;
    case Output::Unchanged:
        EXPECT_EQ(ReadFileBytes(outputPath), previous);
        break;
    case Output::Written: {
        FloatPixMapRef written = FPMCreateWithPNG(outputPath.c_str(), nullptr, nullptr, nullptr, kFPMGammaLinear);
        EXPECT_NE(written, nullptr);
        FPMRelease(&written);
        break;
    }
    }
    // No temporary or partial file may be left in the directory either.
    std::vector<std::string> leftovers;
    for (const auto &entry : std::filesystem::directory_iterator(_directory.Path())) {
        std::string name = entry.path().filename().string();
        if (name != "text.png" && name != "empty.png" && name != "strip8x50.png" && name != "cross30x24.png" &&
            name != "whole.png" && name != "truncated.png" && name != "folder" && name != "out.png") {
            leftovers.push_back(name);
        }
    }
    EXPECT_TRUE(leftovers.empty()) << "left behind: " << testing::PrintToString(leftovers);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CommandLineCase> &info) { return info.param.name; });

} // namespace
