/*
 * Renders a spherical source as a map 2S pixels wide and S high, either into a whole pixmap or as
 * rows set up in outRows. Both ways give the shared cylindrical code the same row-to-latitude
 * function, so they differ only in how the output is delivered.
 */
#include "render/RenderToLatLong.h"

namespace {

// Rows are equal steps of latitude, from +90 degrees at the top edge to -90 at the bottom (v = S).
float LatLongRowLatitude(const LatLongRenderContext *render, float v)
{
    const float size = static_cast<float>(render->size);
    // For S = 4, v = 0.5 gives (3.5 / 4 - 0.5) * pi = 0.375 pi, or 67.5 degrees.
    return ((size - v) / size - 0.5f) * kPiF;
}

} // namespace

FloatPixMapRef RenderToLatLong(uint64_t size, RenderFlags flags, SphericalPixelSource source,
                               ProgressCallbackFunction progress, ErrorCallbackFunction error, void *callbackContext)
{
    // LatLongRowLatitude divides by the size.
    if (size == 0) {
        CallErrorCallbackWithFormat(error, callbackContext, "Size must be non-zero.\n");
        return nullptr;
    }
    FloatPixMapRef pixMap = CreateScaledRenderPixMap(size, 2, 1, error, callbackContext);
    if (pixMap == nullptr) {
        return nullptr;
    }
    // The row scale is 0 because LatLongRowLatitude works from the size and never reads it.
    LatLongRenderContext render = MakeLatLongRenderContext(FPMGetWidth(pixMap), size, static_cast<float>(size), 0,
                                                           LatLongRowLatitude, flags, source);
    return RenderCylindricalRows(pixMap, render, progress, error, callbackContext);
}

bool RenderRowsOfLatLong(uint64_t size, RenderFlags flags, SphericalPixelSource source, ErrorCallbackFunction error,
                         void *callbackContext, RenderedRows *outRows)
{
    if (size == 0) {
        CallErrorCallbackWithFormat(error, callbackContext, "Size must be non-zero.\n");
        return false;
    }
    if (!CheckScaledRenderDimensions(size, 2, 1, error, callbackContext)) {
        return false;
    }
    // Narrowed to 32 bits only after the dimension check has passed.
    LatLongRenderContext render = MakeLatLongRenderContext(static_cast<uint32_t>(2 * size), size,
                                                           static_cast<float>(size), 0, LatLongRowLatitude, flags,
                                                           source);
    return SetUpCylindricalRows(static_cast<uint32_t>(size), render, outRows);
}
