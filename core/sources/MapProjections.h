// The formulas of the map projections, each direction beside the other: from the map to the sphere
// (what a renderer asks at a pixel) and from the sphere to the map (where a reader finds a point).
// They are written once for any floating-point type: the renderers use them in single precision,
// the readers' vector code does the same steps on whole vectors, and the tests hold them in double
// precision against PROJ.
//
// The sphere is that of SphericalPixelSource.h: +y the north pole, longitude 0 on +z, east on +x.
// Map positions are in pixels from the map's left and top edges, pixel (i, j) centred at
// (i + 0.5, j + 0.5).
#pragma once

#include <cmath>

template <typename T> inline constexpr T kMapPi = T(3.14159265358979323846);
template <typename T> inline constexpr T kMapHalfPi = T(1.57079632679489661923);
template <typename T> inline constexpr T kMapTwoPi = T(6.28318530717958647692);

// The cylindrical maps (lat-long, Mercator, Gall-Peters): columns are equal steps of longitude,
// -180 degrees at the left edge to +180 at the right of a map 2 * halfWidth pixels wide.
template <typename T> T CylindricalLongitudeOfColumn(T halfWidth, T u)
{
    return (u / halfWidth - 1) * kMapPi<T>;
}
template <typename T> T CylindricalColumnOfLongitude(T width, T longitude)
{
    return (longitude + kMapPi<T>) * (width / kMapTwoPi<T>);
}

// Mercator: the projected ordinate y = atanh(sin(latitude)) = ln(tan(pi/4 + latitude/2)) runs
// from pi at the top edge to -pi at the bottom (where the map is as high as it is wide, at
// +-85.0511 degrees); beyond those latitudes the map has nothing.
template <typename T> T MercatorLatitudeOfOrdinate(T y)
{
    return 2 * std::atan(std::exp(y)) - kMapHalfPi<T>;
}
template <typename T> T MercatorOrdinateOfLatitudeSine(T sine)
{
    return T(0.5) * std::log((1 + sine) / (1 - sine));
}
// The ordinate at row coordinate v of a map 2 * halfHeight rows high, and the row of an ordinate.
template <typename T> T MercatorOrdinateOfRow(T halfHeight, T v)
{
    return ((((halfHeight * 3) / 2) - v) / halfHeight - T(0.5)) * kMapPi<T>;
}
template <typename T> T MercatorRowOfOrdinate(T height, T y)
{
    return (kMapPi<T> - y) * (height / kMapTwoPi<T>);
}

// Gall-Peters, the cylindrical equal-area projection with standard parallels at 45 degrees: the
// sine of latitude falls evenly from 1 at the top edge to -1 at the bottom; rowScale = -2 / height.
template <typename T> T GallPetersLatitudeSineOfRow(T rowScale, T v)
{
    return v * rowScale + 1;
}
template <typename T> T GallPetersRowOfLatitudeSine(T height, T sine)
{
    return (1 - sine) * (height / 2);
}

// The maps of a plane (orthographic, polar): plane coordinates u to the right and v upwards span
// -1 to +1 across a map `size` pixels wide (or high). The centre of pixel `index` along one axis
// (u of a column, -v of a row), formed from integers so that the pixels mirrored about the centre
// get exactly the negated coordinate; and the pixel position of a coordinate.
template <typename T> T PlanePixelCentre(T index, T size)
{
    return (index * 2 + 1 - size) / size;
}
template <typename T> T PlanePixelOfCoordinate(T size, T coordinate)
{
    return (coordinate + 1) * (size / 2);
}

// Orthographic: the sphere seen from far away along -z, north up and east to the right; the unit
// disc is the near hemisphere. The point seen at (u, v), a unit vector; false outside the disc
// (NaN is outside too).
template <typename T> bool OrthographicPlaneToSphere(T u, T v, T *x, T *y, T *z)
{
    T r2 = u * u + v * v;
    if (!(r2 <= 1)) {
        return false;
    }
    *x = u;
    *y = v;
    *z = std::sqrt(1 - r2);
    return true;
}
// Where a direction of any length but 0 is seen; false when it points into the far hemisphere.
template <typename T> bool OrthographicSphereToPlane(T x, T y, T z, T *u, T *v)
{
    if (!(z >= 0)) {
        return false;
    }
    T length = std::sqrt(x * x + y * y + z * z);
    *u = x / length;
    *v = y / length;
    return true;
}

// Which pole a polar map is centred on (1 north, -1 south) and the latitude its edges reach at
// their middles (radians, its magnitude: more than 0, short of the pole). A map read as published
// (a georeferenced cap) may instead cover any rectangle of the polar plane, the pole anywhere or
// nowhere on it: with `placed`, its left, bottom, right and top edges in the plane of the unit
// sphere's stereographic projection of scale 1 at the pole (PROJ's x and y of +proj=stere over the
// radius, twice PolarPlaneRadius of the latitude at that distance from the pole), and the limit
// only says roughly how far it reaches.
struct MapPole {
    float pole;
    float limit;
    bool placed = false;
    float left = 0.0f, bottom = 0.0f, right = 0.0f, top = 0.0f;
};
inline constexpr MapPole kDefaultMapPole = {1.0f, 1.04719755f}; // the north pole, to 60 degrees

// Whether a pole and limit (and a placement's rectangle) can make a map.
inline bool MapPoleFits(MapPole pole)
{
    const bool rectangle = !pole.placed || (pole.right - pole.left > 0.0f && pole.top - pole.bottom > 0.0f &&
                                            std::isfinite(pole.right - pole.left) && std::isfinite(pole.top - pole.bottom));
    return (pole.pole == 1.0f || pole.pole == -1.0f) && pole.limit > 0.0f && pole.limit < 1.57079632679f && rectangle;
}

// Polar stereographic, projected from the opposite pole onto the plane of the pole, the unit
// square's edges reaching the limit latitude at their middles: the north pole's map has longitude
// 0 at the bottom, the south pole's at the top, east to the right in both (the planetary
// convention, PROJ's +proj=stere at +-90 degrees). `pole` is 1 for the north pole and -1 for the
// south; the limit is the latitude's magnitude, short of the pole.
//
// The plane's unit, the distance of the limit latitude from the pole: tan(pi/4 - limit/2).
template <typename T> T PolarPlaneRadius(T limit)
{
    return std::cos(limit) / (1 + std::sin(limit));
}
// The direction at (u, v), of length 1 + rho^2 where rho is the plane distance in the tangent's
// unit: (2 p, pole (1 - rho^2), -pole 2 q) for p = u radius, q = v radius.
template <typename T> void PolarPlaneToSphere(T pole, T radius, T u, T v, T *x, T *y, T *z)
{
    T p = u * radius, q = v * radius;
    T rho2 = p * p + q * q;
    *x = 2 * p;
    *y = pole * (1 - rho2);
    *z = -pole * (2 * q);
}
// Where a direction of any length but 0 lies in the plane; false for the opposite pole, which
// lies at infinity.
template <typename T> bool PolarSphereToPlane(T pole, T radius, T x, T y, T z, T *u, T *v)
{
    T length = std::sqrt(x * x + y * y + z * z);
    T scale = (length + pole * y) * radius;
    if (!(scale > 0)) {
        return false;
    }
    *u = x / scale;
    *v = -pole * z / scale;
    return true;
}
