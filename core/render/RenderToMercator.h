/*
 * A square Mercator map of a spherical source, made whole or row by row; a size of 0 is reported
 * through the error callback and fails.
 */
#pragma once

#include "sources/SphericalPixelSource.h"

FloatPixMapRef RenderToMercator(uint64_t size, RenderFlags flags, SphericalPixelSource source,
                                ProgressCallbackFunction progress, ErrorCallbackFunction error, void *callbackContext);
// The same map made row by row (RowRenderFunction).
bool RenderRowsOfMercator(uint64_t size, RenderFlags flags, SphericalPixelSource source, ErrorCallbackFunction error,
                          void *callbackContext, RenderedRows *outRows);
