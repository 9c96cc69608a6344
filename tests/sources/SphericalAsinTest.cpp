// AsinfBatch must be the C library's asinf bit for bit, whether it computes with its copy of the
// algorithm or not.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "sources/SphericalAsin.h"

namespace {

float FromBits(uint32_t bits)
{
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

// Every value whose bits are a multiple of the stride, of both signs, from 0 to just beyond 1, and
// every value within 300 steps of the limits of the algorithm's branches (2^-27, 0.5, 0.975, 1);
// infinities and NaN.
std::vector<float> Values(uint32_t stride)
{
    std::vector<float> values;
    auto add = [&values](uint32_t magnitude) {
        values.push_back(FromBits(magnitude));
        values.push_back(FromBits(magnitude | 0x80000000u));
    };
    for (uint32_t magnitude = 0; magnitude <= 0x3f800100u; magnitude += stride) {
        add(magnitude);
    }
    for (uint32_t limit : {0x32000000u, 0x3f000000u, 0x3f79999au, 0x3f800000u}) {
        for (uint32_t magnitude = limit - 300; magnitude <= limit + 300; magnitude++) {
            add(magnitude);
        }
    }
    add(0x7f800000u);  // infinity
    add(0x7fc00000u);  // NaN
    add(0x7f800001u);  // signalling NaN
    return values;
}

TEST(AsinfBatch, IsTheLibrarysAsinfBitForBit)
{
    std::vector<float> values = Values(251);
    std::vector<float> results(values.size());
    AsinfBatch(values.data(), results.data(), static_cast<uint32_t>(values.size()));
    for (size_t i = 0; i < values.size(); i++) {
        float expected = asinf(values[i]);
        ASSERT_EQ(memcmp(&results[i], &expected, sizeof expected), 0)
            << "asin of " << values[i] << ": " << results[i] << " instead of " << expected;
    }
    // In place, and counts that leave values over after the groups of four.
    for (uint32_t count : {1u, 3u, 5u, 10u}) {
        std::vector<float> inPlace(values.begin(), values.begin() + count);
        AsinfBatch(inPlace.data(), inPlace.data(), count);
        EXPECT_EQ(memcmp(inPlace.data(), results.data(), count * sizeof(float)), 0) << count;
    }
    RecordProperty("uses_copy", AsinfBatchUsesCopy() ? "yes" : "no");
#if defined(__x86_64__) && defined(__GLIBC__) && __GLIBC__ == 2 && __GLIBC_MINOR__ == 36
    // The C library the copy was checked against for every value from -1 to 1: a copy that has
    // stopped matching must show here, not quietly fall back to the library.
    EXPECT_TRUE(AsinfBatchUsesCopy());
#endif
}

} // namespace
