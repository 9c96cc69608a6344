#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "pixmap/FPMGamma.h"
#include "pixmap/FPMQuantize.h"
#include "pixmap/FPMPixMap.h"
#include "support/EveryTarget.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A one-row map holding one pixel per value, every channel set to the value.
FPMPixMapRef CreateRow(std::initializer_list<float> values)
{
    FPMPixMapRef map = FPMCreate(FPMMakeSize(uint32_t(values.size()), 1));
    int x = 0;
    for (float v : values) FPMSetPixel(map, FPMMakePoint(x++, 0), FPMMakeColor(v, v, v, v));
    return map;
}

// Exact comparison that counts NaN as equal to NaN.
void ExpectSame(float actual, float expected, const char *what, float input)
{
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what << " of " << input << " gave " << actual;
    } else {
        EXPECT_EQ(actual, expected) << what << " of " << input;
    }
}

TEST(FPMApplyGamma, RaisesColourChannelsAndLeavesAlpha)
{
    struct Case {
        float value, expected;
    };
    const Case cases[] = {
        {0.5f, powf(0.5f, 2.2f)}, {0.0f, 0.0f}, {1.0f, 1.0f}, {2.0f, powf(2.0f, 2.2f)}, {-0.5f, kNaN},
    };
    for (const Case &c : cases) {
        FPMPixMapRef map = FPMCreate(FPMMakeSize(1, 1));
        FPMSetPixel(map, kFPMPointZero, FPMMakeColor(c.value, c.value, c.value, 0.5f));
        FPMApplyGamma(map, 256, kFPMGammaSRGB, kFPMGammaLinear);
        FPMColor result = FPMGetPixel(map, kFPMPointZero);
        ExpectSame(result.r, c.expected, "red", c.value);
        ExpectSame(result.g, c.expected, "green", c.value);
        ExpectSame(result.b, c.expected, "blue", c.value);
        EXPECT_EQ(result.a, 0.5f);
        FPMRelease(&map);
    }
    EXPECT_NEAR(powf(0.5f, 2.2f), 0.2176f, 1e-4f);
    EXPECT_NEAR(powf(2.0f, 2.2f), 4.5948f, 1e-4f);
}

TEST(FPMApplyGamma, ExponentIsTheRatioOfTheGammas)
{
    FPMPixMapRef map = CreateRow({0.25f});
    FPMApplyGamma(map, 65536, kFPMGammaLinear, kFPMGammaSRGB);
    EXPECT_EQ(FPMGetPixel(map, kFPMPointZero).r, powf(0.25f, 1.0f / 2.2f));
    FPMApplyGamma(map, 65536, kFPMGammaSRGB, kFPMGammaTraditionalMac);
    EXPECT_EQ(FPMGetPixel(map, kFPMPointZero).g, powf(powf(0.25f, 1.0f / 2.2f), 2.2f / 1.8f));
    FPMRelease(&map);
}

TEST(FPMApplyGamma, EqualGammasFewLevelsOrNullChangeNothing)
{
    struct Case {
        uint32_t levels;
        FPMGamma from, to;
    };
    const Case cases[] = {{256, 2.2f, 2.2f}, {0, 2.2f, 1.0f}, {1, 2.2f, 1.0f}};
    for (const Case &c : cases) {
        FPMPixMapRef map = CreateRow({0.5f, -0.25f});
        FPMApplyGamma(map, c.levels, c.from, c.to);
        EXPECT_EQ(FPMGetPixel(map, FPMMakePoint(0, 0)).r, 0.5f) << c.levels;
        EXPECT_EQ(FPMGetPixel(map, FPMMakePoint(1, 0)).b, -0.25f) << c.levels;
        FPMRelease(&map);
    }
    FPMApplyGamma(nullptr, 256, 2.2f, 1.0f);
}

TEST(FPMApplyGamma, ConvertsOnlyTheSubMap)
{
    FPMPixMapRef map = CreateRow({0.5f, 0.5f, 0.5f, 0.5f});
    FPMPixMapRef sub = FPMCreateSub(map, FPMMakeRect(1, 0, 2, 1));
    FPMApplyGamma(sub, 256, 2.0f, 1.0f);
    const float expected[] = {0.5f, 0.25f, 0.25f, 0.5f};
    for (int x = 0; x < 4; ++x) EXPECT_EQ(FPMGetPixel(map, FPMMakePoint(x, 0)).r, expected[x]) << x;
    FPMRelease(&sub);
    FPMRelease(&map);
}

struct QuantizeCase {
    float value, clamped, unclamped;
};

void CheckQuantize(const QuantizeCase *begin, const QuantizeCase *end, uint32_t levels, float sourceMin,
                   float sourceMax, float destMin, float destMax)
{
    for (bool clamp : {true, false}) {
        for (const QuantizeCase *c = begin; c != end; ++c) {
            FPMPixMapRef map = CreateRow({c->value});
            FPMQuantize(map, levels, clamp ? uint32_t{kFPMQuantizeClamp} : 0u, sourceMin, sourceMax, destMin, destMax);
            FPMColor result = FPMGetPixel(map, kFPMPointZero);
            float expected = clamp ? c->clamped : c->unclamped;
            const char *what = clamp ? "clamped" : "unclamped";
            ExpectSame(result.r, expected, what, c->value);
            ExpectSame(result.g, expected, what, c->value);
            ExpectSame(result.b, expected, what, c->value);
            ExpectSame(result.a, expected, what, c->value); // alpha like the colours
            FPMRelease(&map);
        }
    }
}

TEST(FPMQuantize, EightBitSamplesWithAndWithoutClamp)
{
    const QuantizeCase cases[] = {
        {0.2f, 51, 51},     {0.5f, 128, 128}, {1.0f, 255, 255},   {0.0f, 0, 0},           {1.2f, 255, 306},
        {-0.1f, 0, -26},    {kNaN, 255, kNaN}, {kInf, 255, kInf}, {-kInf, 0, -kInf},
    };
    CheckQuantize(std::begin(cases), std::end(cases), 256, 0, 1, 0, 255);
}

TEST(FPMQuantize, SpreadsLevelsEvenlyOverTheDestination)
{
    // Five levels over 0..1 from the source range -1..1: t = 2 (v + 1).
    const QuantizeCase cases[] = {
        {0.3f, 0.75f, 0.75f}, {-1.0f, 0.0f, 0.0f}, {0.24f, 0.5f, 0.5f}, {1.6f, 1.0f, 1.25f}, {-1.3f, 0.0f, -0.25f},
    };
    CheckQuantize(std::begin(cases), std::end(cases), 5, -1, 1, 0, 1);
}

TEST(FPMQuantize, EmptySourceRangeMapsEverythingButNaNToTheLowestLevel)
{
    const QuantizeCase cases[] = {
        {0.5f, 10, 10}, {0.4f, 10, 10}, {-3.0f, 10, 10}, {7.0f, 10, 10}, {kInf, 10, 10}, {-kInf, 10, 10}, {kNaN, 20, kNaN},
    };
    CheckQuantize(std::begin(cases), std::end(cases), 256, 0.5f, 0.5f, 10, 20);
}

TEST(FPMQuantize, SingleLevelIsTheDestinationsLowerEnd)
{
    const QuantizeCase cases[] = {{0.0f, 3, 3}, {0.7f, 3, 3}, {1.0f, 3, 3}, {5.0f, 3, 3}};
    CheckQuantize(std::begin(cases), std::end(cases), 1, 0, 1, 3, 3);
}

// The documented formula, one value at a time.
float QuantizeOne(float value, uint32_t levels, bool clamp, float sourceMin, float sourceMax, float destMin,
                  float destMax)
{
    float top = float(levels - 1u);
    float step = top != 0.0f ? (destMax - destMin) / top : 0.0f;
    bool empty = sourceMax == sourceMin;
    float scale = empty ? 0.0f : top / (sourceMax - sourceMin);
    float t = empty ? (std::isnan(value) ? value : 0.0f) : scale * value - sourceMin * scale;
    if (clamp) {
        t = t < top ? t : top;
        t = t > 0.0f ? t : 0.0f;
    }
    return std::round(t) * step + destMin;
}

// Long rows on every instruction set: halfway cases, values just below and above them, the ends,
// signed zeros, huge values, infinities and NaN, in every lane position and in a row's last,
// partial vector; each sample bit for bit as the formula gives it.
TEST(FPMQuantize, EveryTargetGivesTheFormulasBits)
{
    std::vector<float> values = {0.0f, -0.0f, kNaN, kInf, -kInf, 1e30f, -1e30f, 8388608.5f, 1.0f, 0.5f};
    for (int level = -3; level <= 258; level++) {
        for (float fraction : {0.0f, 0.5f}) {
            float v = (static_cast<float>(level) + fraction) / 255.0f;
            values.insert(values.end(), {v, std::nextafter(v, -kInf), std::nextafter(v, kInf)});
        }
    }
    const uint32_t width = static_cast<uint32_t>((values.size() + 3) / 4) + 1; // the last pixel partly unused
    const struct {
        uint32_t levels;
        float sourceMin, sourceMax, destMin, destMax;
    } ranges[] = {{256, 0, 1, 0, 255}, {65536, 0, 1, 0, 65535}, {5, -1, 1, 0, 1}, {256, 0.5f, 0.5f, 10, 20}};
    ForEveryTarget([&](const std::string &target) {
        for (const auto &r : ranges) {
            for (bool clamp : {true, false}) {
                SCOPED_TRACE(target + (clamp ? " clamped, " : " unclamped, ") + std::to_string(r.levels) + " levels");
                FPMPixMapRef map = FPMCreate(FPMMakeSize(width, 1));
                float *samples = &FPMGetPixelPointer(map, kFPMPointZero)->r;
                memcpy(samples, values.data(), values.size() * sizeof(float));
                FPMQuantize(map, r.levels, clamp ? uint32_t{kFPMQuantizeClamp} : 0u, r.sourceMin, r.sourceMax,
                            r.destMin, r.destMax);
                for (size_t i = 0; i < values.size(); i++) {
                    float expected =
                        QuantizeOne(values[i], r.levels, clamp, r.sourceMin, r.sourceMax, r.destMin, r.destMax);
                    ASSERT_EQ(memcmp(&samples[i], &expected, sizeof expected), 0)
                        << values[i] << " gave " << samples[i] << " instead of " << expected;
                }
                FPMRelease(&map);
            }
        }
    });
}

// The writers' gamma and quantization in one call gives the levels of FPMApplyGamma, then
// FPMQuantize, bit for bit on every target: for values swept over 0..1 and just past it, the
// edges between two levels, where the vector estimate of the power is not to be trusted, NaN,
// infinities, negatives, zeros and subnormals, each in a colour channel and in alpha; for the
// writers' gammas, a power above 1, and 16-bit samples.
TEST(FPMQuantizeWithGamma, GivesTheLevelsOfGammaThenQuantize)
{
    auto bits = [](uint32_t b) {
        float v;
        memcpy(&v, &b, sizeof v);
        return v;
    };
    const struct {
        uint32_t levels;
        FPMGamma from, to;
    } cases[] = {{256, kFPMGammaLinear, kFPMGammaSRGB}, {256, kFPMGammaLinear, kFPMGammaTraditionalMac},
                 {256, kFPMGammaSRGB, kFPMGammaLinear}, {256, kFPMGammaSRGB, kFPMGammaSRGB},
                 {65536, kFPMGammaLinear, kFPMGammaSRGB}};
    for (const auto &c : cases) {
        const float exponent = c.from / c.to;
        std::vector<float> values = {0.0f, -0.0f, kNaN, kInf, -kInf, -0.5f, 1e-45f, 1e-39f, 1.17549435e-38f, 2.0f};
        for (uint32_t b = 0; b <= 0x3f800040u; b += 4093) values.push_back(bits(b));
        for (uint32_t b = 0x3f7fffc0u; b <= 0x3f800040u; b++) values.push_back(bits(b));
        // Each edge: the least value whose power reaches level k + 1/2, found on the floats' bits,
        // and its neighbours.
        for (uint32_t k = 0; k + 1 < 256; k++) {
            uint32_t low = 0, high = 0x3f800000u;
            while (low + 1 < high) {
                const uint32_t middle = low + (high - low) / 2;
                (powf(bits(middle), exponent) * 255.0f >= float(k) + 0.5f ? high : low) = middle;
            }
            for (uint32_t b = high - 8; b <= high + 8; b++) values.push_back(bits(b));
        }
        const uint32_t width = uint32_t(values.size() + 3) / 4 + 1;
        ForEveryTarget([&](const std::string &target) {
            SCOPED_TRACE(target + ", " + std::to_string(c.levels) + " levels, gamma " + std::to_string(c.from) +
                         " to " + std::to_string(c.to));
            // The values from each of the four channels on.
            for (size_t shift = 0; shift < 4; shift++) {
                FPMPixMapRef made = FPMCreate(FPMMakeSize(width, 1)), expected = FPMCreate(FPMMakeSize(width, 1));
                float *got = &FPMGetPixelPointer(made, kFPMPointZero)->r;
                float *want = &FPMGetPixelPointer(expected, kFPMPointZero)->r;
                memcpy(got + shift, values.data(), values.size() * sizeof(float));
                memcpy(want + shift, values.data(), values.size() * sizeof(float));
                FPMQuantizeWithGamma(made, c.levels, c.from, c.to);
                FPMApplyGamma(expected, c.levels, c.from, c.to);
                FPMQuantize(expected, c.levels, kFPMQuantizeClamp, 0.0f, 1.0f, 0.0f, float(c.levels - 1));
                for (size_t i = 0; i < size_t(width) * 4; i++) {
                    ASSERT_EQ(memcmp(&got[i], &want[i], sizeof(float)), 0)
                        << "channel " << i % 4 << " of " << (i >= shift && i - shift < values.size() ? values[i - shift] : 0.0f)
                        << " gave " << got[i] << " instead of " << want[i];
                }
                FPMRelease(&made);
                FPMRelease(&expected);
            }
        });
    }
}

TEST(FPMQuantize, QuantizesOnlyTheSubMapAndIgnoresNull)
{
    FPMPixMapRef map = CreateRow({0.2f, 0.2f, 0.2f});
    FPMPixMapRef sub = FPMCreateSub(map, FPMMakeRect(1, 0, 1, 1));
    FPMQuantize(sub, 256, kFPMQuantizeClamp, 0, 1, 0, 255);
    EXPECT_EQ(FPMGetPixel(map, FPMMakePoint(0, 0)).r, 0.2f);
    EXPECT_EQ(FPMGetPixel(map, FPMMakePoint(1, 0)).r, 51.0f);
    EXPECT_EQ(FPMGetPixel(map, FPMMakePoint(2, 0)).r, 0.2f);
    FPMRelease(&sub);
    FPMRelease(&map);
    FPMQuantize(nullptr, 256, kFPMQuantizeClamp, 0, 1, 0, 255);
}

} // namespace
