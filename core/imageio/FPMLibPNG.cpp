#include "imageio/FPMLibPNG.h"

void FPMPNGError(png_structp png, png_const_charp message)
{
    const FPMPNGErrorRecord *record = static_cast<const FPMPNGErrorRecord *>(png_get_error_ptr(png));
    if (record != nullptr && record->handler != nullptr) {
        record->handler(message, true, record->context);
    }
    png_longjmp(png, 1);
}

void FPMPNGWarning(png_structp png, png_const_charp message)
{
    const FPMPNGErrorRecord *record = static_cast<const FPMPNGErrorRecord *>(png_get_error_ptr(png));
    if (record != nullptr && record->handler != nullptr) {
        record->handler(message, false, record->context);
    }
}

void FPMPNGReport(FPMErrorHandler handler, void *context, const char *message)
{
    if (handler != nullptr) {
        handler(message, true, context);
    }
}

void FPMPNGTransfer(png_structp png, png_bytep data, png_size_t length)
{
    if (length == 0) {
        return;
    }
    const FPMPNGStream *stream = static_cast<const FPMPNGStream *>(png_get_io_ptr(png));
    if (stream->read != nullptr) {
        if (!stream->read(data, length, stream->context)) {
            png_error(png, "read failed.");
        }
    } else if (!stream->write(data, length, stream->context)) {
        png_error(png, "write failed.");
    }
}
