#pragma once

#include "sources/SphericalPixelSource.h"

FloatPixMapRef RenderToMercator(uint64_t size, RenderFlags flags, SphericalPixelSourceFunction source,
                          void *sourceContext, ProgressCallbackFunction progress, ErrorCallbackFunction error,
                          void *callbackContext);
