#include "render/RenderToLatLong.h"

namespace {

void RenderLatLongRow(const LatLongRenderContext *render, uint64_t index, FPMColor *pixels)
{
    const float size = static_cast<float>(render->size);
    const float row = static_cast<float>(index);

    // The edges are taken from the pixel centre (row + 0.5) minus and plus one half.
    float latTop = ((size - ((row - 0.5f) + 0.5f)) / size - 0.5f) * kPiF;
    float latBottom = ((size - ((row + 0.5f) + 0.5f)) / size - 0.5f) * kPiF;
    RenderCylindricalRow(render, pixels, latTop, latBottom);
}

} // namespace

FloatPixMapRef RenderToLatLong(uint64_t size, RenderFlags flags, SphericalPixelSource source,
                               ProgressCallbackFunction progress, ErrorCallbackFunction error, void *callbackContext)
{
    if (size == 0) {
        CallErrorCallbackWithFormat(error, callbackContext, "Size must be non-zero.\n");
        return nullptr;
    }
    FloatPixMapRef pixMap = CreateScaledRenderPixMap(size, 2, 1, error, callbackContext);
    if (pixMap == nullptr) {
        return nullptr;
    }
    LatLongRenderContext render =
        MakeLatLongRenderContext(FPMGetWidth(pixMap), size, static_cast<float>(size), 0, flags, source);
    return RenderCylindricalRows(pixMap, render, RenderLatLongRow, progress, error, callbackContext);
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
    LatLongRenderContext render =
        MakeLatLongRenderContext(static_cast<uint32_t>(2 * size), size, static_cast<float>(size), 0, flags, source);
    return SetUpCylindricalRows(static_cast<uint32_t>(size), render, RenderLatLongRow, outRows);
}
