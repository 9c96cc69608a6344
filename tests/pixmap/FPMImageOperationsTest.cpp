#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pixmap/FPMImageOperations.h"
#include "pixmap/FPMPixMap.h"
#include "support/EveryTarget.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

bool SameValue(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool SameColor(FPMColor a, FPMColor b)
{
    return SameValue(a.r, b.r) && SameValue(a.g, b.g) && SameValue(a.b, b.b) && SameValue(a.a, b.a);
}

std::string Describe(FPMColor c)
{
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ", " +
           std::to_string(c.a) + ")";
}

void ExpectColorNear(FPMColor actual, FPMColor expected, const std::string &where, float tolerance = 1e-6f)
{
    EXPECT_NEAR(actual.r, expected.r, tolerance) << where;
    EXPECT_NEAR(actual.g, expected.g, tolerance) << where;
    EXPECT_NEAR(actual.b, expected.b, tolerance) << where;
    EXPECT_NEAR(actual.a, expected.a, tolerance) << where;
}

// The blend of p and q, q weighted wq: colours weighted by alpha where the alphas differ, so a
// transparent pixel gives no colour (and none at all where the blended alpha is 0).
FPMColor Mix(FPMColor p, FPMColor q, float wq)
{
    float wp = 1 - wq;
    float a = wp * p.a + wq * q.a;
    if (p.a == q.a) return {wp * p.r + wq * q.r, wp * p.g + wq * q.g, wp * p.b + wq * q.b, a};
    if (a == 0) return {0, 0, 0, 0};
    float up = wp * p.a / a, uq = wq * q.a / a;
    return {up * p.r + uq * q.r, up * p.g + uq * q.g, up * p.b + uq * q.b, a};
}

FPMPixMapRef CreateRow(std::initializer_list<FPMColor> colors)
{
    FPMPixMapRef map = FPMCreate(FPMMakeSize(uint32_t(colors.size()), 1));
    int x = 0;
    for (FPMColor c : colors) FPMSetPixel(map, FPMMakePoint(x++, 0), c);
    return map;
}

constexpr FPMColor kA = {0.1f, 0.2f, 0.3f, 1.0f};
constexpr FPMColor kB = {0.9f, 0.6f, 0.5f, 0.0f};

struct Visit {
    FPMPixMapRef map;
    FPMColor *pixel;
    FPMPoint point;
};

void RecordVisit(FPMPixMapRef map, FPMColor *pixel, FPMPoint point, void *context)
{
    static_cast<std::vector<Visit> *>(context)->push_back({map, pixel, point});
}

TEST(FPMForEachPixelF, WalksASubMapRowByRowWithItsOwnCoordinates)
{
    FPMPixMapRef parent = FPMCreate(FPMMakeSize(10, 10));
    FPMPixMapRef sub = FPMCreateSub(parent, FPMMakeRect(2, 3, 3, 2));
    std::vector<Visit> visits;
    FPMForEachPixelF(sub, RecordVisit, &visits);
    const FPMPoint expected[] = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}};
    ASSERT_EQ(visits.size(), std::size(expected));
    for (size_t i = 0; i < visits.size(); ++i) {
        EXPECT_EQ(visits[i].map, sub);
        EXPECT_EQ(visits[i].point.x, expected[i].x) << i;
        EXPECT_EQ(visits[i].point.y, expected[i].y) << i;
        EXPECT_EQ(visits[i].pixel, FPMGetPixelPointer(parent, FPMMakePoint(expected[i].x + 2, expected[i].y + 3))) << i;
    }
    FPMRelease(&sub);
    FPMRelease(&parent);
}

TEST(FPMForEachPixelF, NullOrEmptyMapMeansNoCall)
{
    FPMPixMapRef parent = FPMCreate(FPMMakeSize(4, 4));
    FPMPixMapRef empty = FPMCreateSub(parent, FPMMakeRect(4, 0, 2, 2));
    std::vector<Visit> visits;
    FPMForEachPixelF(nullptr, RecordVisit, &visits);
    FPMForEachPixelF(empty, RecordVisit, &visits);
    EXPECT_TRUE(visits.empty());
    FPMRelease(&empty);
    FPMRelease(&parent);
}

// --- Edge modes -------------------------------------------------------------------------------

// Sampling at the centre of index i (x = i + 0.5) reads exactly the pixel the edge mode picks.
TEST(FPMWrapModes, PixelCentresOutsideTheMapReadTheWrappedPixel)
{
    struct Case {
        FPMWrapMode mode;
        int index;
        int expected;
    };
    const Case cases[] = {
        {kFPMWrapClamp, 4, 3}, {kFPMWrapClamp, 1000, 3}, {kFPMWrapClamp, -1, 0}, {kFPMWrapClamp, 2, 2},
        {kFPMWrapRepeat, 4, 0}, {kFPMWrapRepeat, 9, 1}, {kFPMWrapRepeat, -1, 3}, {kFPMWrapRepeat, -4, 0},
        {kFPMWrapRepeat, -5, 3}, {kFPMWrapRepeat, -9, 3}, {kFPMWrapRepeat, -1000002, 2},
        {kFPMWrapMirror, -3, 3}, {kFPMWrapMirror, -2, 2}, {kFPMWrapMirror, -1, 1}, {kFPMWrapMirror, 0, 0},
        {kFPMWrapMirror, 3, 3}, {kFPMWrapMirror, 4, 2}, {kFPMWrapMirror, 5, 1}, {kFPMWrapMirror, 6, 0},
        {kFPMWrapMirror, 7, 1}, {kFPMWrapMirror, 9, 3}, {kFPMWrapMirror, -6, 0}, {kFPMWrapMirror, -7, 1},
        {7, 4, 0}, {7, -1, 0}, {7, 2, 2}, {-1, 100, 0},
    };
    // The same four pixels along x (4 x 1) and along y (1 x 4, inside a wider parent so that the
    // row pixel count differs from the width).
    FPMPixMapRef row = FPMCreate(FPMMakeSize(4, 1));
    FPMPixMapRef parent = FPMCreate(FPMMakeSize(3, 4));
    FPMPixMapRef column = FPMCreateSub(parent, FPMMakeRect(1, 0, 1, 4));
    for (int i = 0; i < 4; ++i) {
        FPMColor c = {float(i), float(10 * i), 0.5f, 1.0f};
        FPMSetPixel(row, FPMMakePoint(i, 0), c);
        FPMSetPixel(column, FPMMakePoint(0, i), c);
    }
    for (const Case &c : cases) {
        float at = float(c.index) + 0.5f;
        FPMColor expected = {float(c.expected), float(10 * c.expected), 0.5f, 1.0f};
        std::string where = "mode " + std::to_string(c.mode) + " index " + std::to_string(c.index);
        EXPECT_TRUE(SameColor(FPMSampleLinear(row, c.mode, kFPMWrapClamp, at, 0.5f), expected)) << where << " x";
        EXPECT_TRUE(SameColor(FPMSampleLinear(column, kFPMWrapClamp, c.mode, 0.5f, at), expected)) << where << " y";
    }
    FPMRelease(&column);
    FPMRelease(&parent);
    FPMRelease(&row);
}

TEST(FPMWrapModes, MirrorOnAnAxisOnePixelLongGivesThatPixel)
{
    FPMPixMapRef single = CreateRow({kA});
    const float positions[] = {-7.25f, -0.5f, 0.0f, 0.5f, 0.75f, 1.0f, 3.5f, 100.0f};
    for (float x : positions) {
        for (float y : positions) {
            std::string where = std::to_string(x) + ", " + std::to_string(y);
            EXPECT_TRUE(SameColor(FPMSampleLinear(single, kFPMWrapMirror, kFPMWrapMirror, x, y), kA)) << where;
        }
    }
    FPMRelease(&single);
}

// --- Sampling ---------------------------------------------------------------------------------

TEST(FPMSampleLinear, InterpolatesBetweenPixelCentresOfATwoPixelRow)
{
    struct Case {
        FPMWrapMode xMode;
        float x;
        FPMColor expected;
    };
    const Case cases[] = {
        {kFPMWrapClamp, 0.5f, kA},
        {kFPMWrapClamp, 1.0f, Mix(kA, kB, 0.5f)},
        {kFPMWrapClamp, 1.5f, kB},
        {kFPMWrapClamp, 0.0f, kA},
        {kFPMWrapClamp, -7.0f, kA},
        {kFPMWrapClamp, 2.25f, kB},
        {kFPMWrapClamp, 0.75f, Mix(kA, kB, 0.25f)},
        {kFPMWrapRepeat, 0.0f, Mix(kB, kA, 0.5f)}, // the left edge blends with the last column
        {kFPMWrapRepeat, 2.0f, Mix(kB, kA, 0.5f)},
        {kFPMWrapRepeat, 2.75f, Mix(kA, kB, 0.25f)},
        {kFPMWrapMirror, 0.0f, Mix(kB, kA, 0.5f)}, // index -1 reflects onto column 1
        {kFPMWrapMirror, 2.25f, Mix(kB, kA, 0.75f)}, // indices 1 and 2 read B and A
        {kFPMWrapClamp, 1e30f, kB},
        {kFPMWrapRepeat, -1e30f, kA},
    };
    FPMPixMapRef map = CreateRow({kA, kB});
    for (const Case &c : cases) {
        std::string where = "mode " + std::to_string(c.xMode) + " x " + std::to_string(c.x);
        ExpectColorNear(FPMSampleLinear(map, c.xMode, kFPMWrapClamp, c.x, 0.5f), c.expected, where);
        ExpectColorNear(FPMSampleLinear(map, c.xMode, kFPMWrapRepeat, c.x, -3.0f), c.expected, where + " y repeated");
    }
    FPMRelease(&map);
}

// A 2 x 2 map half opaque grey, half transparent black, float and compact: wherever the opaque
// pixels reach, the interpolated colour is theirs (the black weighs nothing), the alpha the plain
// blend; on every instruction set, one point at a time and in a batch.
TEST(FPMSampleLinear, TransparentPixelsGiveNoColour)
{
    constexpr float kGrey = 0.3f;
    constexpr uint8_t kGreyCode = 77;
    std::vector<float> colour(256), alpha(256);
    for (int k = 0; k < 256; k++) colour[k] = alpha[k] = float(k) / 255;
    const float grey = colour[kGreyCode];
    // Which of the pixels (0, 0), (1, 0), (0, 1), (1, 1) are opaque.
    const struct {
        const char *name;
        bool opaque[4];
    } halves[] = {{"top row", {true, true, false, false}},
                  {"left column", {true, false, true, false}},
                  {"diagonal", {true, false, false, true}}};
    std::vector<float> x, y;
    for (int j = 0; j <= 8; j++) {
        for (int i = 0; i <= 8; i++) {
            x.push_back(0.25f + 0.1875f * float(i));
            y.push_back(0.25f + 0.1875f * float(j));
        }
    }
    for (const auto &half : halves) {
        FPMPixMapRef floats = FPMCreate(FPMMakeSize(2, 2));
        FPMPixMapRef codes = FPMCreateCompact(FPMMakeSize(2, 2), kFPMStorage8, colour.data(), alpha.data());
        const FPMStorageLayout layout = FPMGetStorageLayout(codes);
        for (int k = 0; k < 4; k++) {
            const bool opaque = half.opaque[k];
            FPMSetPixel(floats, FPMMakePoint(k % 2, k / 2), opaque ? FPMColor{kGrey, kGrey, kGrey, 1} : kFPMColorClear);
            const uint8_t pixel[4] = {uint8_t(opaque ? kGreyCode : 0), uint8_t(opaque ? kGreyCode : 0),
                                      uint8_t(opaque ? kGreyCode : 0), uint8_t(opaque ? 255 : 0)};
            memcpy(static_cast<unsigned char *>(layout.pixels) + (k / 2) * layout.rowBytes + (k % 2) * 4, pixel, 4);
        }
        for (const auto &[map, value] : {std::pair{floats, kGrey}, std::pair{codes, grey}}) {
            ForEveryTarget([&](const std::string &target) {
                const std::string where = std::string(half.name) + (map == codes ? ", 8-bit" : ", float") + " on " + target;
                std::vector<FPMColor> batch(x.size());
                FPMSampleLinearBatch(map, kFPMWrapClamp, kFPMWrapClamp, x.data(), y.data(), uint32_t(x.size()),
                                     batch.data());
                for (size_t i = 0; i < x.size(); i++) {
                    const FPMColor single = FPMSampleLinear(map, kFPMWrapClamp, kFPMWrapClamp, x[i], y[i]);
                    const float wx = std::clamp(x[i] - 0.5f, 0.0f, 1.0f), wy = std::clamp(y[i] - 0.5f, 0.0f, 1.0f);
                    const float weights[4] = {(1 - wx) * (1 - wy), wx * (1 - wy), (1 - wx) * wy, wx * wy};
                    float a = 0;
                    for (int k = 0; k < 4; k++) a += half.opaque[k] ? weights[k] : 0;
                    const FPMColor expected = a > 0 ? FPMColor{value, value, value, a} : kFPMColorClear;
                    const std::string at = where + " at " + std::to_string(x[i]) + ", " + std::to_string(y[i]);
                    ExpectColorNear(single, expected, at, 1e-6f);
                    ExpectColorNear(batch[i], single, at + " in a batch", 0);
                }
            });
        }
        FPMRelease(&floats);
        FPMRelease(&codes);
    }
}

TEST(FPMSampleLinear, MirrorBlendsTheReflectedColumns)
{
    // x = 5.0 on a 4-pixel axis: indices 4 and 5 mirror onto columns 2 and 1.
    FPMPixMapRef map = CreateRow({kA, kB, {0, 0, 1, 1}, {1, 1, 0, 0}});
    ExpectColorNear(FPMSampleLinear(map, kFPMWrapMirror, kFPMWrapClamp, 5.0f, 0.5f), Mix({0, 0, 1, 1}, kB, 0.5f),
                    "mirror at 5");
    FPMRelease(&map);
}

TEST(FPMSampleLinear, InterpolatesRowsWithTheRowPixelCountOfASubMap)
{
    // 2 x 2 window at (1, 1) of a 4 x 3 map whose pixels are (x, y, x + 10 y, 1).
    FPMPixMapRef parent = FPMCreate(FPMMakeSize(4, 3));
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) FPMSetPixel(parent, FPMMakePoint(x, y), {float(x), float(y), float(x + 10 * y), 1});
    }
    FPMPixMapRef window = FPMCreateSub(parent, FPMMakeRect(1, 1, 2, 2));
    struct Case {
        float x, y;
        FPMColor expected;
    };
    const Case cases[] = {
        {0.5f, 0.5f, {1, 1, 11, 1}},     {1.5f, 1.5f, {2, 2, 22, 1}},       {1.5f, 0.5f, {2, 1, 12, 1}},
        {0.5f, 1.25f, {1, 1.75f, 18.5f, 1}}, {1.0f, 1.0f, {1.5f, 1.5f, 16.5f, 1}}, {1.25f, 3.0f, {1.75f, 2, 21.75f, 1}},
    };
    for (const Case &c : cases) {
        std::string where = std::to_string(c.x) + ", " + std::to_string(c.y);
        ExpectColorNear(FPMSampleLinear(window, kFPMWrapClamp, kFPMWrapClamp, c.x, c.y), c.expected, where, 1e-5f);
    }
    FPMRelease(&window);
    FPMRelease(&parent);
}

TEST(FPMSampling, LinearRampIsExact)
{
    FPMPixMapRef ramp = FPMCreate(FPMMakeSize(8, 2));
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 8; ++x) FPMSetPixel(ramp, FPMMakePoint(x, y), {float(x), float(x), float(x), 1});
    }
    for (float x = 0.5f; x <= 7.5f; x += 0.125f) {
        EXPECT_EQ(FPMSampleLinear(ramp, kFPMWrapClamp, kFPMWrapClamp, x, 1.0f).r, x - 0.5f) << x;
    }
    FPMRelease(&ramp);
}

TEST(FPMSampling, NullOrEmptyMapGivesInvalid)
{
    FPMPixMapRef parent = FPMCreate(FPMMakeSize(2, 2));
    FPMPixMapRef empty = FPMCreateSub(parent, FPMMakeRect(5, 5, 1, 1));
    for (FPMPixMapRef map : {FPMPixMapRef(nullptr), empty}) {
        EXPECT_TRUE(SameColor(FPMSampleLinear(map, kFPMWrapRepeat, kFPMWrapMirror, 0.5f, 0.5f), kFPMColorInvalid));
    }
    FPMRelease(&empty);
    FPMRelease(&parent);
}

TEST(FPMSampling, NonFiniteCoordinatesStayInsideTheMap)
{
    // The sanitizer build checks that no read leaves the map and no index overflows.
    FPMPixMapRef map = CreateRow({kA, kB, kA});
    const float coordinates[] = {kNaN, kInf, -kInf, 3e9f, -3e9f};
    for (FPMWrapMode mode : {FPMWrapMode(kFPMWrapClamp), FPMWrapMode(kFPMWrapRepeat), FPMWrapMode(kFPMWrapMirror), FPMWrapMode(5)}) {
        for (float v : coordinates) {
            FPMSampleLinear(map, mode, mode, v, v);
        }
    }
    EXPECT_TRUE(SameColor(FPMSampleLinear(map, kFPMWrapClamp, kFPMWrapClamp, 3e9f, 0.5f), kA));
    FPMRelease(&map);
}

// --- Whole-map operations ---------------------------------------------------------------------

TEST(FPMScaleValues, TransformsEveryChannelOfTheSubMapOnly)
{
    FPMPixMapRef map = CreateRow({{1, 2, 3, 4}, {1, 2, 3, 4}});
    FPMPixMapRef sub = FPMCreateSub(map, FPMMakeRect(1, 0, 1, 1));
    FPMScaleValues(sub, {2, 0.5f, -1, 0}, {0.5f, 1, 0, 0.25f});
    EXPECT_TRUE(SameColor(FPMGetPixel(map, FPMMakePoint(0, 0)), {1, 2, 3, 4}));
    EXPECT_TRUE(SameColor(FPMGetPixel(map, FPMMakePoint(1, 0)), {2.5f, 2, -3, 0.25f}));
    FPMScaleValues(nullptr, kFPMColorWhite, kFPMColorWhite);
    FPMRelease(&sub);
    FPMRelease(&map);
}

// Sub-maps of a labelled parent, so that the turn must keep to the sub-map's rows: odd and even
// sizes (an odd height has a middle row that turns onto itself), one pixel, one row, one column.
TEST(FPMTurnHalfway, EveryPixelTradesPlacesWithItsOppositeWithinTheSubMap)
{
    const FPMSize sizes[] = {{1, 1}, {4, 1}, {1, 3}, {3, 3}, {4, 2}, {2, 5}};
    for (FPMSize size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        FPMPixMapRef parent = FPMCreate(FPMMakeSize(size.width + 2, size.height + 2));
        for (uint32_t y = 0; y < size.height + 2; y++) {
            for (uint32_t x = 0; x < size.width + 2; x++) {
                FPMSetPixel(parent, FPMMakePoint(x, y), {float(x), float(y), 0, 1});
            }
        }
        FPMPixMapRef sub = FPMCreateSub(parent, FPMMakeRect(1, 1, size.width, size.height));
        FPMTurnHalfway(sub);
        for (uint32_t y = 0; y < size.height + 2; y++) {
            for (uint32_t x = 0; x < size.width + 2; x++) {
                bool inside = x >= 1 && x <= size.width && y >= 1 && y <= size.height;
                FPMColor expected = inside ? FPMColor{float(size.width + 1 - x), float(size.height + 1 - y), 0, 1}
                                           : FPMColor{float(x), float(y), 0, 1};
                ASSERT_TRUE(SameColor(FPMGetPixel(parent, FPMMakePoint(x, y)), expected))
                    << "pixel " << x << ", " << y << " is " << Describe(FPMGetPixel(parent, FPMMakePoint(x, y)));
            }
        }
        FPMRelease(&sub);
        FPMRelease(&parent);
    }
    FPMTurnHalfway(nullptr);
}

TEST(FPMFindExtremes, IgnoresNonFiniteValuesPerChannel)
{
    FPMPixMapRef map = CreateRow({{0.5f, 3, kNaN, -1}, {kNaN, -2, kInf, -1}, {kInf, 7, -kInf, 4}});
    FPMColor min, max;
    FPMFindExtremes(map, &min, &max);
    EXPECT_TRUE(SameColor(min, {0.5f, -2, kInf, -1})) << Describe(min);
    EXPECT_TRUE(SameColor(max, {0.5f, 7, -kInf, 4})) << Describe(max);

    // Only the sub-map's pixels count.
    FPMPixMapRef sub = FPMCreateSub(map, FPMMakeRect(1, 0, 1, 1));
    FPMFindExtremes(sub, &min, &max);
    EXPECT_TRUE(SameColor(min, {kInf, -2, kInf, -1})) << Describe(min);
    EXPECT_TRUE(SameColor(max, {-kInf, -2, -kInf, -1})) << Describe(max);
    FPMRelease(&sub);

    // A compact map's values are those of its tables: half floats far above 1 among them.
    for (FPMStorage storage : {kFPMStorage8, kFPMStorage16}) {
        std::vector<float> colours(storage == kFPMStorage8 ? 256 : 65536, 0.25f), alphas(colours.size(), 1.0f);
        colours[3] = 5000;
        colours[7] = -0.5f;
        FPMPixMapRef compact = FPMCreateCompact(FPMMakeSize(3, 2), storage, colours.data(), alphas.data());
        FPMStorageLayout layout = FPMGetStorageLayout(compact);
        auto *row = static_cast<unsigned char *>(layout.pixels) + layout.rowBytes; // the second row
        if (storage == kFPMStorage8) {
            row[4] = 3;      // pixel 1's red
            row[2 * 4 + 2] = 7; // pixel 2's blue
        } else {
            reinterpret_cast<uint16_t *>(row)[4] = 3;
            reinterpret_cast<uint16_t *>(row)[2 * 4 + 2] = 7;
        }
        FPMFindExtremes(compact, &min, &max);
        EXPECT_TRUE(SameColor(min, {0.25f, 0.25f, -0.5f, 1})) << Describe(min);
        EXPECT_TRUE(SameColor(max, {5000, 0.25f, 0.25f, 1})) << Describe(max);
        FPMRelease(&compact);
    }

    FPMColor only = kFPMColorWhite;
    FPMFindExtremes(map, &only, nullptr);
    EXPECT_TRUE(SameColor(only, kFPMColorInvalid));
    only = kFPMColorWhite;
    FPMFindExtremes(map, nullptr, &only);
    EXPECT_TRUE(SameColor(only, kFPMColorInvalid));
    min = max = kFPMColorWhite;
    FPMFindExtremes(nullptr, &min, &max);
    EXPECT_TRUE(SameColor(min, kFPMColorInvalid));
    EXPECT_TRUE(SameColor(max, kFPMColorInvalid));
    FPMRelease(&map);
}

} // namespace
