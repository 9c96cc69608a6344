// The tests' own reading of PNG files, straight through libpng with no transformation: what a
// writer put in the file, to compare with what it should have put there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A file's header, its colour chunks and its samples exactly as stored: rows packed one after
// the other, 16-bit samples as two bytes, high byte first.
struct RawPNG {
    uint32_t width = 0, height = 0;
    int bitDepth = 0, colourType = 0, interlace = 0;
    bool hasSRGB = false, hasGAMA = false, hasCHRM = false;
    int intent = 0;    // of the sRGB chunk
    int32_t gamma = 0; // of the gAMA chunk, in units of 1 / 100000
    size_t rowBytes = 0;
    std::vector<unsigned char> pixels;
};

// False when the file cannot be read as a PNG, or is interlaced (its rows are not stored in order).
bool ReadRawPNG(const char *path, RawPNG *raw);
