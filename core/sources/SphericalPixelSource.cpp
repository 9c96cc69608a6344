#include "sources/SphericalPixelSource.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

Vector VectorFromCoordsRad(float latitude, float longitude)
{
    float cosLatitude = cosf(latitude);
    return {sinf(longitude) * cosLatitude, sinf(latitude), cosf(longitude) * cosLatitude};
}

void VectorToCoordsRad(Vector vector, float *outLatitude, float *outLongitude)
{
    Vector v = VelVectorNormal(vector);

    if (v.y == 1.0f) {
        // The north pole: every longitude meets here, and 1 / cos(pi/2) would not be finite.
        if (outLatitude != nullptr) {
            *outLatitude = kHalfPiF;
        }
        if (outLongitude != nullptr) {
            *outLongitude = 0.0f;
        }
        return;
    }

    float latitude = asinf(v.y);
    if (outLatitude != nullptr) {
        *outLatitude = latitude;
    }
    if (outLongitude != nullptr) {
        // x / cos(latitude) is the sine of the longitude; rounding can push it past +-1.
        float k = fabsf(1.0f / cosf(latitude));
        float t = asinf(fminf(1.0f, fmaxf(-1.0f, k * v.x)));
        float longitude = t;
        if (v.z < 0.0f) {
            longitude = (v.x >= 0.0f) ? kPiF - t : -kPiF - t;
        }
        *outLongitude = longitude;
    }
}

void VectorToCoordsDeg(Vector vector, float *outLatitude, float *outLongitude)
{
    VectorToCoordsRad(vector, outLatitude, outLongitude);
    if (outLatitude != nullptr) {
        *outLatitude *= kRadToDegF;
    }
    if (outLongitude != nullptr) {
        *outLongitude *= kRadToDegF;
    }
}

void BuildGaussTable(uint32_t n, float *table)
{
    if (n == 0) {
        return;
    }
    // exp(-2.42 d^2) for d from -1 to 1 across the table: the ends weigh 0.0889216 of the centre.
    float h = static_cast<float>(n) * 0.5f - 0.5f;
    if (h == 0.0f) {
        // One sample is the pixel centre; (h - i) / h would be 0 / 0.
        table[0] = 1.0f;
        return;
    }
    for (uint32_t i = 0; i < n; i++) {
        float d = (h - static_cast<float>(i)) / h;
        table[i] = expf(d * d * -2.42f);
    }
}

// The table entry for a sample offset, or 0 outside the table (NaN included).
static float GaussWeight(uint32_t n, const float *table, float x, float cx, float s)
{
    uint32_t c = (n - 1) / 2;
    // The division binds before the subtraction, as the lookup has always computed it.
    float index = static_cast<float>(c) + roundf(x - cx / s);
    if (!(index >= 0.0f && index < static_cast<float>(n))) {
        return 0.0f;
    }
    return table[static_cast<int32_t>(index)];
}

float GaussTableLookup2D(uint32_t n, const float *table, float x, float cx, float y, float cy, float s)
{
    return GaussWeight(n, table, x, cx, s) * GaussWeight(n, table, y, cy, s);
}

float GaussTableLookup(uint32_t n, const float *table, float x, float cx, float s)
{
    return GaussWeight(n, table, x, cx, s);
}

bool DummyProgressCallback(uint64_t, uint64_t, void *)
{
    return true;
}

void CallErrorCallbackWithFormat(ErrorCallbackFunction callback, void *callbackContext, const char *format, ...)
{
    if (callback == nullptr) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    char *message = nullptr;
    int length = vasprintf(&message, format, arguments);
    va_end(arguments);
    if (length < 0) {
        // The format itself is still more useful to the user than no message at all.
        callback(format, callbackContext);
        return;
    }
    callback(message, callbackContext);
    free(message);
}
