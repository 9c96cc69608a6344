#pragma once

#include "pixmap/FloatPixMap.h"

enum : uint32_t {
    kFPMQuantizeClamp = 4,
};

// Maps sourceMin..sourceMax onto `levels` evenly spaced values from destMin to destMax, in
// place, on all four channels.
void FPMQuantize(FloatPixMapRef map, uint32_t levels, uint32_t options, float sourceMin, float sourceMax,
                 float destMin, float destMax);
