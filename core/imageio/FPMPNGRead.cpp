// PNG reading for pixel maps, through libpng: every format PNG has, to linear-light or any
// other gamma, interlaced or not.

#include "imageio/FPMPNGRead.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "imageio/FPMLibPNG.h"

namespace {

// Fails the decoding (libpng jumps back to the setjmp) with the system's text for `error`.
[[noreturn]] void FailWithSystemError(png_structp png, int error)
{
    char reason[256];
    png_error(png, strerror_r(error, reason, sizeof reason));
}

// A PNG with a colour type we read comes out of libpng's transformations as four samples a pixel,
// 8 or 16 bits each in host byte order: the codes of a compact map of the file's depth, so the
// rows are decoded straight into the map.
bool IsReadFormat(int bitDepth, int colourType, size_t rowBytes, uint32_t width)
{
    if (colourType != PNG_COLOR_TYPE_RGB && colourType != PNG_COLOR_TYPE_RGB_ALPHA) return false;
    if (bitDepth != 8 && bitDepth != 16) return false;
    return rowBytes == (size_t)width * 4 * (size_t)(bitDepth / 8);
}

// What the decoder holds while libpng may jump out of it; freed by the caller on every path.
struct DecodeResources {
    FloatPixMapRef map;  // the result
    png_bytep scratch;   // a row outside the window, decoded and dropped
};

// Runs under the setjmp of FPMCreateWithPNGCustom: any libpng error jumps out of it, and
// everything it allocates is in *resources, which the caller frees. Every failure is reported
// through libpng's error function (so it jumps too); our own are the system's text for memory
// that runs out, what a map that cannot be allocated needed, and "image too large.". Rows are
// decoded straight into the map; an interlaced file arrives over several passes, each read over
// the same rows of the map, where libpng combines it with the passes before.
void DecodeImage(png_structp png, png_infop info, png_infop endInfo, DecodeResources volatile *resources,
                 const FPMRowWindow *window, FPMGamma desiredGamma, FPMProgressHandler progressHandler,
                 void *context)
{
    png_read_info(png, info);
    png_uint_32 width, height;
    int bitDepth, colourType;
    if (png_get_IHDR(png, info, &width, &height, &bitDepth, &colourType, nullptr, nullptr, nullptr) == 0) {
        png_error(png, "could not read the image header.");
    }
    if (bitDepth == 16) {
        png_set_swap(png);
    }
    // Rows without alpha get the largest sample as alpha, which is alpha 1 at either depth; a tRNS
    // chunk becomes alpha instead, at every depth.
    if ((colourType & PNG_COLOR_MASK_ALPHA) == 0) {
        png_set_filler(png, bitDepth == 16 ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
    }
    png_set_gray_to_rgb(png);
    if (bitDepth < 8) {
        png_set_packing(png);
    }
    // Palette indices to their colours, grey below 8 bits to 8 bits, tRNS to alpha: every file
    // arrives as 8-bit or 16-bit RGB or RGBA.
    png_set_expand(png);
    // Adam7 files are de-interlaced by libpng: every pass is read over the same rows.
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    size_t rowBytes = png_get_rowbytes(png, info);
    int outBitDepth = png_get_bit_depth(png, info);
    int outColourType = png_get_color_type(png, info);
    // The gamma chunk comes before the image data, so it is known here.
    double fileGamma = 1.0 / (double)kFPMGammaSRGB;  // the files' usual gamma when they name none
    png_get_gAMA(png, info, &fileGamma);
    if (rowBytes == 0) {
        png_error(png, "image too large.");
    }
    if (!IsReadFormat(outBitDepth, outColourType, rowBytes, width)) {
        png_error(png, "unexpected sample format after the transformations.");
    }
    char tooLarge[128];
    if (!FPMCheckMapSize(FPMMakeSize(width, height), tooLarge, sizeof tooLarge)) {
        png_error(png, tooLarge);
    }
    uint32_t first = 0, end = height;
    if (window != nullptr && (!window->choose(FPMMakeSize(width, height), &first, &end, window->context) ||
                              first >= end || end > height)) {
        png_error(png, "the rows to read could not be found.");
    }
    if (first > 0 || end < height) {
        resources->scratch = static_cast<png_bytep>(malloc(rowBytes));
        if (resources->scratch == nullptr) {
            FailWithSystemError(png, ENOMEM);
        }
    }
    FPMClearAllocationFailure();
    resources->map = FPMCreateForSamples(FPMMakeSize(width, end - first), outBitDepth == 16 ? 65536 : 256,
                                         (FPMGamma)(1.0 / fileGamma), desiredGamma);
    if (resources->map == nullptr) {
        if (FPMGetAllocationFailure().bytes == 0) {
            FailWithSystemError(png, ENOMEM);
        }
        // "needs 8.0 GiB for a 65536 x 32768 map"
        char message[128];
        FPMDescribeAllocationFailure(FPMGetAllocationFailure(), message, sizeof message);
        png_error(png, message);
    }
    const FPMStorageLayout layout = FPMGetStorageLayout(resources->map);

    // A file without interlacing is decoded no further than the window's last row; an interlaced
    // one has a part of every row in each pass.
    const uint32_t lastRead = passes == 1 ? end : height;
    uint64_t rowCount = (uint64_t)passes * lastRead;
    uint64_t rowsRead = 0;
    for (int pass = 0; pass < passes; pass++) {
        for (uint32_t y = 0; y < lastRead; y++) {
            png_bytep row = y >= first && y < end
                                ? static_cast<png_bytep>(layout.pixels) + (uint64_t)(y - first) * layout.rowBytes
                                : resources->scratch;
            png_read_row(png, row, nullptr);
            rowsRead++;
            if (progressHandler != nullptr) {
                progressHandler((float)rowsRead / (float)rowCount, context);
            }
        }
    }
    if (lastRead == height) {
        png_read_end(png, endInfo);
    }
}

FloatPixMapRef CreateWithPNG(void *ioContext, FPMReadFunction readFunction, const FPMRowWindow *window,
                             FPMErrorHandler errorHandler, FPMProgressHandler progressHandler, void *context,
                             FPMGamma desiredGamma);

FloatPixMapRef CreateWithPNGFile(const char *path, const FPMRowWindow *window, FPMErrorHandler errorHandler,
                                 FPMProgressHandler progressHandler, void *context, FPMGamma desiredGamma);

}  // namespace

// ---------------------------------------------------------------------------------------------

FloatPixMapRef FPMCreateWithPNG(const char *path, FPMErrorHandler errorHandler, FPMProgressHandler progressHandler,
                                void *context, FPMGamma desiredGamma)
{
    return CreateWithPNGFile(path, nullptr, errorHandler, progressHandler, context, desiredGamma);
}

FloatPixMapRef FPMCreateWithPNGRows(const char *path, const FPMRowWindow *window, FPMErrorHandler errorHandler,
                                    FPMProgressHandler progressHandler, void *context, FPMGamma desiredGamma)
{
    return CreateWithPNGFile(path, window, errorHandler, progressHandler, context, desiredGamma);
}

FloatPixMapRef FPMCreateWithPNGCustom(void *ioContext, FPMReadFunction readFunction, FPMErrorHandler errorHandler,
                                      FPMProgressHandler progressHandler, void *context, FPMGamma desiredGamma)
{
    return CreateWithPNG(ioContext, readFunction, nullptr, errorHandler, progressHandler, context, desiredGamma);
}

namespace {

FloatPixMapRef CreateWithPNGFile(const char *path, const FPMRowWindow *window, FPMErrorHandler errorHandler,
                                 FPMProgressHandler progressHandler, void *context, FPMGamma desiredGamma)
{
    if (path == nullptr) {
        return nullptr;
    }
    FPMPNGFile file = {fopen(path, "rb"), 0, errorHandler, progressHandler, context};
    if (file.file == nullptr) {
        file.error = errno;
        FPMPNGFileMessage("could not open file.", true, &file);
        return nullptr;
    }
    FloatPixMapRef map = nullptr;
    png_byte signature[8];
    if (!FPMPNGReadFile(signature, sizeof signature, &file)) {
        // A file shorter than a signature; a read error (a directory's among them) says its own.
        FPMPNGFileMessage("could not read file.", true, &file);
    } else if (png_sig_cmp(signature, 0, sizeof signature) != 0) {
        FPMPNGFileMessage("not a PNG.", true, &file);
    } else if (fseek(file.file, 0, SEEK_SET) != 0) {
        file.error = errno;
        FPMPNGFileMessage("could not read file.", true, &file);
    } else {
        map = CreateWithPNG(&file, FPMPNGReadFile, window, FPMPNGFileMessage, FPMPNGFileProgress, &file,
                            desiredGamma);
    }
    fclose(file.file);
    return map;
}

FloatPixMapRef CreateWithPNG(void *ioContext, FPMReadFunction readFunction, const FPMRowWindow *window,
                             FPMErrorHandler errorHandler, FPMProgressHandler progressHandler, void *context,
                             FPMGamma desiredGamma)
{
    if (readFunction == nullptr) {
        return nullptr;
    }
    FPMPNGErrorRecord record = {errorHandler, context};
    FPMPNGStream stream = {readFunction, nullptr, ioContext};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &record, FPMPNGError, FPMPNGWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    png_infop endInfo = info != nullptr ? png_create_info_struct(png) : nullptr;
    if (endInfo == nullptr) {
        if (png != nullptr) {
            png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
        }
        char reason[256];
        FPMPNGReport(errorHandler, context, strerror_r(ENOMEM, reason, sizeof reason));
        return nullptr;
    }

    DecodeResources volatile resources = {nullptr, nullptr};
    if (setjmp(png_jmpbuf(png))) {
        // The message, if any, has reached the handler through FPMPNGError.
        FloatPixMapRef map = resources.map;
        FPMRelease(&map);
        free(resources.scratch);
        png_destroy_read_struct(&png, &info, &endInfo);
        return nullptr;
    }
    png_set_read_fn(png, &stream, FPMPNGTransfer);
    DecodeImage(png, info, endInfo, &resources, window, desiredGamma, progressHandler, context);
    free(resources.scratch);
    png_destroy_read_struct(&png, &info, &endInfo);
    return resources.map;
}

}  // namespace
