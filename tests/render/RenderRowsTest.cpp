// Every renderer's rows made on request are its map's rows, bit for bit, in any order and on any
// thread, and it refuses what its map would refuse with the same words.
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "render/RenderToCube.h"
#include "render/RenderToGallPeters.h"
#include "render/RenderToLatLong.h"
#include "render/RenderToMercator.h"
#include "render/RenderToOrthographic.h"
#include "sources/LatLongGridGenerator.h"

namespace {

struct Renderer {
    const char *name;
    RenderFunction map;
    RowRenderFunction rows;
};

const Renderer sRenderers[] = {
    {"latlong", RenderToLatLong, RenderRowsOfLatLong},
    {"mercator", RenderToMercator, RenderRowsOfMercator},
    {"gall-peters", RenderToGallPeters, RenderRowsOfGallPeters},
    {"orthographic", RenderToOrthographic, RenderRowsOfOrthographic},
    {"cube strip", RenderToCube, RenderRowsOfCubeStrip},
    {"cube cross", RenderToCubeCross, RenderRowsOfCubeCross},
    {"horizontal strip", RenderToCubeHorizontalStrip, RenderRowsOfCubeHorizontalStrip},
    {"vertical cross", RenderToCubeVerticalCross, RenderRowsOfCubeVerticalCross},
};

// The grid, whose fine lines tell neighbouring pixels apart, with a colour that changes along x
// so that a row or face read backwards cannot match.
FPMColor Source(SphericalCoordinates coordinates, RenderFlags flags, void *)
{
    FPMColor grid = LatLongGridGenerator(coordinates, flags, nullptr);
    Vector v = SphericalCoordinatesAs(coordinates, kCoordsVector).vector;
    return {grid.r, grid.g, v.x, grid.a};
}

void RecordError(const char *message, void *context)
{
    *static_cast<std::string *>(context) += message;
}

TEST(RenderedRows, AreTheRowsOfTheMapBitForBit)
{
    struct Mode {
        const char *name;
        RenderFlags flags;
    };
    const Mode modes[] = {{"full", 0},
                          {"fast", kRenderFast},
                          {"jittered", kRenderJitter},
                          {"area", kRenderAreaFilter},
                          {"area jittered", kRenderAreaFilter | kRenderJitter}};
    for (const Renderer &renderer : sRenderers) {
        for (const Mode &mode : modes) {
            for (uint64_t size : {5u, 12u}) {
                SCOPED_TRACE(std::string(renderer.name) + ", " + mode.name + ", size " + std::to_string(size));
                // Jittered renders draw their seed from the C library's generator at set-up.
                srand(7);
                FloatPixMapRef map = renderer.map(size, mode.flags, {Source, nullptr}, nullptr, nullptr, nullptr);
                ASSERT_NE(map, nullptr);
                srand(7);
                RenderedRows rows;
                ASSERT_TRUE(renderer.rows(size, mode.flags, {Source, nullptr}, nullptr, nullptr, &rows));
                ASSERT_EQ(rows.rows.width, FPMGetWidth(map));
                ASSERT_EQ(rows.rows.height, FPMGetHeight(map));
                // Rows asked for from the bottom up, on another thread than the set-up's.
                std::vector<FPMColor> row(rows.rows.width), expected(rows.rows.width);
                std::thread other([&] {
                    for (uint32_t y = rows.rows.height; y-- > 0;) {
                        ASSERT_TRUE(rows.rows.row(y, row.data(), rows.rows.context));
                        ASSERT_TRUE(FPMCopyRowValues(map, 0, y, rows.rows.width, expected.data()));
                        ASSERT_EQ(memcmp(row.data(), expected.data(), row.size() * sizeof(FPMColor)), 0)
                            << "row " << y;
                    }
                });
                other.join();
                rows.destructor(rows.rows.context);
                FPMRelease(&map);
            }
        }
    }
}

TEST(RenderedRows, RefuseWhatTheMapWouldWithTheSameWords)
{
    for (const Renderer &renderer : sRenderers) {
        // Size 0; the largest size whose map a pixel map could not hold; beyond 64 bits.
        for (uint64_t size : {uint64_t(0), uint64_t(1) << 31, UINT64_MAX}) {
            SCOPED_TRACE(std::string(renderer.name) + ", size " + std::to_string(size));
            std::string mapWords, rowWords;
            EXPECT_EQ(renderer.map(size, 0, {Source, nullptr}, nullptr, RecordError, &mapWords), nullptr);
            RenderedRows rows = {};
            EXPECT_FALSE(renderer.rows(size, 0, {Source, nullptr}, RecordError, &rowWords, &rows));
            EXPECT_EQ(rowWords, mapWords);
            EXPECT_FALSE(rowWords.empty());
        }
    }
    // The Gall-Peters map of size 1 has no rows.
    std::string mapWords, rowWords;
    RenderedRows rows = {};
    EXPECT_EQ(RenderToGallPeters(1, 0, {Source, nullptr}, nullptr, RecordError, &mapWords), nullptr);
    EXPECT_FALSE(RenderRowsOfGallPeters(1, 0, {Source, nullptr}, RecordError, &rowWords, &rows));
    EXPECT_EQ(rowWords, "Could not create a 1 by 0 pixel pixmap.\n");
    EXPECT_EQ(rowWords, mapWords);
}

} // namespace
