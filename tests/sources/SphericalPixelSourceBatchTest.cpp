// The batch forms of the sources must answer, bit for bit, what the one-point functions answer:
// the renderers use them for every sample. Both are vector code compiled for every instruction
// set, so each comparison runs on every target the processor has.
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pixmap/FPMImageOperations.h"
#include "sources/LatLongGridGenerator.h"
#include "sources/MatrixTransformer.h"
#include "sources/MosaicSource.h"
#include "sources/ReadCube.h"
#include "sources/ReadLatLong.h"
#include "sources/ReadProjected.h"
#include "sources/SphericalPixelSourceBatch.h"
#include "support/EveryTarget.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

bool SameBits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }
bool SameBits(FPMColor a, FPMColor b) { return memcmp(&a, &b, sizeof a) == 0; }

// Points of every kind: poles (exactly and nearly), the zero vector, the seam at +-180 degrees,
// non-unit lengths, values beyond the ranges, NaN and infinities, then pseudo-random ones. For
// the lat-long types the first two components are the latitude and the longitude.
struct Points {
    std::vector<float> x, y, z;

    void Add(float a, float b, float c)
    {
        x.push_back(a);
        y.push_back(b);
        z.push_back(c);
    }
};

Points TestPoints(bool degrees)
{
    Points p;
    const float quarter = degrees ? 90.0f : 1.5707964f, half = degrees ? 180.0f : 3.1415927f;
    const float special[][3] = {
        {0, 0, 0},           {0, 1, 0},     {0, -1, 0},         {0, 5, 0},         {1e-30f, 1, 0},
        {1, 0, 0},           {0, 0, -1},    {-1, 0, -1},        {-0.0f, 0, -1},    {1, 1, -1},
        {quarter, 0, 0},     {-quarter, half, 0}, {0, half, 0}, {0, -half, 0},     {2 * half, 3 * half, 0},
        {kNaN, 0, 1},        {0, kNaN, 1},  {0, 0, kNaN},       {kInfinity, 0, 1}, {0, -kInfinity, 1},
        {1e30f, 2e30f, -1e30f}, {-0.3f, 0.2f, -0.9f},
        // Cube edges and corners, where the face rules tie; grid lines' edges in degrees.
        {1, 1, 0},           {-1, 1, 1},    {1, -1, -1},        {0, -1, 1},        {1, 0, -1},
        {10.25f, 35, 0},     {-0.25f, -170.25f, 0}, {1e4f, -3e5f, 0}, {-2e9f, 0, 0},
    };
    for (const auto &s : special) {
        p.Add(s[0], s[1], s[2]);
    }
    uint32_t state = 2463534242u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;  // -1 to 1
    };
    while (p.x.size() < 300) {
        p.Add(next() * 2 * half, next() * 2 * half, next());
    }
    return p;
}

// A 7 x 5 map whose every pixel differs, so that any wrong index shows.
FPMPixMapRef TestMap()
{
    FPMPixMapRef map = FPMCreate(FPMMakeSize(7, 5));
    for (FPMDimension y = 0; y < 5; y++) {
        for (FPMDimension x = 0; x < 7; x++) {
            FPMSetPixel(map, {x, y}, {0.1f * x, 0.2f * y, 1.0f / (1 + x + 7 * y), 1 - 0.03f * (x + y)});
        }
    }
    return map;
}

// The same kind of map as a compact one, of 8-bit or 16-bit codes and tables unlike each other.
FPMPixMapRef TestCompactMap(uint32_t width, uint32_t height, FPMStorage storage = kFPMStorage8)
{
    const uint32_t codes = storage == kFPMStorage8 ? 256 : 65536;
    std::vector<float> colour(codes), alpha(codes);
    for (uint32_t i = 0; i < codes; i++) {
        colour[i] = powf(static_cast<float>(i) / static_cast<float>(codes - 1), 2.2f);
        alpha[i] = 1.0f - static_cast<float>(i) / static_cast<float>(2 * codes - 2);
    }
    FPMPixMapRef map = FPMCreateCompact(FPMMakeSize(width, height), storage, colour.data(), alpha.data());
    FPMStorageLayout layout = FPMGetStorageLayout(map);
    for (uint32_t y = 0; y < height; y++) {
        auto *row = static_cast<uint8_t *>(layout.pixels) + y * layout.rowBytes;
        for (uint32_t i = 0; i < layout.bytesPerPixel * width; i++) {
            row[i] = static_cast<uint8_t>((i * 37 + y * 101) % 256);
        }
    }
    return map;
}

// Checks the batch against one call per point, for several counts (the sources work in chunks),
// on every target, and that every target gives the first one's colours.
void ExpectBatchMatches(SphericalPixelSource source, RenderFlags flags)
{
    std::vector<FPMColor> first[3];
    ForEveryTarget([&](const std::string &target) {
    SCOPED_TRACE(target);
    for (SphericalCoordinateType type : {kCoordsVector, kCoordsLatLongRad, kCoordsLatLongDeg}) {
        SCOPED_TRACE(testing::Message() << "type " << type);
        Points p = TestPoints(type == kCoordsLatLongDeg);
        for (uint32_t count : {1u, 7u, 64u, 65u, 121u, 300u}) {
            std::vector<FPMColor> colors(count);
            SampleSphericalPixelSource(source, flags, type, p.x.data(), p.y.data(),
                                       type == kCoordsVector ? p.z.data() : nullptr, count, colors.data());
            for (uint32_t i = 0; i < count; i++) {
                SphericalCoordinates c;
                c.vector = {p.x[i], p.y[i], type == kCoordsVector ? p.z[i] : 0.0f};
                c.type = type;
                ASSERT_TRUE(SameBits(colors[i], source.function(c, flags, source.context)))
                    << "point " << i << " of " << count << ": " << p.x[i] << ", " << p.y[i] << ", " << p.z[i];
            }
            if (count == 300u) {
                if (first[type].empty()) {
                    first[type] = colors;
                }
                for (uint32_t i = 0; i < count; i++) {
                    ASSERT_TRUE(SameBits(colors[i], first[type][i])) << "point " << i << " differs between targets";
                }
            }
        }
    }
    });
}

TEST(SphericalPixelSourceBatch, CoordinateConversionsAreTheOnePointOnesForEach)
{
    Points p = TestPoints(false);
    const uint32_t count = static_cast<uint32_t>(p.x.size());
    std::vector<float> latitudes(count), longitudes(count), x(count), y(count), z(count);
    ForEveryTarget([&](const std::string &target) {
        SCOPED_TRACE(target);
        VectorsToCoordsRad(p.x.data(), p.y.data(), p.z.data(), count, latitudes.data(), longitudes.data());
        VectorsFromCoordsRad(p.x.data(), p.y.data(), count, x.data(), y.data(), z.data());
        for (uint32_t i = 0; i < count; i++) {
            float latitude, longitude;
            VectorToCoordsRad({p.x[i], p.y[i], p.z[i]}, &latitude, &longitude);
            ASSERT_TRUE(SameBits(latitudes[i], latitude)) << i;
            ASSERT_TRUE(SameBits(longitudes[i], longitude)) << i;
            Vector v = VectorFromCoordsRad(p.x[i], p.y[i]);
            ASSERT_TRUE(SameBits(x[i], v.x) && SameBits(y[i], v.y) && SameBits(z[i], v.z)) << i;
        }
    });
}

TEST(SphericalPixelSourceBatch, SampleLinearBatchIsSampleLinearForEach)
{
    FPMPixMapRef map = TestMap();
    FPMPixMapRef sub = FPMCreateSub(map, FPMMakeRect(1, 1, 5, 3));  // rows longer than the width
    FPMPixMapRef compact = TestCompactMap(7, 5);
    // Runs of positions inside the map (which are read a vector at a time), then positions well
    // outside it too, for every edge mode; then, in the middle of points inside, the limits of
    // the vector path: the first and last pixel blocks inside (x - 0.5 from 0 to just below
    // width - 1, for the map and the sub-map), just beyond them, beyond 2^31, infinities and NaN.
    Points p = TestPoints(false);
    std::vector<float> xs, ys;
    for (uint32_t i = 0; i < p.x.size(); i++) {
        xs.push_back((p.x[i] / 6.2831855f + 1) * 2.5f);
        ys.push_back((p.y[i] / 6.2831855f + 1) * 1.5f);
    }
    for (uint32_t i = 0; i < p.x.size(); i++) {
        xs.push_back(p.x[i] * 4);
        ys.push_back(p.y[i] * 3);
    }
    const float limits[] = {0.5f, std::nextafter(0.5f, 0.0f), std::nextafter(6.5f, 0.0f), 6.5f,
                            std::nextafter(4.5f, 0.0f), 4.5f, std::nextafter(2.5f, 0.0f), 2.5f,
                            2147483648.0f, 3e9f, -3e9f, kInfinity, -kInfinity, kNaN};
    for (float limit : limits) {
        for (bool column : {true, false}) {
            for (uint32_t k = 0; k < 17; k++) {
                xs.push_back(k == 8 && column ? limit : 1.0f + 0.2f * static_cast<float>(k % 5));
                ys.push_back(k == 8 && !column ? limit : 1.0f + 0.1f * static_cast<float>(k % 3));
            }
        }
    }
    const uint32_t count = static_cast<uint32_t>(xs.size());
    ForEveryTarget([&](const std::string &target) {
        SCOPED_TRACE(target);
        for (FPMPixMapRef m : {map, sub, compact}) {
            const FPMWrapMode modes[] = {kFPMWrapClamp, kFPMWrapRepeat, kFPMWrapMirror, 7};
            for (FPMWrapMode mode : modes) {
                std::vector<FPMColor> colors(count);
                FPMSampleLinearBatch(m, mode, kFPMWrapClamp, xs.data(), ys.data(), count, colors.data());
                for (uint32_t i = 0; i < count; i++) {
                    ASSERT_TRUE(SameBits(colors[i], FPMSampleLinear(m, mode, kFPMWrapClamp, xs[i], ys[i])))
                        << "mode " << mode << ", point " << i << ": " << xs[i] << ", " << ys[i];
                }
            }
        }
    });
    FPMColor color;
    FPMSampleLinearBatch(nullptr, kFPMWrapClamp, kFPMWrapClamp, xs.data(), ys.data(), 1, &color);
    EXPECT_TRUE(SameBits(color, kFPMColorInvalid));
    FPMRelease(&compact);
    FPMRelease(&sub);
    FPMRelease(&map);
}

// The readers of the other projections on a float and a compact map, both filters: their map
// positions are vector code of their own (the logarithm of Mercator's rows among them).
TEST(SphericalPixelSourceBatch, ProjectedReadersGiveTheSameBitsOnEveryTarget)
{
    FPMPixMapRef maps[] = {TestMap(), TestCompactMap(7, 5)};
    auto polarNorth = [](FPMPixMapRef map, RenderFlags flags, SphericalPixelSource *source,
                         const FPMDiagnostics &d) { return ReadPolarMapConstructor(map, flags, {1, 1.0f}, source, d); };
    auto polarSouth = [](FPMPixMapRef map, RenderFlags flags, SphericalPixelSource *source,
                         const FPMDiagnostics &d) { return ReadPolarMapConstructor(map, flags, {-1, 0.3f}, source, d); };
    const std::pair<const char *, SphericalPixelSourceConstructorFunction> readers[] = {
        {"mercator", ReadMercatorConstructor},
        {"gall-peters", ReadGallPetersConstructor},
        {"orthographic", ReadOrthographicConstructor},
        {"polar north", polarNorth},
        {"polar south", polarSouth},
    };
    for (FPMPixMapRef map : maps) {
        for (const auto &[name, constructor] : readers) {
            for (RenderFlags flags : {RenderFlags(0), RenderFlags(kRenderFast)}) {
                SCOPED_TRACE(testing::Message() << name << ", flags " << flags);
                SphericalPixelSource reader;
                ASSERT_TRUE(constructor(map, flags, &reader, {}));
                ExpectBatchMatches(reader, flags);
                ReadProjectedDestructor(reader.context);
            }
        }
        FPMRelease(&map);
    }
}

// The readers of partial maps (their positions and bounds are vector code of their own, with the
// longitudes beyond a turn from the west bound one by one), and a mosaic of them over a whole map
// and under polar caps: its batch form asks the last source of each point's index cell without
// testing its bounds first, which must give the colours that its exact search gives.
TEST(SphericalPixelSourceBatch, PartialMapsAndMosaicsGiveTheSameBitsOnEveryTarget)
{
    const MapExtent extents[] = {{0, 0, 90, 60}, {135, -60, -135, 10}, {0, -30, 360, 30}};
    const std::pair<const char *, SphericalPixelSourcePlacedConstructorFunction> readers[] = {
        {"latlong", ReadLatLongPlacedConstructor},
        {"mercator", ReadMercatorPlacedConstructor},
        {"gall-peters", ReadGallPetersPlacedConstructor},
    };
    FPMPixMapRef maps[] = {TestMap(), TestCompactMap(7, 5)};
    for (FPMPixMapRef map : maps) {
        for (RenderFlags flags : {RenderFlags(0), RenderFlags(kRenderFast)}) {
            for (const MapExtent &extent : extents) {
                MapBounds bounds;
                ASSERT_EQ(MapBoundsOfExtent(extent, &bounds), kMapExtentFits);
                for (const auto &[name, constructor] : readers) {
                    SCOPED_TRACE(testing::Message() << name << " " << extent.west << " " << extent.east << ", flags "
                                                    << flags);
                    SphericalPixelSource reader;
                    ASSERT_TRUE(constructor(map, flags, bounds, &reader, {}));
                    ExpectBatchMatches(reader, flags);
                    ReadLatLongDestructor(reader.context);
                }
            }
            SCOPED_TRACE(testing::Message() << "mosaic, flags " << flags);
            SphericalPixelSource sources[5];
            const SphericalPixelSourceDestructorFunction destructors[] = {
                ReadLatLongDestructor, ReadLatLongDestructor, ReadLatLongDestructor, ReadProjectedDestructor,
                ReadProjectedDestructor};
            MapBounds bounds[5];
            ASSERT_TRUE(ReadLatLongConstructor(map, flags, &sources[0], {}));
            for (int i = 1; i < 3; i++) {
                ASSERT_EQ(MapBoundsOfExtent(extents[i - 1], &bounds[i]), kMapExtentFits);
                ASSERT_TRUE(ReadLatLongPlacedConstructor(map, flags, bounds[i], &sources[i], {}));
            }
            // A cap centred on the pole, and one of a rectangle of the polar plane beside it.
            const MapPole caps[] = {{1, 0.9f}, {-1, 0.9f, true, 0.2f, -0.5f, 1.5f, 0.8f}};
            for (int i = 3; i < 5; i++) {
                bounds[i] = ReadPolarMapBounds(caps[i - 3]);
                ASSERT_TRUE(ReadPolarMapConstructor(map, flags, caps[i - 3], &sources[i], {}));
            }
            const MapBounds *placed[] = {nullptr, &bounds[1], &bounds[2], &bounds[3], &bounds[4]};
            SphericalPixelSource mosaic;
            ASSERT_TRUE(MosaicSourceSetUp(sources, destructors, placed, 5, &mosaic));
            ExpectBatchMatches(mosaic, flags);
            MosaicSourceDestructor(mosaic.context);
        }
        FPMRelease(&map);
    }
}

TEST(SphericalPixelSourceBatch, ReadersAndTransformerAnswerAsTheirOnePointFunctions)
{
    FPMPixMapRef map = TestMap();
    for (RenderFlags flags : {RenderFlags(0), RenderFlags(kRenderFast)}) {
        SCOPED_TRACE(flags == 0 ? "interpolating" : "nearest pixel");
        SphericalPixelSource reader;
        ASSERT_TRUE(ReadLatLongConstructor(map, flags, &reader, {}));
        ASSERT_NE(reader.batch, nullptr);
        ExpectBatchMatches(reader, flags);

        // Turned and mirrored, around the reader's batch form.
        VelMatrix turn = VelMatrixMultiply(VelMatrixMultiply(VelMatrixForXRotation(0.5f), VelMatrixForYRotation(-2)),
                                           kMirrorXMatrix);
        SphericalPixelSource transformer;
        ASSERT_TRUE(MatrixTransformerSetUp(reader, ReadLatLongDestructor, turn, &transformer));
        ASSERT_NE(transformer.batch, nullptr);
        ExpectBatchMatches(transformer, flags);
        MatrixTransformerDestructor(transformer.context);
    }

    // The lat-long reader on compact maps of both code sizes, and as a window of rows 1 to 3 of a
    // 5-row image, whose guard the batch must set exactly where the one-point function does (a
    // vector's lanes beyond the points must not set it); then the cube readers on faces of both
    // kinds: a strip of faces of an odd side, and the vertical cross, which keeps one face turned.
    for (FPMStorage storage : {kFPMStorage8, kFPMStorage16}) {
        FPMPixMapRef compact = TestCompactMap(7, 5, storage);
        FPMPixMapRef window = TestCompactMap(7, 3, storage);
        for (RenderFlags flags : {RenderFlags(0), RenderFlags(kRenderFast)}) {
            SCOPED_TRACE(testing::Message() << "compact storage " << storage << ", flags " << flags);
            SphericalPixelSource compactReader;
            ASSERT_TRUE(ReadLatLongConstructor(compact, flags, &compactReader, {}));
            ExpectBatchMatches(compactReader, flags);
            ReadLatLongDestructor(compactReader.context);

            std::atomic<bool> guard{false};
            SphericalPixelSource windowReader;
            ASSERT_TRUE(ReadLatLongWindowConstructor(window, 5, 1, &guard, flags, &windowReader));
            ExpectBatchMatches(windowReader, flags);
            // Nine latitudes whose rows lie in the window, then one above or below it.
            std::vector<float> latitudes = {0, 0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f, 0.05f, -0.4f, 0};
            std::vector<float> longitudes = {0, 1, 2, 3, -1, -2, -3, 3.1f, -3.1f, 0};
            for (auto [count, beyond] : {std::pair{9u, 0.0f}, std::pair{10u, 1.2f}, std::pair{10u, -1.2f}}) {
                latitudes[9] = beyond;
                ForEveryTarget([&](const std::string &target) {
                    SCOPED_TRACE(target + ", " + std::to_string(count) + " points");
                    std::vector<FPMColor> colors(count);
                    guard = false;
                    windowReader.batch(kCoordsLatLongRad, latitudes.data(), longitudes.data(), nullptr, count, flags,
                                       windowReader.context, colors.data());
                    const bool batchReached = guard;
                    guard = false;
                    for (uint32_t i = 0; i < count; i++) {
                        SphericalCoordinates c;
                        c.vector = {latitudes[i], longitudes[i], 0};
                        c.type = kCoordsLatLongRad;
                        windowReader.function(c, flags, windowReader.context);
                    }
                    EXPECT_EQ(batchReached, guard.load());
                    EXPECT_EQ(guard.load(), count == 10u);
                });
            }
            ReadLatLongDestructor(windowReader.context);
        }
        FPMRelease(&window);
        FPMRelease(&compact);
    }
    const struct {
        const char *name;
        SphericalPixelSourceConstructorFunction constructor;
        uint32_t width, height;
    } cubes[] = {{"strip", ReadCubeConstructor, 7, 42}, {"vertical cross", ReadCubeVerticalCrossConstructor, 15, 20}};
    for (const auto &cube : cubes) {
        for (bool compactFaces : {false, true}) {
            SCOPED_TRACE(std::string(cube.name) + (compactFaces ? ", compact" : ", float"));
            FPMPixMapRef faces = compactFaces ? TestCompactMap(cube.width, cube.height)
                                                : FPMCreate(FPMMakeSize(cube.width, cube.height));
            if (!compactFaces) {
                FPMColor *pixels = FPMGetPixelPointer(faces, kFPMPointZero);
                for (uint32_t i = 0; i < cube.width * cube.height; i++) {
                    pixels[i] = {0.01f * i, 1.0f / (1 + i), 0.5f, 1 - 0.002f * i};
                }
            }
            SphericalPixelSource cubeReader;
            ASSERT_TRUE(cube.constructor(faces, 0, &cubeReader, {}));
            ASSERT_NE(cubeReader.batch, nullptr);
            ExpectBatchMatches(cubeReader, 0);
            ReadCubeDestructor(cubeReader.context);
            FPMRelease(&faces);
        }
    }

    SphericalPixelSource grid;
    ASSERT_TRUE(LatLongGridGeneratorConstructor(nullptr, 0, &grid, {}));
    ExpectBatchMatches(grid, 0);
    SphericalPixelSource transformer;
    ASSERT_TRUE(MatrixTransformerSetUp(grid, nullptr, VelMatrixForZRotation(1), &transformer));
    ExpectBatchMatches(transformer, 0);
    MatrixTransformerDestructor(transformer.context);

    // A source without a batch form is asked one point at a time, also behind a transformer.
    const SphericalPixelSource onePoint = {LatLongGridGenerator, nullptr, nullptr};
    ExpectBatchMatches(onePoint, 0);
    ASSERT_TRUE(MatrixTransformerSetUp(onePoint, nullptr, VelMatrixForZRotation(1), &transformer));
    ExpectBatchMatches(transformer, 0);
    MatrixTransformerDestructor(transformer.context);
    FPMRelease(&map);
}

} // namespace
