// Conversions whose results are recorded in tests/cli/reference: every output projection, every
// input projection and the grid, full quality and fast, both filters, rotated and mirrored, 8- and
// 16-bit in and out. Making kartovel faster must not change a single sample, so the built kartovel runs
// each conversion and the written file is decoded and compared with the recorded one sample for
// sample, and so must the same conversions run in the test's own process on each instruction set
// the processor has. (Jitter draws from a clock-seeded generator and is left out.)
//
// After a deliberate change of the output, KARTOVEL_WRITE_REFERENCES=1 makes the test record
// the new results in place of comparing them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ConversionRun.h"
#include "KartovelProcess.h"
#include "Options.h"
#include "support/EveryTarget.h"
#include "support/RawPNG.h"

namespace {

const std::string kReferenceDirectory = std::string(KARTOVEL_SOURCE_DIR) + "/tests/cli/reference/";

struct ReferenceCase {
    const char *reference;            // file name under tests/cli/reference
    std::vector<std::string> arguments; // "@name" is a file under tests/cli/reference, "@" the output
};

const ReferenceCase sCases[] = {
    {"latlong-32.png", {"-i", "latlong", "@input-latlong-64x32-rgb8.png", "-o", "latlong", "@", "-S", "32"}},
    {"latlong-32-fast.png", {"-i", "latlong", "@input-latlong-64x32-rgb8.png", "-o", "latlong", "@", "-S", "32", "-F"}},
    {"latlong-24-rotated.png",
     {"-i", "latlong", "@input-latlong-64x32-rgb8.png", "-o", "latlong", "@", "-S", "24", "-R", "30", "-20", "10"}},
    {"mercator-32.png", {"-i", "latlong", "@input-latlong-64x32-rgb8.png", "-o", "mercator", "@", "-S", "32"}},
    {"mercator-32-fast-rotated.png",
     {"-i", "latlong", "@input-latlong-64x32-rgb8.png", "-o", "mercator", "@", "-S", "32", "-F", "-R", "0", "45", "0"}},
    {"gall-peters-48-flipped.png",
     {"-i", "latlong", "@input-latlong-64x32-rgb8.png", "-o", "gall-peters", "@", "-S", "48", "-L"}},
    {"gall-peters-48-fast.png",
     {"-i", "latlong", "@input-latlong-64x32-rgb8.png", "-o", "gall-peters", "@", "-S", "48", "-F"}},
    {"orthographic-32.png", {"-i", "latlong", "@input-latlong-64x32-rgb8.png", "-o", "orthographic", "@", "-S", "32"}},
    {"orthographic-24-fast-rotated-flipped-from-cube.png",
     {"-i", "cube", "@input-cube-16.png", "-o", "orthographic", "@", "-S", "24", "-F", "-R", "20", "120", "0", "-L"}},
    {"cube-12.png", {"-i", "latlong", "@input-latlong-64x32-rgb8.png", "-o", "cube", "@", "-S", "12"}},
    {"cube-12-fast-rotated.png",
     {"-i", "latlong", "@input-latlong-64x32-rgb8.png", "-o", "cube", "@", "-S", "12", "-F", "-R", "10", "20", "30"}},
    {"cubex-12-rotated-flipped.png",
     {"-i", "latlong", "@input-latlong-64x32-rgb8.png", "-o", "cubex", "@", "-S", "12", "-R", "0", "0", "90", "-L"}},
    {"cubex-12-fast.png", {"-i", "latlong", "@input-latlong-64x32-rgb8.png", "-o", "cubex", "@", "-S", "12", "-F"}},
    {"cube-12-from-rgba16.png", {"-i", "latlong", "@input-latlong-48x24-rgba16.png", "-o", "cube", "@", "-S", "12"}},
    {"mercator-24-sixteen-bit-rotated.png",
     {"-i", "latlong", "@input-latlong-64x32-rgb8.png", "-o", "mercator", "@", "-S", "24", "--sixteen-bit", "-R", "0",
      "90", "0"}},
    {"latlong-24-from-cube.png", {"-i", "cube", "@input-cube-16.png", "-o", "latlong", "@", "-S", "24"}},
    {"mercator-24-fast-rotated-from-cube.png",
     {"-i", "cube", "@input-cube-16.png", "-o", "mercator", "@", "-S", "24", "-F", "-R", "15", "0", "0"}},
    {"cube-12-from-cubex.png", {"-i", "cubex", "@input-cubex-16.png", "-o", "cube", "@", "-S", "12"}},
    {"latlong-24-fast-from-cubex.png", {"-i", "cubex", "@input-cubex-16.png", "-o", "latlong", "@", "-S", "24", "-F"}},
    {"grid-latlong-36.png", {"-g", "grid1", "-o", "latlong", "@", "-S", "36"}},
    {"grid-cube-12-fast-rotated.png", {"-g", "grid1", "-o", "cube", "@", "-S", "12", "-F", "-R", "20", "30", "40"}},
    {"grid-gall-peters-48-flipped.png", {"-g", "grid1", "-o", "gall-peters", "@", "-S", "48", "-L"}},
    // The Gaussian by name is the default, sample for sample.
    {"latlong-32.png",
     {"-i", "latlong", "@input-latlong-64x32-rgb8.png", "-o", "latlong", "@", "-S", "32", "--filter", "gaussian"}},
    {"cube-12.png",
     {"-i", "latlong", "@input-latlong-64x32-rgb8.png", "-o", "cube", "@", "-S", "12", "--filter", "gaussian"}},
    {"latlong-32-area.png",
     {"-i", "latlong", "@input-latlong-64x32-rgb8.png", "-o", "latlong", "@", "-S", "32", "--filter", "area"}},
    {"mercator-32-area-fast.png",
     {"-i", "latlong", "@input-latlong-64x32-rgb8.png", "-o", "mercator", "@", "-S", "32", "--filter", "area", "-F"}},
    {"gall-peters-48-area-rotated.png",
     {"-i", "latlong", "@input-latlong-64x32-rgb8.png", "-o", "gall-peters", "@", "-S", "48", "--filter", "area",
      "-R", "0", "45", "0"}},
    {"cube-12-area.png",
     {"-i", "latlong", "@input-latlong-64x32-rgb8.png", "-o", "cube", "@", "-S", "12", "--filter", "area"}},
    {"orthographic-32-area-rotated.png",
     {"-i", "latlong", "@input-latlong-64x32-rgb8.png", "-o", "orthographic", "@", "-S", "32", "--filter", "area",
      "-R", "0", "60", "0"}},
    {"cubex-12-area-fast-from-cube.png",
     {"-i", "cube", "@input-cube-16.png", "-o", "cubex", "@", "-S", "12", "--filter", "area", "-F"}},
};

// The largest difference between two samples and how many differ, for the failure message.
std::string DescribeDifference(const RawPNG &actual, const RawPNG &expected)
{
    const bool sixteen = expected.bitDepth == 16;
    size_t differing = 0;
    int largest = 0;
    for (size_t i = 0; i < expected.pixels.size(); i += sixteen ? 2 : 1) {
        int a = sixteen ? actual.pixels[i] << 8 | actual.pixels[i + 1] : actual.pixels[i];
        int e = sixteen ? expected.pixels[i] << 8 | expected.pixels[i + 1] : expected.pixels[i];
        if (a != e) {
            differing++;
            largest = std::max(largest, std::abs(a - e));
        }
    }
    return std::to_string(differing) + " samples differ, by up to " + std::to_string(largest);
}

// The arguments of a case, with its output file at `output`.
std::vector<std::string> CaseArguments(const ReferenceCase &c, const std::string &output)
{
    std::vector<std::string> arguments = {"-Q"};
    for (const std::string &argument : c.arguments) {
        if (argument == "@") {
            arguments.push_back(output);
        } else if (argument[0] == '@') {
            arguments.push_back(kReferenceDirectory + argument.substr(1));
        } else {
            arguments.push_back(argument);
        }
    }
    return arguments;
}

void ExpectRecordedSamples(const ReferenceCase &c, const std::string &output)
{
    RawPNG actual, expected;
    ASSERT_TRUE(ReadRawPNG(output.c_str(), &actual));
    ASSERT_TRUE(ReadRawPNG((kReferenceDirectory + c.reference).c_str(), &expected)) << "no reference";
    ASSERT_EQ(actual.width, expected.width);
    ASSERT_EQ(actual.height, expected.height);
    ASSERT_EQ(actual.bitDepth, expected.bitDepth);
    ASSERT_EQ(actual.colourType, expected.colourType);
    ASSERT_EQ(actual.pixels.size(), expected.pixels.size());
    EXPECT_TRUE(actual.pixels == expected.pixels) << DescribeDifference(actual, expected);
}

TEST(ReferenceOutput, EveryConversionReproducesItsRecordedSamples)
{
    const bool record = getenv("KARTOVEL_WRITE_REFERENCES") != nullptr;
    TemporaryDirectory directory;
    for (const ReferenceCase &c : sCases) {
        SCOPED_TRACE(c.reference);
        const std::string output = directory.File(c.reference);
        KartovelResult result = RunKartovel(CaseArguments(c, output));
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_EQ(result.standardError, "");
        if (record) {
            WriteFileBytes(kReferenceDirectory + c.reference, ReadFileBytes(output));
            continue;
        }
        ExpectRecordedSamples(c, output);
    }
}

// The vector code is compiled for every instruction set and chosen by the processor: each target
// this machine has must render the recorded samples. The conversions run in this process, whose
// choice of target the test can limit.
TEST(ReferenceOutput, EveryInstructionSetRendersTheRecordedSamples)
{
    TemporaryDirectory directory;
    ForEveryTarget([&](const std::string &target) {
        SCOPED_TRACE(target);
        for (const ReferenceCase &c : sCases) {
            SCOPED_TRACE(c.reference);
            const std::string output = directory.File(target + "-" + c.reference);
            std::vector<std::string> arguments = CaseArguments(c, output);
            arguments.insert(arguments.begin(), "kartovel");
            std::vector<const char *> argv;
            for (const std::string &argument : arguments) {
                argv.push_back(argument.c_str());
            }
            Settings settings;
            int exitStatus = -1;
            ASSERT_TRUE(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &settings, &exitStatus));
            ASSERT_EQ(RunCommandLineConversion(settings), 0);
            ExpectRecordedSamples(c, output);
        }
    });
}

} // namespace
