#pragma once

#include "sources/SphericalPixelSource.h"

// Cube strip: six square faces stacked vertically in the order +x, -x, +y, -y, +z, -z.
FloatPixMapRef RenderToCube(uint64_t size, RenderFlags flags, SphericalPixelSourceFunction source,
                            void *sourceContext, ProgressCallbackFunction progress, ErrorCallbackFunction error,
                            void *callbackContext);
// Cube cross: the same faces laid out as a foldable cross of 4 x 3 cells.
FloatPixMapRef RenderToCubeCross(uint64_t size, RenderFlags flags, SphericalPixelSourceFunction source,
                                 void *sourceContext, ProgressCallbackFunction progress,
                                 ErrorCallbackFunction error, void *callbackContext);
