// Cube maps written by kartovel, loaded by a real OpenGL: every cube layout is cut into its six
// faces the way engines and viewers take that layout, uploaded unchanged as a
// GL_TEXTURE_CUBE_MAP, and drawn back to a lat-long map, which must match kartovel's own lat-long
// render of the same input. A face that is mirrored or turned must spoil the match, so the
// comparison is shown to be able to fail.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <png.h>

#include "OpenGLCubeMapClient.h"
#include "cli/KartovelProcess.h"

namespace {

// Public domain lunar texture of Debian's stellarium-data, 1024 x 512.
const char kMoonTexture[] = "/usr/share/stellarium/textures/moon.png";
constexpr uint32_t kFaceSize = 256;
// Lat-long size 400 (800 x 400 pixels): about as many pixels per degree on the equator as the
// faces have at their centres (a face pixel there spans atan(2 / 256), 0.45 degrees). A finer
// drawing asks for detail that no cube of this size holds: at size 512 kartovel's own cube
// reader, rendering the same faces, reaches only 30.1 dB.
constexpr uint32_t kLatLongSize = 400;
// Measured with Mesa 22.3 (llvmpipe): 31.9 dB for every layout (kartovel's own cube reader
// gets 31.7 dB from the same faces); from 23.8 to 28.9 dB with one face mirrored or turned.
constexpr double kRequiredPSNR = 30;

const char *const kFaceNames[6] = {"+x", "-x", "+y", "-y", "+z", "-z"};

RGBA8Image ReadPNG(const std::string &path)
{
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    RGBA8Image result;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << "cannot read " << path << ": " << image.message;
        return result;
    }
    image.format = PNG_FORMAT_RGBA;
    result.width = image.width;
    result.height = image.height;
    result.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, result.pixels.data(), 0, nullptr)) {
        ADD_FAILURE() << "cannot decode " << path << ": " << image.message;
        return {};
    }
    return result;
}

// The s x s cell at (column, row) of a layout image, turned by 180 degrees when asked.
RGBA8Image CutCell(const RGBA8Image &image, uint32_t s, uint32_t column, uint32_t row, bool turned)
{
    RGBA8Image face{s, s, std::vector<uint8_t>(size_t(s) * s * 4)};
    for (uint32_t y = 0; y < s; y++) {
        for (uint32_t x = 0; x < s; x++) {
            uint32_t fx = turned ? s - 1 - x : x, fy = turned ? s - 1 - y : y;
            std::copy_n(image.Pixel(column * s + x, row * s + y), 4, face.Pixel(fx, fy));
        }
    }
    return face;
}

// How a client takes the faces out of a layout image: the cell of each face in the order
// +x, -x, +y, -y, +z, -z, in units of one face, and whether it lies turned by 180 degrees. The
// faces layout has no cells: its faces are six files.
struct Cell {
    uint32_t column, row;
    bool turned;
};

struct Layout {
    const char *name;
    uint32_t columns, rows; // 0 for six files
    Cell cells[6];
};

const Layout sLayouts[] = {
    // The vertical strip: the faces from top to bottom.
    {"cube", 1, 6, {{0, 0, false}, {0, 1, false}, {0, 2, false}, {0, 3, false}, {0, 4, false}, {0, 5, false}}},
    // The horizontal cross: -x, +z, +x, -z across the middle row, +y above and -y below +z.
    {"cubex", 4, 3, {{2, 1, false}, {0, 1, false}, {1, 0, false}, {1, 2, false}, {1, 1, false}, {3, 1, false}}},
    // The horizontal strip, as Godot imports 6 x 1 images: the faces from left to right.
    {"hstrip", 6, 1, {{0, 0, false}, {1, 0, false}, {2, 0, false}, {3, 0, false}, {4, 0, false}, {5, 0, false}}},
    // The vertical cross of engines' importers: +y on top, -x, +z, +x across, then -y, and -z
    // at the bottom upside down (turned by 180 degrees).
    {"vcross", 3, 4, {{2, 1, false}, {0, 1, false}, {1, 0, false}, {1, 2, false}, {1, 1, false}, {1, 3, true}}},
    // NAME_px.png ... NAME_nz.png, as three.js and Babylon.js load them.
    {"faces", 0, 0, {}},
};

const char *const kFaceFileSuffixes[6] = {"_px", "_nx", "_py", "_ny", "_pz", "_nz"};

CubeFaces CutFaces(const Layout &layout, const RGBA8Image &image)
{
    CubeFaces faces;
    const uint32_t s = image.width / layout.columns;
    EXPECT_EQ(image.width, s * layout.columns);
    EXPECT_EQ(image.height, s * layout.rows);
    for (int k = 0; k < 6; k++) {
        const Cell &cell = layout.cells[k];
        faces[k] = CutCell(image, s, cell.column, cell.row, cell.turned);
    }
    return faces;
}

double PSNR(double squaredErrorSum, double sampleCount)
{
    return 10 * std::log10(255.0 * 255.0 * sampleCount / squaredErrorSum);
}

// The cube face that the centre of pixel (x, y) of a width x height lat-long map looks at.
int FaceOfLatLongPixel(uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
    double longitude = ((x + 0.5) / width * 2 - 1) * M_PI, latitude = (0.5 - (y + 0.5) / height) * M_PI;
    double d[3] = {std::cos(latitude) * std::sin(longitude), std::sin(latitude),
                   std::cos(latitude) * std::cos(longitude)};
    int axis = 0;
    for (int i = 1; i < 3; i++) {
        if (std::fabs(d[i]) > std::fabs(d[axis])) {
            axis = i;
        }
    }
    return 2 * axis + (d[axis] < 0 ? 1 : 0);
}

// Peak signal-to-noise ratio of the colour channels in decibels, over the whole map and over
// the part of the map that each face covers.
struct Match {
    double whole = 0;
    std::array<double, 6> faces{};
};

Match Compare(const RGBA8Image &drawing, const RGBA8Image &reference)
{
    EXPECT_EQ(drawing.width, reference.width);
    EXPECT_EQ(drawing.height, reference.height);
    if (drawing.pixels.size() != reference.pixels.size() || drawing.pixels.empty()) {
        return {};
    }
    std::array<double, 6> sums{}, counts{};
    for (uint32_t y = 0; y < drawing.height; y++) {
        for (uint32_t x = 0; x < drawing.width; x++) {
            int face = FaceOfLatLongPixel(x, y, drawing.width, drawing.height);
            for (int c = 0; c < 3; c++) {
                double d = double(drawing.Pixel(x, y)[c]) - double(reference.Pixel(x, y)[c]);
                sums[face] += d * d;
            }
            counts[face] += 3;
        }
    }
    Match match;
    double sum = 0, count = 0;
    for (int k = 0; k < 6; k++) {
        match.faces[k] = PSNR(sums[k], counts[k]);
        sum += sums[k];
        count += counts[k];
    }
    match.whole = PSNR(sum, count);
    return match;
}

std::string Describe(const Match &match)
{
    char text[160];
    snprintf(text, sizeof text, "%.2f dB (%s %.1f, %s %.1f, %s %.1f, %s %.1f, %s %.1f, %s %.1f)", match.whole,
             kFaceNames[0], match.faces[0], kFaceNames[1], match.faces[1], kFaceNames[2], match.faces[2],
             kFaceNames[3], match.faces[3], kFaceNames[4], match.faces[4], kFaceNames[5], match.faces[5]);
    return text;
}

// One context, one temporary folder and one reference render for all the tests, made by the
// first test that runs.
class CubeMapInOpenGL : public testing::Test {
protected:
    void SetUp() override
    {
        if (client == nullptr) {
            std::string error;
            client = OpenGLCubeMapClient::Create(&error).release();
            // No context means no proof: the test fails rather than skips.
            ASSERT_NE(client, nullptr) << "no OpenGL ES 3 context on Mesa's surfaceless EGL platform: " << error;
            printf("OpenGL: %s\n", client->Description().c_str());
        }
        if (reference == nullptr) {
            directory = new TemporaryDirectory;
            reference = new RGBA8Image(Convert("latlong", kLatLongSize, "reference"));
        }
    }

    static void TearDownTestSuite()
    {
        delete client;
        delete reference;
        delete directory;
        client = nullptr;
        reference = nullptr;
        directory = nullptr;
    }

    // kartovel's render of the Moon in the given output projection, written to NAME.png.
    static void Render(const std::string &type, uint32_t size, const std::string &name)
    {
        KartovelResult run = RunKartovel(
            {"-Q", "-o", type, directory->File(name + ".png"), "-i", "latlong", kMoonTexture, "-S", std::to_string(size)});
        EXPECT_EQ(run.exitStatus, 0) << run.standardError;
    }

    static RGBA8Image Convert(const std::string &type, uint32_t size, const std::string &name)
    {
        Render(type, size, name);
        return ReadPNG(directory->File(name + ".png"));
    }

    // The six faces of a layout rendered at kFaceSize, as the layout's clients take them.
    static CubeFaces RenderFaces(const Layout &layout)
    {
        if (layout.columns != 0) {
            return CutFaces(layout, Convert(layout.name, kFaceSize, layout.name));
        }
        Render(layout.name, kFaceSize, layout.name);
        CubeFaces faces;
        for (int k = 0; k < 6; k++) {
            faces[k] = ReadPNG(directory->File(std::string(layout.name) + kFaceFileSuffixes[k] + ".png"));
        }
        return faces;
    }

    static Match DrawAndCompare(const CubeFaces &faces)
    {
        std::string error;
        RGBA8Image drawing = client->DrawLatLong(faces, 2 * kLatLongSize, kLatLongSize, &error);
        EXPECT_TRUE(error.empty()) << error;
        return Compare(drawing, *reference);
    }

    static OpenGLCubeMapClient *client;
    static TemporaryDirectory *directory;
    static RGBA8Image *reference;
};

OpenGLCubeMapClient *CubeMapInOpenGL::client = nullptr;
TemporaryDirectory *CubeMapInOpenGL::directory = nullptr;
RGBA8Image *CubeMapInOpenGL::reference = nullptr;

TEST_F(CubeMapInOpenGL, EveryLayoutLoadsUnchangedAndDrawsTheSameSphere)
{
    for (const Layout &layout : sLayouts) {
        SCOPED_TRACE(layout.name);
        Match match = DrawAndCompare(RenderFaces(layout));
        printf("%-8s %s\n", layout.name, Describe(match).c_str());
        EXPECT_GE(match.whole, kRequiredPSNR) << Describe(match);
    }
}

// Every face in turn with one of the faults that make cube maps come out wrong in engines: a
// face mirrored, upside down (rows taken from the bottom, as for a texture whose origin is the
// lower left corner), or turned by 90 or 180 degrees. The whole map falls below the required
// match, and the damaged face's part of it far below.
TEST_F(CubeMapInOpenGL, AMirroredOrTurnedFaceSpoilsTheMatch)
{
    // Where pixel (x, y) of a face of side s goes.
    using Move = void (*)(uint32_t s, uint32_t x, uint32_t y, uint32_t *tx, uint32_t *ty);
    const struct {
        const char *name;
        Move move;
    } faults[] = {
        {"mirrored", [](uint32_t s, uint32_t x, uint32_t y, uint32_t *tx, uint32_t *ty) { *tx = s - 1 - x, *ty = y; }},
        {"upside down",
         [](uint32_t s, uint32_t x, uint32_t y, uint32_t *tx, uint32_t *ty) { *tx = x, *ty = s - 1 - y; }},
        {"turned 90", [](uint32_t s, uint32_t x, uint32_t y, uint32_t *tx, uint32_t *ty) { *tx = s - 1 - y, *ty = x; }},
        {"turned 180",
         [](uint32_t s, uint32_t x, uint32_t y, uint32_t *tx, uint32_t *ty) { *tx = s - 1 - x, *ty = s - 1 - y; }},
    };
    const CubeFaces faces = RenderFaces(sLayouts[0]);
    ASSERT_GE(DrawAndCompare(faces).whole, kRequiredPSNR);
    for (const auto &fault : faults) {
        for (int k = 0; k < 6; k++) {
            SCOPED_TRACE(std::string(kFaceNames[k]) + " " + fault.name);
            CubeFaces spoilt = faces;
            for (uint32_t y = 0; y < kFaceSize; y++) {
                for (uint32_t x = 0; x < kFaceSize; x++) {
                    uint32_t tx, ty;
                    fault.move(kFaceSize, x, y, &tx, &ty);
                    std::copy_n(faces[k].Pixel(x, y), 4, spoilt[k].Pixel(tx, ty));
                }
            }
            Match match = DrawAndCompare(spoilt);
            printf("%s %-11s %s\n", kFaceNames[k], fault.name, Describe(match).c_str());
            EXPECT_LT(match.whole, kRequiredPSNR) << Describe(match);
            EXPECT_LT(match.faces[k], kRequiredPSNR - 5) << Describe(match);
        }
    }
}

} // namespace
