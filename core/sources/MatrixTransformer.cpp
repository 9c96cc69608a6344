#include "sources/MatrixTransformer.h"

#include <new>

#include "sources/SphericalPixelSourceBatch.h"

namespace {

struct MatrixTransformerContext {
    SphericalPixelSource source;
    SphericalPixelSourceDestructorFunction sourceDestructor;
    VelMatrix matrix; // by value, so that no pointer is followed per sample
};

// Not normalised: the wrapped readers normalise, or divide by the largest component.
Vector Turned(SphericalCoordinates coordinates, const VelMatrix &matrix)
{
    return VelVectorMultiplyMatrix(SphericalCoordinatesAs(coordinates, kCoordsVector).vector, matrix);
}

} // namespace

bool MatrixTransformerSetUp(SphericalPixelSource source, SphericalPixelSourceDestructorFunction sourceDestructor,
                            VelMatrix matrix, SphericalPixelSource *outSource)
{
    MatrixTransformerContext *context = new (std::nothrow) MatrixTransformerContext;
    if (context == nullptr) {
        return false;
    }
    context->source = source;
    context->sourceDestructor = sourceDestructor;
    context->matrix = matrix;
    *outSource = {MatrixTransformer, context, MatrixTransformerBatch};
    return true;
}

FPMColor MatrixTransformer(SphericalCoordinates coordinates, RenderFlags flags, void *context)
{
    const MatrixTransformerContext *transformer = static_cast<const MatrixTransformerContext *>(context);
    SphericalCoordinates turned;
    turned.vector = Turned(coordinates, transformer->matrix);
    turned.type = kCoordsVector;
    return transformer->source.function(turned, flags, transformer->source.context);
}

void MatrixTransformerBatch(SphericalCoordinateType type, const float *x, const float *y, const float *z,
                            uint32_t count, RenderFlags flags, void *context, FPMColor *colors)
{
    const MatrixTransformerContext *transformer = static_cast<const MatrixTransformerContext *>(context);
    float tx[kSphericalChunk], ty[kSphericalChunk], tz[kSphericalChunk];
    SphericalCoordinates coordinates;
    coordinates.type = type;
    ForEachSphericalChunk(count, [&](uint32_t start, uint32_t n) {
        for (uint32_t i = 0; i < n; i++) {
            coordinates.vector = {x[start + i], y[start + i], type == kCoordsVector ? z[start + i] : 0.0f};
            Vector turned = Turned(coordinates, transformer->matrix);
            tx[i] = turned.x;
            ty[i] = turned.y;
            tz[i] = turned.z;
        }
        SampleSphericalPixelSource(transformer->source, flags, kCoordsVector, tx, ty, tz, n, colors + start);
    });
}

void MatrixTransformerDestructor(void *context)
{
    MatrixTransformerContext *transformer = static_cast<MatrixTransformerContext *>(context);
    if (transformer == nullptr) {
        return;
    }
    if (transformer->sourceDestructor != nullptr) {
        transformer->sourceDestructor(transformer->source.context);
    }
    delete transformer;
}
