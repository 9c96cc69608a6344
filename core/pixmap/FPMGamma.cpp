#include "pixmap/FPMGamma.h"

#include <cmath>

#include "pixmap/FPMImageOperations.h"

namespace {

void ApplyGammaDirect(FloatPixMapRef, FPMColor *pixel, FPMPoint, void *context)
{
    float exponent = *static_cast<const float *>(context);
    pixel->r = powf(pixel->r, exponent);
    pixel->g = powf(pixel->g, exponent);
    pixel->b = powf(pixel->b, exponent);
}

} // namespace

void FPMApplyGamma(FloatPixMapRef map, uint32_t levels, FPMGamma fromGamma, FPMGamma toGamma)
{
    if (map == nullptr || levels < 2 || fromGamma == toGamma) return;
    float exponent = fromGamma / toGamma;
    FPMForEachPixelF(map, ApplyGammaDirect, &exponent);
}
