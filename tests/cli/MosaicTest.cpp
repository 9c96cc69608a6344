// One sphere from several maps: the Moon cut into eight lat-long tiles of 90 x 60 degrees, alone
// or with two polar caps to 55 degrees, converted in one command, matches the conversion of the
// whole map, at the tiles' and caps' edges too; longitudes of 0-360 give the same file; a part of
// the render reads only the rows of each tile it reaches; and more than 64 inputs are refused
// before any work.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>

#include "KartovelProcess.h"

namespace {

const char kMoon[] = "/usr/share/stellarium/textures/moon_4k.jpg";

// The tiles' whole map: 3072 x 1536, so that 90 x 60 degrees is 768 x 512 pixels.
class MoonTilesTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        directory = new TemporaryDirectory;
        KartovelResult made = RunKartovel({"-Q", "-o", "latlong", Whole(), "-i", "latlong", kMoon, "-S", "1536"});
        ASSERT_EQ(made.exitStatus, 0) << made.standardError;
        OIIO::ImageBuf whole(Whole());
        for (int row = 0; row < 2; row++) {
            for (int column = 0; column < 4; column++) {
                const OIIO::ROI roi(column * 768, (column + 1) * 768, 256 + row * 512, 256 + (row + 1) * 512);
                OIIO::ImageBuf tile = OIIO::ImageBufAlgo::cut(whole, roi);
                ASSERT_TRUE(tile.write(Tile(row, column))) << tile.geterror();
            }
        }
        // The caps, as a user would make them from the whole map: polar maps to 55 degrees, 5
        // degrees over the tiles.
        for (const char *pole : {"north", "south"}) {
            made = RunKartovel({"-Q", "-o", "polar", Cap(pole), "--pole", pole, "--polar-limit", "55", "-i", "latlong",
                                Whole()});
            ASSERT_EQ(made.exitStatus, 0) << made.standardError;
        }
    }
    static void TearDownTestSuite()
    {
        delete directory;
        directory = nullptr;
    }

    static std::string Whole() { return directory->File("whole.png"); }
    static std::string Tile(int row, int column)
    {
        return directory->File("tile" + std::to_string(row) + std::to_string(column) + ".png");
    }
    static std::string Cap(const std::string &pole) { return directory->File(pole + "-cap.png"); }
    // The eight tiles, each with its extent, its longitudes from -180 to 180 or from 0 to 360.
    static std::vector<std::string> Tiles(bool zeroTo360)
    {
        std::vector<std::string> arguments;
        for (int row = 0; row < 2; row++) {
            for (int column = 0; column < 4; column++) {
                int west = -180 + 90 * column;
                if (zeroTo360 && west < 0) west += 360;
                arguments.insert(arguments.end(), {"-i", "latlong", Tile(row, column), "--extent",
                                                   std::to_string(west), std::to_string(-60 * row),
                                                   std::to_string(west + 90), std::to_string(60 - 60 * row)});
            }
        }
        return arguments;
    }
    // The two caps, drawn over the tiles given before them.
    static std::vector<std::string> Caps()
    {
        std::vector<std::string> arguments;
        for (const char *pole : {"north", "south"}) {
            arguments.insert(arguments.end(), {"-i", "polar", Cap(pole), "--pole", pole, "--polar-limit", "55"});
        }
        return arguments;
    }

    static TemporaryDirectory *directory;
};

TemporaryDirectory *MoonTilesTest::directory = nullptr;

// The peak signal-to-noise ratio of the colours of a and b (dB, of samples 0 to 1) over the pixels
// that `take(x, y, alpha of a)` takes, and how many it took.
template <typename Take>
double PeakSignalToNoise(const std::string &a, const std::string &b, Take take, uint64_t *outCount)
{
    OIIO::ImageBuf first(a), second(b);
    EXPECT_TRUE(first.read(0, 0, true, OIIO::TypeDesc::FLOAT));
    EXPECT_TRUE(second.read(0, 0, true, OIIO::TypeDesc::FLOAT));
    const OIIO::ROI roi = first.roi();
    EXPECT_EQ(roi, second.roi());
    double squares = 0;
    uint64_t count = 0;
    for (int y = roi.ybegin; y < roi.yend; y++) {
        for (int x = roi.xbegin; x < roi.xend; x++) {
            float p[4] = {0, 0, 0, 1}, q[4] = {0, 0, 0, 1};
            first.getpixel(x, y, p, 4);
            second.getpixel(x, y, q, 4);
            if (!take(x, y, first.nchannels() == 4 ? p[3] : 1.0f)) continue;
            for (int c = 0; c < 3; c++) squares += double(p[c] - q[c]) * double(p[c] - q[c]);
            count++;
        }
    }
    *outCount = count;
    return squares == 0 ? INFINITY : 10 * std::log10(3.0 * double(count) / squares);
}

TEST_F(MoonTilesTest, TilesMakeTheCubeOfTheWholeMapWithoutSeams)
{
    const std::string fromWhole = directory->File("whole-cube.png");
    KartovelResult result = RunKartovel({"-Q", "-o", "cube", fromWhole, "-i", "latlong", Whole(), "-S", "1024"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    // Without the caps, the sphere beyond 60 degrees is clear; with them, the whole cube is the
    // whole map's. Each 0-360 row makes the same file as the row before it.
    struct Mosaic {
        const char *name;
        bool zeroTo360, caps;
        const char *sameAs; // the row whose file a 0-360 row makes
    };
    const Mosaic mosaics[] = {{"tiles", false, false, nullptr},
                              {"tiles360", true, false, "tiles"},
                              {"tiles-caps", false, true, nullptr},
                              {"tiles360-caps", true, true, "tiles-caps"}};
    const double pixels = 6.0 * 1024 * 1024;
    const std::string clearOfTiles = directory->File("tiles-cube.png");
    for (const Mosaic &mosaic : mosaics) {
        SCOPED_TRACE(mosaic.name);
        const std::string output = directory->File(std::string(mosaic.name) + "-cube.png");
        std::vector<std::string> arguments = {"-Q", "-o", "cube", output, "-S", "1024"};
        for (const std::vector<std::string> &inputs :
             {Tiles(mosaic.zeroTo360), mosaic.caps ? Caps() : std::vector<std::string>{}}) {
            arguments.insert(arguments.end(), inputs.begin(), inputs.end());
        }
        result = RunKartovel(arguments);
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        if (mosaic.sameAs != nullptr) {
            // 0-360 longitudes are the same extents.
            const std::string same = directory->File(std::string(mosaic.sameAs) + "-cube.png");
            uint64_t all = 0;
            EXPECT_EQ(PeakSignalToNoise(output, same, [](int, int, float) { return true; }, &all), INFINITY);
            continue;
        }
        uint64_t covered = 0, clear = 0;
        const double psnr = PeakSignalToNoise(
            output, fromWhole, [](int, int, float alpha) { return alpha == 1.0f; }, &covered);
        PeakSignalToNoise(output, fromWhole, [](int, int, float alpha) { return alpha == 0.0f; }, &clear);
        RecordProperty(std::string("psnr_") + mosaic.name, std::to_string(psnr));
        printf("%s: PSNR %.2f dB over the %llu pixels with data\n", mosaic.name, psnr, (unsigned long long)covered);
        EXPECT_GE(psnr, 40.0);
        if (!mosaic.caps) {
            // The caps beyond 60 degrees are clear (the pixels of the +y and -y faces' middles).
            EXPECT_GT(double(covered) / pixels, 0.88);
            EXPECT_GT(double(clear) / pixels, 0.08);
            continue;
        }
        // Every pixel is covered, and so the figure is the whole cube's; the caps' own part (where
        // the tiles leave the cube clear) is as close.
        EXPECT_EQ(double(covered), pixels);
        OIIO::ImageBuf tilesOnly(clearOfTiles);
        ASSERT_TRUE(tilesOnly.read(0, 0, true, OIIO::TypeDesc::FLOAT));
        uint64_t capped = 0;
        const double capsPsnr = PeakSignalToNoise(
            output, fromWhole,
            [&tilesOnly](int x, int y, float) { return tilesOnly.getchannel(x, y, 0, 3) == 0.0f; }, &capped);
        printf("%s: PSNR %.2f dB over the %llu pixels beyond the tiles\n", mosaic.name, capsPsnr,
               (unsigned long long)capped);
        EXPECT_GT(double(capped) / pixels, 0.08);
        EXPECT_GE(capsPsnr, 40.0);
        // And so are the seams: within half a degree of 55 degrees (the caps' edge) and of 60 (the
        // tiles'), on the +y and -y faces (rows 2048 to 4095), where a pixel's latitude is
        // atan(1 / r) at r face half-widths from the face's centre, whichever way the face turns.
        auto atSeams = [](int x, int y, float) {
            if (y < 2048 || y >= 4096) return false;
            const double u = (x + 0.5) / 512 - 1, v = (y % 1024 + 0.5) / 512 - 1;
            const double latitude = std::atan(1 / std::sqrt(u * u + v * v)) * 180 / M_PI;
            return std::abs(latitude - 55) < 0.5 || std::abs(latitude - 60) < 0.5;
        };
        uint64_t seams = 0;
        const double seamsPsnr = PeakSignalToNoise(output, fromWhole, atSeams, &seams);
        printf("%s: PSNR %.2f dB over the %llu pixels at the caps' and tiles' edges\n", mosaic.name, seamsPsnr,
               (unsigned long long)seams);
        EXPECT_GT(seams, 50000u);
        EXPECT_GE(seamsPsnr, 40.0);
    }
}

TEST_F(MoonTilesTest, TheTilesEdgesMatchTheWholeMap)
{
    // A lat-long render, whose columns and rows at the tiles' edges are known: 4 pixels either side
    // of each meridian between tiles and of the equator, within 60 degrees of it.
    const std::string fromWhole = directory->File("whole-ll.png"), fromTiles = directory->File("tiles-ll.png");
    KartovelResult result = RunKartovel({"-Q", "-o", "latlong", fromWhole, "-i", "latlong", Whole(), "-S", "1024"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    std::vector<std::string> arguments = {"-Q", "-o", "latlong", fromTiles, "-S", "1024"};
    const std::vector<std::string> tiles = Tiles(false);
    arguments.insert(arguments.end(), tiles.begin(), tiles.end());
    result = RunKartovel(arguments);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    auto atEdges = [](int x, int y, float) {
        const bool withinBand = y >= 512 - 336 && y < 512 + 336;
        const int fromMeridian = x % 512 < 256 ? x % 512 : 512 - x % 512; // columns 0, 512, 1024 ... are edges
        return withinBand && (fromMeridian < 4 || std::abs(y - 512) < 4);
    };
    uint64_t count = 0;
    const double psnr = PeakSignalToNoise(fromTiles, fromWhole, atEdges, &count);
    RecordProperty("psnr_edges", std::to_string(psnr));
    printf("PSNR at the tiles' edges: %.2f dB over %llu pixels\n", psnr, (unsigned long long)count);
    EXPECT_GT(count, 10000u);
    EXPECT_GE(psnr, 40.0);
}

TEST_F(MoonTilesTest, APartReadsOnlyTheRowsItsSamplesReach)
{
    // The top face's rows reach the northern tiles alone, and only their top rows.
    std::vector<std::string> part = {"--dry-run", "-o", "cube", directory->File("part.png"), "-S", "256", "--rows",
                                     "512:640"};
    std::vector<std::string> whole = {"--dry-run", "-o", "cube", directory->File("part.png"), "-S", "256"};
    const std::vector<std::string> tiles = Tiles(false);
    part.insert(part.end(), tiles.begin(), tiles.end());
    whole.insert(whole.end(), tiles.begin(), tiles.end());
    auto memory = [](const KartovelResult &result) {
        const size_t at = result.standardOutput.rfind("memory ");
        return at == std::string::npos ? 0ull : std::stoull(result.standardOutput.substr(at + 7));
    };
    const KartovelResult partRun = RunKartovel(part), wholeRun = RunKartovel(whole);
    ASSERT_EQ(partRun.exitStatus, 0) << partRun.standardError;
    ASSERT_EQ(wholeRun.exitStatus, 0) << wholeRun.standardError;
    const uint64_t tileBytes = 768ull * 512 * 4; // each 8-bit tile, held whole
    EXPECT_GE(memory(wholeRun), 8 * tileBytes);
    EXPECT_LT(memory(partRun), 4 * tileBytes / 2 + 256ull * 128 * 4);

    // And the band is the same rows of the whole render.
    const std::string band = directory->File("band.png"), all = directory->File("all.png");
    part[0] = whole[0] = "-Q";
    part[3] = band;
    whole[3] = all;
    ASSERT_EQ(RunKartovel(part).exitStatus, 0);
    ASSERT_EQ(RunKartovel(whole).exitStatus, 0);
    OIIO::ImageBuf bandImage(band), allImage(all);
    OIIO::ImageBuf rows = OIIO::ImageBufAlgo::cut(allImage, OIIO::ROI(0, 256, 512, 640));
    const OIIO::ImageBufAlgo::CompareResults same = OIIO::ImageBufAlgo::compare(bandImage, rows, 0, 0);
    EXPECT_EQ(same.nfail, 0u);
    EXPECT_EQ(same.maxerror, 0.0);
}

// A constant grey map with a constant grey polar cap over it is the constant: the cap's
// transparent pixels beyond its limit give its edge no colour, so no ring shows at 55 degrees
// (where the cap is magnified, as here, its edge samples were blended with that black).
TEST(MosaicInputsTest, AGreyCapOverTheGreyMapLeavesNoRing)
{
    TemporaryDirectory directory;
    const std::string grey = directory.File("grey.png"), cap = directory.File("cap.png"),
                      cube = directory.File("cube.png");
    OIIO::ImageBuf map(OIIO::ImageSpec(1024, 512, 3, OIIO::TypeDesc::UINT8));
    const float value[3] = {128.0f / 255, 128.0f / 255, 128.0f / 255};
    ASSERT_TRUE(OIIO::ImageBufAlgo::fill(map, value));
    ASSERT_TRUE(map.write(grey)) << map.geterror();
    KartovelResult made =
        RunKartovel({"-Q", "-o", "polar", cap, "--polar-limit", "55", "-i", "latlong", grey, "-S", "128"});
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
    made = RunKartovel({"-Q", "-o", "cube", cube, "-S", "256", "-i", "latlong", grey, "-i", "polar", cap,
                        "--polar-limit", "55"});
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
    OIIO::ImageBuf out(cube);
    ASSERT_TRUE(out.read(0, 0, true, OIIO::TypeDesc::FLOAT)) << out.geterror();
    const OIIO::ROI roi = out.roi();
    int darkest = 255, lightest = 0;
    for (int y = roi.ybegin; y < roi.yend; y++) {
        for (int x = roi.xbegin; x < roi.xend; x++) {
            float p[4] = {0, 0, 0, 1};
            out.getpixel(x, y, p, 4);
            for (int c = 0; c < 3; c++) {
                darkest = std::min(darkest, int(std::lround(p[c] * 255)));
                lightest = std::max(lightest, int(std::lround(p[c] * 255)));
            }
            ASSERT_EQ(p[3], 1.0f) << x << ", " << y;
        }
    }
    printf("grey cap over the grey map: codes %d to %d\n", darkest, lightest);
    EXPECT_GE(darkest, 127);
    EXPECT_LE(lightest, 129);
}

TEST(MosaicInputsTest, MoreThanSixtyFourInputsAreRefusedBeforeAnyWork)
{
    TemporaryDirectory directory;
    std::vector<std::string> arguments = {"-o", "cube", directory.File("out.png")};
    for (int i = 0; i < 65; i++) {
        arguments.insert(arguments.end(), {"-i", "latlong", directory.File("missing" + std::to_string(i) + ".png")});
    }
    KartovelResult result = RunKartovel(arguments);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "At most 64 inputs can be given (-i); " + directory.File("missing64.png") +
                                        " is one more.\n");
    arguments.resize(arguments.size() - 3);
    result = RunKartovel(arguments);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "Could not load " + directory.File("missing0.png") + ": " +
                                        "No such file or directory\n")
        << "64 inputs are read, the first first";
}

} // namespace
