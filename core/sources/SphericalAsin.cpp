#include "sources/SphericalAsin.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

#ifdef __SSE2__

__m128 Bits(uint32_t bits) { return _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(bits))); }

__m128 Select(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }

// p0 + t (p1 + t (p2 + t (p3 + t p4))), then times t: the algorithm's polynomial.
__m128 Polynomial(__m128 t)
{
    __m128 q = _mm_add_ps(Bits(0x3cc6141eu), _mm_mul_ps(t, Bits(0x3d2cb694u)));  // p3 + t p4
    q = _mm_add_ps(Bits(0x3d3a3f25u), _mm_mul_ps(t, q));                          // p2
    q = _mm_add_ps(Bits(0x3d9980f2u), _mm_mul_ps(t, q));                          // p1
    q = _mm_add_ps(Bits(0x3e2aaae4u), _mm_mul_ps(t, q));                          // p0
    return _mm_mul_ps(t, q);
}

// The algorithm for four values of -1 to 1, every branch computed and the right one selected.
// The branch tests on the bits of |x| are comparisons of |x|, the bits of non-negative floats
// being in the order of their values.
__m128 Asin4(__m128 x)
{
    const __m128 one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f);
    const __m128 halfPiHigh = Bits(0x3fc90fdbu), halfPiLow = Bits(0xb33bbd2eu), quarterPiHigh = Bits(0x3f490fdbu);
    const __m128 a = _mm_and_ps(x, Bits(0x7fffffffu));

    // |x| < 0.5: x + x (t p(t)), t = x x.
    __m128 small = _mm_add_ps(x, _mm_mul_ps(x, Polynomial(_mm_mul_ps(x, x))));

    // 0.5 <= |x| < 1, from t = (1 - |x|) / 2 and its square root s.
    __m128 t = _mm_mul_ps(_mm_sub_ps(one, a), half);
    __m128 p = Polynomial(t);
    __m128 s = _mm_sqrt_ps(t);
    // |x| >= 0.975: pi/2 - (2 (s + s p) - pi/2 low part).
    __m128 u = _mm_add_ps(s, _mm_mul_ps(s, p));
    __m128 high = _mm_sub_ps(halfPiHigh, _mm_sub_ps(_mm_add_ps(u, u), halfPiLow));
    // Otherwise with w, s cut to its upper 12 mantissa bits, and c = (t - w w) / (s + w):
    // pi/4 - ((2 s p - (pi/2 low part - 2 c)) - (pi/4 - 2 w)).
    __m128 w = _mm_and_ps(s, Bits(0xfffff000u));
    __m128 c = _mm_div_ps(_mm_sub_ps(t, _mm_mul_ps(w, w)), _mm_add_ps(s, w));
    __m128 pp = _mm_sub_ps(_mm_mul_ps(_mm_add_ps(s, s), p), _mm_sub_ps(halfPiLow, _mm_add_ps(c, c)));
    __m128 middle = _mm_sub_ps(quarterPiHigh, _mm_sub_ps(pp, _mm_sub_ps(quarterPiHigh, _mm_add_ps(w, w))));
    __m128 large = Select(_mm_cmpge_ps(a, Bits(0x3f79999au)), high, middle);
    large = _mm_xor_ps(large, _mm_and_ps(x, Bits(0x80000000u)));  // the sign of x

    // |x| = 1: x pi/2 high + x pi/2 low; |x| < 2^-27: x itself.
    __m128 ends = _mm_add_ps(_mm_mul_ps(x, halfPiHigh), _mm_mul_ps(x, halfPiLow));
    __m128 r = Select(_mm_cmplt_ps(a, half), small, large);
    r = Select(_mm_cmplt_ps(a, Bits(0x32000000u)), x, r);
    return Select(_mm_cmpeq_ps(a, one), ends, r);
}

// The copy against asinf over every branch: steps through all magnitudes from 0 to 1 and a little
// beyond, both signs, and every value near the branch limits.
bool CopyMatchesLibrary()
{
    const uint32_t limits[] = {0x00000000u, 0x00800000u, 0x32000000u, 0x3f000000u, 0x3f79999au, 0x3f800000u};
    float values[4];
    int filled = 0;
    bool matches = true;
    auto probe = [&](uint32_t magnitude) {
        for (uint32_t sign : {0u, 0x80000000u}) {
            uint32_t bits = magnitude | sign;
            memcpy(&values[filled++], &bits, sizeof bits);
            if (filled == 4) {
                float copy[4];
                _mm_storeu_ps(copy, Asin4(_mm_loadu_ps(values)));
                for (int i = 0; i < 4; i++) {
                    float library = asinf(values[i]);
                    matches = matches && (fabsf(values[i]) > 1.0f || memcmp(&copy[i], &library, sizeof library) == 0);
                }
                filled = 0;
            }
        }
    };
    for (uint32_t magnitude = 0; magnitude <= 0x3f800000u; magnitude += 4099) {
        probe(magnitude);
    }
    for (uint32_t limit : limits) {
        for (uint32_t offset = 0; offset < 64; offset++) {
            probe(limit + offset);
            if (limit >= offset) {
                probe(limit - offset);
            }
        }
    }
    return matches;
}

bool UseCopy()
{
    static const bool sUseCopy = CopyMatchesLibrary();
    return sUseCopy;
}

#endif

} // namespace

bool AsinfBatchUsesCopy(void)
{
#ifdef __SSE2__
    return UseCopy();
#else
    return false;
#endif
}

void AsinfBatch(const float *in, float *out, uint32_t count)
{
    uint32_t i = 0;
#ifdef __SSE2__
    if (UseCopy()) {
        const __m128 one = _mm_set1_ps(1.0f), absMask = Bits(0x7fffffffu);
        for (; i + 4 <= count; i += 4) {
            __m128 x = _mm_loadu_ps(in + i);
            // Beyond +-1 (NaN too) the library's own result, NaN with its sign, is what counts.
            if (_mm_movemask_ps(_mm_cmple_ps(_mm_and_ps(x, absMask), one)) != 0xF) {
                for (uint32_t lane = i; lane < i + 4; lane++) {
                    out[lane] = asinf(in[lane]);
                }
                continue;
            }
            _mm_storeu_ps(out + i, Asin4(x));
        }
    }
#endif
    for (; i < count; i++) {
        out[i] = asinf(in[i]);
    }
}
