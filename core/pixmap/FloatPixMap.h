// Reference-counted RGBA float pixel maps: the one image type of Kartovel.
#pragma once

#include <cstdint>
#include <limits>

typedef int32_t FPMDimension;

struct FPMColor {
    float r, g, b, a;
};

struct FPMPoint {
    FPMDimension x, y;
};

struct FPMSize {
    uint32_t width, height;
};

struct FPMRect {
    FPMPoint origin;
    FPMSize size;
};

inline constexpr float kFPMNegativeInfinity = -std::numeric_limits<float>::infinity();
inline constexpr FPMColor kFPMColorInvalid = {kFPMNegativeInfinity, kFPMNegativeInfinity,
                                              kFPMNegativeInfinity, kFPMNegativeInfinity};
inline constexpr FPMColor kFPMColorBlack = {0, 0, 0, 1};
inline constexpr FPMColor kFPMColorWhite = {1, 1, 1, 1};
inline constexpr FPMColor kFPMColorClear = {0, 0, 0, 0};
inline constexpr FPMPoint kFPMPointZero = {0, 0};
inline constexpr FPMSize kFPMSizeZero = {0, 0};
inline constexpr FPMRect kFPMRectZero = {{0, 0}, {0, 0}};

inline constexpr FPMColor FPMMakeColor(float r, float g, float b, float a) { return {r, g, b, a}; }
inline constexpr FPMPoint FPMMakePoint(FPMDimension x, FPMDimension y) { return {x, y}; }
inline constexpr FPMSize FPMMakeSize(uint32_t width, uint32_t height) { return {width, height}; }
inline constexpr FPMRect FPMMakeRect(FPMDimension x, FPMDimension y, uint32_t width, uint32_t height)
{
    return {{x, y}, {width, height}};
}

typedef struct FloatPixMap *FloatPixMapRef;

// Callbacks of the PNG functions. isError is true for an error (the operation fails) and false
// for a warning (the operation goes on); progress is the fraction of rows done, 0..1.
typedef void (*FPMErrorHandler)(const char *message, bool isError, void *context);
typedef void (*FPMProgressHandler)(float progress, void *context);

// Life cycle. FPMCreate returns a zero-filled map (kFPMColorClear everywhere) with a count of 1, or
// null, with nothing allocated, when width x height is 0, does not fit 32 bits, or memory runs out.
// FPMRelease clears the caller's variable; the last release destroys the map, and a sub-map's
// destruction releases its parent.
bool FPMInit(void);
FloatPixMapRef FPMCreate(FPMSize size);
FloatPixMapRef FPMRetain(FloatPixMapRef map);
void FPMRelease(FloatPixMapRef *mapRef);
uint64_t FPMGetRetainCount(FloatPixMapRef map);

// Copies and sub-maps.
FloatPixMapRef FPMCopy(FloatPixMapRef map);
FloatPixMapRef FPMCreateSub(FloatPixMapRef map, FPMRect rect);
FloatPixMapRef FPMCopySub(FloatPixMapRef map, FPMRect rect);

// Pixel access.
FPMColor *FPMGetPixelPointer(FloatPixMapRef map, FPMPoint point);
FPMColor FPMGetPixel(FloatPixMapRef map, FPMPoint point);
void FPMSetPixel(FloatPixMapRef map, FPMPoint point, FPMColor color);
bool FPMPointInRange(FloatPixMapRef map, FPMPoint point);

// Size queries. FPMGetIterationInformation requires all four out-parameters; the row offset is the
// number of pixels to skip after the last pixel of a row to reach the next row.
uint32_t FPMGetWidth(FloatPixMapRef map);
uint32_t FPMGetHeight(FloatPixMapRef map);
FPMSize FPMGetSize(FloatPixMapRef map);
uint32_t FPMGetRowPixelCount(FloatPixMapRef map);
void FPMGetIterationInformation(FloatPixMapRef map, FPMColor **outPixels, uint32_t *outWidth,
                                uint32_t *outHeight, uint64_t *outRowOffset);

// Points and rectangles. Far edges (origin + size) are computed without wrapping; results are
// saturated to the range of FPMDimension and uint32_t.
FPMRect FPMClipRectToFPM(FloatPixMapRef map, FPMRect rect);
FPMRect FPMClipRectToRect(FPMRect rect, FPMRect clip);
FPMPoint FPMClipPointToFPM(FloatPixMapRef map, FPMPoint point);
FPMPoint FPMClipPointToRect(FPMPoint point, FPMRect rect);
FPMRect FPMMakeRectWithPoints(FPMPoint p1, FPMPoint p2);
FPMRect FPMMakeRectWith3Points(FPMPoint p1, FPMPoint p2, FPMPoint p3);
FPMRect FPMRectAddPoint(FPMRect rect, FPMPoint point);
