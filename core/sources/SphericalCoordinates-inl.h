// The conversions between directions and latitude and longitude of SphericalPixelSource.h, on
// whole vectors of points, for the sources' Highway code (include it after <hwy/highway.h>).
// Lane by lane they compute exactly what VectorToCoordsRad, VectorFromCoordsRad and
// SphericalCoordinatesAs compute for one point: those are these functions on one lane.

#if defined(KARTOVEL_SOURCES_SPHERICAL_COORDINATES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KARTOVEL_SOURCES_SPHERICAL_COORDINATES_INL_H_
#undef KARTOVEL_SOURCES_SPHERICAL_COORDINATES_INL_H_
#else
#define KARTOVEL_SOURCES_SPHERICAL_COORDINATES_INL_H_
#endif

#include <cmath>

#include <hwy/highway.h>

#include "geometry/VelVectorMath-inl.h"
#include "sources/SphericalPixelSource.h"

HWY_BEFORE_NAMESPACE();
namespace kartovel {
namespace HWY_NAMESPACE {

// The C library's cosine and sine, lane by lane.
template <class D>
HWY_INLINE hn::Vec<D> SphericalLibraryCos(D d, hn::Vec<D> v)
{
    HWY_ALIGN float lanes[hn::MaxLanes(D())];
    hn::Store(v, d, lanes);
    for (size_t i = 0; i < hn::Lanes(d); i++) {
        lanes[i] = cosf(lanes[i]);
    }
    return hn::Load(d, lanes);
}

template <class D>
HWY_INLINE hn::Vec<D> SphericalLibrarySin(D d, hn::Vec<D> v)
{
    HWY_ALIGN float lanes[hn::MaxLanes(D())];
    hn::Store(v, d, lanes);
    for (size_t i = 0; i < hn::Lanes(d); i++) {
        lanes[i] = sinf(lanes[i]);
    }
    return hn::Load(d, lanes);
}

// Latitude and longitude in radians of directions of any length (VectorToCoordsRad):
// normalised as VelVectorNormal does it, latitude = asin(y), longitude = asin(x / |cos(lat)|)
// clamped to +-1, moved to the far side where z < 0; the north pole (normalised y exactly 1) is
// latitude pi/2, longitude 0, and the zero vector latitude and longitude 0.
template <class D>
HWY_INLINE void SphericalLatLongOfDirections(D d, hn::Vec<D> x, hn::Vec<D> y, hn::Vec<D> z, hn::Vec<D> *latitude,
                                             hn::Vec<D> *longitude)
{
    const auto zero = hn::Zero(d), one = hn::Set(d, 1.0f), minusOne = hn::Set(d, -1.0f);
    const auto squaredLength = hn::Add(hn::Add(hn::Mul(x, x), hn::Mul(y, y)), hn::Mul(z, z));
    const auto k = hn::Div(one, hn::Sqrt(squaredLength));
    const auto nonZero = hn::Not(hn::Eq(squaredLength, zero));  // true for NaN, which then spreads
    const auto nx = hn::IfThenElseZero(nonZero, hn::Mul(x, k));
    const auto ny = hn::IfThenElseZero(nonZero, hn::Mul(y, k));
    const auto nz = hn::IfThenElseZero(nonZero, hn::Mul(z, k));
    // The north pole: every longitude meets here, and 1 / cos(pi/2) would not be finite.
    const auto pole = hn::Eq(ny, one);

    const auto lat = hn::IfThenElse(pole, hn::Set(d, kHalfPiF), VelAsin(d, ny));
    const auto cosine = SphericalLibraryCos(d, lat);
    // Rounding can push the sine of the longitude past +-1: clamped by comparisons (a NaN
    // becomes -1).
    auto s = hn::Mul(hn::Abs(hn::Div(one, cosine)), nx);
    s = hn::IfThenElse(hn::Gt(s, minusOne), s, minusOne);
    s = hn::IfThenElse(hn::Lt(s, one), s, one);
    const auto t = VelAsin(d, hn::IfThenElse(pole, zero, s));  // 0 at the poles, whose arc sine is 0
    const auto back = hn::IfThenElse(hn::Ge(nx, zero), hn::Sub(hn::Set(d, kPiF), t), hn::Sub(hn::Set(d, -kPiF), t));
    const auto lon = hn::IfThenElse(hn::Lt(nz, zero), back, t);
    *latitude = lat;
    *longitude = hn::IfThenElse(pole, zero, lon);
}

// The unit directions of latitudes and longitudes in radians (VectorFromCoordsRad):
// (sin(lon) cos(lat), sin(lat), cos(lon) cos(lat)).
template <class D>
HWY_INLINE void SphericalDirectionsOfLatLong(D d, hn::Vec<D> latitude, hn::Vec<D> longitude, hn::Vec<D> *x,
                                             hn::Vec<D> *y, hn::Vec<D> *z)
{
    const auto latCosine = SphericalLibraryCos(d, latitude), latSine = SphericalLibrarySin(d, latitude);
    const auto lonCosine = SphericalLibraryCos(d, longitude), lonSine = SphericalLibrarySin(d, longitude);
    *x = hn::Mul(lonSine, latCosine);
    *y = latSine;
    *z = hn::Mul(lonCosine, latCosine);
}

// Points i to i + n - 1 (n at most Lanes(d)) of a source's batch arguments (see
// SphericalPixelSourceBatchFunction) as latitudes and longitudes in radians.
template <class D>
HWY_INLINE void SphericalLoadLatLongRad(D d, SphericalCoordinateType type, const float *x, const float *y,
                                        const float *z, size_t i, size_t n, hn::Vec<D> *latitude, hn::Vec<D> *longitude)
{
    const auto a = VelLoadN(d, x + i, n), b = VelLoadN(d, y + i, n);
    if (type == kCoordsVector) {
        SphericalLatLongOfDirections(d, a, b, VelLoadN(d, z + i, n), latitude, longitude);
    } else if (type == kCoordsLatLongDeg) {
        *latitude = hn::Mul(a, hn::Set(d, kDegreesToRadians));
        *longitude = hn::Mul(b, hn::Set(d, kDegreesToRadians));
    } else {
        *latitude = a;
        *longitude = b;
    }
}

// The same points as latitudes and longitudes in degrees (VectorToCoordsDeg for directions).
template <class D>
HWY_INLINE void SphericalLoadLatLongDeg(D d, SphericalCoordinateType type, const float *x, const float *y,
                                        const float *z, size_t i, size_t n, hn::Vec<D> *latitude, hn::Vec<D> *longitude)
{
    if (type == kCoordsLatLongDeg) {
        *latitude = VelLoadN(d, x + i, n);
        *longitude = VelLoadN(d, y + i, n);
        return;
    }
    SphericalLoadLatLongRad(d, type, x, y, z, i, n, latitude, longitude);
    *latitude = hn::Mul(*latitude, hn::Set(d, kRadToDegF));
    *longitude = hn::Mul(*longitude, hn::Set(d, kRadToDegF));
}

// The same points as directions: vectors as they are (not normalised), latitudes and longitudes
// as unit vectors.
template <class D>
HWY_INLINE void SphericalLoadDirections(D d, SphericalCoordinateType type, const float *x, const float *y,
                                        const float *z, size_t i, size_t n, hn::Vec<D> *vx, hn::Vec<D> *vy,
                                        hn::Vec<D> *vz)
{
    if (type == kCoordsVector) {
        *vx = VelLoadN(d, x + i, n);
        *vy = VelLoadN(d, y + i, n);
        *vz = VelLoadN(d, z + i, n);
        return;
    }
    hn::Vec<D> latitude, longitude;
    SphericalLoadLatLongRad(d, type, x, y, z, i, n, &latitude, &longitude);
    SphericalDirectionsOfLatLong(d, latitude, longitude, vx, vy, vz);
}

} // namespace HWY_NAMESPACE
} // namespace kartovel
HWY_AFTER_NAMESPACE();

#endif // KARTOVEL_SOURCES_SPHERICAL_COORDINATES_INL_H_
