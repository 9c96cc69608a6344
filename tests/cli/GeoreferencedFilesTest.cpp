// Georeferenced files with GDAL's own tools as the other side: gdalinfo reads the CRS and
// geotransform of our TIFF outputs, gdalwarp takes them back to the Moon's lat-long grid as well as
// its own warps do, and the rasters GDAL makes of the Moon map (GeoTIFF, PDS4, ISIS3, a 0-360
// version) convert to the cube of the plain map. The tools must be there: these tests never skip.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KartovelProcess.h"
#include "imageio/FPMImageFile.h"
#include "pixmap/FPMPixMap.h"

namespace {

constexpr const char *kMoonTexture = "/usr/share/stellarium/textures/moon_4k.jpg";
constexpr double kMoonRadius = 1737400;  // metres, of PROJ's IAU 2015 sphere of the Moon
constexpr const char *kMoonCRS = "IAU_2015:30100";

// Runs one of GDAL's tools (from /usr/bin, as the package installs them); its output.
KartovelResult RunTool(const std::string &tool, const std::vector<std::string> &arguments)
{
    KartovelRunOptions options;
    options.program = "/usr/bin/" + tool;
    return RunKartovel(arguments, options);
}

void MustRunTool(const std::string &tool, const std::vector<std::string> &arguments)
{
    const KartovelResult result = RunTool(tool, arguments);
    ASSERT_EQ(result.exitStatus, 0) << tool << ": " << result.standardError;
}

nlohmann::json GDALInfo(const std::string &path)
{
    const KartovelResult result = RunTool("gdalinfo", {"-json", path});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    return nlohmann::json::parse(result.standardOutput, nullptr, false);
}

// The peak signal-to-noise ratio, in dB of 8-bit sRGB codes, of the colour of b against a over
// the pixels that both hold wholly (alpha 1), whose share of all pixels goes to *outCovered; fails
// when the sizes differ.
// Over the pixels both cover (and those the mask covers, when one is given).
double PSNR(const std::string &a, const std::string &b, double *outCovered = nullptr, const std::string &mask = {})
{
    FPMPixMapRef first = FPMCreateWithImageFile(a.c_str(), {}, kFPMGammaSRGB);
    FPMPixMapRef second = FPMCreateWithImageFile(b.c_str(), {}, kFPMGammaSRGB);
    FPMPixMapRef third = mask.empty() ? nullptr : FPMCreateWithImageFile(mask.c_str(), {}, kFPMGammaSRGB);
    EXPECT_TRUE(mask.empty() || (third != nullptr && FPMGetWidth(third) == FPMGetWidth(first) &&
                                 FPMGetHeight(third) == FPMGetHeight(first)))
        << mask;
    double sum = 0, count = 0;
    EXPECT_TRUE(first != nullptr && second != nullptr) << a << ", " << b;
    if (first != nullptr && second != nullptr) {
        const FPMSize size = FPMGetSize(first), other = FPMGetSize(second);
        EXPECT_TRUE(size.width == other.width && size.height == other.height) << a << ", " << b;
        for (uint32_t y = 0; y < size.height && y < other.height; y++) {
            for (uint32_t x = 0; x < size.width && x < other.width; x++) {
                const FPMColor p = FPMGetPixel(first, FPMMakePoint(x, y)), q = FPMGetPixel(second, FPMMakePoint(x, y));
                if (p.a < 1 || q.a < 1) continue;
                if (third != nullptr && FPMGetPixel(third, FPMMakePoint(x, y)).a < 1) continue;
                for (float d : {p.r - q.r, p.g - q.g, p.b - q.b}) sum += double(d) * double(d) * 255 * 255;
                count += 3;
            }
        }
    }
    if (outCovered != nullptr) {
        *outCovered = first != nullptr ? count / 3 / (double(FPMGetWidth(first)) * FPMGetHeight(first)) : 0;
    }
    FPMRelease(&first);
    FPMRelease(&second);
    FPMRelease(&third);
    return count == 0 ? 0 : sum == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * count / sum);
}

// The Moon map made by GDAL as rasters of every kind this tests reads, once for the suite.
class GeoreferencedFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        sDirectory = new TemporaryDirectory;
        const std::string moon = File("moon.tif");
        MustRunTool("gdal_translate", {"-q", "-a_srs", kMoonCRS, "-a_ullr", "-180", "90", "180", "-90", kMoonTexture, moon});
        // The same as PDS4 (band-sequential: GDAL 3.6 writes the first band of pixel-interleaved
        // PDS4 as zeros) and as an ISIS3 cube.
        MustRunTool("gdal_translate", {"-q", "-of", "PDS4", "-co", "INTERLEAVE=BSQ", moon, File("moon.xml")});
        MustRunTool("gdal_translate", {"-q", "-of", "ISIS3", moon, File("moon.cub")});
        // 0 to 360: the eastern half first, then the western half moved past 180.
        MustRunTool("gdal_translate", {"-q", "-srcwin", "2048", "0", "2048", "2048", "-a_ullr", "0", "90", "180", "-90",
                                       moon, File("east.tif")});
        MustRunTool("gdal_translate", {"-q", "-srcwin", "0", "0", "2048", "2048", "-a_ullr", "180", "90", "360", "-90",
                                       moon, File("west.tif")});
        MustRunTool("gdalbuildvrt", {"-q", File("moon360.vrt"), File("east.tif"), File("west.tif")});
        MustRunTool("gdal_translate", {"-q", "-co", "TILED=YES", File("moon360.vrt"), File("moon360.tif")});
        // The eight tiles of the mosaic case, 90 x 90 degrees each, in a VRT.
        std::vector<std::string> tiles = {"-q", File("tiles.vrt")};
        for (int row = 0; row < 2; row++) {
            for (int column = 0; column < 4; column++) {
                tiles.push_back(File("tile" + std::to_string(row) + std::to_string(column) + ".tif"));
                MustRunTool("gdal_translate", {"-q", "-srcwin", std::to_string(1024 * column), std::to_string(1024 * row),
                                               "1024", "1024", moon, tiles.back()});
            }
        }
        MustRunTool("gdalbuildvrt", tiles);
    }
    static void TearDownTestSuite()
    {
        delete sDirectory;
        sDirectory = nullptr;
    }
    static std::string File(const std::string &name) { return sDirectory->File(name); }

    static TemporaryDirectory *sDirectory;
};

TemporaryDirectory *GeoreferencedFiles::sDirectory = nullptr;

TEST_F(GeoreferencedFiles, GDALReadsTheCRSAndGeotransformOfEachProjectionsOutput)
{
    const double r = kMoonRadius, pi = M_PI, root = std::sqrt(0.5);
    // A polar map's edges reach 60 degrees (or 45) at their middles: 2 tan(15 degrees) (or
    // tan(22.5)) radii from the pole.
    const double polar60 = 2 * std::tan(pi / 12) * r, polar45 = 2 * std::tan(pi / 8) * r;
    const struct {
        const char *type;
        std::vector<std::string> options;
        const char *method;  // in the CRS's WKT; null for the geographic CRS
        int width, height;
        double transform[6];
    } cases[] = {
        {"latlong", {}, nullptr, 128, 64, {-180, 360.0 / 128, 0, 90, 0, -180.0 / 64}},
        {"mercator", {}, "METHOD[\"Mercator (variant A)\"", 128, 128, {-pi * r, 2 * pi * r / 128, 0, pi * r, 0, -2 * pi * r / 128}},
        // Gall-Peters: equal-area with standard parallels at 45 degrees; 81 rows, 128 * 2 / pi truncated.
        {"gall-peters", {}, "METHOD[\"Lambert Cylindrical Equal Area\"", 128, 81,
         {-pi * r * root, 2 * pi * r * root / 128, 0, r / root, 0, -2 * r / root / 81}},
        {"orthographic", {}, "METHOD[\"Orthographic\"", 128, 128, {-r, 2 * r / 128, 0, r, 0, -2 * r / 128}},
        {"polar", {}, "PARAMETER[\"Latitude of natural origin\",90", 128, 128,
         {-polar60, 2 * polar60 / 128, 0, polar60, 0, -2 * polar60 / 128}},
        {"polar", {"--pole", "south", "--polar-limit", "45"}, "PARAMETER[\"Latitude of natural origin\",-90", 128, 128,
         {-polar45, 2 * polar45 / 128, 0, polar45, 0, -2 * polar45 / 128}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type + (c.options.empty() ? "" : " " + c.options[1]));
        const std::string path = File(std::string("crs-") + c.type + std::to_string(c.options.size()) + ".tif");
        std::vector<std::string> arguments = {"-Q", "-i", "auto", File("moon.tif"), "-o", c.type, path};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.insert(arguments.end(), {"-S", std::string(c.type) == "latlong" ? "64" : "128"});
        KartovelResult result = RunKartovel(arguments);
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        const nlohmann::json info = GDALInfo(path);
        ASSERT_TRUE(info.contains("coordinateSystem") && info.contains("geoTransform")) << info.dump();
        const std::string wkt = info["coordinateSystem"]["wkt"];
        // The body is the input's: its CRS names it.
        EXPECT_NE(wkt.find("Moon (2015) - Sphere / Ocentric"), std::string::npos) << wkt;
        EXPECT_EQ(wkt.rfind("PROJCRS", 0) == 0, c.method != nullptr) << wkt;
        if (c.method != nullptr) {
            EXPECT_NE(wkt.find(c.method), std::string::npos) << wkt;
        }
        EXPECT_EQ(info["size"][0], c.width);
        EXPECT_EQ(info["size"][1], c.height);
        for (int i = 0; i < 6; i++) {
            EXPECT_NEAR(double(info["geoTransform"][i]), c.transform[i], 1e-6 * r) << i;
        }
    }
    // --body names another, the generator's default is the Earth, and no CRS describes a cube.
    const std::string mars = File("mars.tif"), earth = File("earth.tif"), cube = File("cube.tif");
    ASSERT_EQ(RunKartovel({"-Q", "-i", "auto", File("moon.tif"), "-o", "mercator", mars, "-S", "64", "--body", "mars"})
                  .exitStatus,
              0);
    ASSERT_EQ(RunKartovel({"-Q", "-g", "grid1", "-o", "latlong", earth, "-S", "32"}).exitStatus, 0);
    ASSERT_EQ(RunKartovel({"-Q", "-g", "grid1", "-o", "cube", cube, "-S", "16"}).exitStatus, 0);
    EXPECT_NE(std::string(GDALInfo(mars)["coordinateSystem"]["wkt"]).find("Mars (2015) - Sphere"), std::string::npos);
    EXPECT_NE(std::string(GDALInfo(earth)["coordinateSystem"]["wkt"]).find("Earth (2015) - Sphere"), std::string::npos);
    const nlohmann::json cubeInfo = GDALInfo(cube);
    EXPECT_FALSE(cubeInfo.contains("coordinateSystem") || cubeInfo.contains("geoTransform")) << cubeInfo.dump();
}

// Bands of a render joined alone (--join and the band files only) carry the whole render's CRS,
// of the input's body, and geotransform, as gdalinfo reads them: the file of the whole render.
TEST_F(GeoreferencedFiles, JoinedBandsCarryTheWholeRendersGeoreferencing)
{
    const std::vector<std::string> render = {"-Q", "-i", "auto", File("moon.tif"), "-o", "polar"};
    const std::string whole = File("whole-polar.tif"), joined = File("joined-polar.tif");
    std::vector<std::string> join = {"-Q", "--join", joined};
    for (const char *rows : {"0:50", "50:128", ""}) {
        const std::string out = rows[0] != '\0' ? File(std::string("band-") + rows + ".tif") : whole;
        std::vector<std::string> arguments = render;
        arguments.insert(arguments.end(), {out, "--pole", "south", "-S", "128"});
        if (rows[0] != '\0') arguments.insert(arguments.end(), {"--rows", rows});
        ASSERT_EQ(RunKartovel(arguments).exitStatus, 0);
        if (rows[0] != '\0') join.push_back(out);
    }
    KartovelResult result = RunKartovel(join);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    // Nothing of libtiff's, whose messages GDAL takes over once loaded, while OpenImageIO writes.
    EXPECT_EQ(result.standardError, "");
    const nlohmann::json info = GDALInfo(joined), wholeInfo = GDALInfo(whole);
    ASSERT_TRUE(info.contains("coordinateSystem") && info.contains("geoTransform")) << info.dump();
    EXPECT_EQ(info["coordinateSystem"], wholeInfo["coordinateSystem"]);
    EXPECT_EQ(info["geoTransform"], wholeInfo["geoTransform"]);
    EXPECT_TRUE(ReadFileBytes(joined) == ReadFileBytes(whole));
}

TEST_F(GeoreferencedFiles, CloudOptimizedOutputsHaveTheLayoutAndOverviews)
{
    const std::string path = File("cog.tif");
    KartovelResult result = RunKartovel({"-Q", "-i", "auto", File("moon.tif"), "-o", "latlong", path, "-S", "512", "--cog"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const nlohmann::json info = GDALInfo(path);
    EXPECT_EQ(info["metadata"]["IMAGE_STRUCTURE"]["LAYOUT"], "COG");
    EXPECT_GE(info["bands"][0]["overviews"].size(), 1u) << info.dump();
    EXPECT_NEAR(double(info["geoTransform"][1]), 360.0 / 1024, 1e-12);
    // The pixels are those of the plain GeoTIFF.
    const std::string plain = File("plain-of-cog.tif");
    ASSERT_EQ(RunKartovel({"-Q", "-i", "auto", File("moon.tif"), "-o", "latlong", plain, "-S", "512"}).exitStatus, 0);
    EXPECT_EQ(PSNR(plain, path), INFINITY);
}

// Our Mercator and each other projection's output, warped back to the Moon's lat-long grid by
// gdalwarp -r cubic, against the map itself on that grid (its mean over each pixel): as close as
// gdalwarp's own warp there and back, where both cover the sphere.
TEST_F(GeoreferencedFiles, GDALWarpsOurOutputsBackAsWellAsItsOwn)
{
    const std::string reference = File("reference.tif");
    MustRunTool("gdalwarp", {"-q", "-r", "average", "-te", "-180", "-80", "180", "80", "-ts", "2048", "910",
                             File("moon.tif"), reference});
    auto back = [&](const std::string &from, const std::string &to) {
        MustRunTool("gdalwarp", {"-q", "-r", "cubic", "-dstalpha", "-t_srs", kMoonCRS, "-te", "-180", "-80", "180",
                                 "80", "-ts", "2048", "910", from, to});
    };
    const std::string ours = File("ours-mercator.tif"), theirs = File("gdal-mercator.tif");
    ASSERT_EQ(RunKartovel({"-Q", "-i", "auto", File("moon.tif"), "-o", "mercator", ours, "-S", "1024"}).exitStatus, 0);
    const double e = M_PI * kMoonRadius;
    const std::string mercator = GDALInfo(ours)["coordinateSystem"]["wkt"];
    MustRunTool("gdalwarp", {"-q", "-r", "cubic", "-t_srs", mercator, "-te", std::to_string(-e), std::to_string(-e),
                             std::to_string(e), std::to_string(e), "-ts", "1024", "1024", File("moon.tif"), theirs});
    back(ours, File("ours-back.tif"));
    back(theirs, File("gdal-back.tif"));
    const double ourPSNR = PSNR(reference, File("ours-back.tif")), theirPSNR = PSNR(reference, File("gdal-back.tif"));
    RecordProperty("mercator_round_trip_psnr", std::to_string(ourPSNR));
    RecordProperty("gdalwarp_round_trip_psnr", std::to_string(theirPSNR));
    printf("Mercator 1024 and back to 2048 below 80 degrees: ours %.2f dB, gdalwarp's own %.2f dB\n", ourPSNR, theirPSNR);
    // With the area filter, the user's choice.
    const std::string area = File("ours-mercator-area.tif");
    ASSERT_EQ(RunKartovel({"-Q", "-i", "auto", File("moon.tif"), "-o", "mercator", area, "-S", "1024", "--filter", "area"})
                  .exitStatus,
              0);
    back(area, File("area-back.tif"));
    const double areaPSNR = PSNR(reference, File("area-back.tif"));
    RecordProperty("mercator_area_round_trip_psnr", std::to_string(areaPSNR));
    printf("the same with --filter area: %.2f dB\n", areaPSNR);
    EXPECT_GE(areaPSNR, theirPSNR - 0.1);
    // Our footprints are a little softer than gdalwarp's cubic kernel where Mercator magnifies the
    // map along its meridians (beyond 60 degrees, where gdalwarp gains half a dB; between 40 degrees
    // north and south ours are the closer): a tenth of a dB of the sharpness, none of the placement
    // (any misplacement by a tenth of a pixel costs more).
    EXPECT_GE(ourPSNR, theirPSNR - 0.25);
    EXPECT_GE(ourPSNR, 35.7);
    // Each other projection warped back agrees with the map where it covers it.
    for (const char *type : {"gall-peters", "orthographic", "polar"}) {
        const std::string out = File(std::string("ours-") + type + ".tif"), warped = File(std::string("back-") + type + ".tif");
        ASSERT_EQ(RunKartovel({"-Q", "-i", "auto", File("moon.tif"), "-o", type, out, "-S", "2048"}).exitStatus, 0);
        back(out, warped);
        const double psnr = PSNR(reference, warped);
        printf("%s 2048 and back: %.2f dB\n", type, psnr);
        EXPECT_GE(psnr, 30) << type;
    }
    // Our polar cap against gdalwarp's own warp of the map to the cap's CRS and square and back,
    // over the pixels both bring back.
    const nlohmann::json cap = GDALInfo(File("ours-polar.tif"));
    const double left = cap["geoTransform"][0], top = cap["geoTransform"][3];
    const double right = left + double(cap["geoTransform"][1]) * double(cap["size"][0]);
    const double bottom = top + double(cap["geoTransform"][5]) * double(cap["size"][1]);
    MustRunTool("gdalwarp", {"-q", "-r", "cubic", "-t_srs", std::string(cap["coordinateSystem"]["wkt"]), "-te",
                             std::to_string(left), std::to_string(bottom), std::to_string(right), std::to_string(top),
                             "-ts", "2048", "2048", File("moon.tif"), File("gdal-polar.tif")});
    back(File("gdal-polar.tif"), File("gdal-polar-back.tif"));
    ASSERT_EQ(RunKartovel({"-Q", "-i", "auto", File("moon.tif"), "-o", "polar", File("ours-polar-lanczos.tif"), "-S",
                           "2048", "--filter", "lanczos"})
                  .exitStatus,
              0);
    back(File("ours-polar-lanczos.tif"), File("back-polar-lanczos.tif"));
    double covered = 0;
    const double ourPolar = PSNR(reference, File("back-polar.tif"), &covered, File("gdal-polar-back.tif"));
    const double lanczosPolar = PSNR(reference, File("back-polar-lanczos.tif"), nullptr, File("gdal-polar-back.tif"));
    const double theirPolar = PSNR(reference, File("gdal-polar-back.tif"), nullptr, File("back-polar.tif"));
    RecordProperty("polar_round_trip_psnr", std::to_string(ourPolar));
    RecordProperty("polar_lanczos_round_trip_psnr", std::to_string(lanczosPolar));
    RecordProperty("gdalwarp_polar_round_trip_psnr", std::to_string(theirPolar));
    printf("polar 2048 and back, where both cover: ours %.2f dB, with --filter lanczos %.2f dB, gdalwarp's own %.2f dB\n",
           ourPolar, lanczosPolar, theirPolar);
    EXPECT_GT(covered, 0.05);
    // The cap magnifies the map: the Gaussian's 121 samples of a bilinear source are a little
    // softer there than gdalwarp's cubic kernel; the lanczos filter reconstructs with its own.
    EXPECT_GE(ourPolar, theirPolar - 0.25);
    EXPECT_GE(lanczosPolar, theirPolar);
}

// The Moon map as GDAL writes it converts to the cube of the plain map: the same pixels where GDAL
// only copied them, the longitude domain of a 0-360 map read from its geotransform.
TEST_F(GeoreferencedFiles, PlanetaryRastersConvertToThePlainMapsCube)
{
    const std::string plain = File("plain-cube.png");
    ASSERT_EQ(RunKartovel({"-Q", "-i", "latlong", kMoonTexture, "-o", "cube", plain, "-S", "256"}).exitStatus, 0);
    const struct {
        const char *name;
        double psnr;
    } cases[] = {{"moon.tif", 55},    {"moon.xml", 55},    {"moon.cub", 55},
                 {"moon360.tif", 55}, {"moon360.vrt", 55}, {"tiles.vrt", 55}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cube = File(std::string(c.name) + ".png");
        KartovelResult result = RunKartovel({"-Q", "-i", "auto", File(c.name), "-o", "cube", cube, "-S", "256"});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardError, "");
        EXPECT_GE(PSNR(plain, cube), c.psnr);
    }
    // A map of another projection that the CRS names is read as it, as its type would read it.
    for (const char *type : {"mercator", "gall-peters", "orthographic"}) {
        SCOPED_TRACE(type);
        const std::string map = File(std::string("input-") + type + ".tif");
        const std::string told = File("told.png"), named = File("named.png");
        ASSERT_EQ(RunKartovel({"-Q", "-i", "auto", File("moon.tif"), "-o", type, map, "-S", "256"}).exitStatus, 0);
        KartovelResult result = RunKartovel({"-Q", "-i", "auto", map, "-o", "cube", told, "-S", "64"});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        ASSERT_EQ(RunKartovel({"-Q", "-i", type, map, "-o", "cube", named, "-S", "64"}).exitStatus, 0);
        EXPECT_EQ(ReadFileBytes(told), ReadFileBytes(named));
    }
}

// The published layout: eight lat-long tiles of 90 x 60 degrees and two polar caps in IAU 2015
// polar stereographic, which GDAL warps to lat-long for a VRT of them all. Through GDAL's
// reprojection of the caps, the cube is that of the whole map.
TEST_F(GeoreferencedFiles, TilesAndPolarCapsInAVRTConvertToTheWholeMapsCube)
{
    const std::string map = File("moon3072.tif");
    MustRunTool("gdalwarp", {"-q", "-r", "average", "-ts", "3072", "1536", File("moon.tif"), map});
    std::vector<std::string> layout = {"-q", File("layout.vrt")};
    for (int row = 0; row < 2; row++) {
        for (int column = 0; column < 4; column++) {
            layout.push_back(File("t" + std::to_string(row) + std::to_string(column) + ".tif"));
            MustRunTool("gdal_translate", {"-q", "-srcwin", std::to_string(768 * column), std::to_string(256 + 512 * row),
                                           "768", "512", map, layout.back()});
        }
    }
    const struct {
        const char *name, *crs, *rows, *bounds[4];
    } caps[] = {{"north", "IAU_2015:30130", "0", {"-180", "60", "180", "90"}},
                {"south", "IAU_2015:30135", "1280", {"-180", "-90", "180", "-60"}}};
    for (const auto &cap : caps) {
        const std::string piece = File(std::string(cap.name) + "-piece.tif"), polar = File(std::string(cap.name) + ".tif");
        layout.push_back(File(std::string(cap.name) + "-latlong.tif"));
        MustRunTool("gdal_translate", {"-q", "-srcwin", "0", cap.rows, "3072", "256", map, piece});
        MustRunTool("gdalwarp", {"-q", "-r", "cubic", "-t_srs", cap.crs, "-ts", "2048", "2048", piece, polar});
        // As published, where the square reaches past the piece: no data (gdalbuildvrt takes no
        // tiles of other band counts than the rest, so the VRT's are warped from the caps without).
        MustRunTool("gdalwarp", {"-q", "-r", "cubic", "-dstalpha", "-t_srs", cap.crs, "-ts", "2048", "2048", piece,
                                 File(std::string(cap.name) + "-published.tif")});
        MustRunTool("gdalwarp", {"-q", "-r", "cubic", "-t_srs", kMoonCRS, "-te", cap.bounds[0], cap.bounds[1],
                                 cap.bounds[2], cap.bounds[3], "-ts", "3072", "256", polar, layout.back()});
    }
    MustRunTool("gdalbuildvrt", layout);
    const std::string plain = File("whole-cube.png"), cube = File("layout-cube.png");
    ASSERT_EQ(RunKartovel({"-Q", "-i", "latlong", map, "-o", "cube", plain, "-S", "256"}).exitStatus, 0);
    KartovelResult result = RunKartovel({"-Q", "-i", "auto", File("layout.vrt"), "-o", "cube", cube, "-S", "256"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    double covered = 0;
    const double psnr = PSNR(plain, cube, &covered);
    printf("tiles and polar caps in a VRT: %.2f dB\n", psnr);
    EXPECT_GE(psnr, 40);
    EXPECT_GE(covered, 0.99);
    // The layout as published, in one command: the eight tiles and the two caps as they are.
    std::vector<std::string> arguments = {"-Q", "-o", "cube", File("published-cube.png"), "-S", "256"};
    for (size_t i = 2; i < layout.size(); i++) {
        const std::string &file = layout[i];
        const bool cap = file.size() > 12 && file.compare(file.size() - 12, 12, "-latlong.tif") == 0;
        arguments.insert(arguments.end(),
                         {"-i", "auto", cap ? file.substr(0, file.size() - 12) + "-published.tif" : file});
    }
    result = RunKartovel(arguments);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const double published = PSNR(plain, File("published-cube.png"), &covered);
    printf("tiles and polar caps as published: %.2f dB\n", published);
    EXPECT_GE(published, 40);
    EXPECT_GE(covered, 0.99);
}

// Polar caps as published (GDAL's warps of the Moon to its polar stereographic CRSs, centred on the
// pole or not, reaching past the limit in their corners) and maps of a central meridian other than
// 0 (orthographic also of another latitude) convert to the whole map's cube where they cover it.
TEST_F(GeoreferencedFiles, PolarCapsAndCentralMeridiansConvertToTheWholeMapsCube)
{
    const std::string plain = File("plain-cube-128.png");
    ASSERT_EQ(RunKartovel({"-Q", "-i", "latlong", kMoonTexture, "-o", "cube", plain, "-S", "128"}).exitStatus, 0);
    const std::string r = std::to_string(kMoonRadius), e = std::to_string(M_PI * kMoonRadius);
    const std::string sphere = " +R=1737400 +units=m +no_defs";
    const struct {
        const char *name, *crs;
        std::vector<std::string> window;  // gdalwarp's -te, in metres
    } cases[] = {
        // The north cap off the pole's centre, the pole in its lower left quarter.
        {"north-cap", "IAU_2015:30130", {"-600000", "-400000", "1100000", "1300000"}},
        {"south-cap", "IAU_2015:30135", {"-1000000", "-1000000", "1000000", "1000000"}},
        {"south-cap-30", "+proj=stere +lat_0=-90 +lon_0=30 +k=1", {"-900000", "-700000", "800000", "1000000"}},
        {"north-cap-b", "+proj=stere +lat_0=90 +lat_ts=80 +lon_0=-100", {"-1000000", "-900000", "900000", "800000"}},
        {"mercator-90", "+proj=merc +lon_0=90", {"-" + e, "-" + e, e, e}},
        {"equal-area-120", "+proj=cea +lat_ts=30 +lon_0=-120", {}},
        {"orthographic-180", "IAU_2015:30170", {"-" + r, "-" + r, r, r}},
        {"orthographic-45-60", "+proj=ortho +lat_0=45 +lon_0=60", {"-" + r, "-" + r, r, r}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string map = File(std::string(c.name) + ".tif"), cube = File(std::string(c.name) + "-cube.png");
        const std::string crs = c.crs[0] == '+' ? c.crs + sphere : c.crs;
        std::vector<std::string> warp = {"-q", "-r", "cubic", "-dstalpha", "-t_srs", crs, "-ts", "1024", "1024"};
        if (!c.window.empty()) {
            warp.push_back("-te");
            warp.insert(warp.end(), c.window.begin(), c.window.end());
        } else {
            // The equal-area map's whole extent at its standard parallel of 30 degrees.
            const double k = std::cos(M_PI / 6);
            warp.insert(warp.end(), {"-te", std::to_string(-M_PI * kMoonRadius * k), std::to_string(-kMoonRadius / k),
                                     std::to_string(M_PI * kMoonRadius * k), std::to_string(kMoonRadius / k)});
        }
        warp.insert(warp.end(), {File("moon.tif"), map});
        MustRunTool("gdalwarp", warp);
        KartovelResult result = RunKartovel({"-Q", "-i", "auto", map, "-o", "cube", cube, "-S", "128"});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardError, "");
        double covered = 0;
        const double psnr = PSNR(plain, cube, &covered);
        printf("%s: %.2f dB over %.0f%% of the cube\n", c.name, psnr, covered * 100);
        EXPECT_GE(psnr, 40);
        EXPECT_GE(covered, 0.03);
    }
    // The lanczos filter's footprints on the cap off the pole's centre, against its own whole cube.
    const std::string plainLanczos = File("plain-cube-lanczos.png"), capLanczos = File("north-cap-lanczos.png");
    ASSERT_EQ(RunKartovel({"-Q", "-i", "latlong", kMoonTexture, "-o", "cube", plainLanczos, "-S", "128", "--filter",
                           "lanczos"})
                  .exitStatus,
              0);
    ASSERT_EQ(RunKartovel({"-Q", "-i", "auto", File("north-cap.tif"), "-o", "cube", capLanczos, "-S", "128", "--filter",
                           "lanczos"})
                  .exitStatus,
              0);
    const double lanczos = PSNR(plainLanczos, capLanczos);
    printf("north-cap, lanczos: %.2f dB\n", lanczos);
    EXPECT_GE(lanczos, 40);
}

TEST_F(GeoreferencedFiles, NoDataIsClear)
{
    // An 8 x 4 map whose left half is the no-data value.
    const std::string grey = File("halves.pgm"), map = File("halves.tif"), out = File("halves.png");
    std::string pixels;
    for (int i = 0; i < 32; i++) pixels += i % 8 < 4 ? '\0' : '\x80';
    WriteFileBytes(grey, "P5 8 4 255\n" + pixels);
    MustRunTool("gdal_translate", {"-q", "-a_srs", kMoonCRS, "-a_ullr", "-180", "90", "180", "-90", "-a_nodata", "0",
                                   grey, map});
    KartovelResult result = RunKartovel({"-Q", "-i", "auto", map, "-o", "latlong", out, "-S", "8"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    FPMPixMapRef image = FPMCreateWithImageFile(out.c_str(), {}, kFPMGammaSRGB);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(FPMGetPixel(image, FPMMakePoint(2, 4)).a, 0);
    EXPECT_EQ(FPMGetPixel(image, FPMMakePoint(12, 4)).a, 1);
    EXPECT_NEAR(FPMGetPixel(image, FPMMakePoint(12, 4)).r, 128.0f / 255, 0.5f / 255);
    FPMRelease(&image);
}

// A map of part of the sphere covers what its geotransform says, or what a given --extent says.
TEST_F(GeoreferencedFiles, PartialMapsCoverTheirExtent)
{
    const std::string half = File("west-half.tif");
    MustRunTool("gdal_translate", {"-q", "-outsize", "64", "32", "-a_ullr", "-180", "90", "0", "-90", File("moon.tif"), half});
    const struct {
        std::vector<std::string> extent;
        bool west;  // the west covered, else the east
    } cases[] = {{{}, true}, {{"--extent", "0", "-90", "180", "90"}, false}};
    for (const auto &c : cases) {
        const std::string out = File("half.png");
        std::vector<std::string> arguments = {"-Q", "-i", "auto", half};
        arguments.insert(arguments.end(), c.extent.begin(), c.extent.end());
        arguments.insert(arguments.end(), {"-o", "latlong", out, "-S", "16"});
        KartovelResult result = RunKartovel(arguments);
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        FPMPixMapRef image = FPMCreateWithImageFile(out.c_str(), {}, kFPMGammaSRGB);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(FPMGetPixel(image, FPMMakePoint(4, 8)).a, c.west ? 1 : 0);
        EXPECT_EQ(FPMGetPixel(image, FPMMakePoint(28, 8)).a, c.west ? 0 : 1);
        FPMRelease(&image);
    }
}

// Bad georeferenced inputs and options are refused in one line before any work.
TEST_F(GeoreferencedFiles, RefusalsNameTheCause)
{
    const std::string moon = File("moon.tif");
    const std::string lambert = File("lambert.tif"), mars = File("mars-input.tif"), plain = File("plain.png");
    MustRunTool("gdal_translate", {"-q", "-outsize", "64", "32", "-a_srs",
                                   "+proj=lcc +lat_1=30 +lat_2=60 +R=1737400 +units=m +no_defs", "-a_ullr", "0",
                                   "1000", "2000", "0", moon, lambert});
    MustRunTool("gdal_translate", {"-q", "-outsize", "64", "32", "-a_srs", "IAU_2015:49900", moon, mars});
    MustRunTool("gdal_translate", {"-q", "-outsize", "64", "32", "-of", "PNG", moon, plain});
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"-i", "auto", lambert, "-o", "cube", File("x.png")},
         "Could not use " + lambert + " as input: its projection \"Lambert Conformal Conic\" is not one Kartovel reads.\n"},
        {{"-i", "auto", moon, "-i", "auto", mars, "-o", "cube", File("x.png")},
         "Could not use " + mars + " as input: it maps Mars (radius 3396190 m), " + moon +
             " maps Moon (radius 1737400 m).\n"},
        {{"-i", "auto", plain, "--extent", "0", "-90", "180", "90", "-o", "cube", File("x.png")},
         "--extent does not apply to -i auto of " + plain + ", which carries no georeferencing: give its type "
         "(-i latlong, mercator or gall-peters).\n"},
        {{"-g", "grid1", "-o", "latlong", File("x.tif"), "--body", "Vulcan"},
         "Could not use the body Vulcan: PROJ knows no planetary body of that name.\n"},
        {{"-g", "grid1", "-o", "cube", File("x.tif"), "--cog"},
         "A Cloud Optimized GeoTIFF is written as the .tif file of a latlong, mercator, gall-peters, orthographic or "
         "polar output only.\n"},
        {{"-g", "grid1", "-o", "latlong", File("x.png"), "--cog"},
         "A Cloud Optimized GeoTIFF is written as the .tif file of a latlong, mercator, gall-peters, orthographic or "
         "polar output only.\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> arguments = {"-Q"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        KartovelResult result = RunKartovel(arguments);
        EXPECT_NE(result.exitStatus, 0);
        EXPECT_EQ(result.standardError, c.error);
        EXPECT_FALSE(FileExists(File("x.png")) || FileExists(File("x.tif")));
    }
}

} // namespace
