#include "sources/SphericalPixelSourceBatch.h"

void SampleSphericalPixelSource(SphericalPixelSource source, RenderFlags flags, SphericalCoordinateType type,
                                const float *x, const float *y, const float *z, uint32_t count, FPMColor *colors)
{
    if (source.batch != nullptr) {
        source.batch(type, x, y, z, count, flags, source.context, colors);
        return;
    }
    SphericalCoordinates coordinates;
    coordinates.type = type;
    for (uint32_t i = 0; i < count; i++) {
        coordinates.vector = {x[i], y[i], type == kCoordsVector ? z[i] : 0.0f};
        colors[i] = source.function(coordinates, flags, source.context);
    }
}
