#include "sources/MatrixTransformer.h"

#include <new>

#include "sources/SphericalFootprint.h"
#include "sources/SphericalPixelSourceBatch.h"

// The batch form's matrix products are compiled for every instruction set Highway targets, and
// chosen at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "sources/MatrixTransformer.cpp"
#include <hwy/foreach_target.h>

#include <hwy/highway.h>

#include "sources/SphericalCoordinates-inl.h"

HWY_BEFORE_NAMESPACE();
namespace kartovel {
namespace HWY_NAMESPACE {

// VelVectorMultiplyMatrix of up to kSphericalChunk points of the given type, as directions, into
// (tx[i], ty[i], tz[i]): every product and sum in its order.
void TurnDirections(const VelMatrix &matrix, SphericalCoordinateType type, const float *x, const float *y,
                    const float *z, uint32_t count, float *tx, float *ty, float *tz)
{
    const hn::ScalableTag<float> d;
    using V = hn::Vec<decltype(d)>;
    const float(&m)[4][4] = matrix.m;
    auto column = [&](V vx, V vy, V vz, int j) {
        return hn::Add(hn::Add(hn::Add(hn::Mul(vx, hn::Set(d, m[0][j])), hn::Mul(vy, hn::Set(d, m[1][j]))),
                               hn::Mul(vz, hn::Set(d, m[2][j]))),
                       hn::Set(d, m[3][j]));
    };
    VelForEachVector(d, count, [&](size_t i, size_t n) {
        V vx, vy, vz;
        SphericalLoadDirections(d, type, x, y, z, i, n, &vx, &vy, &vz);
        const V s = hn::Div(hn::Set(d, 1.0f), column(vx, vy, vz, 3));
        VelStoreN(d, hn::Mul(column(vx, vy, vz, 0), s), tx + i, n);
        VelStoreN(d, hn::Mul(column(vx, vy, vz, 1), s), ty + i, n);
        VelStoreN(d, hn::Mul(column(vx, vy, vz, 2), s), tz + i, n);
    });
}

} // namespace HWY_NAMESPACE
} // namespace kartovel
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace kartovel {
HWY_EXPORT(TurnDirections);
} // namespace kartovel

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
    *outSource = {MatrixTransformer, context, MatrixTransformerBatch, MatrixTransformerFootprint};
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
    ForEachSphericalChunk(count, [&](uint32_t start, uint32_t n) {
        using namespace kartovel;
        HWY_DYNAMIC_DISPATCH(TurnDirections)(transformer->matrix, type, x + start, y + start,
                                             type == kCoordsVector ? z + start : nullptr, n, tx, ty, tz);
        SampleSphericalPixelSource(transformer->source, flags, kCoordsVector, tx, ty, tz, n, colors + start);
    });
}

namespace {

// The linear part of the matrix: the transforms are rotations and mirrors, whose derivatives are
// themselves.
Vector TurnedLinear(Vector v, const VelMatrix &matrix)
{
    const float(&m)[4][4] = matrix.m;
    return {(v.x * m[0][0] + v.y * m[1][0]) + v.z * m[2][0], (v.x * m[0][1] + v.y * m[1][1]) + v.z * m[2][1],
            (v.x * m[0][2] + v.y * m[1][2]) + v.z * m[2][2]};
}

} // namespace

void MatrixTransformerFootprint(const SphericalFootprint *footprints, uint32_t count, RenderFlags flags,
                                void *context, FPMColor *colors, float *coverage)
{
    const MatrixTransformerContext *transformer = static_cast<const MatrixTransformerContext *>(context);
    SphericalFootprint turned[kSphericalChunk];
    ForEachSphericalChunk(count, [&](uint32_t start, uint32_t n) {
        for (uint32_t i = 0; i < n; i++) {
            const SphericalFootprint &f = footprints[start + i];
            turned[i] = {TurnedLinear(f.point, transformer->matrix), TurnedLinear(f.du, transformer->matrix),
                         TurnedLinear(f.dv, transformer->matrix)};
        }
        SampleSphericalFootprints(transformer->source, flags, turned, n, colors + start,
                                  coverage != nullptr ? coverage + start : nullptr);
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

#endif // HWY_ONCE
