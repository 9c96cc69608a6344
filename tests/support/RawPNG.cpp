#include "support/RawPNG.h"

#include <csetjmp>
#include <cstdio>

#include <png.h>

// Plain C-like, as libpng's longjmp requires: the vector that is filled belongs to the caller.
bool ReadRawPNG(const char *path, RawPNG *raw)
{
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    png_uint_32 width, height;
    png_get_IHDR(png, info, &width, &height, &raw->bitDepth, &raw->colourType, &raw->interlace, nullptr, nullptr);
    raw->width = width;
    raw->height = height;
    raw->hasSRGB = png_get_sRGB(png, info, &raw->intent) != 0;
    png_fixed_point gamma = 0;
    raw->hasGAMA = png_get_gAMA_fixed(png, info, &gamma) != 0;
    raw->gamma = gamma;
    raw->hasCHRM = png_get_valid(png, info, PNG_INFO_cHRM) != 0;
    raw->rowBytes = png_get_rowbytes(png, info);
    bool inOrder = raw->interlace == PNG_INTERLACE_NONE;
    if (inOrder) {
        raw->pixels.resize(raw->rowBytes * raw->height);
        for (png_uint_32 y = 0; y < raw->height; y++) {
            png_read_row(png, raw->pixels.data() + y * raw->rowBytes, nullptr);
        }
        png_read_end(png, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(file);
    return inOrder;
}
