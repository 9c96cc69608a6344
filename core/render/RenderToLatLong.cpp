#include "render/RenderToLatLong.h"

#include "render/PThreadScheduler.h"

namespace {

struct LatLongRenderContext {
    FloatPixMapRef pixMap;
    uint64_t size;
    uint32_t gaussCount;
    const float *gaussTable;
    SphericalPixelSourceFunction source;
    void *sourceContext;
    RenderFlags flags;
};

bool RenderLatLongLine(uint64_t index, uint64_t, void *context)
{
    const LatLongRenderContext *render = static_cast<const LatLongRenderContext *>(context);
    const uint32_t n = render->gaussCount;
    const float size = static_cast<float>(render->size);
    const float row = static_cast<float>(index);

    // The edges are taken from the pixel centre (row + 0.5) minus and plus one half.
    float latTop = ((size - ((row - 0.5f) + 0.5f)) / size - 0.5f) * kPiF;
    float latBottom = ((size - ((row + 0.5f) + 0.5f)) / size - 0.5f) * kPiF;
    float latStep = (latBottom - latTop) / static_cast<float>(n - 1);

    FPMColor *pixel = FPMGetPixelPointer(render->pixMap, FPMMakePoint(0, static_cast<FPMDimension>(index)));
    const uint64_t width = 2 * render->size;
    for (uint64_t x = 0; x < width; x++) {
        const float column = static_cast<float>(x);
        float lonLeft = (((column - 0.5f) + 0.5f) / size - 1.0f) * kPiF;
        float lonRight = (((column + 0.5f) + 0.5f) / size - 1.0f) * kPiF;
        float lonStep = (lonRight - lonLeft) / static_cast<float>(n - 1);
        pixel[x] = SampleLatLongFootprint(n, render->gaussTable, latTop, latStep, lonLeft, lonStep, render->source,
                                          render->sourceContext, render->flags);
    }
    return true;
}

} // namespace

FloatPixMapRef RenderToLatLong(uint64_t size, RenderFlags flags, SphericalPixelSourceFunction source,
                               void *sourceContext, ProgressCallbackFunction progress, ErrorCallbackFunction error,
                               void *callbackContext)
{
    if (size == 0) {
        CallErrorCallbackWithFormat(error, callbackContext, "Size must be non-zero.\n");
        return nullptr;
    }
    FloatPixMapRef pixMap = CreateScaledRenderPixMap(size, 2, 1, error, callbackContext);
    if (pixMap == nullptr) {
        return nullptr;
    }

    float gaussTable[kFullGaussCount];
    LatLongRenderContext context;
    context.pixMap = pixMap;
    context.size = size;
    context.gaussCount = GaussCountForFlags(flags);
    context.gaussTable = gaussTable;
    context.source = source;
    context.sourceContext = sourceContext;
    context.flags = flags;
    BuildGaussTable(context.gaussCount, gaussTable);

    if (!ScheduleRender(RenderLatLongLine, &context, size, 0, 1, progress, callbackContext)) {
        FPMRelease(&pixMap);
        return nullptr;
    }
    return pixMap;
}
