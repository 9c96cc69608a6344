// PNG reading and writing for pixel maps, through libpng.
//
// libpng reports errors by longjmp back to the setjmp of the function that started the
// operation. The functions holding a setjmp and every frame a longjmp can cross keep only
// trivially destructible locals, and those changed after the setjmp are volatile.

#include "pixmap/FPMPNG.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pixmap/FPMQuantize.h"

namespace {

// libpng's error pointer: where PNGError and PNGWarning send the messages.
struct ErrorRecord {
    FPMErrorHandler handler;
    void *context;
};

void Report(FPMErrorHandler handler, void *context, const char *message)
{
    if (handler != nullptr) {
        handler(message, true, context);
    }
}

// A failure with no message of its own: "<what>: <reason from errno>."
void ReportSystemError(FPMErrorHandler handler, void *context, const char *what, int error)
{
    if (handler == nullptr) {
        return;
    }
    char reasonBuffer[256];
    const char *reason = strerror_r(error, reasonBuffer, sizeof reasonBuffer);
    char message[512];
    snprintf(message, sizeof message, "%s: %s.", what, reason);
    handler(message, true, context);
}

void PNGError(png_structp png, png_const_charp message)
{
    const ErrorRecord *record = static_cast<const ErrorRecord *>(png_get_error_ptr(png));
    if (record != nullptr && record->handler != nullptr) {
        record->handler(message, true, record->context);
    }
    // Jump back ourselves: if this returned, libpng would also print the message on stderr.
    png_longjmp(png, 1);
}

void PNGWarning(png_structp png, png_const_charp message)
{
    const ErrorRecord *record = static_cast<const ErrorRecord *>(png_get_error_ptr(png));
    if (record != nullptr && record->handler != nullptr) {
        record->handler(message, false, record->context);
    }
}

void PNGReadFile(png_structp png, png_bytep data, png_size_t length)
{
    if (length == 0) {
        return;
    }
    FILE *file = static_cast<FILE *>(png_get_io_ptr(png));
    if (fread(data, length, 1, file) != 1) {
        png_error(png, "read failed.");
    }
}

void PNGWriteFile(png_structp png, png_bytep data, png_size_t length)
{
    if (length == 0) {
        return;
    }
    FILE *file = static_cast<FILE *>(png_get_io_ptr(png));
    if (fwrite(data, length, 1, file) != 1) {
        png_error(png, "write failed.");
    }
}

// Stands in for a missing flush function: libpng's default would treat the I/O pointer as a FILE.
void PNGFlushNothing(png_structp) {}

// ---------------------------------------------------------------------------------------------
// Reading

uint16_t Sample16(const png_byte *p)
{
    uint16_t sample;
    memcpy(&sample, p, sizeof sample);  // host byte order (png_set_swap); rows need not be aligned
    return sample;
}

void ConvertRow8RGBX(const png_byte *in, FPMColor *out, uint32_t width)
{
    for (uint32_t x = 0; x < width; x++, in += 4) {
        out[x] = {in[0] / 255.0f, in[1] / 255.0f, in[2] / 255.0f, in[3] / 255.0f};
    }
}

void ConvertRow16RGB(const png_byte *in, FPMColor *out, uint32_t width)
{
    for (uint32_t x = 0; x < width; x++, in += 6) {
        out[x] = {Sample16(in) / 65535.0f, Sample16(in + 2) / 65535.0f, Sample16(in + 4) / 65535.0f, 1.0f};
    }
}

void ConvertRow16RGBA(const png_byte *in, FPMColor *out, uint32_t width)
{
    for (uint32_t x = 0; x < width; x++, in += 8) {
        out[x] = {Sample16(in) / 65535.0f, Sample16(in + 2) / 65535.0f, Sample16(in + 4) / 65535.0f,
                  Sample16(in + 6) / 65535.0f};
    }
}

FloatPixMapRef ConvertPNGData(const png_byte *buffer, uint32_t width, uint32_t height, size_t rowBytes,
                              int bitDepth, int colourType)
{
    FloatPixMapRef map = FPMCreate(FPMMakeSize(width, height));
    if (map == nullptr) {
        return nullptr;
    }
    void (*convertRow)(const png_byte *, FPMColor *, uint32_t) = nullptr;
    if (bitDepth == 8 && (colourType == PNG_COLOR_TYPE_RGB || colourType == PNG_COLOR_TYPE_RGB_ALPHA)) {
        convertRow = ConvertRow8RGBX;  // RGB rows carry the filler 255, which becomes alpha 1
    } else if (bitDepth == 16 && colourType == PNG_COLOR_TYPE_RGB) {
        convertRow = ConvertRow16RGB;
    } else if (bitDepth == 16 && colourType == PNG_COLOR_TYPE_RGB_ALPHA) {
        convertRow = ConvertRow16RGBA;
    } else {
        fprintf(stderr, "Unexpected PNG depth/colorType combination: %u, 0x%X\n", (unsigned)bitDepth,
                (unsigned)colourType);
        FPMRelease(&map);
        return nullptr;
    }
    for (uint32_t y = 0; y < height; y++) {
        convertRow(buffer, FPMGetPixelPointer(map, FPMMakePoint(0, (FPMDimension)y)), width);
        buffer += rowBytes;
    }
    return map;
}

// What DecodeImage found out about the image, valid once it returned true.
struct DecodedImage {
    uint32_t width, height;
    size_t rowBytes;
    int bitDepth, colourType;  // after the transformations
    double fileGamma;
};

// Runs under the setjmp of FPMCreateWithPNGCustom: any libpng error jumps out of it. Stores the
// row buffer in *buffer as soon as it exists, so that the error path can free it. Returns false
// for the failures libpng does not report (no message).
bool DecodeImage(png_structp png, png_infop info, png_infop endInfo, png_bytep volatile *buffer,
                 DecodedImage *image, FPMProgressHandler progressHandler, void *context)
{
    png_read_info(png, info);
    png_uint_32 width, height;
    int bitDepth, colourType;
    if (png_get_IHDR(png, info, &width, &height, &bitDepth, &colourType, nullptr, nullptr, nullptr) == 0) {
        return false;
    }
    if (bitDepth == 16) {
        png_set_swap(png);
    }
    if (bitDepth <= 8 && (colourType & PNG_COLOR_MASK_ALPHA) == 0) {
        png_set_filler(png, 255, PNG_FILLER_AFTER);
    }
    // libpng 1.6 also expands palette images when asked for grey to RGB, which would let 8-bit
    // palette images through; only grey images need it.
    if ((colourType & PNG_COLOR_MASK_COLOR) == 0) {
        png_set_gray_to_rgb(png);
    }
    if (bitDepth < 8) {
        png_set_packing(png);
        png_set_expand(png);
    }
    // Adam7 files are de-interlaced by libpng: every pass is read over the same rows.
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    size_t rowBytes = png_get_rowbytes(png, info);

    uint64_t bufferSize = (uint64_t)rowBytes * height;
    if (rowBytes == 0 || bufferSize > UINT32_MAX) {
        return false;
    }
    *buffer = static_cast<png_bytep>(malloc((size_t)bufferSize));
    png_bytep rows = *buffer;
    if (rows == nullptr) {
        return false;
    }

    uint64_t rowCount = (uint64_t)passes * height;
    uint64_t rowsRead = 0;
    for (int pass = 0; pass < passes; pass++) {
        for (uint32_t y = 0; y < height; y++) {
            png_read_row(png, rows + (size_t)y * rowBytes, nullptr);
            rowsRead++;
            if (progressHandler != nullptr) {
                progressHandler((float)rowsRead / (float)rowCount, context);
            }
        }
    }
    png_read_end(png, endInfo);

    image->width = width;
    image->height = height;
    image->rowBytes = rowBytes;
    image->bitDepth = png_get_bit_depth(png, info);
    image->colourType = png_get_color_type(png, info);
    image->fileGamma = 1.0 / (double)kFPMGammaSRGB;  // the files' usual gamma when they name none
    double fileGamma;
    if (png_get_gAMA(png, info, &fileGamma) != 0) {
        image->fileGamma = fileGamma;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Writing

void TransformRow8(FPMColor *row, uint32_t pixelCount)
{
    // Byte 4i..4i+3 lies at or before pixel i, which is read whole before they are written.
    png_byte *out = reinterpret_cast<png_byte *>(row);
    for (uint32_t i = 0; i < pixelCount; i++, out += 4) {
        FPMColor c = row[i];
        out[0] = (png_byte)(uint32_t)c.r;
        out[1] = (png_byte)(uint32_t)c.g;
        out[2] = (png_byte)(uint32_t)c.b;
        out[3] = (png_byte)(uint32_t)c.a;
    }
}

void Store16(png_byte *out, float value)
{
    uint32_t sample = (uint32_t)value;
    out[0] = (png_byte)(sample >> 8);  // PNG samples are big-endian
    out[1] = (png_byte)sample;
}

void TransformRow16(FPMColor *row, uint32_t pixelCount)
{
    png_byte *out = reinterpret_cast<png_byte *>(row);
    for (uint32_t i = 0; i < pixelCount; i++, out += 8) {
        FPMColor c = row[i];
        Store16(out, c.r);
        Store16(out + 2, c.g);
        Store16(out + 4, c.b);
        Store16(out + 6, c.a);
    }
}

// Runs under the setjmp of FPMWritePNGCustom: any libpng error jumps out of it.
void EncodeImage(png_structp png, png_infop info, FloatPixMapRef copy, uint32_t width, uint32_t height,
                 bool sixteenBit, FPMGamma fileGamma, FPMProgressHandler progressHandler, void *context)
{
    png_set_IHDR(png, info, width, height, sixteenBit ? 16 : 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (fileGamma == kFPMGammaSRGB) {
        png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    } else {
        png_set_gAMA(png, info, 1.0 / (double)fileGamma);
    }
    png_write_info(png, info);

    void (*transformRow)(FPMColor *, uint32_t) = sixteenBit ? TransformRow16 : TransformRow8;
    uint32_t rowPixelCount = FPMGetRowPixelCount(copy);
    FPMColor *row = FPMGetPixelPointer(copy, kFPMPointZero);
    for (uint32_t y = 0; y < height; y++) {
        transformRow(row, width);
        png_write_row(png, reinterpret_cast<png_const_bytep>(row));
        row += rowPixelCount;
        if (progressHandler != nullptr) {
            progressHandler((float)(y + 1) / (float)height, context);
        }
    }
    png_write_end(png, info);
}

// Writes straight into an existing file that is not a regular file (a device, a pipe): there
// is nothing to keep safe, and renaming over it would replace the device node itself.
bool WritePNGInPlace(FloatPixMapRef map, const char *path, uint32_t options, FPMErrorHandler errorHandler,
                     FPMProgressHandler progressHandler, void *context, FPMGamma sourceGamma, FPMGamma fileGamma)
{
    FILE *file = fopen(path, "wb");
    if (file == nullptr) {
        Report(errorHandler, context, "file not found.");
        return false;
    }
    bool written = FPMWritePNGCustom(map, file, PNGWriteFile, nullptr, options, errorHandler, sourceGamma,
                                     fileGamma, progressHandler, context);
    if (fclose(file) != 0 && written) {
        Report(errorHandler, context, "write failed.");  // the buffered tail did not get out
        written = false;
    }
    return written;
}

// Creates "<directory>/.<name>.XXXXXX" exclusively, with mode 0666 less the umask as fopen
// would. Returns the descriptor and fills tempPath (of tempPathSize bytes), or -1 with errno set.
int CreateTemporaryFile(const char *directory, const char *name, char *tempPath, size_t tempPathSize)
{
    static std::atomic<uint64_t> sCounter{0};
    static const char sLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Keep ".<name>.XXXXXX" within the usual 255-byte limit of a file name.
    int nameLength = (int)strnlen(name, 200);
    for (int attempt = 0; attempt < 100; attempt++) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        uint64_t bits = ((uint64_t)now.tv_nsec << 20) ^ (uint64_t)now.tv_sec ^ ((uint64_t)getpid() << 40) ^
                        (sCounter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull);
        bits ^= bits >> 31;
        bits *= 0xBF58476D1CE4E5B9ull;
        bits ^= bits >> 29;
        char suffix[7];
        for (int i = 0; i < 6; i++, bits /= 62) {
            suffix[i] = sLetters[bits % 62];
        }
        suffix[6] = '\0';
        int length = snprintf(tempPath, tempPathSize, "%s/.%.*s.%s", directory, nameLength, name, suffix);
        if (length < 0 || (size_t)length >= tempPathSize) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = open(tempPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

// Writes the PNG to a temporary file beside `target` and renames it over `target` only once
// it is complete, so that a failure never leaves a truncated file nor loses the old one.
bool WritePNGSafely(FloatPixMapRef map, const char *target, const struct stat *existing, uint32_t options,
                    FPMErrorHandler errorHandler, FPMProgressHandler progressHandler, void *context,
                    FPMGamma sourceGamma, FPMGamma fileGamma)
{
    size_t targetLength = strlen(target);
    const char *slash = strrchr(target, '/');
    const char *name = slash != nullptr ? slash + 1 : target;
    if (*name == '\0') {  // "dir/": no file name to write to
        Report(errorHandler, context, "file not found.");
        return false;
    }
    char *directory = static_cast<char *>(malloc(targetLength + 2));
    size_t tempPathSize = targetLength + 16;
    char *tempPath = static_cast<char *>(malloc(tempPathSize));
    if (directory == nullptr || tempPath == nullptr) {
        free(directory);
        free(tempPath);
        ReportSystemError(errorHandler, context, "could not save the file", ENOMEM);
        return false;
    }
    if (slash == nullptr) {
        strcpy(directory, ".");
    } else if (slash == target) {
        strcpy(directory, "/");
    } else {
        memcpy(directory, target, (size_t)(slash - target));
        directory[slash - target] = '\0';
    }

    bool written = false;
    int fd = CreateTemporaryFile(directory, name, tempPath, tempPathSize);
    if (fd < 0) {
        Report(errorHandler, context, "file not found.");
    } else {
        if (existing != nullptr) {
            fchmod(fd, existing->st_mode & 0777);  // keep the old file's permissions; best effort
        }
        FILE *file = fdopen(fd, "wb");
        if (file == nullptr) {
            ReportSystemError(errorHandler, context, "could not save the file", errno);
            close(fd);
        } else {
            written = FPMWritePNGCustom(map, file, PNGWriteFile, nullptr, options, errorHandler, sourceGamma,
                                        fileGamma, progressHandler, context);
            if (written && fflush(file) != 0) {
                Report(errorHandler, context, "write failed.");
                written = false;
            }
            // Make the data durable before the name points at it; EINVAL: the file system cannot sync.
            if (written && fsync(fileno(file)) != 0 && errno != EINVAL) {
                ReportSystemError(errorHandler, context, "could not save the file", errno);
                written = false;
            }
            if (fclose(file) != 0 && written) {
                ReportSystemError(errorHandler, context, "could not save the file", errno);
                written = false;
            }
        }
        if (written && rename(tempPath, target) != 0) {
            ReportSystemError(errorHandler, context, "could not replace the file", errno);
            written = false;
        }
        if (!written) {
            unlink(tempPath);
        } else {
            int directoryFd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (directoryFd >= 0) {
                fsync(directoryFd);  // make the rename durable; the file is in place either way
                close(directoryFd);
            }
        }
    }
    free(directory);
    free(tempPath);
    return written;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

FloatPixMapRef FPMCreateWithPNG(const char *path, FPMErrorHandler errorHandler, FPMProgressHandler progressHandler,
                                void *context, FPMGamma desiredGamma)
{
    if (path == nullptr) {
        return nullptr;
    }
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        Report(errorHandler, context, "file not found.");
        return nullptr;
    }
    FloatPixMapRef map = nullptr;
    png_byte signature[8];
    if (fread(signature, sizeof signature, 1, file) != 1) {
        Report(errorHandler, context, "could not read file.");
    } else if (png_sig_cmp(signature, 0, sizeof signature) != 0) {
        Report(errorHandler, context, "not a PNG.");
    } else if (fseek(file, 0, SEEK_SET) != 0) {
        Report(errorHandler, context, "could not read file.");
    } else {
        map = FPMCreateWithPNGCustom(file, PNGReadFile, errorHandler, progressHandler, context, desiredGamma);
    }
    fclose(file);
    return map;
}

FloatPixMapRef FPMCreateWithPNGCustom(png_voidp ioContext, png_rw_ptr readFunction, FPMErrorHandler errorHandler,
                                      FPMProgressHandler progressHandler, void *context, FPMGamma desiredGamma)
{
    if (readFunction == nullptr) {
        return nullptr;
    }
    ErrorRecord record = {errorHandler, context};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &record, PNGError, PNGWarning);
    if (png == nullptr) {
        return nullptr;
    }
    png_infop info = png_create_info_struct(png);
    png_infop endInfo = info != nullptr ? png_create_info_struct(png) : nullptr;
    if (endInfo == nullptr) {
        png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
        return nullptr;
    }

    png_bytep volatile buffer = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        // The message, if any, has reached the handler through PNGError.
        free(buffer);
        png_destroy_read_struct(&png, &info, &endInfo);
        return nullptr;
    }
    png_set_read_fn(png, ioContext, readFunction);
    DecodedImage image;
    bool decoded = DecodeImage(png, info, endInfo, &buffer, &image, progressHandler, context);
    png_destroy_read_struct(&png, &info, &endInfo);

    FloatPixMapRef map = nullptr;
    if (decoded) {
        map = ConvertPNGData(buffer, image.width, image.height, image.rowBytes, image.bitDepth, image.colourType);
        if (map != nullptr) {
            FPMGamma sourceGamma = (FPMGamma)(1.0 / image.fileGamma);
            FPMApplyGamma(map, image.bitDepth == 16 ? 65536 : 256, sourceGamma, desiredGamma);
        }
    }
    free(buffer);
    return map;
}

bool FPMWritePNG(FloatPixMapRef map, const char *path, uint32_t options, FPMErrorHandler errorHandler,
                 FPMProgressHandler progressHandler, void *context, FPMGamma sourceGamma, FPMGamma fileGamma)
{
    if (map == nullptr || path == nullptr) {
        return false;
    }
    struct stat existing;
    bool exists = stat(path, &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        return WritePNGInPlace(map, path, options, errorHandler, progressHandler, context, sourceGamma, fileGamma);
    }
    // A link to a file: replace the file it points to and keep the link.
    struct stat linkInfo;
    char *resolved = nullptr;
    if (exists && lstat(path, &linkInfo) == 0 && S_ISLNK(linkInfo.st_mode)) {
        resolved = realpath(path, nullptr);
    }
    bool written = WritePNGSafely(map, resolved != nullptr ? resolved : path, exists ? &existing : nullptr,
                                  options, errorHandler, progressHandler, context, sourceGamma, fileGamma);
    free(resolved);
    return written;
}

bool FPMWritePNGCustom(FloatPixMapRef map, png_voidp ioContext, png_rw_ptr writeFunction,
                       png_flush_ptr flushFunction, uint32_t options, FPMErrorHandler errorHandler,
                       FPMGamma sourceGamma, FPMGamma fileGamma, FPMProgressHandler progressHandler, void *context)
{
    if (map == nullptr || writeFunction == nullptr) {
        return false;
    }
    uint32_t width = FPMGetWidth(map);
    uint32_t height = FPMGetHeight(map);
    FloatPixMapRef copy = FPMCopy(map);
    if (copy == nullptr) {
        return false;
    }
    bool sixteenBit = (options & kFPMWritePNGSixteenBit) != 0;
    uint32_t levels = sixteenBit ? 65536 : 256;
    FPMApplyGamma(copy, levels, sourceGamma, fileGamma);
    FPMQuantize(copy, levels, kFPMQuantizeClamp, 0.0f, 1.0f, 0.0f, (float)(levels - 1));

    ErrorRecord record = {errorHandler, context};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &record, PNGError, PNGWarning);
    if (png == nullptr) {
        FPMRelease(&copy);
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        FPMRelease(&copy);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        FPMRelease(&copy);
        return false;
    }
    png_set_write_fn(png, ioContext, writeFunction, flushFunction != nullptr ? flushFunction : PNGFlushNothing);
    EncodeImage(png, info, copy, width, height, sixteenBit, fileGamma, progressHandler, context);
    png_destroy_write_struct(&png, &info);
    FPMRelease(&copy);
    return true;
}
