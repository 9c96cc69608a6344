#include "pixmap/FPMImageOperations.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "pixmap/FPMPixelLoop.h"

#ifndef KARTOVEL_PIXMAP_SAMPLER_TEXELS
#define KARTOVEL_PIXMAP_SAMPLER_TEXELS
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNoValue = std::numeric_limits<float>::quiet_NaN(); // skipped by the extremes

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

float Lerp(float a, float b, float w) { return a + (b - a) * w; }

// The values of a map's pixels as the samplers read them, by storage: a float map's as they are,
// a compact map's codes through its tables, and a tile of a compact map's values decoded once for
// many samples. At gives pixel (x, y) of the map; the vector code reads the float maps and tiles
// through Address.
struct FloatTexels {
    const unsigned char *pixels;
    uint64_t rowBytes;

    const unsigned char *Address(int64_t x, int64_t y) const
    {
        return pixels + uint64_t(y) * rowBytes + uint64_t(x) * sizeof(FPMColor);
    }
    [[gnu::always_inline]] FPMColor At(int64_t x, int64_t y) const
    {
        FPMColor value;
        memcpy(&value, Address(x, y), sizeof value);
        return value;
    }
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
    [[gnu::always_inline]] FPMColor At(int64_t x, int64_t y) const
    {
        Code c[4];
        Codes(x, y, c);
        return {colour[c[0]], colour[c[1]], colour[c[2]], alpha[c[3]]};
    }
    // The values of the `count` pixels from (x, y) on into planes of one channel each, `stride`
    // floats apart, from `at` on.
    void DecodePlanes(int64_t x, int64_t y, int64_t count, float *planes, size_t stride, size_t at) const
    {
        const unsigned char *codes = pixels + uint64_t(y) * rowBytes + uint64_t(x) * 4 * sizeof(Code);
        for (int64_t i = 0; i < count; i++, codes += 4 * sizeof(Code)) {
            Code c[4];
            memcpy(c, codes, sizeof c);
            planes[at + size_t(i)] = colour[c[0]];
            planes[stride + at + size_t(i)] = colour[c[1]];
            planes[2 * stride + at + size_t(i)] = colour[c[2]];
            planes[3 * stride + at + size_t(i)] = alpha[c[3]];
        }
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
};

// The values of the pixels from (originX, originY) on, width columns a row, addressed in the
// coordinates of the whole map.
struct TileTexels {
    const FPMColor *values;
    int64_t originX, originY;
    int64_t width;

    const FPMColor *Address(int64_t x, int64_t y) const { return values + (y - originY) * width + (x - originX); }
    FPMColor At(int64_t x, int64_t y) const { return *Address(x, y); }
};

// Calls sample(texels, width, height) with the texels of the map's storage; false for a null or
// empty map.
template <typename Sample>
bool WithTexels(FPMPixMapRef map, Sample sample)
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

// The colour of a blend whose four alphas differ: each pixel's colour weighted by its alpha too,
// divided by the blended alpha, so that a transparent pixel (transparent black, say) gives no
// colour to its neighbours; where the blended alpha is 0 the colour is 0.
[[gnu::noinline]] void WeighColourByAlpha(const FPMColor &p00, const FPMColor &p01, const FPMColor &p10,
                                          const FPMColor &p11, float wx, float wy, FPMColor *result)
{
    const float alpha = result->a;
    const auto channel = [&](float c00, float c01, float c10, float c11) {
        if (alpha == 0.0f) return 0.0f;
        return Lerp(Lerp(p00.a * c00, p01.a * c01, wx), Lerp(p10.a * c10, p11.a * c11, wx), wy) / alpha;
    };
    result->r = channel(p00.r, p01.r, p10.r, p11.r);
    result->g = channel(p00.g, p01.g, p10.g, p11.g);
    result->b = channel(p00.b, p01.b, p10.b, p11.b);
}

// Whether the bilinear blend of a point must weigh its colours by alpha: its four alphas differ
// and the blend is not opaque. The vector code blends every point straight; the batch takes each
// of its points whose alpha is not 1 once more through SampleAt, which weighs the ones that need it.
inline bool WeighsByAlpha(float blended, float a00, float a01, float a10, float a11)
{
    return blended != 1.0f && !(a00 == a01 && a00 == a10 && a00 == a11);
}

// The bilinear blend of the four pixels, channel by channel; the colour weighted by alpha where
// WeighsByAlpha says.
template <typename Texels>
[[gnu::always_inline]] inline FPMColor Interpolate(const Texels &texels, int64_t x0, int64_t x1, int64_t y0,
                                                   int64_t y1, float wx, float wy)
{
    const FPMColor p00 = texels.At(x0, y0), p01 = texels.At(x1, y0);
    const FPMColor p10 = texels.At(x0, y1), p11 = texels.At(x1, y1);
    FPMColor result;
    result.r = Lerp(Lerp(p00.r, p01.r, wx), Lerp(p10.r, p11.r, wx), wy);
    result.g = Lerp(Lerp(p00.g, p01.g, wx), Lerp(p10.g, p11.g, wx), wy);
    result.b = Lerp(Lerp(p00.b, p01.b, wx), Lerp(p10.b, p11.b, wx), wy);
    result.a = Lerp(Lerp(p00.a, p01.a, wx), Lerp(p10.a, p11.a, wx), wy);
    if (WeighsByAlpha(result.a, p00.a, p01.a, p10.a, p11.a)) WeighColourByAlpha(p00, p01, p10, p11, wx, wy, &result);
    return result;
}

template <typename Texels>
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

    return Interpolate(texels, x0, x1, y0, y1, tx, ty);
}

FPMColor Sample(FPMPixMapRef map, FPMWrapMode xMode, FPMWrapMode yMode, float x, float y)
{
    FPMColor result = kFPMColorInvalid;
    WithTexels(map, [&](const auto &texels, int64_t width, int64_t height) {
        result = SampleAt(texels, width, height, xMode, yMode, x, y);
    });
    return result;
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

} // namespace
#endif

// The bilinear fetch of many points is compiled for every instruction set Highway targets, and
// chosen at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pixmap/FPMImageOperations.cpp"
#include <hwy/foreach_target.h>

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace kartovel {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR
// A pixel's r, g, b and a in the four lanes of one vector.
using PixelTag = hn::FixedTag<float, 4>;
using PixelVec = hn::Vec<PixelTag>;

// Pixels (x, y), (x + 1, y), (x, y + 1) and (x + 1, y + 1), from one address where the storage
// holds floats.
HWY_INLINE void LoadBlock(const FloatTexels &texels, int64_t x, int64_t y, PixelVec *block)
{
    const PixelTag d;
    const float *top = reinterpret_cast<const float *>(texels.Address(x, y));
    const float *bottom = reinterpret_cast<const float *>(texels.Address(x, y) + texels.rowBytes);
    block[0] = hn::LoadU(d, top);
    block[1] = hn::LoadU(d, top + 4);
    block[2] = hn::LoadU(d, bottom);
    block[3] = hn::LoadU(d, bottom + 4);
}

HWY_INLINE void LoadBlock(const TileTexels &texels, int64_t x, int64_t y, PixelVec *block)
{
    const PixelTag d;
    const float *top = &texels.Address(x, y)->r;
    block[0] = hn::LoadU(d, top);
    block[1] = hn::LoadU(d, top + 4);
    block[2] = hn::LoadU(d, top + 4 * texels.width);
    block[3] = hn::LoadU(d, top + 4 * texels.width + 4);
}

template <typename Code>
HWY_INLINE void LoadBlock(const CompactTexels<Code> &texels, int64_t x, int64_t y, PixelVec *block)
{
    const PixelTag d;
    const FPMColor pixels[4] = {texels.At(x, y), texels.At(x + 1, y), texels.At(x, y + 1), texels.At(x + 1, y + 1)};
    for (int k = 0; k < 4; k++) {
        block[k] = hn::LoadU(d, &pixels[k].r);
    }
}

// p00 + (p01 - p00) wx, the same for p10 and p11, then the two rows blended by wy, all four
// channels at once, with the same operations in the same order as Interpolate.
HWY_INLINE PixelVec Blend(const PixelVec *block, float wx, float wy)
{
    const PixelTag d;
    const auto vx = hn::Set(d, wx), vy = hn::Set(d, wy);
    const auto top = hn::Add(block[0], hn::Mul(hn::Sub(block[1], block[0]), vx));
    const auto bottom = hn::Add(block[2], hn::Mul(hn::Sub(block[3], block[2]), vx));
    return hn::Add(top, hn::Mul(hn::Sub(bottom, top), vy));
}
#endif

#if HWY_TARGET != HWY_SCALAR
// Where the vector holds the pixels of several points side by side (8 or 16 lanes), their blocks
// are blended together: each point's four lanes see the same operations as Blend's.
template <typename Texels>
constexpr bool kBlendsSideBySide = false;
template <>
constexpr bool kBlendsSideBySide<FloatTexels> = true;
template <>
constexpr bool kBlendsSideBySide<TileTexels> = true;

// The top-left pixel of a point's block, and how many floats lie between it and the pixel below
// (unused on the targets of four lanes, which blend one point at a time).
[[maybe_unused]] HWY_INLINE const float *BlockTop(const FloatTexels &texels, int64_t x, int64_t y)
{
    return reinterpret_cast<const float *>(texels.Address(x, y));
}
[[maybe_unused]] HWY_INLINE size_t BlockRowFloats(const FloatTexels &texels)
{
    return size_t(texels.rowBytes / sizeof(float));
}
[[maybe_unused]] HWY_INLINE const float *BlockTop(const TileTexels &texels, int64_t x, int64_t y)
{
    return &texels.Address(x, y)->r;
}
[[maybe_unused]] HWY_INLINE size_t BlockRowFloats(const TileTexels &texels) { return size_t(texels.width) * 4; }

// The four floats at each of the addresses plus `offset`, side by side (the first lowest).
template <class D>
HWY_INLINE hn::Vec<D> SideBySide(D d, const float *const *top, size_t offset)
{
    const hn::Half<D> dh;
    if constexpr (hn::MaxLanes(D()) == 8) {
        return hn::Combine(d, hn::LoadU(dh, top[1] + offset), hn::LoadU(dh, top[0] + offset));
    } else {
        const hn::Half<decltype(dh)> dq;
        return hn::Combine(d, hn::Combine(dh, hn::LoadU(dq, top[3] + offset), hn::LoadU(dq, top[2] + offset)),
                           hn::Combine(dh, hn::LoadU(dq, top[1] + offset), hn::LoadU(dq, top[0] + offset)));
    }
}

// The points of one vector of lanes, all of whose blocks lie inside the map: their colours, a
// group of points (a quarter of the lanes) a vector at a time.
template <class D, typename Texels>
HWY_INLINE void BlendSideBySide(D d, const Texels &texels, const int32_t *x0, const int32_t *y0, hn::Vec<D> tx,
                                hn::Vec<D> ty, FPMColor *colors)
{
    constexpr size_t kLanes = hn::MaxLanes(D());
    constexpr size_t kGroup = kLanes / 4;
    const size_t below = BlockRowFloats(texels);
    for (size_t group = 0; group < 4; group++) {
        HWY_ALIGN int32_t spread[kLanes];
        for (size_t lane = 0; lane < kLanes; lane++) spread[lane] = int32_t(group * kGroup + lane / 4);
        const auto indices = hn::SetTableIndices(d, spread);
        const float *top[kGroup];
        for (size_t k = 0; k < kGroup; k++) {
            top[k] = BlockTop(texels, x0[group * kGroup + k], y0[group * kGroup + k]);
        }
        const auto p00 = SideBySide(d, top, 0), p01 = SideBySide(d, top, 4);
        const auto p10 = SideBySide(d, top, below), p11 = SideBySide(d, top, below + 4);
        const auto vx = hn::TableLookupLanes(tx, indices), vy = hn::TableLookupLanes(ty, indices);
        const auto upper = hn::Add(p00, hn::Mul(hn::Sub(p01, p00), vx));
        const auto lower = hn::Add(p10, hn::Mul(hn::Sub(p11, p10), vx));
        hn::StoreU(hn::Add(upper, hn::Mul(hn::Sub(lower, upper), vy)), d, &colors[group * kGroup].r);
    }
}
#endif

// SampleAt at each point. A vector of points at a time: where both pixel pairs lie inside the
// map no edge mode applies, and the floor is the truncation (exact from 0 to 2^31, and fx is
// never -0: x - 0.5 is +0 at x = 0.5); the fractions and the blend are SampleAt's. Points near
// an edge, far outside or NaN take SampleAt itself.
template <typename Texels>
void LinearBatch(const Texels &texels, int64_t width, int64_t height, FPMWrapMode xMode, FPMWrapMode yMode,
                 const float *x, const float *y, uint32_t count, FPMColor *colors)
{
    uint32_t i = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<float> d;
    const hn::RebindToSigned<decltype(d)> di;
    const PixelTag dp;
    constexpr size_t kMaxLanes = hn::MaxLanes(decltype(d)());
    const size_t lanes = hn::Lanes(d);
    const auto half = hn::Set(d, 0.5f), zero = hn::Zero(d), limit = hn::Set(d, 2147483648.0f);
    // The last columns and rows where a pixel block begins, compared as integers: as floats they
    // would round up beyond 2^24.
    const auto lastX = hn::Set(di, static_cast<int32_t>(width - 2 < INT32_MAX ? width - 2 : INT32_MAX));
    const auto lastY = hn::Set(di, static_cast<int32_t>(height - 2 < INT32_MAX ? height - 2 : INT32_MAX));
    HWY_ALIGN float tx[kMaxLanes], ty[kMaxLanes], inside[kMaxLanes];
    HWY_ALIGN int32_t x0[kMaxLanes], y0[kMaxLanes];
    for (; i + lanes <= count; i += lanes) {
        const auto fx = hn::Sub(hn::LoadU(d, x + i), half);
        const auto fy = hn::Sub(hn::LoadU(d, y + i), half);
        // NaN fails the comparisons; the other lanes are converted as 0.
        const auto reach = hn::And(hn::And(hn::Ge(fx, zero), hn::Lt(fx, limit)),
                                   hn::And(hn::Ge(fy, zero), hn::Lt(fy, limit)));
        const auto columns = hn::ConvertTo(di, hn::IfThenElseZero(reach, fx));
        const auto rows = hn::ConvertTo(di, hn::IfThenElseZero(reach, fy));
        const auto floorX = hn::ConvertTo(d, columns), floorY = hn::ConvertTo(d, rows);
        const auto blocks =
            hn::And(reach, hn::RebindMask(d, hn::And(hn::Not(hn::Gt(columns, lastX)), hn::Not(hn::Gt(rows, lastY)))));
        const auto fractionX = hn::Sub(fx, floorX), fractionY = hn::Sub(fy, floorY);
        hn::Store(fractionX, d, tx);
        hn::Store(fractionY, d, ty);
        hn::Store(columns, di, x0);
        hn::Store(rows, di, y0);
        if constexpr (kBlendsSideBySide<Texels> && (kMaxLanes == 8 || kMaxLanes == 16)) {
            if (lanes == kMaxLanes && hn::AllTrue(d, blocks)) {
                BlendSideBySide(d, texels, x0, y0, fractionX, fractionY, colors + i);
                continue;
            }
        }
        if (hn::AllTrue(d, blocks)) {
            for (size_t lane = 0; lane < lanes; lane++) {
                PixelVec block[4];
                LoadBlock(texels, x0[lane], y0[lane], block);
                hn::StoreU(Blend(block, tx[lane], ty[lane]), dp, &colors[i + lane].r);
            }
            continue;
        }
        hn::Store(hn::IfThenElseZero(blocks, hn::Set(d, 1.0f)), d, inside);
        for (size_t lane = 0; lane < lanes; lane++) {
            if (inside[lane] != 0.0f) {
                PixelVec block[4];
                LoadBlock(texels, x0[lane], y0[lane], block);
                hn::StoreU(Blend(block, tx[lane], ty[lane]), dp, &colors[i + lane].r);
            } else {
                colors[i + lane] = SampleAt(texels, width, height, xMode, yMode, x[i + lane], y[i + lane]);
            }
        }
    }
    // The last points as one more vector, filled up with copies of the last point, whose colours
    // are dropped: the same lanes, so the same bits, as a longer batch would give them.
    if (i < count && count >= lanes) {
        HWY_ALIGN float lastX[kMaxLanes], lastY[kMaxLanes];
        HWY_ALIGN FPMColor last[kMaxLanes];
        const uint32_t rest = count - i;
        for (size_t lane = 0; lane < lanes; lane++) {
            lastX[lane] = x[lane < rest ? i + lane : count - 1];
            lastY[lane] = y[lane < rest ? i + lane : count - 1];
        }
        LinearBatch(texels, width, height, xMode, yMode, lastX, lastY, static_cast<uint32_t>(lanes), last);
        memcpy(colors + i, last, rest * sizeof(FPMColor));
        return;
    }
#endif
    for (; i < count; i++) {
        colors[i] = SampleAt(texels, width, height, xMode, yMode, x[i], y[i]);
    }
}

#if HWY_TARGET != HWY_SCALAR
// A tile of up to kPlaneTables vectors of pixels, held channel by channel: the four pixels of a
// point's block are looked up by index among the lanes of those vectors for a whole vector of
// points at once, and blended channel by channel with Blend's operations in Blend's order.
// AVX-512 looks a lane up among two vectors in one instruction: there a tile may hold twice as
// many vectors for the same number of lookups, and takes the footprints of up to 128 pixels.
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
constexpr bool kPairLookups = true;
constexpr size_t kPlaneTables = 8;

// The lanes of low and high at index & 31 (low's from 0 to 15, high's from 16 to 31).
HWY_INLINE hn::Vec512<float> LookUpPair(hn::Vec512<float> low, hn::Vec512<float> high, hn::Vec512<int32_t> index)
{
    return hn::Vec512<float>{_mm512_permutex2var_ps(low.raw, index.raw, high.raw)};
}
#else
constexpr bool kPairLookups = false;
constexpr size_t kPlaneTables = 4;
#endif

// The truncation of lanes that lie in [0, 2^31), as ConvertTo gives it: AVX-512's conversion
// alone, without the fix-up of lanes beyond the range of int32_t that no lane here needs.
template <class DI>
HWY_INLINE hn::Vec<DI> TruncateInside(DI di, hn::Vec<hn::RebindToFloat<DI>> v)
{
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
    (void)di;
    return hn::Vec<DI>{_mm512_cvttps_epi32(v.raw)};
#else
    return hn::ConvertTo(di, v);
#endif
}

struct TilePlanes {
    const float *planes;  // r, g, b and a, `stride` floats apart, pixel k of the tile at k, one float after them
    size_t stride;
    int32_t originX, originY, width;
};

// The points, every one of whose blocks lies inside the tile of at most kTables vectors of pixels.
template <size_t kTables>
void SampleTilePlanes(const TilePlanes &tile, const float *x, const float *y, uint32_t count, FPMColor *colors)
{
    const hn::ScalableTag<float> d;
    const hn::RebindToSigned<decltype(d)> di;
    using V = hn::Vec<decltype(d)>;
    using VI = hn::Vec<decltype(di)>;
    constexpr size_t kMaxLanes = hn::MaxLanes(decltype(d)());
    const size_t lanes = hn::Lanes(d);
    const auto half = hn::Set(d, 0.5f);
    const auto originX = hn::Set(di, tile.originX), originY = hn::Set(di, tile.originY);
    const auto width = hn::Set(di, tile.width);
    const auto laneMask = hn::Set(di, static_cast<int32_t>(lanes - 1));
    // Each pixel's value, and the difference to the value of the pixel on its right (for a row's
    // last pixel, and beyond the tile, a difference no point looks up): the difference of its
    // block's two upper or lower pixels, the same subtraction of the same values as Blend's.
    V tables[4][kTables], differences[4][kTables];
    for (size_t c = 0; c < 4; c++) {
        for (size_t t = 0; t < kTables; t++) {
            const float *plane = tile.planes + c * tile.stride + t * lanes;
            tables[c][t] = hn::Load(d, plane);
            differences[c][t] = hn::Sub(hn::LoadU(d, plane + 1), tables[c][t]);
        }
    }
    // The vectors are looked up one at a time, or two at a time.
    constexpr size_t kSteps = kPairLookups ? (kTables + 1) / 2 : kTables;
    constexpr size_t kStepTables = kPairLookups ? 2 : 1;
    // The lane of each point's pixel, and which of the steps holds it.
    struct Where {
        VI index;
        decltype(hn::IndicesFromVec(d, hn::Zero(di))) lane;
        hn::Mask<decltype(d)> beyond[kSteps > 1 ? kSteps - 1 : 1];
    };
    const auto where = [&](VI index) HWY_ATTR __attribute__((always_inline)) {
        Where at;
        if constexpr (kPairLookups) {
            at.index = index;
        } else {
            at.lane = hn::IndicesFromVec(d, hn::And(index, laneMask));
        }
        for (size_t t = 1; t < kSteps; t++) {
            const auto last = static_cast<int32_t>(t * kStepTables * lanes - 1);
            at.beyond[t - 1] = hn::RebindMask(d, hn::Gt(index, hn::Set(di, last)));
        }
        return at;
    };
    const auto lookUp = [&](const V *table, const Where &at) HWY_ATTR __attribute__((always_inline)) {
        const auto step = [&](size_t t) HWY_ATTR __attribute__((always_inline)) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
            // An odd last vector is paired with itself: no index reaches beyond it.
            return LookUpPair(table[2 * t], table[2 * t + 1 < kTables ? 2 * t + 1 : 2 * t], at.index);
#else
            return hn::TableLookupLanes(table[t], at.lane);
#endif
        };
        V value = step(0);
        for (size_t t = 1; t < kSteps; t++) {
            value = hn::IfThenElse(at.beyond[t - 1], step(t), value);
        }
        return value;
    };
    const auto points = [&](const float *px, const float *py, FPMColor *out) HWY_ATTR __attribute__((always_inline)) {
        const auto fx = hn::Sub(hn::LoadU(d, px), half), fy = hn::Sub(hn::LoadU(d, py), half);
        const auto columns = TruncateInside(di, fx), rows = TruncateInside(di, fy);
        const auto vx = hn::Sub(fx, hn::ConvertTo(d, columns)), vy = hn::Sub(fy, hn::ConvertTo(d, rows));
        const auto index = hn::Add(hn::Mul(hn::Sub(rows, originY), width), hn::Sub(columns, originX));
        const auto below = hn::Add(index, width);
        const Where at00 = where(index), at10 = where(below);
        // The channels unrolled, so that the results stay in registers for the interleaving.
        V result[4];
#pragma GCC unroll 4
        for (size_t c = 0; c < 4; c++) {
            const V p00 = lookUp(tables[c], at00), p10 = lookUp(tables[c], at10);
            const V top = hn::Add(p00, hn::Mul(lookUp(differences[c], at00), vx));
            const V bottom = hn::Add(p10, hn::Mul(lookUp(differences[c], at10), vx));
            result[c] = hn::Add(top, hn::Mul(hn::Sub(bottom, top), vy));
        }
        hn::StoreInterleaved4(result[0], result[1], result[2], result[3], d, &out->r);
    };
    uint32_t i = 0;
    for (; i + lanes <= count; i += static_cast<uint32_t>(lanes)) {
        points(x + i, y + i, colors + i);
    }
    if (i < count) {
        // The last points filled up with copies of the last one, whose colours are dropped.
        HWY_ALIGN float lastX[kMaxLanes], lastY[kMaxLanes];
        HWY_ALIGN FPMColor last[kMaxLanes];
        for (size_t lane = 0; lane < lanes; lane++) {
            lastX[lane] = x[i + lane < count ? i + lane : count - 1];
            lastY[lane] = y[i + lane < count ? i + lane : count - 1];
        }
        points(lastX, lastY, last);
        memcpy(colors + i, last, (count - i) * sizeof(FPMColor));
    }
}
#endif

#if HWY_TARGET != HWY_SCALAR
// SampleTilePlanes for a tile of `tables` vectors (1 to kPlaneTables).
template <size_t kTables = 1>
HWY_INLINE void SampleTile(const TilePlanes &tile, size_t tables, const float *x, const float *y, uint32_t count,
                           FPMColor *colors)
{
    if constexpr (kTables < kPlaneTables) {
        if (tables > kTables) {
            SampleTile<kTables + 1>(tile, tables, x, y, count, colors);
            return;
        }
    }
    SampleTilePlanes<kTables>(tile, x, y, count, colors);
}
#endif

// The smallest and largest floor(x[k] - 0.5) and floor(y[k] - 0.5) of n >= 1 points; false when
// one of them is negative or NaN, or a coordinate lies beyond 2^31, where the bounds mean nothing.
// x - 0.5 and the floor both keep the order of their arguments, so the bounds are the floors of
// the extreme coordinates, and only those four are floored. (Highway's Min and Max treat NaN
// differently by target; any NaN fails the bounds, whatever they are.)
bool ChunkBounds(const float *x, const float *y, uint32_t n, float *minX, float *maxX, float *minY, float *maxY)
{
    float lowX = x[0], highX = x[0], lowY = y[0], highY = y[0];
    bool unordered = x[0] != x[0] || y[0] != y[0];
    uint32_t k = 1;
    const hn::ScalableTag<float> d;
    const size_t lanes = hn::Lanes(d);
    if (n >= lanes) {
        auto vLowX = hn::LoadU(d, x), vHighX = vLowX, vLowY = hn::LoadU(d, y), vHighY = vLowY;
        auto nan = hn::Or(hn::IsNaN(vLowX), hn::IsNaN(vLowY));
        for (k = static_cast<uint32_t>(lanes); k + lanes <= n; k += static_cast<uint32_t>(lanes)) {
            const auto vx = hn::LoadU(d, x + k), vy = hn::LoadU(d, y + k);
            nan = hn::Or(nan, hn::Or(hn::IsNaN(vx), hn::IsNaN(vy)));
            vLowX = hn::Min(vLowX, vx);
            vHighX = hn::Max(vHighX, vx);
            vLowY = hn::Min(vLowY, vy);
            vHighY = hn::Max(vHighY, vy);
        }
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
        // The last points as one more vector, read under a mask (which touches no memory beyond
        // them), the other lanes holding the first point: the bounds are those of the points.
        if (k < n) {
            const auto last = hn::FirstN(d, n - k);
            const auto vx = hn::IfThenElse(last, hn::MaskedLoad(last, d, x + k), hn::Set(d, x[0]));
            const auto vy = hn::IfThenElse(last, hn::MaskedLoad(last, d, y + k), hn::Set(d, y[0]));
            nan = hn::Or(nan, hn::Or(hn::IsNaN(vx), hn::IsNaN(vy)));
            vLowX = hn::Min(vLowX, vx);
            vHighX = hn::Max(vHighX, vx);
            vLowY = hn::Min(vLowY, vy);
            vHighY = hn::Max(vHighY, vy);
            k = n;
        }
#endif
        unordered = !hn::AllFalse(d, nan);
        lowX = hn::GetLane(hn::MinOfLanes(d, vLowX));
        highX = hn::GetLane(hn::MaxOfLanes(d, vHighX));
        lowY = hn::GetLane(hn::MinOfLanes(d, vLowY));
        highY = hn::GetLane(hn::MaxOfLanes(d, vHighY));
    }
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
            LinearBatch(texels, width, height, xMode, yMode, cx, cy, n, colors + start);
            continue;
        }
#if HWY_TARGET != HWY_SCALAR
        const hn::ScalableTag<float> d;
        const int64_t lanes = int64_t(hn::Lanes(d));
        if (tileWidth * tileHeight <= int64_t(kPlaneTables) * lanes) {
            constexpr size_t kStride = kPlaneTables * hn::MaxLanes(decltype(d)());
            // One float more, which the differences of the last pixel read.
            HWY_ALIGN float planes[4 * kStride + 1];
            for (int64_t row = 0; row < tileHeight; row++) {
                texels.DecodePlanes(int64_t(minX), int64_t(minY) + row, tileWidth, planes, kStride,
                                    size_t(row * tileWidth));
            }
            const TilePlanes tile = {planes, kStride, int32_t(minX), int32_t(minY), int32_t(tileWidth)};
            SampleTile(tile, size_t((tileWidth * tileHeight + lanes - 1) / lanes), cx, cy, n, colors + start);
            continue;
        }
#endif
        FPMColor values[kTilePixels];
        const TileTexels tile = {values, int64_t(minX), int64_t(minY), tileWidth};
        for (int64_t row = 0; row < tileHeight; row++) {
            texels.DecodeRow(tile.originX, tile.originY + row, tileWidth, values + row * tileWidth);
        }
        LinearBatch(tile, width, height, xMode, yMode, cx, cy, n, colors + start);
    }
}

void SampleFloatBatch(const FloatTexels &texels, int64_t width, int64_t height, FPMWrapMode xMode,
                      FPMWrapMode yMode, const float *x, const float *y, uint32_t count, FPMColor *colors)
{
    LinearBatch(texels, width, height, xMode, yMode, x, y, count, colors);
}

void SampleCompact8Batch(const CompactTexels<uint8_t> &texels, int64_t width, int64_t height, FPMWrapMode xMode,
                         FPMWrapMode yMode, const float *x, const float *y, uint32_t count, FPMColor *colors)
{
    SampleCompactBatch(texels, width, height, xMode, yMode, x, y, count, colors);
}

void SampleCompact16Batch(const CompactTexels<uint16_t> &texels, int64_t width, int64_t height, FPMWrapMode xMode,
                          FPMWrapMode yMode, const float *x, const float *y, uint32_t count, FPMColor *colors)
{
    SampleCompactBatch(texels, width, height, xMode, yMode, x, y, count, colors);
}

} // namespace HWY_NAMESPACE
} // namespace kartovel
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace kartovel {
HWY_EXPORT(SampleFloatBatch);
HWY_EXPORT(SampleCompact8Batch);
HWY_EXPORT(SampleCompact16Batch);
} // namespace kartovel

namespace {

void TakeExtreme(float v, float &low, float &high)
{
    if (!std::isfinite(v)) return;
    if (v < low) low = v;
    if (v > high) high = v;
}

// A compact map holds codes, and its values are those of its tables: each channel's codes in use
// are marked in one pass, without a look-up, and their values taken once each.
template <typename Code, typename Take>
void CompactExtremes(const FPMStorageLayout &layout, size_t codes, Take &&take)
{
    std::vector<uint8_t> used(codes * 4, 0);
    for (uint64_t y = 0; y < layout.height; y++) {
        const auto *row = static_cast<const unsigned char *>(layout.pixels) + y * layout.rowBytes;
        for (uint64_t x = 0; x < layout.width; x++) {
            Code c[4];
            std::memcpy(c, row + x * layout.bytesPerPixel, sizeof c);
            used[c[0]] = used[codes + c[1]] = used[2 * codes + c[2]] = used[3 * codes + c[3]] = 1;
        }
    }
    for (size_t k = 0; k < codes; k++) {
        const float colour = layout.colourTable[k], alpha = layout.alphaTable[k];
        take({used[k] ? colour : kNoValue, used[codes + k] ? colour : kNoValue, used[2 * codes + k] ? colour : kNoValue,
              used[3 * codes + k] ? alpha : kNoValue});
    }
}

} // namespace

void FPMForEachPixelF(FPMPixMapRef map, FPMPixelFunctionF function, void *context)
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

void FPMTurnHalfway(FPMPixMapRef map)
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

void FPMScaleValues(FPMPixMapRef map, FPMColor scale, FPMColor bias)
{
    FPMVisitPixels(map, [scale, bias](FPMColor *pixel, uint32_t, uint32_t) {
        pixel->r = scale.r * pixel->r + bias.r;
        pixel->g = scale.g * pixel->g + bias.g;
        pixel->b = scale.b * pixel->b + bias.b;
        pixel->a = scale.a * pixel->a + bias.a;
    });
}

void FPMFindExtremes(FPMPixMapRef map, FPMColor *outMin, FPMColor *outMax)
{
    if (map == nullptr || outMin == nullptr || outMax == nullptr || FPMGetWidth(map) == 0 || FPMGetHeight(map) == 0) {
        if (outMin != nullptr) *outMin = kFPMColorInvalid;
        if (outMax != nullptr) *outMax = kFPMColorInvalid;
        return;
    }
    FPMColor low = {kInfinity, kInfinity, kInfinity, kInfinity};
    FPMColor high = {-kInfinity, -kInfinity, -kInfinity, -kInfinity};
    auto take = [&low, &high](const FPMColor &pixel) {
        TakeExtreme(pixel.r, low.r, high.r);
        TakeExtreme(pixel.g, low.g, high.g);
        TakeExtreme(pixel.b, low.b, high.b);
        TakeExtreme(pixel.a, low.a, high.a);
    };
    const FPMStorageLayout layout = FPMGetStorageLayout(map);
    if (layout.storage == kFPMStorageFloat) {
        FPMVisitPixels(map, [&take](FPMColor *pixel, uint32_t, uint32_t) { take(*pixel); });
    } else if (layout.storage == kFPMStorage8) {
        CompactExtremes<uint8_t>(layout, 256, take);
    } else {
        CompactExtremes<uint16_t>(layout, 65536, take);
    }
    *outMin = low;
    *outMax = high;
}

FPMColor FPMSampleLinear(FPMPixMapRef map, FPMWrapMode xMode, FPMWrapMode yMode, float x, float y)
{
    return Sample(map, xMode, yMode, x, y);
}

namespace {

// The points of a batch whose blended alpha is not 1, once more through SampleAt, whose blend
// weighs colours by alpha where the four alphas differ. The vector code blends straight, with the
// same alpha bits as SampleAt's on every target, so the points taken again are the same
// everywhere; an opaque map costs one comparison a point.
void WeighBatchByAlpha(FPMPixMapRef map, FPMWrapMode xMode, FPMWrapMode yMode, const float *x, const float *y,
                       uint32_t count, FPMColor *colors)
{
    uint32_t i = 0;
    while (i < count && colors[i].a == 1.0f) i++;
    if (i == count) return;
    WithTexels(map, [&](const auto &texels, int64_t width, int64_t height) {
        for (; i < count; i++) {
            if (colors[i].a != 1.0f) colors[i] = SampleAt(texels, width, height, xMode, yMode, x[i], y[i]);
        }
    });
}

} // namespace

void FPMSampleLinearBatch(FPMPixMapRef map, FPMWrapMode xMode, FPMWrapMode yMode, const float *x, const float *y,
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
        HWY_DYNAMIC_DISPATCH(kartovel::SampleCompact8Batch)(
            CompactTexels<uint8_t>{pixels, layout.rowBytes, layout.colourTable, layout.alphaTable}, layout.width,
            layout.height, xMode, yMode, x, y, count, colors);
        break;
    case kFPMStorage16:
        HWY_DYNAMIC_DISPATCH(kartovel::SampleCompact16Batch)(
            CompactTexels<uint16_t>{pixels, layout.rowBytes, layout.colourTable, layout.alphaTable}, layout.width,
            layout.height, xMode, yMode, x, y, count, colors);
        break;
    default:
        HWY_DYNAMIC_DISPATCH(kartovel::SampleFloatBatch)(FloatTexels{pixels, layout.rowBytes}, layout.width,
                                                         layout.height, xMode, yMode, x, y, count, colors);
        break;
    }
    WeighBatchByAlpha(map, xMode, yMode, x, y, count, colors);
}

#endif // HWY_ONCE
