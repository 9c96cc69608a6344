#pragma once

#include <png.h>

#include "pixmap/FPMGamma.h"
#include "pixmap/FloatPixMap.h"

enum : uint32_t {
    kFPMWritePNGSixteenBit = 0x10000,
};

FloatPixMapRef FPMCreateWithPNG(const char *path, FPMErrorHandler errorHandler,
                                FPMProgressHandler progressHandler, void *context, FPMGamma desiredGamma);
FloatPixMapRef FPMCreateWithPNGCustom(png_voidp ioContext, png_rw_ptr readFunction, FPMErrorHandler errorHandler,
                                      FPMProgressHandler progressHandler, void *context, FPMGamma desiredGamma);

bool FPMWritePNG(FloatPixMapRef map, const char *path, uint32_t options, FPMErrorHandler errorHandler,
                 FPMProgressHandler progressHandler, void *context, FPMGamma sourceGamma, FPMGamma fileGamma);
bool FPMWritePNGCustom(FloatPixMapRef map, png_voidp ioContext, png_rw_ptr writeFunction,
                       png_flush_ptr flushFunction, uint32_t options, FPMErrorHandler errorHandler,
                       FPMGamma sourceGamma, FPMGamma fileGamma, FPMProgressHandler progressHandler,
                       void *context);
