#pragma once

#include "sources/SphericalPixelSource.h"

FloatPixMapRef RenderToLatLong(uint64_t size, RenderFlags flags, SphericalPixelSourceFunction source,
                          void *sourceContext, ProgressCallbackFunction progress, ErrorCallbackFunction error,
                          void *callbackContext);

// Creates the output map of a renderer. When width or height does not fit the pixel map's
// 32-bit dimensions, or the map cannot be allocated, reports
// "Could not create a %llu by %llu pixel pixmap.\n" with the full requested dimensions and
// returns null.
FloatPixMapRef CreateRenderPixMap(uint64_t width, uint64_t height, ErrorCallbackFunction error,
                                  void *callbackContext);
