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

// Rows are converted to floats through the readers' shared sample tables (FPMBuildSampleTables),
// so that a PNG and an image of the same samples in another format give the same map.
typedef FPMSampleTables SampleTables;

uint16_t Sample16(const png_byte *p)
{
    uint16_t sample;
    memcpy(&sample, p, sizeof sample);  // host byte order (png_set_swap); rows need not be aligned
    return sample;
}

void ConvertRow8RGBX(const png_byte *in, FPMColor *out, uint32_t width, const SampleTables *tables)
{
    const float *colour = tables->colour, *alpha = tables->alpha;
    for (uint32_t x = 0; x < width; x++, in += 4) {
        out[x] = {colour[in[0]], colour[in[1]], colour[in[2]], alpha[in[3]]};
    }
}

void ConvertRow16RGB(const png_byte *in, FPMColor *out, uint32_t width, const SampleTables *tables)
{
    const float *colour = tables->colour;
    for (uint32_t x = 0; x < width; x++, in += 6) {
        out[x] = {colour[Sample16(in)], colour[Sample16(in + 2)], colour[Sample16(in + 4)], 1.0f};
    }
}

void ConvertRow16RGBA(const png_byte *in, FPMColor *out, uint32_t width, const SampleTables *tables)
{
    const float *colour = tables->colour, *alpha = tables->alpha;
    for (uint32_t x = 0; x < width; x++, in += 8) {
        out[x] = {colour[Sample16(in)], colour[Sample16(in + 2)], colour[Sample16(in + 4)], alpha[Sample16(in + 6)]};
    }
}

typedef void (*ConvertRowFunction)(const png_byte *, FPMColor *, uint32_t, const SampleTables *);

// The conversion of rows in this format after the transformations; null for none (the
// transformations leave no other format).
ConvertRowFunction RowConversion(int bitDepth, int colourType)
{
    if (bitDepth == 8 && (colourType == PNG_COLOR_TYPE_RGB || colourType == PNG_COLOR_TYPE_RGB_ALPHA)) {
        return ConvertRow8RGBX;  // RGB rows carry the filler 255, which becomes alpha 1
    }
    if (bitDepth == 16 && colourType == PNG_COLOR_TYPE_RGB) {
        return ConvertRow16RGB;
    }
    if (bitDepth == 16 && colourType == PNG_COLOR_TYPE_RGB_ALPHA) {
        return ConvertRow16RGBA;
    }
    return nullptr;
}

// What the decoder holds while libpng may jump out of it; freed by the caller on every path.
struct DecodeResources {
    png_bytep rows;        // one row, or the whole image for an interlaced file
    float *tables;         // storage of the sample tables
    FloatPixMapRef map;    // the result
};

// Runs under the setjmp of FPMCreateWithPNGCustom: any libpng error jumps out of it, and
// everything it allocates is in *resources, which the caller frees. Every failure is reported
// through libpng's error function (so it jumps too); our own are the system's text for memory
// that runs out and "image too large.". A file that is not interlaced is converted row by row as
// it is decoded; an interlaced one arrives over several passes and is converted once it is
// complete.
void DecodeImage(png_structp png, png_infop info, png_infop endInfo, DecodeResources volatile *resources,
                 FPMGamma desiredGamma, FPMProgressHandler progressHandler, void *context)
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
    // Rows without alpha get the filler 255; a tRNS chunk becomes alpha instead, at every depth.
    if (bitDepth <= 8 && (colourType & PNG_COLOR_MASK_ALPHA) == 0) {
        png_set_filler(png, 255, PNG_FILLER_AFTER);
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

    uint64_t bufferSize = (uint64_t)rowBytes * height;
    if (rowBytes == 0 || bufferSize > UINT32_MAX) {
        png_error(png, "image too large.");
    }
    ConvertRowFunction convertRow = RowConversion(outBitDepth, outColourType);
    if (convertRow == nullptr) {
        png_error(png, "unexpected sample format after the transformations.");
    }
    SampleTables tables = {};
    const uint32_t levels = outBitDepth == 16 ? 65536 : 256;
    const FPMGamma sourceGamma = (FPMGamma)(1.0 / fileGamma);
    resources->map = FPMCreate(FPMMakeSize(width, height));
    if (resources->map == nullptr) {
        FailWithSystemError(png, ENOMEM);
    }
    bool built = FPMBuildSampleTables(levels, (uint64_t)width * height, sourceGamma, desiredGamma, &tables);
    resources->tables = tables.storage;
    if (!built) {
        FailWithSystemError(png, ENOMEM);
    }
    FloatPixMapRef map = resources->map;
    bool wholeImage = passes > 1;
    resources->rows = static_cast<png_bytep>(malloc(wholeImage ? (size_t)bufferSize : rowBytes));
    png_bytep rows = resources->rows;
    if (rows == nullptr) {
        FailWithSystemError(png, ENOMEM);
    }

    uint64_t rowCount = (uint64_t)passes * height;
    uint64_t rowsRead = 0;
    for (int pass = 0; pass < passes; pass++) {
        for (uint32_t y = 0; y < height; y++) {
            png_bytep row = wholeImage ? rows + (size_t)y * rowBytes : rows;
            png_read_row(png, row, nullptr);
            if (!wholeImage) {
                convertRow(row, FPMGetPixelPointer(map, FPMMakePoint(0, (FPMDimension)y)), width, &tables);
            }
            rowsRead++;
            if (progressHandler != nullptr) {
                progressHandler((float)rowsRead / (float)rowCount, context);
            }
        }
    }
    png_read_end(png, endInfo);

    if (wholeImage) {
        for (uint32_t y = 0; y < height; y++) {
            convertRow(rows + (size_t)y * rowBytes, FPMGetPixelPointer(map, FPMMakePoint(0, (FPMDimension)y)), width,
                       &tables);
        }
    }
    if (tables.gammaAfter) {
        FPMApplyGamma(map, levels, sourceGamma, desiredGamma);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

FloatPixMapRef FPMCreateWithPNG(const char *path, FPMErrorHandler errorHandler, FPMProgressHandler progressHandler,
                                void *context, FPMGamma desiredGamma)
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
        map = FPMCreateWithPNGCustom(&file, FPMPNGReadFile, FPMPNGFileMessage, FPMPNGFileProgress, &file,
                                     desiredGamma);
    }
    fclose(file.file);
    return map;
}

FloatPixMapRef FPMCreateWithPNGCustom(void *ioContext, FPMReadFunction readFunction, FPMErrorHandler errorHandler,
                                      FPMProgressHandler progressHandler, void *context, FPMGamma desiredGamma)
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

    DecodeResources volatile resources = {nullptr, nullptr, nullptr};
    if (setjmp(png_jmpbuf(png))) {
        // The message, if any, has reached the handler through FPMPNGError.
        free(resources.rows);
        free(resources.tables);
        FloatPixMapRef map = resources.map;
        FPMRelease(&map);
        png_destroy_read_struct(&png, &info, &endInfo);
        return nullptr;
    }
    png_set_read_fn(png, &stream, FPMPNGTransfer);
    DecodeImage(png, info, endInfo, &resources, desiredGamma, progressHandler, context);
    png_destroy_read_struct(&png, &info, &endInfo);
    free(resources.rows);
    free(resources.tables);
    return resources.map;
}
