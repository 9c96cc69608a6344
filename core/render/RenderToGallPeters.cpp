// Gall-Peters: the cylindric equal-area projection with standard parallels at 45 degrees, S
// pixels wide and S * 2 / pi high, longitudes -180 to +180 degrees from left to right. Every row
// covers the same band of the sine of latitude, so every pixel of a column covers the same area.
#include "render/RenderToGallPeters.h"

#include <cmath>

#include "render/RenderCommon.h"

namespace {

// The sine of the latitude falls by 2 / H per row, from 1 at the top edge to -1 at the bottom.
float GallPetersRowLatitude(const LatLongRenderContext *render, float v) { return asinf(v * render->rowScale + 1); }

} // namespace

FloatPixMapRef RenderToGallPeters(uint64_t size, RenderFlags flags, SphericalPixelSource source,
                                  ProgressCallbackFunction progress, ErrorCallbackFunction error,
                                  void *callbackContext)
{
    if (size == 0) {
        CallErrorCallbackWithFormat(error, callbackContext, "Size must be non-zero.\n");
        return nullptr;
    }
    const float width = static_cast<float>(size);
    const uint64_t height = GallPetersHeight(size);
    // For size 1 the height is 0, which no map can have: reported as a 1 by 0 pixel pixmap.
    FloatPixMapRef pixMap = CreateRenderPixMap(size, height, error, callbackContext);
    if (pixMap == nullptr) {
        return nullptr;
    }
    LatLongRenderContext render = MakeLatLongRenderContext(FPMGetWidth(pixMap), size, width / 2,
                                                           -2 / static_cast<float>(height), GallPetersRowLatitude,
                                                           flags, source);
    return RenderCylindricalRows(pixMap, render, progress, error, callbackContext);
}

bool RenderRowsOfGallPeters(uint64_t size, RenderFlags flags, SphericalPixelSource source,
                            ErrorCallbackFunction error, void *callbackContext, RenderedRows *outRows)
{
    if (size == 0) {
        CallErrorCallbackWithFormat(error, callbackContext, "Size must be non-zero.\n");
        return false;
    }
    const uint64_t height = GallPetersHeight(size);
    if (!CheckRenderDimensions(size, height, error, callbackContext)) {
        return false;
    }
    LatLongRenderContext render = MakeLatLongRenderContext(static_cast<uint32_t>(size), size,
                                                           static_cast<float>(size) / 2,
                                                           -2 / static_cast<float>(height), GallPetersRowLatitude,
                                                           flags, source);
    return SetUpCylindricalRows(static_cast<uint32_t>(height), render, outRows);
}

uint64_t GallPetersHeight(uint64_t width)
{
    return static_cast<uint64_t>(static_cast<float>(width) * 0.636619747f); // 2 / pi
}
