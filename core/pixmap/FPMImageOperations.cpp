#include "pixmap/FPMImageOperations.h"

#include "pixmap/FPMPixelLoop.h"

void FPMForEachPixelF(FloatPixMapRef map, FPMPixelFunctionF function, void *context)
{
    FPMVisitPixels(map, [&](FPMColor *pixel, uint32_t x, uint32_t y) {
        function(map, pixel, FPMMakePoint(FPMDimension(x), FPMDimension(y)), context);
    });
}
