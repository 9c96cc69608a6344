#include "sources/SphericalPixelSourceBatch.h"

#include "sources/MatrixTransformer.h"
#include "sources/ReadLatLong.h"

SphericalPixelSourceBatchFunction SphericalPixelSourceBatchFor(SphericalPixelSourceFunction source)
{
    if (source == ReadLatLong) {
        return ReadLatLongBatch;
    }
    if (source == ReadLatLongFast) {
        return ReadLatLongFastBatch;
    }
    if (source == MatrixTransformer) {
        return MatrixTransformerBatch;
    }
    return nullptr;
}

void SampleSphericalPixelSource(SphericalPixelSourceFunction source, SphericalPixelSourceBatchFunction batch,
                                void *context, RenderFlags flags, SphericalCoordinateType type, const float *x,
                                const float *y, const float *z, uint32_t count, FPMColor *colors)
{
    if (batch != nullptr) {
        batch(type, x, y, z, count, flags, context, colors);
        return;
    }
    SphericalCoordinates coordinates;
    coordinates.type = type;
    for (uint32_t i = 0; i < count; i++) {
        coordinates.vector = {x[i], y[i], type == kCoordsVector ? z[i] : 0.0f};
        colors[i] = source(coordinates, flags, context);
    }
}
