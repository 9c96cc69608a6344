#include "imageio/FPMLibPNG.h"

#include <cerrno>
#include <cstring>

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

bool FPMPNGReadFile(void *data, size_t length, void *context)
{
    FPMPNGFile *file = static_cast<FPMPNGFile *>(context);
    if (fread(data, length, 1, file->file) == 1) {
        return true;
    }
    file->error = ferror(file->file) ? errno : 0;
    return false;
}

bool FPMPNGWriteFile(const void *data, size_t length, void *context)
{
    FPMPNGFile *file = static_cast<FPMPNGFile *>(context);
    if (fwrite(data, length, 1, file->file) == 1) {
        return true;
    }
    file->error = errno;
    return false;
}

void FPMPNGFileMessage(const char *message, bool isError, void *context)
{
    const FPMPNGFile *file = static_cast<const FPMPNGFile *>(context);
    if (file->errorHandler == nullptr) {
        return;
    }
    char reason[256];
    if (isError && file->error != 0) {
        message = strerror_r(file->error, reason, sizeof reason);
    }
    file->errorHandler(message, isError, file->context);
}

void FPMPNGFileProgress(float progress, void *context)
{
    const FPMPNGFile *file = static_cast<const FPMPNGFile *>(context);
    if (file->progressHandler != nullptr) {
        file->progressHandler(progress, file->context);
    }
}
