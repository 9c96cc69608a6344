// PNG reading for pixel maps, through libpng: every format PNG has but 8-bit palettes, to
// linear-light or any other gamma, interlaced or not.

#include "imageio/FPMPNGRead.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "imageio/FPMLibPNG.h"

namespace {

bool ReadFromFile(void *data, size_t length, void *context)
{
    return fread(data, length, 1, static_cast<FILE *>(context)) == 1;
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

// The conversion of rows in this format after the transformations, or null for a format that
// is refused.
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

void PrintRefusedFormat(int bitDepth, int colourType)
{
    fprintf(stderr, "Unexpected PNG depth/colorType combination: %u, 0x%X\n", (unsigned)bitDepth,
            (unsigned)colourType);
}

// What the decoder holds while libpng may jump out of it; freed by the caller on every path.
struct DecodeResources {
    png_bytep rows;        // one row, or the whole image for an interlaced file
    float *tables;         // storage of the sample tables
    FloatPixMapRef map;    // the result
};

// Runs under the setjmp of FPMCreateWithPNGCustom: any libpng error jumps out of it, and
// everything it allocates is in *resources, which the caller frees. Returns false for the
// failures libpng does not report (no message), and for a refused format after reading it.
// A file that is not interlaced is converted row by row as it is decoded; an interlaced one
// arrives over several passes and is converted once it is complete.
bool DecodeImage(png_structp png, png_infop info, png_infop endInfo, DecodeResources volatile *resources,
                 FPMGamma desiredGamma, FPMProgressHandler progressHandler, void *context)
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
    int outBitDepth = png_get_bit_depth(png, info);
    int outColourType = png_get_color_type(png, info);
    // The gamma chunk comes before the image data, so it is known here.
    double fileGamma = 1.0 / (double)kFPMGammaSRGB;  // the files' usual gamma when they name none
    png_get_gAMA(png, info, &fileGamma);

    uint64_t bufferSize = (uint64_t)rowBytes * height;
    if (rowBytes == 0 || bufferSize > UINT32_MAX) {
        return false;
    }
    ConvertRowFunction convertRow = RowConversion(outBitDepth, outColourType);
    SampleTables tables = {};
    const uint32_t levels = outBitDepth == 16 ? 65536 : 256;
    const FPMGamma sourceGamma = (FPMGamma)(1.0 / fileGamma);
    if (convertRow != nullptr) {
        resources->map = FPMCreate(FPMMakeSize(width, height));
        if (resources->map == nullptr) {
            return false;
        }
        bool built = FPMBuildSampleTables(levels, (uint64_t)width * height, sourceGamma, desiredGamma, &tables);
        resources->tables = tables.storage;
        if (!built) {
            return false;
        }
    }
    FloatPixMapRef map = resources->map;
    bool wholeImage = passes > 1;
    resources->rows = static_cast<png_bytep>(malloc(wholeImage ? (size_t)bufferSize : rowBytes));
    png_bytep rows = resources->rows;
    if (rows == nullptr) {
        return false;
    }

    uint64_t rowCount = (uint64_t)passes * height;
    uint64_t rowsRead = 0;
    for (int pass = 0; pass < passes; pass++) {
        for (uint32_t y = 0; y < height; y++) {
            png_bytep row = wholeImage ? rows + (size_t)y * rowBytes : rows;
            png_read_row(png, row, nullptr);
            if (!wholeImage && convertRow != nullptr) {
                convertRow(row, FPMGetPixelPointer(map, FPMMakePoint(0, (FPMDimension)y)), width, &tables);
            }
            rowsRead++;
            if (progressHandler != nullptr) {
                progressHandler((float)rowsRead / (float)rowCount, context);
            }
        }
    }
    png_read_end(png, endInfo);

    if (convertRow == nullptr) {
        PrintRefusedFormat(outBitDepth, outColourType);
        return false;
    }
    if (wholeImage) {
        for (uint32_t y = 0; y < height; y++) {
            convertRow(rows + (size_t)y * rowBytes, FPMGetPixelPointer(map, FPMMakePoint(0, (FPMDimension)y)), width,
                       &tables);
        }
    }
    if (tables.gammaAfter) {
        FPMApplyGamma(map, levels, sourceGamma, desiredGamma);
    }
    return true;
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
        FPMPNGReport(errorHandler, context, "file not found.");
        return nullptr;
    }
    FloatPixMapRef map = nullptr;
    png_byte signature[8];
    if (fread(signature, sizeof signature, 1, file) != 1) {
        FPMPNGReport(errorHandler, context, "could not read file.");
    } else if (png_sig_cmp(signature, 0, sizeof signature) != 0) {
        FPMPNGReport(errorHandler, context, "not a PNG.");
    } else if (fseek(file, 0, SEEK_SET) != 0) {
        FPMPNGReport(errorHandler, context, "could not read file.");
    } else {
        map = FPMCreateWithPNGCustom(file, ReadFromFile, errorHandler, progressHandler, context, desiredGamma);
    }
    fclose(file);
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
    if (png == nullptr) {
        return nullptr;
    }
    png_infop info = png_create_info_struct(png);
    png_infop endInfo = info != nullptr ? png_create_info_struct(png) : nullptr;
    if (endInfo == nullptr) {
        png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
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
    bool decoded = DecodeImage(png, info, endInfo, &resources, desiredGamma, progressHandler, context);
    png_destroy_read_struct(&png, &info, &endInfo);
    free(resources.rows);
    free(resources.tables);
    FloatPixMapRef map = resources.map;
    if (!decoded) {
        FPMRelease(&map);
    }
    return map;
}
