// The contract between spherical pixel sources and the renderers, and their shared helpers.
//
// The planet is the unit sphere: +y is the north pole, longitude 0 lies on +z and
// longitude +90 degrees (east) on +x. Latitude is in [-pi/2, pi/2], longitude in [-pi, pi].
#pragma once

#include <cstdint>

#include "geometry/VelMatrix.h"
#include "pixmap/FloatPixMap.h"

inline constexpr float kPiF = 3.1415927f;
inline constexpr float kHalfPiF = 1.5707964f;
inline constexpr float kTwoPiF = 6.2831855f;
inline constexpr float kDegToRadF = 0.017453292f; // pi / 180
inline constexpr float kRadToDegF = 57.2957764f;  // 180 / pi

typedef uint32_t SphericalCoordinateType;
enum : SphericalCoordinateType {
    kCoordsVector = 0,
    kCoordsLatLongRad = 1,
    kCoordsLatLongDeg = 2,
};

struct SphericalCoordinates {
    union {
        Vector vector;
        struct {
            float latitude;
            float longitude;
        };
    };
    SphericalCoordinateType type;
};

typedef uint32_t RenderFlags;
enum : RenderFlags {
    kRenderFast = 1,
    kRenderJitter = 2,
};

typedef FPMColor (*SphericalPixelSourceFunction)(SphericalCoordinates coordinates, RenderFlags flags,
                                                 void *context);
typedef bool (*SphericalPixelSourceConstructorFunction)(FloatPixMapRef inputPixMap, RenderFlags flags,
                                                        SphericalPixelSourceFunction *outFunction,
                                                        void **outContext);
typedef void (*SphericalPixelSourceDestructorFunction)(void *context);

// A source's answers for count points at once: colors[i] is exactly what the source function
// answers for point i. The points are given component by component, all of one type: for
// kCoordsVector the direction (x[i], y[i], z[i]); for the lat-long types x[i] is the latitude
// and y[i] the longitude, and z is not read (it may be null). The renderers ask for all the
// samples of a pixel in one call, so that a source can do each step for all of them in turn:
// independent calls into the C library's mathematics then overlap instead of waiting for each
// other, and nothing is passed through memory per sample. See SphericalPixelSourceBatch.h.
typedef void (*SphericalPixelSourceBatchFunction)(SphericalCoordinateType type, const float *x, const float *y,
                                                  const float *z, uint32_t count, RenderFlags flags,
                                                  void *context, FPMColor *colors);

// Returns false to ask the render to stop.
typedef bool (*ProgressCallbackFunction)(uint64_t numerator, uint64_t denominator, void *context);
// Receives one complete message, ending in a newline.
typedef void (*ErrorCallbackFunction)(const char *message, void *context);

// Renders a source into a new pixel map (retain count 1, owned by the caller), or returns null.
typedef FloatPixMapRef (*RenderFunction)(uint64_t size, RenderFlags flags,
                                         SphericalPixelSourceFunction source, void *sourceContext,
                                         ProgressCallbackFunction progress, ErrorCallbackFunction error,
                                         void *callbackContext);

Vector VectorFromCoordsRad(float latitude, float longitude);
void VectorToCoordsRad(Vector vector, float *outLatitude, float *outLongitude);
void VectorToCoordsDeg(Vector vector, float *outLatitude, float *outLongitude);
// VectorToCoordsRad of the count vectors (x[i], y[i], z[i]); both outputs are required.
void VectorsToCoordsRad(const float *x, const float *y, const float *z, uint32_t count, float *outLatitudes,
                        float *outLongitudes);

void BuildGaussTable(uint32_t n, float *table);
float GaussTableLookup2D(uint32_t n, const float *table, float x, float cx, float y, float cy, float s);
float GaussTableLookup(uint32_t n, const float *table, float x, float cx, float s);

bool DummyProgressCallback(uint64_t numerator, uint64_t denominator, void *context);

void CallErrorCallbackWithFormat(ErrorCallbackFunction callback, void *callbackContext, const char *format,
                                 ...) __attribute__((format(printf, 3, 4)));
