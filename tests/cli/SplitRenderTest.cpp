// A conversion split by rows: kartovel renders each band with --rows, joins them with --join, and
// the joined file is byte for byte the file of one whole render, for every output projection,
// bands across cube faces and transparent cells, 8 and 16 bits, inputs with alpha, an image wide
// enough that the PNG writer compresses it in several pieces, and other formats: lossless ones
// from bands of their own format, lossy ones from bands of floats (TIFF and OpenEXR files among
// them, which would differ by the time they were written if they held it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KartovelProcess.h"

namespace {

const std::string kReferenceDirectory = std::string(KARTOVEL_SOURCE_DIR) + "/tests/cli/reference/";

struct SplitCase {
    const char *name;
    const char *outputType;
    std::vector<std::string> arguments; // "@name" is a file under tests/cli/reference
    std::vector<uint32_t> bounds;       // of the bands: 0, then the end of each band
    // The file format of the output and of the bands, by extension, and the options of each.
    const char *extension = "png";
    std::vector<std::string> outputOptions = {};
    const char *bandExtension = "png";
    std::vector<std::string> bandOptions = {};
};

const SplitCase sCases[] = {
    {"MercatorSixteenBitFromAlpha", "mercator",
     {"-i", "latlong", "@input-latlong-48x24-rgba16.png", "-S", "24", "--sixteen-bit"}, {0, 7, 8, 24}},
    {"LatLongInSeveralPiecesOfTheWriter", "latlong", {"-g", "grid1", "-S", "512", "-F", "-R", "10", "0", "5"},
     {0, 100, 400, 512}},
    {"GallPetersRotatedAndFlipped", "gall-peters", {"-g", "grid1", "-S", "48", "-R", "30", "60", "0", "-L"},
     {0, 1, 29, 30}},
    {"CubeStripAcrossFaces", "cube",
     {"-i", "latlong", "@input-latlong-64x32-rgb8.png", "-S", "8", "-R", "10", "20", "30"}, {0, 5, 21, 48}},
    {"CubeCrossFromACube", "cubex", {"-i", "cube", "@input-cube-16.png", "-S", "8", "-F"}, {0, 7, 17, 24}},
    {"OrthographicAcrossTheLimb", "orthographic", {"-g", "grid1", "-S", "20", "-R", "20", "40", "0"}, {0, 1, 9, 20}},
    // Other lossless formats: bands of their own format.
    {"SixteenBitTIFF", "mercator", {"-i", "latlong", "@input-latlong-48x24-rgba16.png", "-S", "16", "--sixteen-bit"},
     {0, 3, 16}, "tif", {}, "tif"},
    {"HalfFloatOpenEXR", "cubex", {"-g", "grid1", "-S", "6", "-R", "0", "30", "0"}, {0, 8, 18}, "exr", {}, "exr"},
    // A lossy output, and one without alpha over partly transparent pixels: bands of floats.
    {"JPEGFromFloatBands", "latlong", {"-i", "latlong", "@input-latlong-48x24-rgba16.png", "-S", "24"},
     {0, 11, 24}, "jpg", {"--quality", "80"}, "exr", {"--float"}},
    {"RadianceHDRFromFloatBands", "cubex", {"-g", "grid1", "-S", "6"}, {0, 9, 18}, "hdr", {}, "tif", {"--float"}},
};

std::vector<std::string> Arguments(const SplitCase &testCase, const std::string &output,
                                   const std::vector<std::string> &options)
{
    std::vector<std::string> arguments = {"-Q", "-o", testCase.outputType, output};
    for (const std::string &argument : testCase.arguments) {
        arguments.push_back(argument[0] == '@' ? kReferenceDirectory + argument.substr(1) : argument);
    }
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
}

class SplitRenderTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitRenderTest, JoinedBandsAreTheFileOfOneRender)
{
    const SplitCase &testCase = GetParam();
    TemporaryDirectory directory;
    const std::string whole = directory.File(std::string("whole.") + testCase.extension),
                      joined = directory.File(std::string("joined.") + testCase.extension);
    KartovelResult result = RunKartovel(Arguments(testCase, whole, testCase.outputOptions));
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;

    // The join as a script makes it: the command line of the render, with --join at its end.
    std::vector<std::string> join = Arguments(testCase, joined, testCase.outputOptions);
    join.push_back("--join");
    join.push_back(joined);
    for (size_t b = 0; b + 1 < testCase.bounds.size(); b++) {
        const std::string band = directory.File("band" + std::to_string(b) + "." + testCase.bandExtension);
        std::vector<std::string> arguments = Arguments(testCase, band, testCase.bandOptions);
        arguments.push_back("--rows");
        arguments.push_back(std::to_string(testCase.bounds[b]) + ":" + std::to_string(testCase.bounds[b + 1]));
        result = RunKartovel(arguments);
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        join.push_back(band);
    }
    result = RunKartovel(join);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_TRUE(ReadFileBytes(joined) == ReadFileBytes(whole))
        << "the joined file differs from the whole render";
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitRenderTest, testing::ValuesIn(sCases),
                         [](const testing::TestParamInfo<SplitCase> &info) { return info.param.name; });

} // namespace
