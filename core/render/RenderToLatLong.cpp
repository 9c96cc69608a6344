#include "render/RenderToLatLong.h"

namespace {

bool RenderLatLongLine(uint64_t index, uint64_t, void *context)
{
    const LatLongRenderContext *render = static_cast<const LatLongRenderContext *>(context);
    const float size = static_cast<float>(render->size);
    const float row = static_cast<float>(index);

    // The edges are taken from the pixel centre (row + 0.5) minus and plus one half.
    float latTop = ((size - ((row - 0.5f) + 0.5f)) / size - 0.5f) * kPiF;
    float latBottom = ((size - ((row + 0.5f) + 0.5f)) / size - 0.5f) * kPiF;
    RenderCylindricalRow(render, index, latTop, latBottom);
    return true;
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
    return RenderCylindricalRows(pixMap, size, static_cast<float>(size), 0, RenderLatLongLine, flags, source,
                                 progress, error, callbackContext);
}
