// Mercator: the angle-preserving cylindrical projection in an S x S map, longitudes -180 to +180
// degrees from left to right, latitudes +85.0511 to -85.0511 degrees from top to bottom (where
// the projected height equals the width).
#include "render/RenderToMercator.h"

#include <cmath>

#include "render/RenderCommon.h"

namespace {

// The latitude at the projected vertical coordinate y, which runs from pi at the top edge to
// -pi at the bottom edge.
float MercatorLatitude(float y) { return 2 * atanf(expf(y)) - kHalfPiF; }

bool RenderMercatorLine(uint64_t index, uint64_t, void *context)
{
    const auto *render = static_cast<const LatLongRenderContext *>(context);
    const float hm = render->halfWidth;
    const float row = static_cast<float>(index);

    // The edges are taken from the pixel centre (row + 0.5) minus and plus one half.
    float yTop = ((((hm * 3) / 2) - ((row - 0.5f) + 0.5f)) / hm - 0.5f) * kPiF;
    float yBottom = ((((hm * 3) / 2) - ((row + 0.5f) + 0.5f)) / hm - 0.5f) * kPiF;
    RenderCylindricalRow(render, index, MercatorLatitude(yTop), MercatorLatitude(yBottom));
    return true;
}

} // namespace

FloatPixMapRef RenderToMercator(uint64_t size, RenderFlags flags, SphericalPixelSource source,
                                ProgressCallbackFunction progress, ErrorCallbackFunction error, void *callbackContext)
{
    if (size == 0) {
        CallErrorCallbackWithFormat(error, callbackContext, "Size must be non-zero.\n");
        return nullptr;
    }
    FloatPixMapRef pixMap = CreateScaledRenderPixMap(size, 1, 1, error, callbackContext);
    if (pixMap == nullptr) {
        return nullptr;
    }
    // Half the size in floating point, not in integers, so that an odd size too spans exactly
    // -180 to +180 degrees and the same latitudes north and south.
    return RenderCylindricalRows(pixMap, size, static_cast<float>(size) / 2, 0, RenderMercatorLine, flags, source,
                                 progress, error, callbackContext);
}
