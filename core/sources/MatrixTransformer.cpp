#include "sources/MatrixTransformer.h"

#include <new>

namespace {

struct MatrixTransformerContext {
    SphericalPixelSourceFunction source;
    SphericalPixelSourceDestructorFunction sourceDestructor;
    void *sourceContext;
    VelMatrix matrix; // by value, so that no pointer is followed per sample
};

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
    *outContext = context;
    return true;
}

FPMColor MatrixTransformer(SphericalCoordinates coordinates, RenderFlags flags, void *context)
{
    const MatrixTransformerContext *transformer = static_cast<const MatrixTransformerContext *>(context);
    Vector direction;
    switch (coordinates.type) {
    case kCoordsVector:
        direction = coordinates.vector;
        break;
    case kCoordsLatLongDeg:
        direction = VectorFromCoordsRad(coordinates.latitude * kDegToRadF, coordinates.longitude * kDegToRadF);
        break;
    default:
        direction = VectorFromCoordsRad(coordinates.latitude, coordinates.longitude);
        break;
    }

    // Not normalised: the wrapped readers normalise, or divide by the largest component.
    SphericalCoordinates turned;
    turned.vector = VelVectorMultiplyMatrix(direction, transformer->matrix);
    turned.type = kCoordsVector;
    return transformer->source(turned, flags, transformer->sourceContext);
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
