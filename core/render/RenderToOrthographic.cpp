#include "render/RenderToOrthographic.h"

#include <cmath>

#include "render/RenderCommon.h"

bool OrthographicPlaneToSphere(float u, float v, Vector *outDirection)
{
    float r2 = u * u + v * v;
    // NaN is outside too.
    if (!(r2 <= 1.0f)) {
        return false;
    }
    *outDirection = {u, v, sqrtf(1.0f - r2)};
    return true;
}

bool OrthographicSphereToPlane(Vector direction, float *outU, float *outV)
{
    if (!(direction.z >= 0.0f)) {
        return false;
    }
    float length = sqrtf(direction.x * direction.x + direction.y * direction.y + direction.z * direction.z);
    *outU = direction.x / length;
    *outV = direction.y / length;
    return true;
}

namespace {

constexpr uint32_t kMaxSamples = kFullGaussCount * kFullGaussCount;

struct OrthographicRenderContext {
    FloatPixMapRef pixMap;
    float size; // S
    uint32_t gaussCount;
    const float *gaussTable;
    // The samples' offsets from the pixel centre in the plane, from one edge of the pixel to the
    // other: offsets[gaussCount - 1 - k] is exactly -offsets[k].
    const float *offsets;
    float totalWeight; // of all gaussCount^2 samples, summed in the order of WeightedColorSum::Add
    SphericalPixelSource source;
    RenderFlags flags;
};

// The plane coordinate of the centre of pixel `index` along one axis, u of a column or -v of a
// row: the map spans -1 to +1. Formed from integers, so that the pixels mirrored about the centre
// get exactly the negated coordinate and the view is symmetric to the last bit.
float PixelCentre(float index, float size) { return (index * 2 + 1 - size) / size; }

// The samples of one pixel that fall on the disc, gathered for one call of the source.
struct DiscSamples {
    float x[kMaxSamples], y[kMaxSamples], z[kMaxSamples];
    float weight[kMaxSamples];
    uint32_t count = 0;
};

FPMColor RenderPixel(const OrthographicRenderContext &render, float uCentre, float vCentre)
{
    const uint32_t n = render.gaussCount;
    DiscSamples disc;
    for (uint32_t j = 0; j < n; j++) {
        // Rows of samples from the pixel's top edge down.
        float v = vCentre - render.offsets[j];
        for (uint32_t k = 0; k < n; k++) {
            Vector direction;
            if (OrthographicPlaneToSphere(uCentre + render.offsets[k], v, &direction)) {
                disc.x[disc.count] = direction.x;
                disc.y[disc.count] = direction.y;
                disc.z[disc.count] = direction.z;
                disc.weight[disc.count] = render.gaussTable[j] * render.gaussTable[k];
                disc.count++;
            }
        }
    }
    if (disc.count == 0) {
        return kFPMColorClear;
    }

    FPMColor samples[kMaxSamples];
    // Only the first disc.count entries are set, and only those are read, which g++ cannot see.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    SampleSphericalPixelSource(render.source, render.flags, kCoordsVector, disc.x, disc.y, disc.z, disc.count,
                               samples);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    WeightedColorSum seen;
    for (uint32_t i = 0; i < disc.count; i++) {
        seen.Add(samples[i], disc.weight[i]);
    }
    FPMColor color = seen.Mean();
    // Inside the disc the two sums are formed alike and the share is exactly 1.
    color.a *= seen.weight / render.totalWeight;
    return color;
}

bool RenderOrthographicLine(uint64_t index, uint64_t, void *context)
{
    const auto &render = *static_cast<const OrthographicRenderContext *>(context);
    const float vCentre = -PixelCentre(static_cast<float>(index), render.size);
    FPMColor *pixel = FPMGetPixelPointer(render.pixMap, FPMMakePoint(0, static_cast<FPMDimension>(index)));
    const uint32_t width = FPMGetWidth(render.pixMap);
    for (uint32_t x = 0; x < width; x++) {
        pixel[x] = RenderPixel(render, PixelCentre(static_cast<float>(x), render.size), vCentre);
    }
    return true;
}

} // namespace

FloatPixMapRef RenderToOrthographic(uint64_t size, RenderFlags flags, SphericalPixelSource source,
                                    ProgressCallbackFunction progress, ErrorCallbackFunction error,
                                    void *callbackContext)
{
    if (size == 0) {
        CallErrorCallbackWithFormat(error, callbackContext, "Size must be non-zero.\n");
        return nullptr;
    }
    FloatPixMapRef pixMap = CreateScaledRenderPixMap(size, 1, 1, error, callbackContext);
    if (pixMap == nullptr) {
        return nullptr;
    }

    float gaussTable[kFullGaussCount], offsets[kFullGaussCount];
    OrthographicRenderContext render;
    render.pixMap = pixMap;
    render.size = static_cast<float>(size);
    render.gaussCount = GaussCountForFlags(flags);
    render.gaussTable = gaussTable;
    render.source = source;
    render.flags = flags;
    BuildGaussTable(render.gaussCount, gaussTable);
    // One pixel is 2 / S of the plane; the first and last samples lie on its edges.
    const float last = static_cast<float>(render.gaussCount - 1);
    for (uint32_t k = 0; k < render.gaussCount; k++) {
        offsets[k] = (static_cast<float>(k) * 2 - last) / (last * render.size);
    }
    render.offsets = offsets;
    WeightedColorSum all;
    for (uint32_t j = 0; j < render.gaussCount; j++) {
        for (uint32_t k = 0; k < render.gaussCount; k++) {
            all.Add(kFPMColorClear, gaussTable[j] * gaussTable[k]);
        }
    }
    render.totalWeight = all.weight;

    FPMParallelResult result =
        ScheduleRender(RenderOrthographicLine, &render, FPMGetHeight(pixMap), 0, 1, progress, callbackContext);
    if (!ReportScheduleOutcome(result, error, callbackContext)) {
        FPMRelease(&pixMap);
        return nullptr;
    }
    return pixMap;
}
