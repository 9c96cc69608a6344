#include "sources/LatLongGridGenerator.h"

// The grid test runs in fixed point: 2^24 units are ten degrees, so "a multiple of ten
// degrees" is a test on the low 24 bits.
static constexpr float kUnitsPerDegree = 1677721.62f;
static constexpr uint64_t kUnitsPerLine = uint64_t(1) << 24;
static constexpr int64_t kHalfLineWidth = 419430;        // a quarter of a degree
static constexpr uint64_t kLineWidth = 838860;           // half a degree
static constexpr uint32_t kLastSouthernUnit = 0x23FFFFFF; // 360 degrees minus one unit
static constexpr float kInt64Limit = 9223372036854775808.0f; // 2^63

bool LatLongGridGeneratorConstructor(FloatPixMapRef, RenderFlags, SphericalPixelSource *outSource,
                                     ErrorCallbackFunction, void *)
{
    if (outSource == nullptr) {
        return false;
    }
    *outSource = {LatLongGridGenerator, nullptr, nullptr};
    return true;
}

// (degrees + 360) in fixed point, truncated. A value no 64-bit integer holds (NaN, infinities,
// absurd angles) becomes INT64_MIN, as the processor's own conversion gives it, instead of
// being undefined.
static int64_t FixedPoint(float degrees)
{
    float units = (degrees + 360.0f) * kUnitsPerDegree;
    if (!(units >= -kInt64Limit && units < kInt64Limit)) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(units);
}

// Within a quarter degree of a multiple of ten degrees; the modulo is taken mathematically,
// so negative values (longitudes given below -360 degrees) wrap like any other.
static bool OnLine(int64_t units)
{
    return ((static_cast<uint64_t>(units) + kHalfLineWidth) & (kUnitsPerLine - 1)) <= kLineWidth;
}

FPMColor LatLongGridGenerator(SphericalCoordinates coordinates, RenderFlags, void *)
{
    SphericalCoordinates degrees = SphericalCoordinatesAs(coordinates, kCoordsLatLongDeg);
    const float latitude = degrees.latitude, longitude = degrees.longitude;

    int64_t latitudeUnits = FixedPoint(latitude);
    if (OnLine(latitudeUnits)) {
        return (longitude < 0.0f) ? kLatGridWestColor : kLatGridEastColor;
    }
    if (!OnLine(FixedPoint(longitude))) {
        return kFPMColorWhite;
    }
    return (static_cast<uint32_t>(latitudeUnits) <= kLastSouthernUnit) ? kLonGridSouthColor : kLonGridNorthColor;
}
