// Pixel maps shown by the desktop application: encoded as an eight-bit PNG in memory by the
// shared PNG writer, then decoded by Qt.
#pragma once

#include <QImage>

#include "pixmap/FPMGamma.h"
#include "pixmap/FloatPixMap.h"

// The map is only read; the caller keeps its reference. A null map, a writer failure or data Qt
// cannot decode give a null image.
QImage fpm_imageWithFloatPixMapSourceGamma(FloatPixMapRef map, FPMGamma sourceGamma);
