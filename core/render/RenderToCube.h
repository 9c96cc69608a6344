#pragma once

#include "sources/SphericalPixelSource.h"

// Cube strip: six square faces stacked vertically in the order +x, -x, +y, -y, +z, -z.
FloatPixMapRef RenderToCube(uint64_t size, RenderFlags flags, SphericalPixelSource source,
                            ProgressCallbackFunction progress, ErrorCallbackFunction error, void *callbackContext);
// Cube cross: the same faces laid out as a foldable cross of 4 x 3 cells.
FloatPixMapRef RenderToCubeCross(uint64_t size, RenderFlags flags, SphericalPixelSource source,
                                 ProgressCallbackFunction progress, ErrorCallbackFunction error,
                                 void *callbackContext);
// Horizontal strip: the faces side by side, 6s x s, in the same order.
FloatPixMapRef RenderToCubeHorizontalStrip(uint64_t size, RenderFlags flags, SphericalPixelSource source,
                                           ProgressCallbackFunction progress, ErrorCallbackFunction error,
                                           void *callbackContext);
// Vertical cross of 3 x 4 cells, 3s x 4s: +y above +z in the middle column, -x, +z, +x across the
// second row, -y and then -z (turned by 180 degrees) below +z; the other cells transparent.
FloatPixMapRef RenderToCubeVerticalCross(uint64_t size, RenderFlags flags, SphericalPixelSource source,
                                         ProgressCallbackFunction progress, ErrorCallbackFunction error,
                                         void *callbackContext);

// The same layouts made row by row (RowRenderFunction), image row after image row.
bool RenderRowsOfCubeStrip(uint64_t size, RenderFlags flags, SphericalPixelSource source, ErrorCallbackFunction error,
                           void *callbackContext, RenderedRows *outRows);
bool RenderRowsOfCubeCross(uint64_t size, RenderFlags flags, SphericalPixelSource source, ErrorCallbackFunction error,
                           void *callbackContext, RenderedRows *outRows);
bool RenderRowsOfCubeHorizontalStrip(uint64_t size, RenderFlags flags, SphericalPixelSource source,
                                     ErrorCallbackFunction error, void *callbackContext, RenderedRows *outRows);
bool RenderRowsOfCubeVerticalCross(uint64_t size, RenderFlags flags, SphericalPixelSource source,
                                   ErrorCallbackFunction error, void *callbackContext, RenderedRows *outRows);
