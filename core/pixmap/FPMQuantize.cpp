#include "pixmap/FPMQuantize.h"

#include <cmath>
#include <cstring>

// The rows are quantised on vectors by code compiled for every instruction set Highway targets,
// chosen at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pixmap/FPMQuantize.cpp"
#include <hwy/foreach_target.h>

#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

#ifndef KARTOVEL_PIXMAP_QUANTIZER
#define KARTOVEL_PIXMAP_QUANTIZER
namespace {

struct Quantizer {
    bool clamp;
    bool emptySource;
    float top;    // the highest level, levels - 1
    float step;   // distance between two levels in the destination range
    float scale;  // source units to levels
    float offset; // sourceMin in levels
    float destMin;
};

} // namespace
#endif

HWY_BEFORE_NAMESPACE();
namespace kartovel {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Quantizes count floats in place, each as FPMQuantize describes: t = scale v - offset (with an
// empty source range 0, NaN staying NaN); with the clamp the smaller of t and top, then the larger
// of 0 and that, written as the comparisons they are (the smaller of NaN and top is top); t
// rounded to the nearest integer, halfway away from zero (truncated, plus or minus one where the
// part cut off is half or more: exact, and -0 stays -0 as roundf keeps it); level * step +
// destMin. Comparisons, selections and single roundings only: the same bits on every target.
template <class D>
HWY_INLINE hn::Vec<D> QuantizeVector(D d, const Quantizer &q, hn::Vec<D> v)
{
    const auto zero = hn::Zero(d), half = hn::Set(d, 0.5f), one = hn::Set(d, 1.0f);
    const auto top = hn::Set(d, q.top);
    hn::Vec<D> t;
    if (q.emptySource) {
        t = hn::IfThenElse(hn::Eq(v, v), zero, v);
    } else {
        t = hn::Sub(hn::Mul(hn::Set(d, q.scale), v), hn::Set(d, q.offset));
    }
    if (q.clamp) {
        t = hn::IfThenElse(hn::Lt(t, top), t, top);
        t = hn::IfThenElse(hn::Gt(t, zero), t, zero);
    }
    const auto truncated = hn::Trunc(t);
    const auto up = hn::Ge(hn::Abs(hn::Sub(t, truncated)), half);
    const auto level = hn::IfThenElse(up, hn::Add(truncated, hn::CopySign(one, t)), truncated);
    return hn::Add(hn::Mul(level, hn::Set(d, q.step)), hn::Set(d, q.destMin));
}

void QuantizeFloats(const Quantizer &q, float *values, size_t count)
{
    const hn::ScalableTag<float> d;
    const size_t lanes = hn::Lanes(d);
    auto quantize = [&](hn::Vec<decltype(d)> v) HWY_ATTR { return QuantizeVector(d, q, v); };
    size_t i = 0;
    for (; i + lanes <= count; i += lanes) {
        hn::StoreU(quantize(hn::LoadU(d, values + i)), d, values + i);
    }
    if (i < count) {
        HWY_ALIGN float rest[hn::MaxLanes(decltype(d)())] = {};
        memcpy(rest, values + i, (count - i) * sizeof(float));
        hn::Store(quantize(hn::Load(d, rest)), d, rest);
        memcpy(values + i, rest, (count - i) * sizeof(float));
    }
}

// QuantizeFloats of whole pixels (count a multiple of 4) from 0..1 to levels 0..255 with the
// clamp, each colour channel first raised to `exponent` (> 0) as powf raises it, the same levels:
// the power is estimated on vectors (Highway's exp and log, within a few units in the last place),
// and a colour whose estimate lies farther than 1/64 of a level from a rounding edge (k + 1/2)
// takes the estimate's level, the estimate being many thousand times closer to powf's value than
// that; the others (and values outside [FLT_MIN, 1], NaN, zero and subnormals) take powf's.
// False, with nothing changed, on a target of fewer than four lanes.
bool GammaQuantize8(const Quantizer &q, float exponent, float *values, size_t count)
{
    const hn::ScalableTag<float> d;
    const hn::RebindToSigned<decltype(d)> di;
    constexpr size_t kMaxLanes = hn::MaxLanes(decltype(d)());
    const size_t lanes = hn::Lanes(d);
    if (lanes < 4) {
        return false;
    }
    using V = hn::Vec<decltype(d)>;
    const auto colour = hn::RebindMask(d, hn::Not(hn::Eq(hn::And(hn::Iota(di, 0), hn::Set(di, 3)), hn::Set(di, 3))));
    const auto least = hn::Set(d, 1.17549435e-38f), one = hn::Set(d, 1.0f), half = hn::Set(d, 0.5f);
    const auto power = hn::Set(d, exponent), margin = hn::Set(d, 1.0f / 64.0f);
    const auto scale = hn::Set(d, q.scale), offset = hn::Set(d, q.offset);
    const auto step = hn::Set(d, q.step), destMin = hn::Set(d, q.destMin);
    // The pixels of one vector: its colours' levels from the estimates where they are clear, the
    // others through powf and QuantizeVector.
    const auto pixels = [&](float *at) HWY_ATTR {
        const V v = hn::LoadU(d, at);
        const auto inRange = hn::And(hn::Ge(v, least), hn::Le(v, one));
        const V estimate = hn::Exp(d, hn::Mul(power, hn::Log(d, hn::IfThenElse(inRange, v, one))));
        const V t = hn::Sub(hn::Mul(scale, estimate), offset);
        const auto nearEdge = hn::Lt(hn::Abs(hn::Sub(hn::Sub(t, hn::Floor(t)), half)), margin);
        const auto exact = hn::And(colour, hn::Or(hn::Not(inRange), nearEdge));
        const V level = hn::Add(hn::Mul(hn::Floor(hn::Add(t, half)), step), destMin);
        V raised = v;
        if (!hn::AllFalse(d, exact)) {
            HWY_ALIGN float lanesOf[kMaxLanes], take[kMaxLanes];
            hn::Store(v, d, lanesOf);
            hn::Store(hn::IfThenElseZero(exact, one), d, take);
            for (size_t k = 0; k < lanes; k++) {
                if (take[k] != 0.0f) lanesOf[k] = powf(lanesOf[k], exponent);
            }
            raised = hn::Load(d, lanesOf);
        }
        hn::StoreU(hn::IfThenElse(hn::AndNot(exact, colour), level, QuantizeVector(d, q, raised)), d, at);
    };
    size_t i = 0;
    for (; i + lanes <= count; i += lanes) {
        pixels(values + i);
    }
    if (i < count) {
        HWY_ALIGN float rest[kMaxLanes] = {};
        memcpy(rest, values + i, (count - i) * sizeof(float));
        pixels(rest);
        memcpy(values + i, rest, (count - i) * sizeof(float));
    }
    return true;
}

} // namespace HWY_NAMESPACE
} // namespace kartovel
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace kartovel {
HWY_EXPORT(QuantizeFloats);
HWY_EXPORT(GammaQuantize8);
} // namespace kartovel

namespace {

Quantizer MakeQuantizer(uint32_t levels, uint32_t options, float sourceMin, float sourceMax, float destMin,
                        float destMax)
{
    Quantizer quantize;
    quantize.clamp = (options & kFPMQuantizeClamp) != 0;
    quantize.emptySource = sourceMax == sourceMin;
    quantize.top = float(levels - 1u);
    // A single level has no spacing; 0 keeps 0 x step from turning into NaN.
    quantize.step = quantize.top != 0.0f ? (destMax - destMin) / quantize.top : 0.0f;
    quantize.scale = quantize.emptySource ? 0.0f : quantize.top / (sourceMax - sourceMin);
    quantize.offset = sourceMin * quantize.scale;
    quantize.destMin = destMin;
    return quantize;
}

} // namespace

void FPMQuantize(FPMPixMapRef map, uint32_t levels, uint32_t options, float sourceMin, float sourceMax,
                 float destMin, float destMax)
{
    if (map == nullptr) return;
    const Quantizer quantize = MakeQuantizer(levels, options, sourceMin, sourceMax, destMin, destMax);

    FPMColor *pixels;
    uint32_t width, height;
    uint64_t rowOffset;
    FPMGetIterationInformation(map, &pixels, &width, &height, &rowOffset);
    for (uint32_t y = 0; y < height; y++) {
        // All four channels of a row's pixels alike, as one run of floats.
        float *row = &pixels[uint64_t(y) * (width + rowOffset)].r;
        using namespace kartovel;
        HWY_DYNAMIC_DISPATCH(QuantizeFloats)(quantize, row, size_t(width) * 4);
    }
}

void FPMQuantizeWithGamma(FPMPixMapRef map, uint32_t levels, FPMGamma fromGamma, FPMGamma toGamma)
{
    if (map == nullptr) return;
    const float exponent = fromGamma / toGamma;  // as FPMApplyGamma raises
    const float top = float(levels - 1);
    if (levels == 256 && fromGamma != toGamma && exponent > 0.0f && exponent < HUGE_VALF &&
        FPMGetStorageLayout(map).storage == kFPMStorageFloat) {
        const Quantizer quantize = MakeQuantizer(levels, kFPMQuantizeClamp, 0.0f, 1.0f, 0.0f, top);
        FPMColor *pixels;
        uint32_t width, height;
        uint64_t rowOffset;
        FPMGetIterationInformation(map, &pixels, &width, &height, &rowOffset);
        bool done = true;
        for (uint32_t y = 0; y < height && done; y++) {
            float *row = &pixels[uint64_t(y) * (width + rowOffset)].r;
            using namespace kartovel;
            done = HWY_DYNAMIC_DISPATCH(GammaQuantize8)(quantize, exponent, row, size_t(width) * 4);
        }
        if (done) return;  // a target of fewer lanes declines before its first row
    }
    FPMApplyGamma(map, levels, fromGamma, toGamma);
    FPMQuantize(map, levels, kFPMQuantizeClamp, 0.0f, 1.0f, 0.0f, top);
}

#endif // HWY_ONCE
