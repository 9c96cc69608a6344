#include "pixmap/FPMImageOperations.h"

#include <cmath>
#include <cstring>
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

// std::floor(v), by truncation where that is exact (|v| < 2^31): without SSE4.1 the library's
// floor is a call, which costs as much as the rest of a bilinear fetch. x - 0.5 is never -0, so
// the sign of a zero result cannot differ from the library's.
inline float Floor(float v)
{
    if (v > -2147483648.0f && v < 2147483648.0f) {
        float truncated = static_cast<float>(static_cast<int32_t>(v));
        return truncated > v ? truncated - 1.0f : truncated;
    }
    return std::floor(v);
}

#ifndef __SSE2__
float Lerp(float a, float b, float w) { return a + (b - a) * w; }
#endif

// The values of a map's pixels as the samplers read them, by storage: a float map's as they are,
// a compact map's codes through its tables, and a tile of a compact map's values decoded once for
// many samples. At gives pixel (x, y) of the map; with SSE2, Load gives it as r, g, b, a in the
// four lanes.
struct FloatTexels {
    const unsigned char *pixels;
    uint64_t rowBytes;

    const unsigned char *Address(int64_t x, int64_t y) const
    {
        return pixels + uint64_t(y) * rowBytes + uint64_t(x) * sizeof(FPMColor);
    }
    FPMColor At(int64_t x, int64_t y) const
    {
        FPMColor value;
        memcpy(&value, Address(x, y), sizeof value);
        return value;
    }
#ifdef __SSE2__
    __m128 Load(int64_t x, int64_t y) const { return _mm_loadu_ps(reinterpret_cast<const float *>(Address(x, y))); }
    // Pixels (x, y), (x + 1, y), (x, y + 1) and (x + 1, y + 1), from one address.
    void LoadBlock(int64_t x, int64_t y, __m128 *block) const
    {
        const float *top = reinterpret_cast<const float *>(Address(x, y));
        const float *bottom = reinterpret_cast<const float *>(reinterpret_cast<const unsigned char *>(top) + rowBytes);
        block[0] = _mm_loadu_ps(top);
        block[1] = _mm_loadu_ps(top + 4);
        block[2] = _mm_loadu_ps(bottom);
        block[3] = _mm_loadu_ps(bottom + 4);
    }
#endif
};

template <typename Code>
struct CompactTexels {
    const unsigned char *pixels;
    uint64_t rowBytes;
    const float *colour;
    const float *alpha;

    void Codes(int64_t x, int64_t y, Code *codes) const
    {
        memcpy(codes, pixels + uint64_t(y) * rowBytes + uint64_t(x) * 4 * sizeof(Code), 4 * sizeof(Code));
    }
    FPMColor At(int64_t x, int64_t y) const
    {
        Code c[4];
        Codes(x, y, c);
        return {colour[c[0]], colour[c[1]], colour[c[2]], alpha[c[3]]};
    }
    // The values of the `count` pixels from (x, y) on, channel by channel into `out`.
    void DecodeRow(int64_t x, int64_t y, int64_t count, FPMColor *out) const
    {
        const unsigned char *codes = pixels + uint64_t(y) * rowBytes + uint64_t(x) * 4 * sizeof(Code);
        for (int64_t i = 0; i < count; i++, codes += 4 * sizeof(Code)) {
            Code c[4];
            memcpy(c, codes, sizeof c);
            out[i].r = colour[c[0]];
            out[i].g = colour[c[1]];
            out[i].b = colour[c[2]];
            out[i].a = alpha[c[3]];
        }
    }
#ifdef __SSE2__
    __m128 Load(int64_t x, int64_t y) const
    {
        Code c[4];
        Codes(x, y, c);
        return _mm_setr_ps(colour[c[0]], colour[c[1]], colour[c[2]], alpha[c[3]]);
    }
    void LoadBlock(int64_t x, int64_t y, __m128 *block) const
    {
        block[0] = Load(x, y);
        block[1] = Load(x + 1, y);
        block[2] = Load(x, y + 1);
        block[3] = Load(x + 1, y + 1);
    }
#endif
};

// The values of the pixels from (originX, originY) on, width columns a row, addressed in the
// coordinates of the whole map.
struct TileTexels {
    const FPMColor *values;
    int64_t originX, originY;
    int64_t width;

    const FPMColor *Address(int64_t x, int64_t y) const { return values + (y - originY) * width + (x - originX); }
    FPMColor At(int64_t x, int64_t y) const { return *Address(x, y); }
#ifdef __SSE2__
    __m128 Load(int64_t x, int64_t y) const { return _mm_loadu_ps(&Address(x, y)->r); }
    void LoadBlock(int64_t x, int64_t y, __m128 *block) const
    {
        const float *top = &Address(x, y)->r;
        block[0] = _mm_loadu_ps(top);
        block[1] = _mm_loadu_ps(top + 4);
        block[2] = _mm_loadu_ps(top + 4 * width);
        block[3] = _mm_loadu_ps(top + 4 * width + 4);
    }
#endif
};

// Calls sample(texels, width, height) with the texels of the map's storage; false for a null or
// empty map.
template <typename Sample>
bool WithTexels(FloatPixMapRef map, Sample sample)
{
    FPMStorageLayout layout = FPMGetStorageLayout(map);
    if (layout.width == 0 || layout.height == 0) return false;
    const auto *pixels = static_cast<const unsigned char *>(layout.pixels);
    switch (layout.storage) {
    case kFPMStorage8:
        sample(CompactTexels<uint8_t>{pixels, layout.rowBytes, layout.colourTable, layout.alphaTable}, layout.width,
               layout.height);
        return true;
    case kFPMStorage16:
        sample(CompactTexels<uint16_t>{pixels, layout.rowBytes, layout.colourTable, layout.alphaTable}, layout.width,
               layout.height);
        return true;
    default:
        sample(FloatTexels{pixels, layout.rowBytes}, layout.width, layout.height);
        return true;
    }
}

#ifdef __SSE2__
// p00 + (p01 - p00) wx, the same for p10 and p11, then the two rows blended by wy, all four
// channels at once, with the same operations in the same order as channel by channel.
inline __m128 Blend(__m128 p00, __m128 p01, __m128 p10, __m128 p11, float wx, float wy)
{
    __m128 vx = _mm_set1_ps(wx), vy = _mm_set1_ps(wy);
    __m128 top = _mm_add_ps(p00, _mm_mul_ps(_mm_sub_ps(p01, p00), vx));
    __m128 bottom = _mm_add_ps(p10, _mm_mul_ps(_mm_sub_ps(p11, p10), vx));
    return _mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(bottom, top), vy));
}
#endif

// The bilinear blend of the four pixels, channel by channel.
template <typename Texels>
[[gnu::always_inline]] inline FPMColor Interpolate(const Texels &texels, int64_t x0, int64_t x1, int64_t y0,
                                                   int64_t y1, float wx, float wy)
{
#ifdef __SSE2__
    FPMColor result;
    _mm_storeu_ps(&result.r, Blend(texels.Load(x0, y0), texels.Load(x1, y0), texels.Load(x0, y1),
                                   texels.Load(x1, y1), wx, wy));
    return result;
#else
    const FPMColor p00 = texels.At(x0, y0), p01 = texels.At(x1, y0);
    const FPMColor p10 = texels.At(x0, y1), p11 = texels.At(x1, y1);
    FPMColor result;
    result.r = Lerp(Lerp(p00.r, p01.r, wx), Lerp(p10.r, p11.r, wx), wy);
    result.g = Lerp(Lerp(p00.g, p01.g, wx), Lerp(p10.g, p11.g, wx), wy);
    result.b = Lerp(Lerp(p00.b, p01.b, wx), Lerp(p10.b, p11.b, wx), wy);
    result.a = Lerp(Lerp(p00.a, p01.a, wx), Lerp(p10.a, p11.a, wx), wy);
    return result;
#endif
}

template <bool kCubic, typename Texels>
[[gnu::always_inline]] inline FPMColor SampleAt(const Texels &texels, int64_t width, int64_t height, FPMWrapMode xMode,
                                                FPMWrapMode yMode, float x, float y)
{
    float fx = x - 0.5f;
    float fy = y - 0.5f;
    float floorX = Floor(fx);
    float floorY = Floor(fy);
    int64_t x0 = FloorIndex(floorX);
    int64_t y0 = FloorIndex(floorY);
    float tx = fx - floorX;
    float ty = fy - floorY;

    int64_t x1 = WrapIndex(x0 + 1, width, xMode);
    x0 = WrapIndex(x0, width, xMode);
    int64_t y1 = WrapIndex(y0 + 1, height, yMode);
    y0 = WrapIndex(y0, height, yMode);

    float wx = tx, wy = ty;
    if constexpr (kCubic) {
        // The cubic Hermite curve with zero slope at both pixel centres.
        wx = tx * tx * (3.0f - 2.0f * tx);
        wy = ty * ty * (3.0f - 2.0f * ty);
    }
    return Interpolate(texels, x0, x1, y0, y1, wx, wy);
}

template <bool kCubic>
FPMColor Sample(FloatPixMapRef map, FPMWrapMode xMode, FPMWrapMode yMode, float x, float y)
{
    FPMColor result = kFPMColorInvalid;
    WithTexels(map, [&](const auto &texels, int64_t width, int64_t height) {
        result = SampleAt<kCubic>(texels, width, height, xMode, yMode, x, y);
    });
    return result;
}

template <typename Texels>
void SampleLinearBatch(const Texels &texels, int64_t width, int64_t height, FPMWrapMode xMode, FPMWrapMode yMode,
                       const float *x, const float *y, uint32_t count, FPMColor *colors)
{
    uint32_t i = 0;
#ifdef __SSE2__
    // Four points at a time while all four pixel pairs lie inside the map, where no edge mode
    // applies: the floor by truncation (exact below 2^31, and fx is never -0: x - 0.5 is +0 at
    // x = 0.5), the fractions and the interpolation as SampleAt does them. Points near an edge,
    // far outside or NaN take SampleAt.
    const __m128 half = _mm_set1_ps(0.5f), one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
    const __m128 lastX = _mm_set1_ps(static_cast<float>(width - 2));
    const __m128 lastY = _mm_set1_ps(static_cast<float>(height - 2));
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
                colors[lane] = SampleAt<false>(texels, width, height, xMode, yMode, x[lane], y[lane]);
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
            __m128 block[4];
            texels.LoadBlock(x0[lane], y0[lane], block);
            _mm_storeu_ps(&colors[i + lane].r, Blend(block[0], block[1], block[2], block[3], tx[lane], ty[lane]));
        }
    }
#endif
    for (; i < count; i++) {
        colors[i] = SampleAt<false>(texels, width, height, xMode, yMode, x[i], y[i]);
    }
}

// Points a compact map's batch takes at a time (the 121 samples of an output pixel together), and
// the most pixels it decodes for them at once.
constexpr uint32_t kTileChunk = 128;
constexpr int64_t kTilePixels = 256;

// floor(v) for the v that truncate exactly (|v| < 2^31), or a negative value for the others and
// NaN, which the callers take for outside.
inline float FloorInside(float v)
{
    if (!(v > -2147483648.0f && v < 2147483648.0f)) return -1.0f;
    float truncated = static_cast<float>(static_cast<int32_t>(v));
    return truncated > v ? truncated - 1.0f : truncated;
}

// The smallest and largest floor(x[k] - 0.5) and floor(y[k] - 0.5) of n >= 1 points; false when
// one of them is negative or NaN, or a coordinate lies beyond 2^31, where the bounds mean nothing.
// x - 0.5 and the floor both keep the order of their arguments, so the bounds are the floors of
// the extreme coordinates, and only those four are floored.
bool ChunkBounds(const float *x, const float *y, uint32_t n, float *minX, float *maxX, float *minY, float *maxY)
{
    float lowX = x[0], highX = x[0], lowY = y[0], highY = y[0];
    bool unordered = x[0] != x[0] || y[0] != y[0];
    uint32_t k = 1;
#ifdef __SSE2__
    if (n >= 4) {
        __m128 vLowX = _mm_loadu_ps(x), vHighX = vLowX, vLowY = _mm_loadu_ps(y), vHighY = vLowY;
        __m128 nan = _mm_or_ps(_mm_cmpunord_ps(vLowX, vLowX), _mm_cmpunord_ps(vLowY, vLowY));
        for (k = 4; k + 4 <= n; k += 4) {
            __m128 vx = _mm_loadu_ps(x + k), vy = _mm_loadu_ps(y + k);
            nan = _mm_or_ps(nan, _mm_or_ps(_mm_cmpunord_ps(vx, vx), _mm_cmpunord_ps(vy, vy)));
            vLowX = _mm_min_ps(vLowX, vx);
            vHighX = _mm_max_ps(vHighX, vx);
            vLowY = _mm_min_ps(vLowY, vy);
            vHighY = _mm_max_ps(vHighY, vy);
        }
        alignas(16) float lanes[4][4];
        _mm_store_ps(lanes[0], vLowX);
        _mm_store_ps(lanes[1], vHighX);
        _mm_store_ps(lanes[2], vLowY);
        _mm_store_ps(lanes[3], vHighY);
        unordered = _mm_movemask_ps(nan) != 0;
        lowX = highX = lanes[0][0];
        lowY = highY = lanes[2][0];
        for (int lane = 0; lane < 4; lane++) {
            lowX = lanes[0][lane] < lowX ? lanes[0][lane] : lowX;
            highX = lanes[1][lane] > highX ? lanes[1][lane] : highX;
            lowY = lanes[2][lane] < lowY ? lanes[2][lane] : lowY;
            highY = lanes[3][lane] > highY ? lanes[3][lane] : highY;
        }
    }
#endif
    for (; k < n; k++) {
        unordered = unordered || x[k] != x[k] || y[k] != y[k];
        lowX = x[k] < lowX ? x[k] : lowX;
        highX = x[k] > highX ? x[k] : highX;
        lowY = y[k] < lowY ? y[k] : lowY;
        highY = y[k] > highY ? y[k] : highY;
    }
    *minX = FloorInside(lowX - 0.5f);
    *maxX = FloorInside(highX - 0.5f);
    *minY = FloorInside(lowY - 0.5f);
    *maxY = FloorInside(highY - 0.5f);
    // A coordinate beyond 2^31 floors to -1 (FloorInside) and fails here too.
    return !unordered && *minX >= 0.0f && *minY >= 0.0f && *maxX >= 0.0f && *maxY >= 0.0f;
}

// The batch of a compact map. The samples of one output pixel lie close together, so most
// chunks of them read only a few pixels, each many times: those pixels are decoded once into a
// tile and the chunk is sampled from it, with the same arithmetic on the same values. A chunk
// that reaches an edge, or spreads over more pixels than it has samples, reads the codes.
template <typename Code>
void SampleCompactBatch(const CompactTexels<Code> &texels, int64_t width, int64_t height, FPMWrapMode xMode,
                        FPMWrapMode yMode, const float *x, const float *y, uint32_t count, FPMColor *colors)
{
    for (uint32_t start = 0; start < count; start += kTileChunk) {
        const uint32_t n = count - start < kTileChunk ? count - start : kTileChunk;
        const float *cx = x + start, *cy = y + start;
        // The pixels the bilinear reads of the chunk need, when every one lies inside the map:
        // columns floor(x - 0.5) and one more, rows likewise.
        float minX, maxX, minY, maxY;
        bool inside = ChunkBounds(cx, cy, n, &minX, &maxX, &minY, &maxY);
        inside = inside && maxX <= static_cast<float>(width - 2) && maxY <= static_cast<float>(height - 2);
        const int64_t tileWidth = inside ? int64_t(maxX) - int64_t(minX) + 2 : 0;
        const int64_t tileHeight = inside ? int64_t(maxY) - int64_t(minY) + 2 : 0;
        if (!inside || tileWidth * tileHeight > kTilePixels || tileWidth * tileHeight > 2 * int64_t(n)) {
            SampleLinearBatch(texels, width, height, xMode, yMode, cx, cy, n, colors + start);
            continue;
        }
        FPMColor values[kTilePixels];
        const TileTexels tile = {values, int64_t(minX), int64_t(minY), tileWidth};
        for (int64_t row = 0; row < tileHeight; row++) {
            texels.DecodeRow(tile.originX, tile.originY + row, tileWidth, values + row * tileWidth);
        }
        SampleLinearBatch(tile, width, height, xMode, yMode, cx, cy, n, colors + start);
    }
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

namespace {

// FPMTurnHalfway on pixels of the type's size, whatever they hold.
template <typename Pixel>
void TurnHalfway(const FPMStorageLayout &layout)
{
    auto *pixels = static_cast<unsigned char *>(layout.pixels);
    const uint32_t width = layout.width, height = layout.height;
    for (uint32_t y = 0; y < (height + 1) / 2; y++) {
        auto *top = reinterpret_cast<Pixel *>(pixels + uint64_t(y) * layout.rowBytes);
        auto *bottom = reinterpret_cast<Pixel *>(pixels + uint64_t(height - 1 - y) * layout.rowBytes);
        // The middle row of an odd height turns onto itself: half of it changes places.
        uint32_t count = top == bottom ? width / 2 : width;
        for (uint32_t x = 0; x < count; x++) {
            std::swap(top[x], bottom[width - 1 - x]);
        }
    }
}

} // namespace

void FPMTurnHalfway(FloatPixMapRef map)
{
    FPMStorageLayout layout = FPMGetStorageLayout(map);
    switch (layout.bytesPerPixel) {
    case 4:
        TurnHalfway<uint32_t>(layout);
        break;
    case 8:
        TurnHalfway<uint64_t>(layout);
        break;
    case sizeof(FPMColor):
        TurnHalfway<FPMColor>(layout);
        break;
    default:
        break;  // an empty map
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
    FPMStorageLayout layout = FPMGetStorageLayout(map);
    if (layout.width == 0 || layout.height == 0) {
        for (uint32_t i = 0; i < count; i++) colors[i] = kFPMColorInvalid;
        return;
    }
    const auto *pixels = static_cast<const unsigned char *>(layout.pixels);
    switch (layout.storage) {
    case kFPMStorage8:
        SampleCompactBatch(CompactTexels<uint8_t>{pixels, layout.rowBytes, layout.colourTable, layout.alphaTable},
                           layout.width, layout.height, xMode, yMode, x, y, count, colors);
        break;
    case kFPMStorage16:
        SampleCompactBatch(CompactTexels<uint16_t>{pixels, layout.rowBytes, layout.colourTable, layout.alphaTable},
                           layout.width, layout.height, xMode, yMode, x, y, count, colors);
        break;
    default:
        SampleLinearBatch(FloatTexels{pixels, layout.rowBytes}, layout.width, layout.height, xMode, yMode, x, y, count,
                          colors);
        break;
    }
}
