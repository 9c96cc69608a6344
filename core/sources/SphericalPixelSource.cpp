#include "sources/SphericalPixelSource.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "geometry/VelVectorMath.h"

Vector VectorFromCoordsRad(float latitude, float longitude)
{
    float cosLatitude = cosf(latitude);
    return {sinf(longitude) * cosLatitude, sinf(latitude), cosf(longitude) * cosLatitude};
}

// The steps of ChunkToCoordsRad. Those without library calls take four points at a time where
// SSE2 is there (every x86-64): the same operations in the same order, lane by lane (sqrtps and
// divps round as sqrtf and the division do; maxps and minps are the comparisons written
// below), with the one-point code for what is left.
static void NormaliseChunk(const float *x, const float *y, const float *z, uint32_t count, float *nx, float *ny,
                           float *nz, bool *pole)
{
    uint32_t i = 0;
#ifdef __SSE2__
    const __m128 one = _mm_set1_ps(1.0f);
    for (; i + 4 <= count; i += 4) {
        __m128 vx = _mm_loadu_ps(x + i), vy = _mm_loadu_ps(y + i), vz = _mm_loadu_ps(z + i);
        __m128 squaredLength = _mm_add_ps(_mm_add_ps(_mm_mul_ps(vx, vx), _mm_mul_ps(vy, vy)), _mm_mul_ps(vz, vz));
        __m128 k = _mm_div_ps(one, _mm_sqrt_ps(squaredLength));
        __m128 nonZero = _mm_cmpneq_ps(squaredLength, _mm_setzero_ps());  // NaN too
        __m128 oy = _mm_and_ps(nonZero, _mm_mul_ps(vy, k));
        _mm_storeu_ps(nx + i, _mm_and_ps(nonZero, _mm_mul_ps(vx, k)));
        _mm_storeu_ps(ny + i, oy);
        _mm_storeu_ps(nz + i, _mm_and_ps(nonZero, _mm_mul_ps(vz, k)));
        int poles = _mm_movemask_ps(_mm_cmpeq_ps(oy, one));
        for (int lane = 0; lane < 4; lane++) {
            pole[i + lane] = (poles >> lane) & 1;
        }
    }
#endif
    for (; i < count; i++) {
        Vector v = VelVectorNormal({x[i], y[i], z[i]});
        nx[i] = v.x;
        ny[i] = v.y;
        nz[i] = v.z;
        // The north pole: every longitude meets here, and 1 / cos(pi/2) would not be finite.
        pole[i] = v.y == 1.0f;
    }
}

// The sine of the longitude, x / cos(latitude), from the cosines in t, into t.
static void LongitudeSineChunk(const float *nx, const float *ny, const bool *pole, uint32_t count, float *t)
{
    uint32_t i = 0;
#ifdef __SSE2__
    const __m128 one = _mm_set1_ps(1.0f), minusOne = _mm_set1_ps(-1.0f), sign = _mm_set1_ps(-0.0f);
    for (; i + 4 <= count; i += 4) {
        __m128 s = _mm_mul_ps(_mm_andnot_ps(sign, _mm_div_ps(one, _mm_loadu_ps(t + i))), _mm_loadu_ps(nx + i));
        s = _mm_min_ps(_mm_max_ps(s, minusOne), one);
        _mm_storeu_ps(t + i, _mm_andnot_ps(_mm_cmpeq_ps(_mm_loadu_ps(ny + i), one), s));
    }
#else
    (void)ny;
#endif
    for (; i < count; i++) {
        // Rounding can push it past +-1: fmaxf(-1, s) then fminf(1, that), written as the
        // comparisons they are (a NaN s becomes -1), because the library calls cost more than
        // the rest of the step.
        float s = fabsf(1.0f / t[i]) * nx[i];
        s = s > -1.0f ? s : -1.0f;
        s = s < 1.0f ? s : 1.0f;
        t[i] = pole[i] ? 0.0f : s;
    }
}

// The longitude from t = asin(sine of the longitude), by the side of the sphere.
static void LongitudeChunk(const float *nx, const float *ny, const float *nz, const bool *pole, const float *t,
                           uint32_t count, float *longitudes)
{
    uint32_t i = 0;
#ifdef __SSE2__
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    const __m128 pi = _mm_set1_ps(kPiF), minusPi = _mm_set1_ps(-kPiF);
    for (; i + 4 <= count; i += 4) {
        __m128 vt = _mm_loadu_ps(t + i), vx = _mm_loadu_ps(nx + i);
        __m128 east = _mm_cmpge_ps(vx, zero);
        __m128 back = _mm_or_ps(_mm_and_ps(east, _mm_sub_ps(pi, vt)), _mm_andnot_ps(east, _mm_sub_ps(minusPi, vt)));
        __m128 behind = _mm_cmplt_ps(_mm_loadu_ps(nz + i), zero);
        __m128 longitude = _mm_or_ps(_mm_and_ps(behind, back), _mm_andnot_ps(behind, vt));
        _mm_storeu_ps(longitudes + i, _mm_andnot_ps(_mm_cmpeq_ps(_mm_loadu_ps(ny + i), one), longitude));
    }
#else
    (void)ny;
#endif
    for (; i < count; i++) {
        float longitude = t[i];
        if (nz[i] < 0.0f) {
            longitude = (nx[i] >= 0.0f) ? kPiF - t[i] : -kPiF - t[i];
        }
        longitudes[i] = pole[i] ? 0.0f : longitude;
    }
}

// Each step runs over the whole chunk before the next, so that the calls into the C library's
// mathematics of one step are independent of each other and overlap.
static void ChunkToCoordsRad(const float *x, const float *y, const float *z, uint32_t count, float *latitudes,
                             float *longitudes)
{
    float nx[kSphericalChunk], ny[kSphericalChunk], nz[kSphericalChunk], t[kSphericalChunk];
    bool pole[kSphericalChunk];
    NormaliseChunk(x, y, z, count, nx, ny, nz, pole);
    VelAsinBatch(ny, latitudes, count);
    for (uint32_t i = 0; i < count; i++) {
        latitudes[i] = pole[i] ? kHalfPiF : latitudes[i];
    }
    for (uint32_t i = 0; i < count; i++) {
        t[i] = pole[i] ? 1.0f : cosf(latitudes[i]);
    }
    LongitudeSineChunk(nx, ny, pole, count, t);
    VelAsinBatch(t, t, count);  // 0 at the poles, whose arc sine is 0
    LongitudeChunk(nx, ny, nz, pole, t, count, longitudes);
}

void VectorsToCoordsRad(const float *x, const float *y, const float *z, uint32_t count, float *outLatitudes,
                        float *outLongitudes)
{
    ForEachSphericalChunk(count, [&](uint32_t start, uint32_t n) {
        ChunkToCoordsRad(x + start, y + start, z + start, n, outLatitudes + start, outLongitudes + start);
    });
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
