// The vector arc sine, sine, cosine and logarithm: the same bits on every instruction set, close to the
// exact values, and the ends and special values right.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/VelVectorMath.h"
#include "support/EveryTarget.h"

namespace {

float FromBits(uint32_t bits)
{
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

uint32_t Bits(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The distance between value and the next float away from zero.
double Ulp(float value)
{
    float magnitude = std::fabs(value);
    return static_cast<double>(std::nextafter(magnitude, std::numeric_limits<float>::infinity()) - magnitude);
}

// Both signs of every magnitude whose bits are a multiple of stride from `from` to `to`, and of
// every magnitude within 64 steps of each limit.
std::vector<float> Sweep(uint32_t from, uint32_t to, uint32_t stride, std::initializer_list<uint32_t> limits)
{
    std::vector<float> values;
    auto add = [&values](uint32_t magnitude) {
        values.push_back(FromBits(magnitude));
        values.push_back(FromBits(magnitude | 0x80000000u));
    };
    for (uint32_t magnitude = from; magnitude <= to; magnitude += stride) {
        add(magnitude);
    }
    for (uint32_t limit : limits) {
        for (uint32_t magnitude = limit - 64; magnitude <= limit + 64; magnitude++) {
            add(magnitude);
        }
    }
    return values;
}

// The branch limits of the arc sine (2^-27, 0.5, 0.975, 1), beyond 1, infinity and NaN.
std::vector<float> AsinValues(uint32_t stride)
{
    std::vector<float> values = Sweep(0, 0x3f800100u, stride, {0x32000000u, 0x3f000000u, 0x3f79999au, 0x3f800000u});
    for (float special : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        values.push_back(special);
        values.push_back(-special);
    }
    return values;
}

// Up to the reduction's limit and beyond it, the quadrant edges around pi/4 and 3 pi/4, the
// smallest magnitudes, infinity and NaN.
std::vector<float> SinCosValues(uint32_t stride)
{
    std::vector<float> values = Sweep(0, 0x47000000u, stride, {0x3f490fdbu, 0x4016cbe4u, 0x39800000u, 0x46000000u});
    for (float special : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 3e7f}) {
        values.push_back(special);
        values.push_back(-special);
    }
    return values;
}

// Every positive float in steps, both signs, the ends of the mantissa's two forms around 1 and
// sqrt(2), the subnormals, zero, infinity and NaN.
std::vector<float> LogValues(uint32_t stride)
{
    std::vector<float> values = Sweep(0, 0x7f800000u, stride, {0x3f800000u, 0x3fb504f3u, 0x00800000u, 0x3f3504f3u});
    values.push_back(std::numeric_limits<float>::quiet_NaN());
    return values;
}

TEST(VelVectorMath, EveryTargetGivesTheSameBits)
{
    const std::vector<float> asinIn = AsinValues(1021), sinCosIn = SinCosValues(2039), logIn = LogValues(4093);
    std::vector<float> asinFirst, sinFirst, cosFirst, logFirst;
    ForEveryTarget([&](const std::string &target) {
        SCOPED_TRACE(target);
        std::vector<float> asinOut(asinIn.size()), sines(sinCosIn.size()), cosines(sinCosIn.size());
        VelAsinBatch(asinIn.data(), asinOut.data(), static_cast<uint32_t>(asinIn.size()));
        VelSinCosBatch(sinCosIn.data(), sines.data(), cosines.data(), static_cast<uint32_t>(sinCosIn.size()));
        std::vector<float> logs(logIn.size());
        VelLogBatch(logIn.data(), logs.data(), static_cast<uint32_t>(logIn.size()));
        // Short arrays end inside a vector; in place too.
        for (uint32_t count : {1u, 3u, 5u, 17u}) {
            std::vector<float> inPlace(asinIn.begin(), asinIn.begin() + count);
            VelAsinBatch(inPlace.data(), inPlace.data(), count);
            ASSERT_EQ(memcmp(inPlace.data(), asinOut.data(), count * sizeof(float)), 0) << count;
        }
        // The cosine alone is the pair's, also where a vector's lanes lie in different quadrants.
        std::vector<float> mixed = sinCosIn;
        std::shuffle(mixed.begin(), mixed.end(), std::mt19937(7));
        const std::vector<float> *inputs[] = {&sinCosIn, &mixed};
        for (const std::vector<float> *in : inputs) {
            std::vector<float> pairSines(in->size()), pairCosines(in->size()), alone(in->size());
            VelSinCosBatch(in->data(), pairSines.data(), pairCosines.data(), static_cast<uint32_t>(in->size()));
            VelCosBatch(in->data(), alone.data(), static_cast<uint32_t>(in->size()));
            for (size_t i = 0; i < in->size(); i++) {
                ASSERT_EQ(Bits(alone[i]), Bits(pairCosines[i])) << "cos " << (*in)[i];
            }
        }
        if (asinFirst.empty()) {
            asinFirst = asinOut;
            sinFirst = sines;
            cosFirst = cosines;
            logFirst = logs;
            return;
        }
        for (size_t i = 0; i < logIn.size(); i++) {
            ASSERT_EQ(Bits(logs[i]), Bits(logFirst[i])) << "log " << logIn[i];
        }
        for (size_t i = 0; i < asinIn.size(); i++) {
            ASSERT_EQ(Bits(asinOut[i]), Bits(asinFirst[i])) << "asin " << asinIn[i];
        }
        for (size_t i = 0; i < sinCosIn.size(); i++) {
            ASSERT_EQ(Bits(sines[i]), Bits(sinFirst[i])) << "sin " << sinCosIn[i];
            ASSERT_EQ(Bits(cosines[i]), Bits(cosFirst[i])) << "cos " << sinCosIn[i];
        }
    });
}

TEST(VelAsin, IsWithinOneUnitInTheLastPlace)
{
    std::vector<float> in = AsinValues(257), out(in.size());
    VelAsinBatch(in.data(), out.data(), static_cast<uint32_t>(in.size()));
    for (size_t i = 0; i < in.size(); i++) {
        if (!(std::fabs(in[i]) <= 1.0f)) {
            ASSERT_TRUE(std::isnan(out[i])) << in[i];
            continue;
        }
        double exact = std::asin(static_cast<double>(in[i]));
        ASSERT_LE(std::fabs(out[i] - exact), Ulp(out[i])) << "asin " << in[i];
#ifdef __GLIBC__
        // glibc's asinf is the same algorithm: its results, bit for bit.
        ASSERT_EQ(Bits(out[i]), Bits(asinf(in[i]))) << "asin " << in[i];
#endif
    }
}

TEST(VelAsin, EndsAndSignsAreExact)
{
    const struct {
        float in;
        uint32_t expected;
    } cases[] = {
        {0.0f, 0x00000000u},          {-0.0f, 0x80000000u},
        {1.0f, 0x3fc90fdbu},          {-1.0f, 0xbfc90fdbu},  // +-pi/2 in single precision
        {FromBits(0x31000000u), 0x31000000u},                 // below 2^-27 the arc sine is x itself
        {0.5f, 0x3f060a92u},                                  // pi/6
    };
    for (const auto &c : cases) {
        float out;
        VelAsinBatch(&c.in, &out, 1);
        EXPECT_EQ(Bits(out), c.expected) << c.in;
    }
}

TEST(VelLog, IsWithinOneUnitInTheLastPlace)
{
    std::vector<float> in = LogValues(127), out(in.size());
    VelLogBatch(in.data(), out.data(), static_cast<uint32_t>(in.size()));
    for (size_t i = 0; i < in.size(); i++) {
        const float x = in[i];
        if (x == 0.0f) {
            ASSERT_EQ(out[i], -std::numeric_limits<float>::infinity()) << x;
        } else if (!(x > 0.0f)) {
            ASSERT_TRUE(std::isnan(out[i])) << x;
        } else if (std::isinf(x)) {
            ASSERT_EQ(out[i], x);
        } else {
            ASSERT_LE(std::fabs(out[i] - std::log(static_cast<double>(x))), Ulp(out[i])) << "log " << x;
        }
    }
    const float one = 1.0f;
    float zero = -1.0f;
    VelLogBatch(&one, &zero, 1);
    EXPECT_EQ(Bits(zero), 0u);
}

TEST(VelSinCos, IsCloseToTheExactValues)
{
    std::vector<float> in = SinCosValues(401), sines(in.size()), cosines(in.size());
    VelSinCosBatch(in.data(), sines.data(), cosines.data(), static_cast<uint32_t>(in.size()));
    for (size_t i = 0; i < in.size(); i++) {
        const double x = in[i], exactSine = std::sin(x), exactCosine = std::cos(x);
        if (!std::isfinite(in[i])) {
            ASSERT_TRUE(std::isnan(sines[i]) && std::isnan(cosines[i])) << x;
        } else if (std::fabs(in[i]) <= 3.1415927f) {
            // A full turn, where the renderers' angles lie: within 1.5 units in the last place.
            ASSERT_LE(std::fabs(sines[i] - exactSine), 1.5 * Ulp(sines[i])) << "sin " << x;
            ASSERT_LE(std::fabs(cosines[i] - exactCosine), 1.5 * Ulp(cosines[i])) << "cos " << x;
        } else if (std::fabs(in[i]) <= 8192.0f) {
            // Further out the reduced angle's own rounding dominates near the zeros.
            ASSERT_LE(std::fabs(sines[i] - exactSine), 1e-7) << "sin " << x;
            ASSERT_LE(std::fabs(cosines[i] - exactCosine), 1e-7) << "cos " << x;
        } else {
            ASSERT_EQ(Bits(sines[i]), Bits(sinf(in[i]))) << "sin " << x;
            ASSERT_EQ(Bits(cosines[i]), Bits(cosf(in[i]))) << "cos " << x;
        }
    }
}

// Vectors whose every lane lies below pi/4 skip the reduction: each lane's bits are those it
// takes in a vector that is reduced (one lane of 2 in each vector of up to 16), on every target;
// to 0.8, around the shortcut's limit and pi/4.
TEST(VelSinCos, ShortAnglesGiveTheReducedBits)
{
    const std::vector<float> small = Sweep(0, 0x3f4ccccdu, 1021, {0x3f48f5c3u, 0x3f490fdbu, 0x39800000u});
    std::vector<float> spread;
    for (size_t i = 0; i < small.size(); i++) {
        if (i % 15 == 0) spread.push_back(2.0f);
        spread.push_back(small[i]);
    }
    ForEveryTarget([&](const std::string &target) {
        SCOPED_TRACE(target);
        std::vector<float> sines(small.size()), cosines(small.size()), alone(small.size());
        std::vector<float> spreadSines(spread.size()), spreadCosines(spread.size()), spreadAlone(spread.size());
        VelSinCosBatch(small.data(), sines.data(), cosines.data(), static_cast<uint32_t>(small.size()));
        VelCosBatch(small.data(), alone.data(), static_cast<uint32_t>(small.size()));
        VelSinCosBatch(spread.data(), spreadSines.data(), spreadCosines.data(), static_cast<uint32_t>(spread.size()));
        VelCosBatch(spread.data(), spreadAlone.data(), static_cast<uint32_t>(spread.size()));
        for (size_t i = 0, k = 0; i < small.size(); i++, k++) {
            if (i % 15 == 0) k++;
            ASSERT_EQ(Bits(sines[i]), Bits(spreadSines[k])) << "sin " << small[i];
            ASSERT_EQ(Bits(cosines[i]), Bits(spreadCosines[k])) << "cos " << small[i];
            ASSERT_EQ(Bits(alone[i]), Bits(spreadAlone[k])) << "cos alone " << small[i];
        }
    });
}

TEST(VelSinCos, ZeroAndTheQuarterTurnsAreExact)
{
    const float in[] = {0.0f, -0.0f, 1e-30f, 1.5707964f, -3.1415927f};
    float sines[5], cosines[5];
    VelSinCosBatch(in, sines, cosines, 5);
    EXPECT_EQ(Bits(sines[0]), 0x00000000u);
    EXPECT_EQ(Bits(sines[1]), 0x80000000u);
    EXPECT_EQ(sines[2], 1e-30f);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(cosines[i], 1.0f) << in[i];
    }
    // pi/2 and pi in single precision lie a little beyond the true angles.
    EXPECT_EQ(sines[3], 1.0f);
    EXPECT_FLOAT_EQ(cosines[3], static_cast<float>(std::cos(static_cast<double>(in[3]))));
    EXPECT_EQ(cosines[4], -1.0f);
    EXPECT_FLOAT_EQ(sines[4], static_cast<float>(std::sin(static_cast<double>(in[4]))));
}

} // namespace
