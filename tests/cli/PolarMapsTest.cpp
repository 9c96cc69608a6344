// Polar maps on the command line: --pole and --polar-limit apply to the -i or -o before them, so
// that one command reads a north and a south cap, each with its own.
#include <algorithm>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "KartovelProcess.h"
#include "imageio/FPMImageFile.h"
#include "pixmap/FPMPixMap.h"
#include "sources/SphericalPixelSource.h"

namespace {

const char kMoonTexture[] = "/usr/share/stellarium/textures/moon.png";

FPMPixMapRef Load(const std::string &path)
{
    FPMPixMapRef map = FPMCreateWithImageFile(path.c_str(), {}, kFPMGammaSRGB);
    EXPECT_NE(map, nullptr) << path;
    return map;
}

// The caps of the Moon to 55 degrees, read back together into one lat-long map: each cap lands at
// its own pole (a cap read with the other's pole would put the south's craters in the north), the
// latitudes between them are transparent, and the caps match the lat-long map rendered directly.
TEST(PolarMaps, TwoCapsOfOneCommandEachTakeTheirOwnPole)
{
    TemporaryDirectory directory;
    const std::string north = directory.File("north.png"), south = directory.File("south.png");
    const std::string both = directory.File("both.png"), direct = directory.File("direct.png");
    for (const auto &arguments : {
             std::vector<std::string>{"-Q", "-o", "polar", north, "--polar-limit", "55", "-i", "latlong", kMoonTexture,
                                      "-S", "256"},
             std::vector<std::string>{"-Q", "-o", "polar", south, "--pole", "south", "--polar-limit", "55", "-i",
                                      "latlong", kMoonTexture, "-S", "256"},
             std::vector<std::string>{"-Q", "-o", "latlong", both, "-S", "128", "-i", "polar", north, "--polar-limit",
                                      "55", "-i", "p", south, "--polar-limit", "55", "--pole", "south"},
             std::vector<std::string>{"-Q", "-o", "latlong", direct, "-S", "128", "-i", "latlong", kMoonTexture},
         }) {
        KartovelResult run = RunKartovel(arguments);
        ASSERT_EQ(run.exitStatus, 0) << run.standardError;
        EXPECT_EQ(run.standardError, "");
    }
    FPMPixMapRef caps = Load(both), moon = Load(direct);
    ASSERT_TRUE(caps != nullptr && moon != nullptr);
    double error = 0;
    uint32_t count = 0;
    for (uint32_t y = 0; y < 128; y++) {
        const float latitude = 90 - (y + 0.5f) * 180 / 128;
        for (uint32_t x = 0; x < 256; x++) {
            const FPMColor a = FPMGetPixel(caps, FPMMakePoint(x, y)), b = FPMGetPixel(moon, FPMMakePoint(x, y));
            if (std::fabs(latitude) < 54) {
                ASSERT_EQ(a.a, 0.0f) << x << ", " << y;
            } else if (std::fabs(latitude) > 56 && std::fabs(latitude) < 85) {
                ASSERT_EQ(a.a, 1.0f) << x << ", " << y;
                error += std::fabs(a.r - b.r) + std::fabs(a.g - b.g) + std::fabs(a.b - b.b);
                count += 3;
            }
        }
    }
    // Measured 0.008; caps turned by 180 degrees about the axis, 0.08.
    EXPECT_LT(error / count, 0.02);
    FPMRelease(&caps);
    FPMRelease(&moon);
}

// The lanczos filter's ringing below black beside the dark craters of the Moon's south pole must
// not come out of an 8-bit file as white speckles: the cap is the Gaussian's but sharper.
TEST(PolarMaps, ALanczosCapOfTheMoonHasNoSpeckles)
{
    TemporaryDirectory directory;
    const std::string lanczos = directory.File("lanczos.png"), gaussian = directory.File("gaussian.png");
    for (const auto &[path, filter] : {std::pair{lanczos, "lanczos"}, std::pair{gaussian, "gaussian"}}) {
        KartovelResult run = RunKartovel(
            {"-Q", "-o", "polar", path, "--pole", "south", "-S", "512", "-i", "latlong", kMoonTexture, "--filter", filter});
        ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    }
    FPMPixMapRef sharp = Load(lanczos), soft = Load(gaussian);
    ASSERT_TRUE(sharp != nullptr && soft != nullptr);
    float largest = 0;
    for (uint32_t y = 0; y < 512; y++) {
        for (uint32_t x = 0; x < 512; x++) {
            const FPMColor a = FPMGetPixel(sharp, FPMMakePoint(x, y)), b = FPMGetPixel(soft, FPMMakePoint(x, y));
            largest = std::max({largest, a.r - b.r, a.g - b.g, a.b - b.b});
        }
    }
    // Measured 0.095 in linear light; the speckles were white on black, 0.88.
    EXPECT_LT(largest, 0.25f);
    FPMRelease(&sharp);
    FPMRelease(&soft);
}

} // namespace
