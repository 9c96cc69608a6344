#include "FloatPixMapImage.h"

#include <new>

#include <QByteArray>

#include "imageio/FPMPNGWrite.h"

namespace {

// The PNG writer's write function.
bool WriteToData(const void *data, size_t length, void *context)
{
    try {
        static_cast<QByteArray *>(context)->append(static_cast<const char *>(data), qsizetype(length));
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

} // namespace

QImage fpm_imageWithFloatPixMapSourceGamma(FloatPixMapRef map, FPMGamma sourceGamma)
{
    if (!map) {
        return QImage();
    }
    QByteArray buffer;
    // Options 1: eight bits per channel (kFPMWritePNGSixteenBit clear).
    if (!FPMWritePNGCustom(map, &buffer, WriteToData, 1, nullptr, sourceGamma, kFPMGammaSRGB, nullptr,
                           nullptr)) {
        return QImage();
    }
    return QImage::fromData(buffer, "PNG");
}
