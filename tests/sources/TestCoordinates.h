// Coordinates as the tests of the sources write them.
#pragma once

#include "sources/SphericalPixelSource.h"

inline SphericalCoordinates Coordinates(SphericalCoordinateType type, float a, float b, float c = 0)
{
    SphericalCoordinates coordinates;
    coordinates.vector = {a, b, c};
    coordinates.type = type;
    return coordinates;
}

inline SphericalCoordinates Degrees(float latitude, float longitude)
{
    return Coordinates(kCoordsLatLongDeg, latitude, longitude);
}

inline SphericalCoordinates Radians(float latitude, float longitude)
{
    return Coordinates(kCoordsLatLongRad, latitude, longitude);
}

inline SphericalCoordinates Direction(Vector v)
{
    return Coordinates(kCoordsVector, v.x, v.y, v.z);
}
