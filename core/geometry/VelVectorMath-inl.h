// Arc sine, sine, cosine and logarithm of whole vectors of floats, for the code that Highway compiles once
// for every instruction set (include it after <hwy/highway.h> in such a file, as Highway's own
// -inl.h headers are included).
//
// Every target gives the same bits for the same input: only operations that round exactly as
// IEEE single precision prescribes (Add, Sub, Mul, Div, Sqrt), comparisons, selections and bit
// operations, each multiply and add kept apart (Highway's MulAdd is fused on some targets only),
// in the same order on every target. Highway's Min, Max and Round are not used: they treat NaN or
// halfway cases differently from target to target; nor is Ne on floats, which is false for NaN on
// AVX2 and AVX-512 and true elsewhere (Not(Eq) is true for NaN everywhere).

// Per-target include guard, as Highway's headers have it.
#if defined(KARTOVEL_GEOMETRY_VEL_VECTOR_MATH_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KARTOVEL_GEOMETRY_VEL_VECTOR_MATH_INL_H_
#undef KARTOVEL_GEOMETRY_VEL_VECTOR_MATH_INL_H_
#else
#define KARTOVEL_GEOMETRY_VEL_VECTOR_MATH_INL_H_
#endif

#include <cmath>
#include <cstdint>
#include <cstring>

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace kartovel {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The float whose bits are `bits`, in every lane.
template <class D>
HWY_INLINE hn::Vec<D> VelFloatBits(D d, uint32_t bits)
{
    return hn::BitCast(d, hn::Set(hn::RebindToUnsigned<D>(), bits));
}

// The nearest integer to v, halfway cases to even, for |v| < 2^22: adding and subtracting
// 1.5 * 2^23 leaves no bits below the units, and the addition rounds as IEEE does.
template <class D>
HWY_INLINE hn::Vec<D> VelRoundToEven(D d, hn::Vec<D> v)
{
    const auto shift = hn::Set(d, 12582912.0f);
    return hn::Sub(hn::Add(v, shift), shift);
}

// For a lambda that takes vectors: inlined into its caller, so that no local function passes
// vectors in registers. GCC 12 lets such a function return with the upper halves of the AVX
// registers in use (no vzeroupper on the way out of the dispatched call), and the SSE code that
// runs after it then waits on every instruction.
#ifndef VEL_INLINE_LAMBDA
#define VEL_INLINE_LAMBDA __attribute__((always_inline))
#endif

// Loops over count elements a vector at a time: body(i, n) for the elements from i on, n of them,
// n being Lanes(d) but for the last vector, which may hold fewer.
template <class D, class Body>
HWY_INLINE void VelForEachVector(D d, size_t count, Body body)
{
    const size_t lanes = hn::Lanes(d);
    for (size_t i = 0; i < count; i += lanes) {
        body(i, count - i < lanes ? count - i : lanes);
    }
}

// Whether this target loads and stores a vector's first lanes under a mask without touching the
// memory of the others (AVX2's vmaskmovps, AVX-512's masked moves). Elsewhere Highway's masked
// load and store read the whole vector, which may reach beyond the array, and a partial vector
// goes through a copy.
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
inline constexpr bool kVelMaskedLanes = true;
#else
inline constexpr bool kVelMaskedLanes = false;
#endif

// The n floats from p on (n at most Lanes(d)), the lanes beyond them 0.
template <class D>
HWY_INLINE hn::Vec<D> VelLoadN(D d, const float *HWY_RESTRICT p, size_t n)
{
    if (HWY_LIKELY(n == hn::Lanes(d))) {
        return hn::LoadU(d, p);
    }
    if constexpr (kVelMaskedLanes) {
        // Straight from memory: a copy through the stack would stall the load behind the
        // narrower stores of the copy.
        return hn::MaskedLoad(hn::FirstN(d, n), d, p);
    } else {
        HWY_ALIGN float lanes[hn::MaxLanes(D())] = {};
        memcpy(lanes, p, n * sizeof(float));
        return hn::Load(d, lanes);
    }
}

// Stores the first n lanes of v (n at most Lanes(d)) from p on.
template <class D>
HWY_INLINE void VelStoreN(D d, hn::Vec<D> v, float *HWY_RESTRICT p, size_t n)
{
    if (HWY_LIKELY(n == hn::Lanes(d))) {
        hn::StoreU(v, d, p);
        return;
    }
    if constexpr (kVelMaskedLanes) {
        hn::BlendedStore(v, hn::FirstN(d, n), d, p);
    } else {
        HWY_ALIGN float lanes[hn::MaxLanes(D())];
        hn::Store(v, d, lanes);
        memcpy(p, lanes, n * sizeof(float));
    }
}

namespace vel_detail {

// p0 + t (p1 + t (p2 + t (p3 + t p4))), then times t: the arc sine's rational part.
template <class D>
HWY_INLINE hn::Vec<D> AsinPolynomial(D d, hn::Vec<D> t)
{
    auto q = hn::Add(VelFloatBits(d, 0x3cc6141eu), hn::Mul(t, VelFloatBits(d, 0x3d2cb694u)));
    q = hn::Add(VelFloatBits(d, 0x3d3a3f25u), hn::Mul(t, q));
    q = hn::Add(VelFloatBits(d, 0x3d9980f2u), hn::Mul(t, q));
    q = hn::Add(VelFloatBits(d, 0x3e2aaae4u), hn::Mul(t, q));
    return hn::Mul(t, q);
}

} // namespace vel_detail

// The arc sine, by Sun's fdlibm algorithm for single precision with Moshier's polynomial (the one
// glibc's asinf uses, and which gives its results bit for bit). Each lane takes its branch's
// result; a branch that no lane of the vector takes is not computed, which spares the square
// root and the division where the lanes agree (neighbouring samples mostly do). The branch tests
// on the bits of |x| are comparisons of |x|, the bits of non-negative floats being in the order
// of their values. NaN for |x| > 1 and for NaN.
template <class D>
HWY_INLINE hn::Vec<D> VelAsin(D d, hn::Vec<D> x)
{
    const auto one = hn::Set(d, 1.0f), half = hn::Set(d, 0.5f);
    const auto halfPiHigh = VelFloatBits(d, 0x3fc90fdbu), halfPiLow = VelFloatBits(d, 0xb33bbd2eu);
    const auto quarterPiHigh = VelFloatBits(d, 0x3f490fdbu);
    const auto a = hn::Abs(x);
    const auto isSmall = hn::Lt(a, half);  // false for NaN, which the large branch turns into NaN

    // |x| < 0.5: x + x (t p(t)), t = x x.
    hn::Vec<D> r = hn::Zero(d);
    if (!hn::AllFalse(d, isSmall)) {
        r = hn::Add(x, hn::Mul(x, vel_detail::AsinPolynomial(d, hn::Mul(x, x))));
    }
    if (!hn::AllTrue(d, isSmall)) {
        // 0.5 <= |x| < 1, from t = (1 - |x|) / 2 and its square root s.
        const auto t = hn::Mul(hn::Sub(one, a), half);
        const auto p = vel_detail::AsinPolynomial(d, t);
        const auto s = hn::Sqrt(t);
        // |x| >= 0.975: pi/2 - (2 (s + s p) - pi/2 low part).
        const auto u = hn::Add(s, hn::Mul(s, p));
        auto large = hn::Sub(halfPiHigh, hn::Sub(hn::Add(u, u), halfPiLow));
        const auto isHigh = hn::Ge(a, VelFloatBits(d, 0x3f79999au));
        if (!hn::AllTrue(d, hn::Or(isSmall, isHigh))) {
            // Otherwise with w, s cut to its upper 12 mantissa bits, and c = (t - w w) / (s + w):
            // pi/4 - ((2 s p - (pi/2 low part - 2 c)) - (pi/4 - 2 w)).
            const auto w = hn::And(s, VelFloatBits(d, 0xfffff000u));
            const auto c = hn::Div(hn::Sub(t, hn::Mul(w, w)), hn::Add(s, w));
            const auto pp = hn::Sub(hn::Mul(hn::Add(s, s), p), hn::Sub(halfPiLow, hn::Add(c, c)));
            const auto middle = hn::Sub(quarterPiHigh, hn::Sub(pp, hn::Sub(quarterPiHigh, hn::Add(w, w))));
            large = hn::IfThenElse(isHigh, large, middle);
        }
        large = hn::Xor(large, hn::And(x, VelFloatBits(d, 0x80000000u)));  // the sign of x
        r = hn::IfThenElse(isSmall, r, large);
    }

    // |x| = 1: x pi/2 high + x pi/2 low; |x| < 2^-27: x itself.
    const auto ends = hn::Add(hn::Mul(x, halfPiHigh), hn::Mul(x, halfPiLow));
    r = hn::IfThenElse(hn::Lt(a, VelFloatBits(d, 0x32000000u)), x, r);
    r = hn::IfThenElse(hn::Eq(a, one), ends, r);
    // Beyond +-1 (and NaN) t is negative or NaN, and so is its square root: r is NaN already.
    return r;
}

// Arguments up to this magnitude are reduced to [-pi/4, pi/4] by VelSinCos's three-part pi/2:
// q pi/2 is then exact to far more bits than a float holds. Larger ones go to the C library.
inline constexpr float kVelSinCosReductionLimit = 8192.0f;

namespace vel_detail {

// sin(r) for |r| <= pi/4: Moshier's minimax polynomial of the Cephes library.
template <class D>
HWY_INLINE hn::Vec<D> SinPolynomial(D d, hn::Vec<D> r, hn::Vec<D> z)
{
    auto s = hn::Add(hn::Mul(hn::Set(d, -1.9515295891e-4f), z), hn::Set(d, 8.3321608736e-3f));
    s = hn::Add(hn::Mul(s, z), hn::Set(d, -1.6666654611e-1f));
    return hn::Add(hn::Mul(hn::Mul(s, z), r), r);
}

// cos(r) for |r| <= pi/4, z = r r: the same library's polynomial.
template <class D>
HWY_INLINE hn::Vec<D> CosPolynomial(D d, hn::Vec<D> z)
{
    auto c = hn::Add(hn::Mul(hn::Set(d, 2.443315711809948e-5f), z), hn::Set(d, -1.388731625493765e-3f));
    c = hn::Add(hn::Mul(c, z), hn::Set(d, 4.166664568298827e-2f));
    c = hn::Mul(hn::Mul(c, z), z);
    c = hn::Sub(c, hn::Mul(hn::Set(d, 0.5f), z));
    return hn::Add(c, hn::Set(d, 1.0f));
}

// x reduced by the nearest multiple q of pi/2, in three parts whose products with q are exact, to
// r in [-pi/4, pi/4], with q as an integer; lanes beyond kVelSinCosReductionLimit (and NaN) are
// reduced as 0, and are not in inRange.
template <class D>
HWY_INLINE void ReduceQuadrant(D d, hn::Vec<D> x, hn::Vec<D> *r, hn::Vec<hn::RebindToSigned<D>> *quadrant,
                               hn::Mask<D> *inRange)
{
    const hn::RebindToSigned<D> di;
    *inRange = hn::Le(hn::Abs(x), hn::Set(d, kVelSinCosReductionLimit));
    const auto v = hn::IfThenElseZero(*inRange, x);
    const auto q = VelRoundToEven(d, hn::Mul(v, hn::Set(d, 0.636619747f)));  // 2 / pi
    auto reduced = hn::Sub(v, hn::Mul(q, hn::Set(d, 1.5703125f)));
    reduced = hn::Sub(reduced, hn::Mul(q, hn::Set(d, 4.837512969970703125e-4f)));
    *r = hn::Sub(reduced, hn::Mul(q, hn::Set(d, 7.54978995489188216e-8f)));
    *quadrant = hn::ConvertTo(di, q);
}

// The lanes of x below pi/4 in magnitude (not NaN), for which ReduceQuadrant's nearest multiple
// of pi/2 is 0 (|x| 2/pi < 0.5): r is then x itself, exactly (x - 0 q), and the quadrant 0, which
// takes the sine's and the cosine's polynomials as they are, unsigned.
template <class D>
HWY_INLINE hn::Mask<D> BelowQuarterPi(D d, hn::Vec<D> x)
{
    return hn::Lt(hn::Abs(x), hn::Set(d, 0.785f));
}

// The C library's value of function for the lanes of x outside inRange, result's elsewhere.
template <class D, class Function>
HWY_INLINE hn::Vec<D> LibraryOutsideRange(D d, hn::Vec<D> x, hn::Vec<D> result, Function function)
{
    HWY_ALIGN float lanes[hn::MaxLanes(D())], results[hn::MaxLanes(D())];
    hn::Store(x, d, lanes);
    hn::Store(result, d, results);
    for (size_t i = 0; i < hn::Lanes(d); i++) {
        if (!(std::fabs(lanes[i]) <= kVelSinCosReductionLimit)) {
            results[i] = function(lanes[i]);
        }
    }
    return hn::Load(d, results);
}

} // namespace vel_detail

// The sine and cosine of x (radians), within 1.5 units in the last place for |x| <= pi. x is
// reduced to r in [-pi/4, pi/4] (vel_detail::ReduceQuadrant); the quadrant q mod 4 then picks
// +-sin(r) or +-cos(r) for each. Lanes beyond kVelSinCosReductionLimit, infinities and NaN take
// the C library's sinf and cosf (NaN for infinities and NaN).
template <class D>
HWY_INLINE void VelSinCos(D d, hn::Vec<D> x, hn::Vec<D> *sine, hn::Vec<D> *cosine)
{
    const auto tiny = hn::Set(d, 2.44140625e-4f);
    if (hn::AllTrue(d, vel_detail::BelowQuarterPi(d, x))) {
        const auto z = hn::Mul(x, x);
        *sine = hn::IfThenElse(hn::Lt(hn::Abs(x), tiny), x, vel_detail::SinPolynomial(d, x, z));
        *cosine = vel_detail::CosPolynomial(d, z);
        return;
    }
    const hn::RebindToSigned<D> di;
    hn::Vec<D> r;
    hn::Vec<decltype(di)> quadrant;
    hn::Mask<D> inRange;
    vel_detail::ReduceQuadrant(d, x, &r, &quadrant, &inRange);
    const auto z = hn::Mul(r, r);
    const auto s = vel_detail::SinPolynomial(d, r, z), c = vel_detail::CosPolynomial(d, z);

    // Quadrant 1 and 3 swap sine and cosine; the sine is negated in quadrants 2 and 3, the
    // cosine in 1 and 2.
    const auto swap = hn::RebindMask(d, hn::Ne(hn::And(quadrant, hn::Set(di, 1)), hn::Zero(di)));
    const auto sineSign = hn::BitCast(d, hn::ShiftLeft<30>(hn::And(quadrant, hn::Set(di, 2))));
    const auto cosineSign = hn::BitCast(d, hn::ShiftLeft<30>(hn::And(hn::Add(quadrant, hn::Set(di, 1)), hn::Set(di, 2))));
    auto sineResult = hn::Xor(hn::IfThenElse(swap, c, s), sineSign);
    // Below 2^-12 the sine rounds to x itself; taking it keeps the sign of -0.
    sineResult = hn::IfThenElse(hn::Lt(hn::Abs(x), tiny), x, sineResult);
    auto cosineResult = hn::Xor(hn::IfThenElse(swap, s, c), cosineSign);

    if (HWY_UNLIKELY(!hn::AllTrue(d, inRange))) {
        sineResult = vel_detail::LibraryOutsideRange(d, x, sineResult, [](float v) { return sinf(v); });
        cosineResult = vel_detail::LibraryOutsideRange(d, x, cosineResult, [](float v) { return cosf(v); });
    }
    *sine = sineResult;
    *cosine = cosineResult;
}

// The natural logarithm of x, by Sun's fdlibm algorithm for single precision (with FreeBSD's
// polynomial of four terms): x = 2^k (1 + f) with 1 + f in [sqrt(2)/2, sqrt(2)), log(1 + f) =
// f - s (f - R(s^2)) for s = f / (2 + f), and k log 2 in two parts. Both of fdlibm's final forms
// are computed and each lane takes its own. Within one unit in the last place; -infinity for 0,
// +infinity for +infinity, NaN below 0 and for NaN.
template <class D>
HWY_INLINE hn::Vec<D> VelLog(D d, hn::Vec<D> x)
{
    const hn::RebindToSigned<D> di;
    const auto zero = hn::Zero(d), one = hn::Set(d, 1.0f);
    // Subnormals are scaled into the normal range first.
    const auto tiny = hn::Lt(x, VelFloatBits(d, 0x00800000u));
    const auto scaled = hn::IfThenElse(tiny, hn::Mul(x, hn::Set(d, 33554432.0f)), x); // 2^25
    auto bits = hn::BitCast(di, scaled);
    auto k = hn::Sub(hn::ShiftRight<23>(bits), hn::Set(di, 127));
    k = hn::IfThenElse(hn::RebindMask(di, tiny), hn::Sub(k, hn::Set(di, 25)), k);
    bits = hn::And(bits, hn::Set(di, 0x007fffff));
    // Where the mantissa is at least sqrt(2), the exponent moves up one and x is halved.
    const auto i = hn::And(hn::Add(bits, hn::Set(di, 0x95f64 << 3)), hn::Set(di, 0x800000));
    const auto normal = hn::BitCast(d, hn::Or(bits, hn::Xor(i, hn::Set(di, 0x3f800000))));
    k = hn::Add(k, hn::ShiftRight<23>(i));
    const auto f = hn::Sub(normal, one);
    const auto s = hn::Div(f, hn::Add(hn::Set(d, 2.0f), f));
    const auto dk = hn::ConvertTo(d, k);
    const auto z = hn::Mul(s, s);
    const auto w = hn::Mul(z, z);
    const auto t1 = hn::Mul(w, hn::Add(VelFloatBits(d, 0x3eccce13u), hn::Mul(w, VelFloatBits(d, 0x3e789e26u))));
    const auto t2 = hn::Mul(z, hn::Add(VelFloatBits(d, 0x3f2aaaaau), hn::Mul(w, VelFloatBits(d, 0x3e91e9eeu))));
    const auto r = hn::Add(t2, t1);
    const auto lnHi = VelFloatBits(d, 0x3f317180u), lnLo = VelFloatBits(d, 0x3717f7d1u);
    // fdlibm's test of whether the mantissa lies far enough from 1 for the half square's form.
    const auto far = hn::Gt(hn::Or(hn::Sub(bits, hn::Set(di, 0x6147a << 3)), hn::Sub(hn::Set(di, 0x6b851 << 3), bits)),
                            hn::Zero(di));
    const auto hfsq = hn::Mul(hn::Mul(hn::Set(d, 0.5f), f), f);
    const auto farForm = hn::Sub(hn::Mul(dk, lnHi),
                                 hn::Sub(hn::Sub(hfsq, hn::Add(hn::Mul(s, hn::Add(hfsq, r)), hn::Mul(dk, lnLo))), f));
    const auto nearForm = hn::Sub(hn::Mul(dk, lnHi), hn::Sub(hn::Sub(hn::Mul(s, hn::Sub(f, r)), hn::Mul(dk, lnLo)), f));
    auto result = hn::IfThenElse(hn::RebindMask(d, far), farForm, nearForm);
    // The special values, by comparisons (NaN fails them all).
    const auto inf = hn::Set(d, HUGE_VALF);
    result = hn::IfThenElse(hn::Eq(x, inf), inf, result);
    result = hn::IfThenElse(hn::Eq(x, zero), hn::Neg(inf), result);
    result = hn::IfThenElse(hn::Ge(x, zero), result, hn::Set(d, NAN));
    return result;
}

// The cosine of x, exactly as VelSinCos gives it: the polynomial of the sine only where a lane's
// quadrant takes it, that of the cosine only where one's does not.
template <class D>
HWY_INLINE hn::Vec<D> VelCos(D d, hn::Vec<D> x)
{
    if (hn::AllTrue(d, vel_detail::BelowQuarterPi(d, x))) {
        return vel_detail::CosPolynomial(d, hn::Mul(x, x));
    }
    const hn::RebindToSigned<D> di;
    hn::Vec<D> r;
    hn::Vec<decltype(di)> quadrant;
    hn::Mask<D> inRange;
    vel_detail::ReduceQuadrant(d, x, &r, &quadrant, &inRange);
    const auto z = hn::Mul(r, r);
    const auto swap = hn::RebindMask(d, hn::Ne(hn::And(quadrant, hn::Set(di, 1)), hn::Zero(di)));
    hn::Vec<D> value;
    if (hn::AllFalse(d, swap)) {
        value = vel_detail::CosPolynomial(d, z);
    } else if (hn::AllTrue(d, swap)) {
        value = vel_detail::SinPolynomial(d, r, z);
    } else {
        value = hn::IfThenElse(swap, vel_detail::SinPolynomial(d, r, z), vel_detail::CosPolynomial(d, z));
    }
    const auto cosineSign = hn::BitCast(d, hn::ShiftLeft<30>(hn::And(hn::Add(quadrant, hn::Set(di, 1)), hn::Set(di, 2))));
    auto cosine = hn::Xor(value, cosineSign);
    if (HWY_UNLIKELY(!hn::AllTrue(d, inRange))) {
        cosine = vel_detail::LibraryOutsideRange(d, x, cosine, [](float v) { return cosf(v); });
    }
    return cosine;
}

} // namespace HWY_NAMESPACE
} // namespace kartovel
HWY_AFTER_NAMESPACE();

#endif // KARTOVEL_GEOMETRY_VEL_VECTOR_MATH_INL_H_
