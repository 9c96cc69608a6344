// Reading PNG files into pixel maps. Every bit depth and colour type but 8-bit palettes loads as
// RGBA, interlaced or not; the colour is converted from the file's gamma (its gAMA chunk, else
// that of sRGB) to `desiredGamma`, alpha is not.
//
// Messages go to the error handler (isError false for a warning, when the image still loads);
// progress rises row by row to 1 on the calling thread.
#pragma once

#include <cstddef>

#include "pixmap/FPMGamma.h"
#include "pixmap/FloatPixMap.h"

// Fills `data` with the next `length` bytes of the file. Returns false when it cannot (the data
// ends early, a read fails): the load then fails with "read failed.".
typedef bool (*FPMReadFunction)(void *data, size_t length, void *context);

FloatPixMapRef FPMCreateWithPNG(const char *path, FPMErrorHandler errorHandler,
                                FPMProgressHandler progressHandler, void *context, FPMGamma desiredGamma);
FloatPixMapRef FPMCreateWithPNGCustom(void *ioContext, FPMReadFunction readFunction, FPMErrorHandler errorHandler,
                                      FPMProgressHandler progressHandler, void *context, FPMGamma desiredGamma);
