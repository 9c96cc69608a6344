#include "sources/SphericalPixelSource.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// Points converted at a time: enough for the 121 samples of a pixel in two chunks, little stack.
static constexpr uint32_t kCoordsChunk = 64;

Vector VectorFromCoordsRad(float latitude, float longitude)
{
    float cosLatitude = cosf(latitude);
    return {sinf(longitude) * cosLatitude, sinf(latitude), cosf(longitude) * cosLatitude};
}

// Each step runs over the whole chunk before the next, so that the calls into the C library's
// mathematics of one step are independent of each other and overlap.
static void ChunkToCoordsRad(const float *x, const float *y, const float *z, uint32_t count, float *latitudes,
                             float *longitudes)
{
    float nx[kCoordsChunk], ny[kCoordsChunk], nz[kCoordsChunk], t[kCoordsChunk];
    bool pole[kCoordsChunk];
    for (uint32_t i = 0; i < count; i++) {
        Vector v = VelVectorNormal({x[i], y[i], z[i]});
        nx[i] = v.x;
        ny[i] = v.y;
        nz[i] = v.z;
        // The north pole: every longitude meets here, and 1 / cos(pi/2) would not be finite.
        pole[i] = v.y == 1.0f;
    }
    for (uint32_t i = 0; i < count; i++) {
        latitudes[i] = pole[i] ? kHalfPiF : asinf(ny[i]);
    }
    for (uint32_t i = 0; i < count; i++) {
        t[i] = pole[i] ? 1.0f : cosf(latitudes[i]);
    }
    for (uint32_t i = 0; i < count; i++) {
        // x / cos(latitude) is the sine of the longitude; rounding can push it past +-1.
        // fmaxf(-1, s) then fminf(1, that), written as the comparisons they are (a NaN s
        // becomes -1), because the library calls cost more than the rest of the step.
        float s = fabsf(1.0f / t[i]) * nx[i];
        s = s > -1.0f ? s : -1.0f;
        s = s < 1.0f ? s : 1.0f;
        t[i] = pole[i] ? 0.0f : s;
    }
    for (uint32_t i = 0; i < count; i++) {
        t[i] = pole[i] ? 0.0f : asinf(t[i]);
    }
    for (uint32_t i = 0; i < count; i++) {
        float longitude = t[i];
        if (nz[i] < 0.0f) {
            longitude = (nx[i] >= 0.0f) ? kPiF - t[i] : -kPiF - t[i];
        }
        longitudes[i] = pole[i] ? 0.0f : longitude;
    }
}

void VectorsToCoordsRad(const float *x, const float *y, const float *z, uint32_t count, float *outLatitudes,
                        float *outLongitudes)
{
    for (uint32_t start = 0; start < count; start += kCoordsChunk) {
        uint32_t n = count - start < kCoordsChunk ? count - start : kCoordsChunk;
        ChunkToCoordsRad(x + start, y + start, z + start, n, outLatitudes + start, outLongitudes + start);
    }
}

void VectorToCoordsRad(Vector vector, float *outLatitude, float *outLongitude)
{
    float latitude, longitude;
    ChunkToCoordsRad(&vector.x, &vector.y, &vector.z, 1, &latitude, &longitude);
    if (outLatitude != nullptr) {
        *outLatitude = latitude;
    }
    if (outLongitude != nullptr) {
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
