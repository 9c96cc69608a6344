#include "sources/MatrixTransformer.h"

#include <new>

#include "sources/SphericalPixelSourceBatch.h"

namespace {

struct MatrixTransformerContext {
    SphericalPixelSourceFunction source;
    SphericalPixelSourceDestructorFunction sourceDestructor;
    void *sourceContext;
    VelMatrix matrix; // by value, so that no pointer is followed per sample
    SphericalPixelSourceBatchFunction sourceBatch; // the wrapped source's batch form, or null
};

// Directions turned at a time by the batch form.
constexpr uint32_t kChunk = 64;

Vector DirectionOf(SphericalCoordinateType type, float x, float y, float z)
{
    switch (type) {
    case kCoordsVector:
        return {x, y, z};
    case kCoordsLatLongDeg:
        return VectorFromCoordsRad(x * kDegToRadF, y * kDegToRadF);
    default:
        return VectorFromCoordsRad(x, y);
    }
}

} // namespace

bool MatrixTransformerSetUp(SphericalPixelSourceFunction source, SphericalPixelSourceDestructorFunction sourceDestructor,
                            void *sourceContext, void **outContext, VelMatrix matrix)
{
    MatrixTransformerContext *context = new (std::nothrow) MatrixTransformerContext;
    if (context == nullptr) {
        return false;
    }
    context->source = source;
    context->sourceDestructor = sourceDestructor;
    context->sourceContext = sourceContext;
    context->matrix = matrix;
    context->sourceBatch = SphericalPixelSourceBatchFor(source);
    *outContext = context;
    return true;
}

FPMColor MatrixTransformer(SphericalCoordinates coordinates, RenderFlags flags, void *context)
{
    const MatrixTransformerContext *transformer = static_cast<const MatrixTransformerContext *>(context);
    Vector direction = DirectionOf(coordinates.type, coordinates.vector.x, coordinates.vector.y, coordinates.vector.z);

    // Not normalised: the wrapped readers normalise, or divide by the largest component.
    SphericalCoordinates turned;
    turned.vector = VelVectorMultiplyMatrix(direction, transformer->matrix);
    turned.type = kCoordsVector;
    return transformer->source(turned, flags, transformer->sourceContext);
}

void MatrixTransformerBatch(SphericalCoordinateType type, const float *x, const float *y, const float *z,
                            uint32_t count, RenderFlags flags, void *context, FPMColor *colors)
{
    const MatrixTransformerContext *transformer = static_cast<const MatrixTransformerContext *>(context);
    float tx[kChunk], ty[kChunk], tz[kChunk];
    for (uint32_t start = 0; start < count; start += kChunk) {
        uint32_t n = count - start < kChunk ? count - start : kChunk;
        for (uint32_t i = 0; i < n; i++) {
            float z0 = type == kCoordsVector ? z[start + i] : 0.0f;
            Vector turned =
                VelVectorMultiplyMatrix(DirectionOf(type, x[start + i], y[start + i], z0), transformer->matrix);
            tx[i] = turned.x;
            ty[i] = turned.y;
            tz[i] = turned.z;
        }
        SampleSphericalPixelSource(transformer->source, transformer->sourceBatch, transformer->sourceContext, flags,
                                   kCoordsVector, tx, ty, tz, n, colors + start);
    }
}

void MatrixTransformerDestructor(void *context)
{
    MatrixTransformerContext *transformer = static_cast<MatrixTransformerContext *>(context);
    if (transformer == nullptr) {
        return;
    }
    if (transformer->sourceDestructor != nullptr) {
        transformer->sourceDestructor(transformer->sourceContext);
    }
    delete transformer;
}
