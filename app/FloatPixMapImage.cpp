#include "FloatPixMapImage.h"

#include <new>

#include <QByteArray>

#include "pixmap/FPMPNG.h"

namespace {

bool AppendBytes(QByteArray *buffer, const png_bytep data, png_size_t length)
{
    try {
        buffer->append(reinterpret_cast<const char *>(data), qsizetype(length));
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// libpng's write callback. Nothing with a destructor lives in this frame: png_error longjmps.
void WriteToData(png_structp png, png_bytep data, png_size_t length)
{
    if (!AppendBytes(static_cast<QByteArray *>(png_get_io_ptr(png)), data, length)) {
        png_error(png, "out of memory.");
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
    if (!FPMWritePNGCustom(map, &buffer, WriteToData, nullptr, 1, nullptr, sourceGamma, kFPMGammaSRGB, nullptr,
                           nullptr)) {
        return QImage();
    }
    return QImage::fromData(buffer, "PNG");
}
