#pragma once

#include "sources/SphericalPixelSource.h"

FloatPixMapRef RenderToMercator(uint64_t size, RenderFlags flags, SphericalPixelSource source,
                                ProgressCallbackFunction progress, ErrorCallbackFunction error, void *callbackContext);
