#include "pixmap/FPMImageOperations.h"

#include <cmath>
#include <limits>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "pixmap/FPMPixelLoop.h"

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Brings an index outside 0..n - 1 (n >= 1) back into the map along one axis.
[[gnu::noinline]] int64_t WrapOutside(int64_t i, int64_t n, FPMWrapMode mode)
{
    switch (mode) {
    case kFPMWrapClamp:
        return i < 0 ? 0 : n - 1;
    case kFPMWrapRepeat:
        if (i >= n) return i % n;
        if (i > -n) return i + n;
        return (i % n + n) % n;
    case kFPMWrapMirror: {
        // A single pixel mirrors onto itself; the period 2n - 2 would be 0.
        if (n == 1) return 0;
        int64_t period = 2 * n - 2;
        int64_t r = i % period;
        if (i >= n) return r < n ? r : period - r;
        return r < 1 - n ? r + period : -r;
    }
    default:
        return 0;
    }
}

// Indices inside the map, by far the most common, are returned as they are, whatever the mode.
inline int64_t WrapIndex(int64_t i, int64_t n, FPMWrapMode mode)
{
    return i >= 0 && i < n ? i : WrapOutside(i, n, mode);
}

// floor(v) as an integer. Coordinates far outside any map (or NaN) are pinned to a range in which
// the index arithmetic cannot overflow; the edge mode then maps them like any other index.
int64_t FloorIndex(float floored)
{
    constexpr float kLimit = 1073741824.0f; // 2^30
    if (!(floored >= -kLimit)) return int64_t(-kLimit); // NaN too
    if (floored > kLimit) return int64_t(kLimit);
    return int64_t(floored);
}

float Lerp(float a, float b, float w) { return a + (b - a) * w; }

// The layout of a map as the samplers read it.
struct SampleGeometry {
    const FPMColor *pixels;
    int64_t width, height;
    uint64_t rowPixelCount;
};

template <bool kCubic>
[[gnu::always_inline]] inline FPMColor SampleAt(const SampleGeometry &map, FPMWrapMode xMode, FPMWrapMode yMode, float x,
                                                float y)
{
    float fx = x - 0.5f;
    float fy = y - 0.5f;
    float floorX = std::floor(fx);
    float floorY = std::floor(fy);
    int64_t x0 = FloorIndex(floorX);
    int64_t y0 = FloorIndex(floorY);
    float tx = fx - floorX;
    float ty = fy - floorY;

    int64_t x1 = WrapIndex(x0 + 1, map.width, xMode);
    x0 = WrapIndex(x0, map.width, xMode);
    int64_t y1 = WrapIndex(y0 + 1, map.height, yMode);
    y0 = WrapIndex(y0, map.height, yMode);

    const FPMColor *row0 = map.pixels + uint64_t(y0) * map.rowPixelCount;
    const FPMColor *row1 = map.pixels + uint64_t(y1) * map.rowPixelCount;
    const FPMColor &p00 = row0[x0];
    const FPMColor &p01 = row0[x1];
    const FPMColor &p10 = row1[x0];
    const FPMColor &p11 = row1[x1];

    float wx = tx, wy = ty;
    if constexpr (kCubic) {
        // The cubic Hermite curve with zero slope at both pixel centres.
        wx = tx * tx * (3.0f - 2.0f * tx);
        wy = ty * ty * (3.0f - 2.0f * ty);
    }

    FPMColor result;
    result.r = Lerp(Lerp(p00.r, p01.r, wx), Lerp(p10.r, p11.r, wx), wy);
    result.g = Lerp(Lerp(p00.g, p01.g, wx), Lerp(p10.g, p11.g, wx), wy);
    result.b = Lerp(Lerp(p00.b, p01.b, wx), Lerp(p10.b, p11.b, wx), wy);
    result.a = Lerp(Lerp(p00.a, p01.a, wx), Lerp(p10.a, p11.a, wx), wy);
    return result;
}

// False for a null or empty map.
bool GetSampleGeometry(FloatPixMapRef map, SampleGeometry *geometry)
{
    FPMColor *pixels;
    uint32_t width, height;
    uint64_t rowOffset;
    FPMGetIterationInformation(map, &pixels, &width, &height, &rowOffset);
    if (width == 0 || height == 0) return false;
    *geometry = {pixels, width, height, rowOffset + width};
    return true;
}

template <bool kCubic>
FPMColor Sample(FloatPixMapRef map, FPMWrapMode xMode, FPMWrapMode yMode, float x, float y)
{
    SampleGeometry geometry;
    if (!GetSampleGeometry(map, &geometry)) return kFPMColorInvalid;
    return SampleAt<kCubic>(geometry, xMode, yMode, x, y);
}

// The larger of 0 and (the smaller of v and 1), where the smaller of NaN and 1 is 1, as fmin and
// fmax have it; written as comparisons because the library calls cost more than the loop.
float Saturate(float v)
{
    float upper = v < 1.0f ? v : 1.0f;
    return upper > 0.0f ? upper : 0.0f;
}

void TakeExtreme(float v, float &low, float &high)
{
    if (!std::isfinite(v)) return;
    if (v < low) low = v;
    if (v > high) high = v;
}

// The scale and bias that map low..high onto 0..1 for one channel. A channel whose range is empty,
// or could not be measured because it holds no finite value, keeps its values.
void NormalizeChannel(float low, float high, float min, bool retainZero, float &scale, float &bias)
{
    float range = high - low;
    if (range == 0.0f || !std::isfinite(range)) {
        scale = 1.0f;
        bias = 0.0f;
        return;
    }
    scale = 1.0f / range;
    bias = retainZero ? 0.0f : -min * scale;
}

} // namespace

void FPMForEachPixelF(FloatPixMapRef map, FPMPixelFunctionF function, void *context)
{
    FPMVisitPixels(map, [&](FPMColor *pixel, uint32_t x, uint32_t y) {
        function(map, pixel, FPMMakePoint(FPMDimension(x), FPMDimension(y)), context);
    });
}

void FPMTurnHalfway(FloatPixMapRef map)
{
    if (map == nullptr) {
        return;
    }
    FPMColor *pixels;
    uint32_t width, height;
    uint64_t rowOffset;
    FPMGetIterationInformation(map, &pixels, &width, &height, &rowOffset);
    const uint64_t stride = width + rowOffset;
    for (uint32_t y = 0; y < (height + 1) / 2; y++) {
        FPMColor *top = pixels + y * stride;
        FPMColor *bottom = pixels + (height - 1 - y) * stride;
        // The middle row of an odd height turns onto itself: half of it changes places.
        uint32_t count = top == bottom ? width / 2 : width;
        for (uint32_t x = 0; x < count; x++) {
            std::swap(top[x], bottom[width - 1 - x]);
        }
    }
}

void FPMSaturate(FloatPixMapRef map, bool includeAlpha)
{
    FPMVisitPixels(map, [includeAlpha](FPMColor *pixel, uint32_t, uint32_t) {
        pixel->r = Saturate(pixel->r);
        pixel->g = Saturate(pixel->g);
        pixel->b = Saturate(pixel->b);
        if (includeAlpha) pixel->a = Saturate(pixel->a);
    });
}

void FPMScaleValues(FloatPixMapRef map, FPMColor scale, FPMColor bias)
{
    FPMVisitPixels(map, [scale, bias](FPMColor *pixel, uint32_t, uint32_t) {
        pixel->r = scale.r * pixel->r + bias.r;
        pixel->g = scale.g * pixel->g + bias.g;
        pixel->b = scale.b * pixel->b + bias.b;
        pixel->a = scale.a * pixel->a + bias.a;
    });
}

void FPMFindExtremes(FloatPixMapRef map, FPMColor *outMin, FPMColor *outMax)
{
    if (map == nullptr || outMin == nullptr || outMax == nullptr || FPMGetWidth(map) == 0 || FPMGetHeight(map) == 0) {
        if (outMin != nullptr) *outMin = kFPMColorInvalid;
        if (outMax != nullptr) *outMax = kFPMColorInvalid;
        return;
    }
    FPMColor low = {kInfinity, kInfinity, kInfinity, kInfinity};
    FPMColor high = {-kInfinity, -kInfinity, -kInfinity, -kInfinity};
    FPMVisitPixels(map, [&low, &high](FPMColor *pixel, uint32_t, uint32_t) {
        TakeExtreme(pixel->r, low.r, high.r);
        TakeExtreme(pixel->g, low.g, high.g);
        TakeExtreme(pixel->b, low.b, high.b);
        TakeExtreme(pixel->a, low.a, high.a);
    });
    *outMin = low;
    *outMax = high;
}

void FPMNormalize(FloatPixMapRef map, bool retainZero, bool perChannel, bool includeAlpha)
{
    FPMColor min, max;
    FPMFindExtremes(map, &min, &max);
    if (FPMGetWidth(map) == 0 || FPMGetHeight(map) == 0) return;

    if (!perChannel) {
        float colourMax = std::fmax(max.r, std::fmax(max.g, max.b));
        float colourMin = std::fmin(min.r, std::fmin(min.g, min.b));
        max.r = max.g = max.b = colourMax;
        min.r = min.g = min.b = colourMin;
    }
    FPMColor low = retainZero ? kFPMColorClear : min;

    FPMColor scale = {1, 1, 1, 1};
    FPMColor bias = kFPMColorClear;
    NormalizeChannel(low.r, max.r, min.r, retainZero, scale.r, bias.r);
    NormalizeChannel(low.g, max.g, min.g, retainZero, scale.g, bias.g);
    NormalizeChannel(low.b, max.b, min.b, retainZero, scale.b, bias.b);
    if (includeAlpha) NormalizeChannel(low.a, max.a, min.a, retainZero, scale.a, bias.a);
    FPMScaleValues(map, scale, bias);

    // With zero kept in place, negative values have been stretched further below 0.
    if (retainZero && (min.r < 0 || min.g < 0 || min.b < 0 || (includeAlpha && min.a < 0))) {
        FPMSaturate(map, includeAlpha);
    }
}

FPMColor FPMSampleLinear(FloatPixMapRef map, FPMWrapMode xMode, FPMWrapMode yMode, float x, float y)
{
    return Sample<false>(map, xMode, yMode, x, y);
}

FPMColor FPMSampleCubicHermite(FloatPixMapRef map, FPMWrapMode xMode, FPMWrapMode yMode, float x, float y)
{
    return Sample<true>(map, xMode, yMode, x, y);
}

void FPMSampleLinearBatch(FloatPixMapRef map, FPMWrapMode xMode, FPMWrapMode yMode, const float *x, const float *y,
                          uint32_t count, FPMColor *colors)
{
    SampleGeometry geometry;
    if (!GetSampleGeometry(map, &geometry)) {
        for (uint32_t i = 0; i < count; i++) colors[i] = kFPMColorInvalid;
        return;
    }
    uint32_t i = 0;
#ifdef __SSE2__
    // Four points at a time while all four pixel pairs lie inside the map, where no edge mode
    // applies: the floor by truncation (exact below 2^31, and fx is never -0: x - 0.5 is +0 at
    // x = 0.5), the fractions and the three interpolations of FPMColor channels as SampleAt does
    // them. Points near an edge, far outside or NaN take SampleAt.
    const __m128 half = _mm_set1_ps(0.5f), one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
    const __m128 lastX = _mm_set1_ps(static_cast<float>(geometry.width - 2));
    const __m128 lastY = _mm_set1_ps(static_cast<float>(geometry.height - 2));
    for (; i + 4 <= count; i += 4) {
        __m128 fx = _mm_sub_ps(_mm_loadu_ps(x + i), half);
        __m128 fy = _mm_sub_ps(_mm_loadu_ps(y + i), half);
        __m128 truncX = _mm_cvtepi32_ps(_mm_cvttps_epi32(fx));
        __m128 truncY = _mm_cvtepi32_ps(_mm_cvttps_epi32(fy));
        __m128 floorX = _mm_sub_ps(truncX, _mm_and_ps(_mm_cmpgt_ps(truncX, fx), one));
        __m128 floorY = _mm_sub_ps(truncY, _mm_and_ps(_mm_cmpgt_ps(truncY, fy), one));
        __m128 inside = _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(floorX, zero), _mm_cmple_ps(floorX, lastX)),
                                   _mm_and_ps(_mm_cmpge_ps(floorY, zero), _mm_cmple_ps(floorY, lastY)));
        if (_mm_movemask_ps(inside) != 0xF) {
            for (uint32_t lane = i; lane < i + 4; lane++) {
                colors[lane] = SampleAt<false>(geometry, xMode, yMode, x[lane], y[lane]);
            }
            continue;
        }
        alignas(16) float tx[4], ty[4];
        alignas(16) int32_t x0[4], y0[4];
        _mm_store_ps(tx, _mm_sub_ps(fx, floorX));
        _mm_store_ps(ty, _mm_sub_ps(fy, floorY));
        _mm_store_si128(reinterpret_cast<__m128i *>(x0), _mm_cvttps_epi32(floorX));
        _mm_store_si128(reinterpret_cast<__m128i *>(y0), _mm_cvttps_epi32(floorY));
        for (uint32_t lane = 0; lane < 4; lane++) {
            const float *row0 = &geometry.pixels[uint64_t(y0[lane]) * geometry.rowPixelCount + uint64_t(x0[lane])].r;
            const float *row1 = row0 + 4 * geometry.rowPixelCount;
            __m128 wx = _mm_set1_ps(tx[lane]), wy = _mm_set1_ps(ty[lane]);
            __m128 p00 = _mm_loadu_ps(row0), p01 = _mm_loadu_ps(row0 + 4);
            __m128 p10 = _mm_loadu_ps(row1), p11 = _mm_loadu_ps(row1 + 4);
            __m128 top = _mm_add_ps(p00, _mm_mul_ps(_mm_sub_ps(p01, p00), wx));
            __m128 bottom = _mm_add_ps(p10, _mm_mul_ps(_mm_sub_ps(p11, p10), wx));
            _mm_storeu_ps(&colors[i + lane].r, _mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(bottom, top), wy)));
        }
    }
#endif
    for (; i < count; i++) {
        colors[i] = SampleAt<false>(geometry, xMode, yMode, x[i], y[i]);
    }
}
