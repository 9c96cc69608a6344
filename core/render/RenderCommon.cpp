#include "render/RenderCommon.h"

#include <cstdio>

__extension__ typedef unsigned __int128 Dimension128;

// Decimal digits of a 128-bit value; buffer holds at least 40 characters.
static const char *FormatDimension(Dimension128 value, char *buffer)
{
    char *p = buffer + 39;
    *p = '\0';
    do {
        *--p = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return p;
}

static FloatPixMapRef CreateOrReport(Dimension128 width, Dimension128 height, ErrorCallbackFunction error,
                                     void *callbackContext)
{
    if (width <= UINT32_MAX && height <= UINT32_MAX) {
        FloatPixMapRef map = FPMCreate(FPMMakeSize(static_cast<uint32_t>(width), static_cast<uint32_t>(height)));
        if (map != nullptr) {
            return map;
        }
    }
    if (width <= UINT64_MAX && height <= UINT64_MAX) {
        CallErrorCallbackWithFormat(error, callbackContext, "Could not create a %llu by %llu pixel pixmap.\n",
                                    static_cast<unsigned long long>(width),
                                    static_cast<unsigned long long>(height));
    } else {
        char widthText[40], heightText[40];
        CallErrorCallbackWithFormat(error, callbackContext, "Could not create a %s by %s pixel pixmap.\n",
                                    FormatDimension(width, widthText), FormatDimension(height, heightText));
    }
    return nullptr;
}

FloatPixMapRef CreateRenderPixMap(uint64_t width, uint64_t height, ErrorCallbackFunction error,
                                  void *callbackContext)
{
    return CreateOrReport(width, height, error, callbackContext);
}

FloatPixMapRef CreateScaledRenderPixMap(uint64_t size, uint32_t widthFactor, uint32_t heightFactor,
                                        ErrorCallbackFunction error, void *callbackContext)
{
    return CreateOrReport(Dimension128(size) * widthFactor, Dimension128(size) * heightFactor, error,
                          callbackContext);
}

FPMColor SampleLatLongFootprint(uint32_t n, const float *gaussTable, float latTop, float latStep, float lonLeft,
                                float lonStep, SphericalPixelSourceFunction source, void *sourceContext,
                                RenderFlags flags)
{
    // The samples of a row are fetched first and weighted after: a source call clobbers every
    // vector register, so sums kept across the calls would make each sample wait for a store
    // to reach the load that follows it. The sums still run over j, then k, in order.
    constexpr uint32_t kBatch = kFullGaussCount;
    FPMColor samples[kBatch];
    float sumR = 0.0f, sumG = 0.0f, sumB = 0.0f, sumA = 0.0f;
    float weightSum = 0.0f;
    SphericalCoordinates coordinates;
    coordinates.vector = {latTop, lonLeft, 0.0f};
    coordinates.type = kCoordsLatLongRad;

    float latitude = latTop;
    for (uint32_t j = 0; j < n; j++) {
        float longitude = lonLeft;
        for (uint32_t k0 = 0; k0 < n; k0 += kBatch) {
            uint32_t count = (n - k0 < kBatch) ? n - k0 : kBatch;
            for (uint32_t k = 0; k < count; k++) {
                coordinates.latitude = latitude;
                coordinates.longitude = longitude;
                samples[k] = source(coordinates, flags, sourceContext);
                longitude += lonStep;
            }
            for (uint32_t k = 0; k < count; k++) {
                float weight = gaussTable[j] * gaussTable[k0 + k];
                weightSum += weight;
                sumR += weight * samples[k].r;
                sumG += weight * samples[k].g;
                sumB += weight * samples[k].b;
                sumA += weight * samples[k].a;
            }
        }
        latitude += latStep;
    }

    float scale = 1.0f / weightSum;
    return {sumR * scale, sumG * scale, sumB * scale, sumA * scale};
}
