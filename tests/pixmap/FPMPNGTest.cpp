/*
 * Exercises PNG reading and writing of float pixel maps against real files, in-memory streams and
 * failing destinations. Read tests build a file with plain libpng from computed samples, load it
 * through the FPM functions and compare each pixel with a value worked out separately. Write tests
 * go the other way: the map is written, then the file is read back untransformed so that stored
 * samples and colour chunks can be checked as numbers. Messages and progress reach a recorder
 * through the context pointer, and the fixture class gives each test a fresh temporary directory
 * whose listing also shows whether a write left anything behind.
 */
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <png.h>

#include "pixmap/FPMPNG.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// What the handlers receive

struct Recorder {
    // Both lists keep the order of arrival, so a test can compare a whole list and thereby also
    // catch a handler call too many. The text is copied into a string, so the pointer a handler
    // receives need not stay valid after the call.
    std::vector<std::pair<std::string, bool>> messages;  // text, isError
    std::vector<float> progress;
};

// The context must point to a Recorder, because it is cast without a check. A test may pass this
// handler with a null context only where it expects no message at all.
void RecordMessage(const char *message, bool isError, void *context)
{
    static_cast<Recorder *>(context)->messages.emplace_back(message, isError);
}

void RecordProgress(float progress, void *context) { static_cast<Recorder *>(context)->progress.push_back(progress); }

using Messages = std::vector<std::pair<std::string, bool>>;

// Comparing the recorded list with this one demands exactly one message, with this text and
// flagged as an error. A warning before it or a second report of the same failure makes the
// comparison fail.
Messages OneError(const char *text) { return {{text, true}}; }

// ---------------------------------------------------------------------------------------------
// Files and maps

std::vector<unsigned char> ReadBytes(const fs::path &path)
{
    // Binary mode keeps the bytes as they are. A file that can't be opened yields an empty vector
    // and no error, so a comparison with non-empty bytes is also a check that the file exists.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held. The stream is closed when the function returns, so the bytes are in
// the file before the caller opens it again.
void WriteBytes(const fs::path &path, const std::vector<unsigned char> &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
}

// Compares by value: 0 and -0 count as equal, and a NaN channel equals nothing, not even itself.
// ExpectSameMap compares bytes instead and is stricter about the sign of zero.
bool SameColor(FPMColor a, FPMColor b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

// Takes the pixels row by row and needs at least width * height of them. With width 2, entry 3
// goes to (3 % 2, 3 / 2) = (1, 1). The caller releases the map.
FloatPixMapRef MapWithPixels(uint32_t width, uint32_t height, const std::vector<FPMColor> &pixels)
{
    FloatPixMapRef map = FPMCreate(FPMMakeSize(width, height));
    for (uint32_t i = 0; i < width * height; i++) {
        FPMSetPixel(map, FPMMakePoint(i % width, i / width), pixels[i]);
    }
    return map;
}

// Pseudo-random pixels, which compress badly: makes files larger than any stdio buffer.
FloatPixMapRef NoiseMap(uint32_t width, uint32_t height)
{
    // The seed is fixed, so two calls with the same size in one build give the same map. The
    // caller releases it.
    FloatPixMapRef map = FPMCreate(FPMMakeSize(width, height));
    uint32_t state = 12345;
    auto next = [&state] {
        // The unsigned product wraps modulo 2^32 by design. From the seed 12345 the first state is
        // 87628868.
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly, and dividing by 2^24 keeps the result at 0 or
        // above and below 1. State 87628868 becomes 342300 / 16777216, about 0.0204.
        return (float)(state >> 8) / 16777216.0f;
    };
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            // C++ leaves the order of the four calls open, so which channel gets which number can
            // differ between compilers. Tests should compare noise with the map itself and not
            // with fixed channel values.
            FPMSetPixel(map, FPMMakePoint(x, y), FPMMakeColor(next(), next(), next(), next()));
        }
    }
    return map;
}

// Every pixel of both maps is the same, bit for bit.
void ExpectSameMap(FloatPixMapRef actual, FloatPixMapRef expected)
{
    // An ASSERT in a helper returns from the helper only. The calling test is marked as failed but
    // continues with its next line.
    ASSERT_NE(actual, nullptr);
    ASSERT_NE(expected, nullptr);
    ASSERT_EQ(FPMGetWidth(actual), FPMGetWidth(expected));
    ASSERT_EQ(FPMGetHeight(actual), FPMGetHeight(expected));
    for (uint32_t y = 0; y < FPMGetHeight(expected); y++) {
        for (uint32_t x = 0; x < FPMGetWidth(expected); x++) {
            FPMColor a = FPMGetPixel(actual, FPMMakePoint(x, y));
            FPMColor e = FPMGetPixel(expected, FPMMakePoint(x, y));
            // Comparing bytes tells 0 from -0 and accepts a NaN that has the same bits, which a
            // comparison with == would not do.
            ASSERT_EQ(memcmp(&a, &e, sizeof a), 0) << "at " << x << ", " << y;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// libpng on the test's side: makes fixtures in any format and reads files back untransformed.
// Plain C-like functions, as libpng's longjmp requires.

struct FixtureHeader {
    // The order of these fields matters, since tests fill the struct by position. The pointers own
    // nothing: the palette, alpha and colour they refer to must live until WritePNGFixture
    // returns.
    uint32_t width, height;
    int bitDepth, colourType, interlace;
    double gamma;  // 0: no gAMA chunk
    const png_color *palette;
    int paletteSize;
    const png_byte *paletteAlpha;  // tRNS of a palette image
    int paletteAlphaCount;
    const png_color_16 *transparentColour;  // tRNS of a grey or RGB image
};

// Needs one row pointer for each of the header's rows, with samples already packed as PNG stores
// them. Returns false if the file can't be opened, libpng reports an error or closing fails; a
// partly written file then stays on disk.
bool WritePNGFixture(const char *path, const FixtureHeader *header, png_bytepp rows)
{
    FILE *file = fopen(path, "wb");
    if (file == nullptr) {
        return false;
    }
    // With null handlers libpng prints its messages to standard error and, on an error, jumps to
    // the buffer set below.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // The order of the test matters: png_jmpbuf may be used only once png exists, which a non-null
    // info implies. Setjmp returns 0 at first; a later libpng error arrives here again with a
    // non-zero value, so one block cleans up for both cases. The three pointers are not changed
    // after this point, so they still hold their values after the jump.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, header->width, header->height, header->bitDepth, header->colourType, header->interlace,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (header->palette != nullptr) {
        png_set_PLTE(png, info, header->palette, header->paletteSize);
    }
    // One call serves both kinds of image: a palette image supplies the alpha list and leaves the
    // colour null, a grey or RGB image the reverse.
    if (header->paletteAlpha != nullptr || header->transparentColour != nullptr) {
        png_set_tRNS(png, info, header->paletteAlpha, header->paletteAlphaCount, header->transparentColour);
    }
    if (header->gamma > 0) {
        png_set_gAMA(png, info, header->gamma);
    }
    // This writes the chunks that precede the image data, so whatever belongs in them has to be
    // set before.
    png_write_info(png, info);
    // Goes over the rows once for a plain image and once per pass for Adam7, which is why the
    // function takes all rows at once and not one at a time.
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Small files may sit in the stdio buffer until now, so a failed write can first show up in
    // the result of fclose.
    return fclose(file) == 0;
}

// Intent and gamma mean something only when hasSRGB and hasGAMA are set, because libpng leaves
// them alone otherwise. Gamma is in units of 1 / 100000, so 45455 stands for 0.45455.
struct RawPNGInfo {
    png_uint_32 width, height;
    int bitDepth, colourType, interlace;
    bool hasSRGB, hasGAMA, hasCHRM;
    int intent;
    png_fixed_point gamma;
    size_t rowBytes;
};

// Reads the header, the colour chunks and the rows exactly as stored (16-bit samples big-endian).
bool ReadRawPNG(const char *path, RawPNGInfo *raw, png_bytep pixels, size_t capacity)
{
    // Returns false for a file that can't be opened, for a libpng error and for an image that is
    // interlaced or larger than capacity. In the last case the info is filled in but pixels is
    // left untouched.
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
    // Reads up to the start of the image data. No transformation is requested afterwards, so the
    // row size and the rows are those of the file.
    png_read_info(png, info);
    png_get_IHDR(png, info, &raw->width, &raw->height, &raw->bitDepth, &raw->colourType, &raw->interlace, nullptr,
                 nullptr);
    raw->hasSRGB = png_get_sRGB(png, info, &raw->intent) != 0;
    raw->hasGAMA = png_get_gAMA_fixed(png, info, &raw->gamma) != 0;
    raw->hasCHRM = png_get_valid(png, info, PNG_INFO_cHRM) != 0;
    raw->rowBytes = png_get_rowbytes(png, info);
    // Checked before any row is read, since the rows are placed one after the other without
    // padding. A 2 x 1 image with 16-bit RGBA samples needs 16 bytes.
    bool fits = raw->interlace == PNG_INTERLACE_NONE && raw->rowBytes * raw->height <= capacity;
    if (fits) {
        for (png_uint_32 y = 0; y < raw->height; y++) {
            png_read_row(png, pixels + y * raw->rowBytes, nullptr);
        }
        // Reads on to the end of the file, so a file that is cut off or damaged after its last row
        // counts as unreadable too.
        png_read_end(png, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(file);
    return fits;
}

struct RawPNG {
    RawPNGInfo info{};
    std::vector<png_byte> pixels;
};

// Records a test failure when the file can't be read, but still returns, with empty pixels. It
// uses EXPECT because googletest's ASSERT macros need a function that returns void. Images over
// 65536 bytes need a larger capacity.
RawPNG ReadRaw(const fs::path &path, size_t capacity = 1 << 16)
{
    RawPNG raw;
    raw.pixels.resize(capacity);
    bool read = ReadRawPNG(path.c_str(), &raw.info, raw.pixels.data(), raw.pixels.size());
    EXPECT_TRUE(read) << path;
    // The buffer had to be given its full size before reading; cut to the bytes really used, it
    // can be compared directly with a list of expected samples.
    raw.pixels.resize(read ? raw.info.rowBytes * raw.info.height : 0);
    return raw;
}

struct MemoryStream {
    std::vector<unsigned char> bytes;
    // Used for reading only, since writing appends at the end. It stays where the last read left
    // it, so a second reading from the start has to set it back to 0.
    size_t offset = 0;
};

// Stands in for libpng's file reader, which must deliver exactly the length asked for or report an
// error. The stream is the pointer passed on as libpng's I/O pointer.
void ReadFromMemory(png_structp png, png_bytep data, png_size_t length)
{
    MemoryStream *stream = static_cast<MemoryStream *>(png_get_io_ptr(png));
    // Compares with what is left, so a huge length can't overflow a sum. It relies on offset not
    // being beyond the end, where the unsigned subtraction would wrap to a large number.
    if (length > stream->bytes.size() - stream->offset) {
        // Doesn't return: png_error leaves through the error handler, so the copy below runs only
        // when enough bytes are there.
        png_error(png, "read failed.");
    }
    memcpy(data, stream->bytes.data() + stream->offset, length);
    stream->offset += length;
}

void WriteToMemory(png_structp png, png_bytep data, png_size_t length)
{
    MemoryStream *stream = static_cast<MemoryStream *>(png_get_io_ptr(png));
    stream->bytes.insert(stream->bytes.end(), data, data + length);
}

// ---------------------------------------------------------------------------------------------
// Fixtures in every format a PNG file can have, and the colours they must load as

struct FormatCase {
    // Appears in the failure trace only. The depth below is per sample, or per index for a palette
    // image.
    const char *name;
    int bitDepth;
    int colourType;
    bool transparency;  // with a tRNS chunk
};

// Holds a file's samples together with the colours they should load as. The rows are packed bytes
// ready for libpng, and a test may change rows or header between two calls of Write.
struct Fixture {
    FixtureHeader header{};
    std::vector<std::vector<png_byte>> rows;
    std::vector<png_color> palette;
    std::vector<png_byte> paletteAlpha;
    png_color_16 transparentColour{};
    // Row by row, so pixel (x, y) is at y * width + x.
    std::vector<FPMColor> expected;  // in the file's gamma

    // Can be called again after a change, for instance to write the same pixels with another gAMA
    // value. The row pointers are valid for this call only.
    bool Write(const fs::path &path)
    {
        std::vector<png_bytep> rowPointers;
        for (auto &row : rows) {
            rowPointers.push_back(row.data());
        }
        // Taken from the vector at the time of writing, so the file gets the palette as it is now.
        // An empty palette gives null, which makes WritePNGFixture leave out the PLTE chunk.
        header.palette = palette.empty() ? nullptr : palette.data();
        header.paletteSize = (int)palette.size();
        header.paletteAlpha = paletteAlpha.empty() ? nullptr : paletteAlpha.data();
        header.paletteAlphaCount = (int)paletteAlpha.size();
        return WritePNGFixture(path.c_str(), &header, rowPointers.data());
    }
};

// Counts the samples stored per pixel, not the channels after loading: a palette image stores one
// index although it loads as a full colour.
int ChannelCount(int colourType)
{
    switch (colourType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;  // grey, palette index
    }
}

// Deterministic samples that differ between neighbours and channels; the first pixel is at the
// top of the range and the second at 0, so that both extremes are always present.
uint32_t Sample(uint32_t x, uint32_t y, uint32_t channel, uint32_t maxValue)
{
    if (y == 0 && x < 2) {
        return x == 0 ? maxValue : 0;
    }
    // With maxValue 255, pixel (2, 0) gets 15838 % 256 = 222 in channel 0, 47175 % 256 = 71 in
    // channel 1 and 78512 % 256 = 176 in channel 2. The odd factor for the channel makes a swap of
    // two channels visible.
    return (x * 7919u + y * 104729u + channel * 31337u + x * y * 13u) % (maxValue + 1);
}

// Index counts samples within the row, not pixels or bytes. Below 8 bits the value is ORed in, so
// the row must start out as zeros and each sample may be put only once.
void PutSample(std::vector<png_byte> &row, uint32_t index, int depth, uint32_t value)
{
    if (depth == 16) {
        // PNG stores 16-bit samples with the high byte first, whatever the byte order of the
        // machine.
        row[2 * index] = (png_byte)(value >> 8);
        row[2 * index + 1] = (png_byte)value;
    } else if (depth == 8) {
        row[index] = (png_byte)value;
    } else {
        uint32_t bit = index * (uint32_t)depth;
        // The leftmost sample sits in the highest bits. At depth 2, sample 5 with value 3 starts
        // at bit 10: byte 1, shifted left by 8 - 2 - 2 = 4, which gives 0x30.
        row[bit / 8] |= (png_byte)(value << (8 - depth - (int)(bit % 8)));
    }
}

// Any depth other than 16 is divided by 255, so samples of fewer than 8 bits have to be stretched
// to 0..255 first, as MakeFixture does for grey.
float Unit(uint32_t sample, int depth) { return depth == 16 ? sample / 65535.0f : sample / 255.0f; }

// Fills the rows and the expected colours in the same loop from the same samples. The expected
// values are the plain quotients without gamma, so a test that loads with a conversion must apply
// the exponent itself.
Fixture MakeFixture(const FormatCase &format, uint32_t width, uint32_t height, int interlace, double gamma)
{
    Fixture f;
    f.header = {width, height, format.bitDepth, format.colourType, interlace, gamma, nullptr, 0, nullptr, 0, nullptr};
    const int depth = format.bitDepth;
    const int channels = ChannelCount(format.colourType);
    const uint32_t maxValue = (1u << depth) - 1;
    const bool palette = format.colourType == PNG_COLOR_TYPE_PALETTE;
    const bool grey = format.colourType == PNG_COLOR_TYPE_GRAY;
    if (palette) {
        // Makes an entry for each index the depth can express, so no sample can point past the
        // palette. The casts keep the low 8 bits: entry 3 is (166, 162, 199), and the green of
        // entry 9, 255 - 279 = -24, becomes 232.
        for (uint32_t i = 0; i <= maxValue; i++) {
            f.palette.push_back({(png_byte)(i * 53 + 7), (png_byte)(255 - i * 31), (png_byte)(i * i * 11 + 100)});
        }
        if (format.transparency) {
            f.paletteAlpha = {0, 128, 200};
            // A 1-bit palette has two entries and so keeps only the first two alphas. Larger
            // palettes get fewer alphas than colours, which leaves the remaining entries opaque.
            f.paletteAlpha.resize(std::min<size_t>(3, f.palette.size()));
        }
    } else if (format.transparency) {
        // The colour of pixel (2, 0), so that its alpha tells whether the chunk took effect.
        f.transparentColour.gray = (png_uint_16)Sample(2, 0, 0, maxValue);
        // A grey image uses the gray field and an RGB image these three, so filling all four lets
        // one branch serve both. For 8-bit RGB the colour is (222, 71, 176).
        f.transparentColour.red = (png_uint_16)Sample(2, 0, 0, maxValue);
        f.transparentColour.green = (png_uint_16)Sample(2, 0, 1, maxValue);
        f.transparentColour.blue = (png_uint_16)Sample(2, 0, 2, maxValue);
        f.header.transparentColour = &f.transparentColour;
    }
    // libpng expands only images of fewer than 8 bits, and with them their tRNS chunk.
    const bool transparencyApplies = format.transparency && depth < 8;

    for (uint32_t y = 0; y < height; y++) {
        // Rounds up to whole bytes: 13 pixels of 1 bit need (13 + 7) / 8 = 2 bytes. The zeros are
        // needed because PutSample ORs small samples in.
        std::vector<png_byte> row((width * (uint32_t)channels * (uint32_t)depth + 7) / 8, 0);
        for (uint32_t x = 0; x < width; x++) {
            uint32_t s[4] = {0, 0, 0, 0};
            for (int c = 0; c < channels; c++) {
                s[c] = Sample(x, y, (uint32_t)c, maxValue);
                PutSample(row, x * (uint32_t)channels + (uint32_t)c, depth, s[c]);
            }
            FPMColor e;
            if (palette) {
                png_color p = f.palette[s[0]];
                // Indices beyond the alpha list are opaque. With the 2-bit palette, index 1 loads
                // with alpha 128 / 255 and index 3 with 1.
                float alpha = transparencyApplies && s[0] < f.paletteAlpha.size() ? f.paletteAlpha[s[0]] / 255.0f : 1.0f;
                e = {p.red / 255.0f, p.green / 255.0f, p.blue / 255.0f, alpha};
            } else if (channels <= 2) {
                // 255 is divisible by 1, 3 and 15, so the stretch to 8 bits is exact and the top
                // value becomes 255. A 2-bit sample of 2 becomes 2 * 85 = 170, and a 4-bit sample
                // of 9 becomes 9 * 17 = 153.
                float v = depth < 8 ? Unit(s[0] * (255 / maxValue), 8) : Unit(s[0], depth);
                float alpha = channels == 2 ? Unit(s[1], depth) : 1.0f;
                // Affects each pixel of that grey, not just (2, 0). In the 2-bit case the
                // transparent value is 15838 % 4 = 2; such pixels keep their colour of 170 / 255
                // and get alpha 0.
                if (grey && transparencyApplies && s[0] == f.transparentColour.gray) {
                    alpha = 0.0f;
                }
                e = {v, v, v, alpha};
            } else {
                e = {Unit(s[0], depth), Unit(s[1], depth), Unit(s[2], depth),
                     channels == 4 ? Unit(s[3], depth) : 1.0f};
            }
            f.expected.push_back(e);
        }
        f.rows.push_back(std::move(row));
    }
    return f;
}

// Tests refer to entries by index: 0 is 1-bit grey, 9 is RGB 8, 12 is RGBA 8 and 13 is RGBA 16.
// Add new formats at the end, or those tests will quietly use another format. Palettes of 8 bits
// are left out because loading refuses them, which has its own test.
const FormatCase sFormats[] = {
    {"grey 1", 1, PNG_COLOR_TYPE_GRAY, false},
    {"grey 2", 2, PNG_COLOR_TYPE_GRAY, false},
    {"grey 4", 4, PNG_COLOR_TYPE_GRAY, false},
    {"grey 8", 8, PNG_COLOR_TYPE_GRAY, false},
    {"grey 16", 16, PNG_COLOR_TYPE_GRAY, false},
    {"grey 2 tRNS", 2, PNG_COLOR_TYPE_GRAY, true},
    {"grey 8 tRNS (ignored)", 8, PNG_COLOR_TYPE_GRAY, true},
    {"grey+alpha 8", 8, PNG_COLOR_TYPE_GRAY_ALPHA, false},
    {"grey+alpha 16", 16, PNG_COLOR_TYPE_GRAY_ALPHA, false},
    {"RGB 8", 8, PNG_COLOR_TYPE_RGB, false},
    {"RGB 8 tRNS (ignored)", 8, PNG_COLOR_TYPE_RGB, true},
    {"RGB 16", 16, PNG_COLOR_TYPE_RGB, false},
    {"RGBA 8", 8, PNG_COLOR_TYPE_RGB_ALPHA, false},
    {"RGBA 16", 16, PNG_COLOR_TYPE_RGB_ALPHA, false},
    {"palette 1", 1, PNG_COLOR_TYPE_PALETTE, false},
    {"palette 2", 2, PNG_COLOR_TYPE_PALETTE, false},
    {"palette 4", 4, PNG_COLOR_TYPE_PALETTE, false},
    {"palette 1 tRNS", 1, PNG_COLOR_TYPE_PALETTE, true},
    {"palette 2 tRNS", 2, PNG_COLOR_TYPE_PALETTE, true},
    {"palette 4 tRNS", 4, PNG_COLOR_TYPE_PALETTE, true},
};

// Gives each test its own directory, so tests can reuse file names and check complete listings
// without seeing one another's files.
class PNGFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to be a writable array, as mkdtemp replaces the X characters in place with the name
        // it has created.
        char pattern[] = "/tmp/kartovel-png-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        // The overloads that take an error code don't throw, so trouble during cleanup doesn't
        // turn into a test failure.
        std::error_code ignored;
        // Restores access to the top directory only. A test that locks a folder inside it must
        // unlock that folder itself, or its contents can't be removed.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir, ignored);
    }
    // Lists the top level only, hidden names included, so a leftover temporary file shows up
    // whatever it is called.
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir)) {
            names.push_back(entry.path().filename().string());
        }
        // Directory iteration has no defined order, so the names are sorted to be comparable with
        // a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path dir;
};

// ---------------------------------------------------------------------------------------------
// Reading

TEST_F(PNGFiles, EveryAcceptedFormatLoadsItsPixelsInterlacedOrNot)
{
    struct GammaCase {
        const char *name;
        double fileGamma;      // gAMA chunk, 0 for none
        float exponent;        // linear = file value to this power
    };
    // The first case checks the default of 2.2 for files without a gamma, the second that a linear
    // file passes through without any conversion.
    const GammaCase gammas[] = {{"no gAMA", 0, 2.2f}, {"gAMA 1.0", 1.0, 1.0f}};
    for (const FormatCase &format : sFormats) {
        for (const GammaCase &gamma : gammas) {
            SCOPED_TRACE(std::string(format.name) + ", " + gamma.name);
            // Index 0 holds the plain image and index 1 the Adam7 one. Both are kept until they
            // have been compared with each other.
            FloatPixMapRef loaded[2] = {nullptr, nullptr};
            for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7}) {
                SCOPED_TRACE(interlace == PNG_INTERLACE_NONE ? "not interlaced" : "Adam7");
                // 13 x 9 is larger than the 8 x 8 Adam7 block in both directions and a multiple of
                // it in neither. Rows of 1-bit samples also end inside a byte, which shows up
                // errors in unpacking.
                Fixture fixture = MakeFixture(format, 13, 9, interlace, gamma.fileGamma);
                fs::path path = dir / "fixture.png";
                ASSERT_TRUE(fixture.Write(path));
                Recorder recorder;
                FloatPixMapRef map =
                    FPMCreateWithPNG(path.c_str(), RecordMessage, nullptr, &recorder, kFPMGammaLinear);
                ASSERT_NE(map, nullptr);
                // Loading must not warn either, which includes the formats whose tRNS chunk has no
                // effect.
                EXPECT_EQ(recorder.messages, Messages{});
                ASSERT_EQ(FPMGetWidth(map), 13u);
                ASSERT_EQ(FPMGetHeight(map), 9u);
                for (uint32_t i = 0; i < 13 * 9; i++) {
                    FPMColor e = fixture.expected[i];
                    FPMColor a = FPMGetPixel(map, FPMMakePoint(i % 13, i / 13));
                    SCOPED_TRACE("pixel " + std::to_string(i % 13) + ", " + std::to_string(i / 13));
                    // Without a conversion the loaded value is just the quotient and must match
                    // exactly. With one, the power is computed separately here, so a small
                    // tolerance is allowed for the colours.
                    if (gamma.exponent == 1.0f) {
                        ASSERT_TRUE(SameColor(a, e));
                    } else {
                        ASSERT_NEAR(a.r, std::pow(e.r, gamma.exponent), 1e-6f);
                        ASSERT_NEAR(a.g, std::pow(e.g, gamma.exponent), 1e-6f);
                        ASSERT_NEAR(a.b, std::pow(e.b, gamma.exponent), 1e-6f);
                        ASSERT_EQ(a.a, e.a);  // alpha is never gamma-converted
                    }
                }
                loaded[interlace == PNG_INTERLACE_ADAM7] = map;
            }
            // Compares the two loads bit for bit, which is stricter than the tolerance used above
            // for converted colours.
            ExpectSameMap(loaded[1], loaded[0]);
            FPMRelease(&loaded[0]);
            FPMRelease(&loaded[1]);
        }
    }
}

TEST_F(PNGFiles, InterlacedImagesSmallerThanAnAdam7BlockLoadLikeTheirTwins)
{
    // Several of the seven passes are empty for such sizes.
    const FPMSize sizes[] = {{1, 1}, {2, 1}, {1, 5}, {3, 3}, {9, 2}};
    // These two are the extremes of pixel size: 1 bit, where several pixels share a byte, and 8
    // bytes.
    for (const FormatCase &format : {sFormats[0], sFormats[13]}) {
        // A 1 x 1 image has its only pixel in the first pass, and a 2 x 1 image has pixels in
        // passes 1 and 6 only.
        for (FPMSize size : sizes) {
            SCOPED_TRACE(std::string(format.name) + " " + std::to_string(size.width) + "x" + std::to_string(size.height));
            FloatPixMapRef loaded[2];
            for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7}) {
                ASSERT_TRUE(MakeFixture(format, size.width, size.height, interlace, 1.0).Write(dir / "small.png"));
                // Indexes directly with the libpng constants, which are 0 for no interlacing and 1
                // for Adam7.
                loaded[interlace] = FPMCreateWithPNG((dir / "small.png").c_str(), nullptr, nullptr, nullptr,
                                                     kFPMGammaLinear);
            }
            ExpectSameMap(loaded[1], loaded[0]);
            FPMRelease(&loaded[0]);
            FPMRelease(&loaded[1]);
        }
    }
}

TEST_F(PNGFiles, FileGammaIsConvertedToTheGammaAsked)
{
    // One 8-bit RGB pixel (255, 128, 0) without gAMA chunk: the file is taken as gamma 2.2.
    Fixture fixture = MakeFixture(sFormats[9], 1, 1, PNG_INTERLACE_NONE, 0);
    // Overwrites the computed samples, so the fixture's expected colours no longer describe this
    // file and the test uses its own numbers.
    fixture.rows[0] = {255, 128, 0};
    ASSERT_TRUE(fixture.Write(dir / "orange.png"));
    const std::string orange = dir / "orange.png";
    const char *path = orange.c_str();

    FloatPixMapRef linear = FPMCreateWithPNG(path, nullptr, nullptr, nullptr, kFPMGammaLinear);
    FPMColor c = FPMGetPixel(linear, kFPMPointZero);
    // 0 and 1 are unchanged by any positive exponent, so the ends of the range are compared
    // exactly. Only the middle sample shows the conversion: (128 / 255)^2.2 is about 0.2195.
    EXPECT_EQ(c.r, 1.0f);
    EXPECT_NEAR(c.g, 0.2195f, 1e-4f);
    EXPECT_FLOAT_EQ(c.g, std::pow(128 / 255.0f, 2.2f));
    EXPECT_EQ(c.b, 0.0f);
    EXPECT_EQ(c.a, 1.0f);
    FPMRelease(&linear);

    FloatPixMapRef asStored = FPMCreateWithPNG(path, nullptr, nullptr, nullptr, kFPMGammaSRGB);
    // The gamma asked for equals the one assumed for the file, so the sample must arrive as the
    // bare quotient, without a detour through a power.
    EXPECT_EQ(FPMGetPixel(asStored, kFPMPointZero).g, 128 / 255.0f);
    FPMRelease(&asStored);

    // gAMA 1 / 1.8: raised to 1.8 on the way to linear.
    fixture.header.gamma = 1 / 1.8;
    ASSERT_TRUE(fixture.Write(dir / "mac.png"));
    FloatPixMapRef mac = FPMCreateWithPNG((dir / "mac.png").c_str(), nullptr, nullptr, nullptr, kFPMGammaLinear);
    // Reading gives the exponent 100000 / 55556, about 1.799986, which shifts the result by about
    // 3e-6. That is why the tolerance here is wider than for the other gammas.
    EXPECT_NEAR(FPMGetPixel(mac, kFPMPointZero).g, std::pow(128 / 255.0f, 1.8f), 1e-5f);  // gAMA holds 55556
    FPMRelease(&mac);
}

// Samples become floats through tables of every sample value: the result must be, bit for bit,
// the quotient by 255 or 65535 followed by the whole-map gamma pass.
TEST_F(PNGFiles, EverySampleValueConvertsAsTheWholeMapGammaPassWould)
{
    for (int depth : {8, 16}) {
        for (double fileGamma : {0.0, 1 / 1.8}) {
            SCOPED_TRACE(testing::Message() << depth << " bits, gAMA " << fileGamma);
            // Chosen so that each sample value occurs at exactly one pixel: 256 x 1 for 8 bits and
            // 256 x 256 for 16 bits.
            const uint32_t levels = depth == 16 ? 65536 : 256, width = 256, height = levels / width;
            Fixture fixture;
            fixture.header = {width, height, depth, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, fileGamma,
                              nullptr, 0, nullptr, 0, nullptr};
            FloatPixMapRef expected = FPMCreate(FPMMakeSize(width, height));
            for (uint32_t y = 0; y < height; y++) {
                std::vector<png_byte> row(width * 4 * (depth / 8), 0);
                for (uint32_t x = 0; x < width; x++) {
                    uint32_t value = y * width + x;
                    for (uint32_t c = 0; c < 4; c++) {
                        // Alpha counts down while the colours count up, so an exchange of alpha
                        // with a colour, or a gamma applied to alpha, can't go unnoticed.
                        PutSample(row, x * 4 + c, depth, c == 3 ? levels - 1 - value : value);
                    }
                    // Uses a single float division on purpose. Multiplying by a reciprocal or
                    // dividing in double could differ in the last bit, and the maps are compared
                    // bit for bit.
                    float v = (float)value / (float)(levels - 1);
                    float a = (float)(levels - 1 - value) / (float)(levels - 1);
                    FPMSetPixel(expected, FPMMakePoint(x, y), FPMMakeColor(v, v, v, a));
                }
                fixture.rows.push_back(row);
            }
            ASSERT_TRUE(fixture.Write(dir / "levels.png"));
            // The gAMA chunk holds the gamma in units of 1 / 100000.
            double stored = fileGamma == 0.0 ? 1.0 / (double)kFPMGammaSRGB : std::round(fileGamma * 100000) / 100000;
            // The chunk holds the encoding exponent, so the gamma to decode with is its
            // reciprocal: 1 / 1.8 is stored as 0.55556 and gives about 1.79999. Using 1.8 itself
            // would not match bit for bit.
            FPMGamma sourceGamma = (FPMGamma)(1.0 / stored);
            FPMApplyGamma(expected, levels, sourceGamma, kFPMGammaLinear);
            FloatPixMapRef map = FPMCreateWithPNG((dir / "levels.png").c_str(), nullptr, nullptr, nullptr,
                                                  kFPMGammaLinear);
            ExpectSameMap(map, expected);
            FPMRelease(&map);
            FPMRelease(&expected);
        }
    }
}

// Images with fewer samples than the 16-bit table has entries are converted without the table;
// their values must be exactly those the table would give.
TEST_F(PNGFiles, SmallSixteenBitImagesConvertAsLargeOnesDo)
{
    for (double fileGamma : {0.0, 1 / 1.8}) {
        SCOPED_TRACE(testing::Message() << "gAMA " << fileGamma);
        // 16 * 3 pixels with 3 channels are 144 samples, far fewer than the 65536 values a 16-bit
        // sample can have.
        const uint32_t width = 16, height = 3;
        Fixture fixture;
        fixture.header = {width, height, 16, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, fileGamma,
                          nullptr, 0, nullptr, 0, nullptr};
        FloatPixMapRef expected = FPMCreate(FPMMakeSize(width, height));
        for (uint32_t y = 0; y < height; y++) {
            std::vector<png_byte> row(width * 3 * 2, 0);
            for (uint32_t x = 0; x < width; x++) {
                uint32_t values[3];
                for (uint32_t c = 0; c < 3; c++) {
                    // Numbers the samples from 0 to 143 and spreads them over the range in steps
                    // of 1361: 0, 1361, 2722 and so on, wrapping past 65535. The last one is
                    // 194623 % 65536 = 63551.
                    values[c] = ((y * width + x) * 3 + c) * 1361 % 65536;
                    PutSample(row, x * 3 + c, 16, values[c]);
                }
                FPMSetPixel(expected, FPMMakePoint(x, y),
                            FPMMakeColor((float)values[0] / 65535.0f, (float)values[1] / 65535.0f,
                                         (float)values[2] / 65535.0f, 1.0f));
            }
            fixture.rows.push_back(row);
        }
        ASSERT_TRUE(fixture.Write(dir / "small.png"));
        double stored = fileGamma == 0.0 ? 1.0 / (double)kFPMGammaSRGB : std::round(fileGamma * 100000) / 100000;
        // The level count stays 65536 although the image is small, because the values must be
        // those of the large-image path.
        FPMApplyGamma(expected, 65536, (FPMGamma)(1.0 / stored), kFPMGammaLinear);
        FloatPixMapRef map = FPMCreateWithPNG((dir / "small.png").c_str(), nullptr, nullptr, nullptr,
                                              kFPMGammaLinear);
        ExpectSameMap(map, expected);
        FPMRelease(&map);
        FPMRelease(&expected);
    }
}

TEST_F(PNGFiles, ReadProgressRisesRowByRowToOne)
{
    ASSERT_TRUE(MakeFixture(sFormats[12], 4, 3, PNG_INTERLACE_NONE, 0).Write(dir / "three.png"));
    Recorder recorder;
    FloatPixMapRef map =
        FPMCreateWithPNG((dir / "three.png").c_str(), RecordMessage, RecordProgress, &recorder, kFPMGammaLinear);
    ASSERT_NE(map, nullptr);
    // Compared exactly: one call per row, each with the finished rows divided by the height.
    EXPECT_EQ(recorder.progress, (std::vector<float>{1 / 3.0f, 2 / 3.0f, 1.0f}));
    FPMRelease(&map);

    // Interlaced: every pass reads every row, and the fraction still climbs steadily to 1.
    ASSERT_TRUE(MakeFixture(sFormats[12], 4, 3, PNG_INTERLACE_ADAM7, 0).Write(dir / "adam7.png"));
    // Empties both lists; otherwise the three values of the first load would be counted with the
    // interlaced ones.
    recorder = {};
    map = FPMCreateWithPNG((dir / "adam7.png").c_str(), RecordMessage, RecordProgress, &recorder, kFPMGammaLinear);
    ASSERT_NE(map, nullptr);
    // Passes without pixels report as well. In a 4 x 3 image the second pass, which starts at
    // column 4, and the third, which starts at row 4, are both empty, yet there are 7 * 3 = 21
    // calls.
    ASSERT_EQ(recorder.progress.size(), 7u * 3u);
    for (size_t i = 0; i < recorder.progress.size(); i++) {
        EXPECT_FLOAT_EQ(recorder.progress[i], (float)(i + 1) / 21.0f);
    }
    // The last value must be exactly 1, while the loop above allows a few units of rounding.
    EXPECT_EQ(recorder.progress.back(), 1.0f);
    FPMRelease(&map);
}

TEST_F(PNGFiles, EightBitPaletteIsRefusedOnStandardError)
{
    FormatCase palette8 = {"palette 8", 8, PNG_COLOR_TYPE_PALETTE, false};
    for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7}) {
        ASSERT_TRUE(MakeFixture(palette8, 5, 4, interlace, 0).Write(dir / "palette8.png"));
        Recorder recorder;
        // The refusal goes to standard error and not to the message handler, so the stream is
        // captured around this one call. Fetching the text below also ends the capture.
        testing::internal::CaptureStderr();
        FloatPixMapRef map =
            FPMCreateWithPNG((dir / "palette8.png").c_str(), RecordMessage, nullptr, &recorder, kFPMGammaLinear);
        // The 3 in the text is the value of PNG_COLOR_TYPE_PALETTE. Interlaced or not, the wording
        // is the same.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unexpected PNG depth/colorType combination: 8, 0x3\n");
        EXPECT_EQ(map, nullptr);
        EXPECT_EQ(recorder.messages, Messages{});
    }
}

TEST_F(PNGFiles, UnreadableFilesGiveTheirMessage)
{
    ASSERT_TRUE(MakeFixture(sFormats[9], 64, 64, PNG_INTERLACE_NONE, 0).Write(dir / "whole.png"));
    std::vector<unsigned char> png = ReadBytes(dir / "whole.png");
    ASSERT_GT(png.size(), 2000u);  // the image data dominates the file

    // Keeps the first three fifths, so the header stays complete and the cut falls in the image
    // data.
    std::vector<unsigned char> truncated(png.begin(), png.begin() + (long)png.size() * 3 / 5);
    std::vector<unsigned char> damagedHeader = png;
    // The checksum follows the 8-byte signature, 4 bytes of length, 4 of type and 13 of IHDR data:
    // 8 + 4 + 4 + 13 = 29.
    damagedHeader[29] ^= 0xFF;  // the IHDR chunk's checksum
    // Sixteen bytes, more than the eight of a PNG signature, so there is enough to read and the
    // file is refused for its content.
    const std::vector<unsigned char> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1};
    // A correct start that is shorter than the signature: this must count as unreadable and not as
    // another format.
    const std::vector<unsigned char> fiveBytes(png.begin(), png.begin() + 5);
    WriteBytes(dir / "truncated.png", truncated);
    WriteBytes(dir / "damaged.png", damagedHeader);
    WriteBytes(dir / "photo.jpg", jpeg);
    WriteBytes(dir / "empty.png", {});
    WriteBytes(dir / "five.png", fiveBytes);
    fs::create_directory(dir / "folder.png");

    struct Case {
        const char *file;
        const char *message;  // null: libpng's own text
    };
    const Case cases[] = {
        {"truncated.png", "read failed."},   {"damaged.png", nullptr},
        {"photo.jpg", "not a PNG."},         {"empty.png", "could not read file."},
        {"five.png", "could not read file."}, {"missing.png", "file not found."},
        // A directory opens for reading but yields no bytes.
        {"folder.png", "could not read file."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Recorder recorder;
        EXPECT_EQ(FPMCreateWithPNG((dir / c.file).c_str(), RecordMessage, RecordProgress, &recorder, kFPMGammaLinear),
                  nullptr);
        // One failure gives one message, even where libpng and the reading function are both
        // involved.
        ASSERT_EQ(recorder.messages.size(), 1u);
        EXPECT_TRUE(recorder.messages[0].second);
        if (c.message != nullptr) {
            EXPECT_EQ(recorder.messages[0].first, c.message);
        } else {
            EXPECT_FALSE(recorder.messages[0].first.empty());
        }
        // Without a handler the result is the same, and silent.
        EXPECT_EQ(FPMCreateWithPNG((dir / c.file).c_str(), nullptr, nullptr, nullptr, kFPMGammaLinear), nullptr);
    }
    // The context is null here, so a call of RecordMessage would write through a null pointer. A
    // null path therefore has to be refused without a message.
    EXPECT_EQ(FPMCreateWithPNG(nullptr, RecordMessage, nullptr, nullptr, kFPMGammaLinear), nullptr);
}

TEST_F(PNGFiles, DamagedAncillaryChunkIsAWarningAndTheImageStillLoads)
{
    // The gamma of 1.0 makes the loss of the chunk visible: with it the samples would load
    // unchanged, without it they are raised to 2.2.
    Fixture fixture = MakeFixture(sFormats[9], 6, 4, PNG_INTERLACE_NONE, 1.0);
    ASSERT_TRUE(fixture.Write(dir / "gama.png"));
    std::vector<unsigned char> bytes = ReadBytes(dir / "gama.png");
    auto chunk = std::search(bytes.begin(), bytes.end(), std::begin("gAMA"), std::end("gAMA") - 1);
    ASSERT_NE(chunk, bytes.end());
    chunk[4 + 4 + 3] ^= 0xFF;  // last byte of its checksum, after the type and 4 data bytes
    WriteBytes(dir / "gama.png", bytes);

    Recorder recorder;
    FloatPixMapRef map = FPMCreateWithPNG((dir / "gama.png").c_str(), RecordMessage, nullptr, &recorder, kFPMGammaLinear);
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(recorder.messages.size(), 1u);
    // False marks a warning. The same kind of damage in IHDR, a chunk the image can't do without,
    // is an error and gives no map.
    EXPECT_FALSE(recorder.messages[0].second);
    // The chunk was dropped, so the file counts as gamma 2.2.
    EXPECT_FLOAT_EQ(FPMGetPixel(map, FPMMakePoint(3, 2)).g, std::pow(fixture.expected[2 * 6 + 3].g, 2.2f));
    FPMRelease(&map);
}

TEST_F(PNGFiles, CustomReaderLoadsFromMemoryLikeTheFile)
{
    ASSERT_TRUE(MakeFixture(sFormats[13], 7, 5, PNG_INTERLACE_ADAM7, 0).Write(dir / "rgba16.png"));
    MemoryStream stream;
    stream.bytes = ReadBytes(dir / "rgba16.png");
    Recorder recorder;
    // The stream takes the place of the file and reaches ReadFromMemory as libpng's I/O pointer,
    // so both must agree on the type MemoryStream.
    FloatPixMapRef fromMemory =
        FPMCreateWithPNGCustom(&stream, ReadFromMemory, RecordMessage, nullptr, &recorder, kFPMGammaLinear);
    FloatPixMapRef fromFile = FPMCreateWithPNG((dir / "rgba16.png").c_str(), nullptr, nullptr, nullptr, kFPMGammaLinear);
    ExpectSameMap(fromMemory, fromFile);
    EXPECT_EQ(recorder.messages, Messages{});
    FPMRelease(&fromMemory);
    FPMRelease(&fromFile);

    // The stream ends early: the read function's own error comes through.
    stream.bytes.resize(stream.bytes.size() - 20);
    // The first load has moved the offset on. Left there after the bytes were shortened, it could
    // lie past the end and defeat the check in ReadFromMemory. The 20 bytes removed are the 12 of
    // the IEND chunk and the last 8 of the chunk before it.
    stream.offset = 0;
    EXPECT_EQ(FPMCreateWithPNGCustom(&stream, ReadFromMemory, RecordMessage, nullptr, &recorder, kFPMGammaLinear),
              nullptr);
    // The recorder wasn't emptied, which works because the successful load before added no
    // message.
    EXPECT_EQ(recorder.messages, OneError("read failed."));
    EXPECT_EQ(FPMCreateWithPNGCustom(&stream, nullptr, RecordMessage, nullptr, &recorder, kFPMGammaLinear), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Writing

const std::vector<FPMColor> sTwoPixels = {{0, 0.5f, 1, 1}, {0.2f, 0.2f, 0.2f, 0.5f}};

// Fixes the byte values and not only a round trip, since a wrong exponent used alike in both
// directions would cancel out.
TEST_F(PNGFiles, EightBitSRGBHasTheExactSamplesAndChunks)
{
    FloatPixMapRef map = MapWithPixels(2, 1, sTwoPixels);
    Recorder recorder;
    ASSERT_TRUE(FPMWritePNG(map, (dir / "srgb.png").c_str(), 0, RecordMessage, nullptr, &recorder, kFPMGammaLinear,
                            kFPMGammaSRGB));
    EXPECT_EQ(recorder.messages, Messages{});
    RawPNG raw = ReadRaw(dir / "srgb.png");
    EXPECT_EQ(raw.info.width, 2u);
    EXPECT_EQ(raw.info.height, 1u);
    EXPECT_EQ(raw.info.bitDepth, 8);
    EXPECT_EQ(raw.info.colourType, PNG_COLOR_TYPE_RGB_ALPHA);
    EXPECT_EQ(raw.info.interlace, PNG_INTERLACE_NONE);
    // 0.5 gives 0.7297 * 255 = 186.1, so 186, and 0.2 gives 0.4812 * 255 = 122.7, so 123. Alpha
    // skips the gamma: 0.5 * 255 = 127.5 rounds up to 128.
    EXPECT_EQ(raw.pixels, (std::vector<png_byte>{0, 186, 255, 255, 123, 123, 123, 128}));
    EXPECT_TRUE(raw.info.hasSRGB);
    EXPECT_EQ(raw.info.intent, PNG_sRGB_INTENT_PERCEPTUAL);
    EXPECT_TRUE(raw.info.hasGAMA);
    // 1 / 2.2 in units of 1 / 100000 is 45454.5, rounded up.
    EXPECT_EQ(raw.info.gamma, 45455);
    EXPECT_TRUE(raw.info.hasCHRM);
    FPMRelease(&map);
}

TEST_F(PNGFiles, SixteenBitSamplesAreBigEndianAndRoundTrip)
{
    FloatPixMapRef map = MapWithPixels(2, 1, sTwoPixels);
    ASSERT_TRUE(FPMWritePNG(map, (dir / "deep.png").c_str(), kFPMWritePNGSixteenBit, nullptr, nullptr, nullptr,
                            kFPMGammaLinear, kFPMGammaSRGB));
    RawPNG raw = ReadRaw(dir / "deep.png");
    EXPECT_EQ(raw.info.bitDepth, 16);
    EXPECT_EQ(raw.info.colourType, PNG_COLOR_TYPE_RGB_ALPHA);
    ASSERT_EQ(raw.pixels.size(), 16u);
    // Joins two bytes, high one first, without using the machine's byte order. The index counts
    // samples, four to a pixel, so 7 is the alpha of the second pixel.
    auto sample = [&raw](int i) { return raw.pixels[2 * i] << 8 | raw.pixels[2 * i + 1]; };
    EXPECT_EQ(sample(0), 0x0000);
    EXPECT_EQ(sample(1), (int)std::lround(std::pow(0.5f, 1 / 2.2f) * 65535));
    EXPECT_EQ(sample(2), 0xFFFF);
    EXPECT_EQ(sample(3), 0xFFFF);
    EXPECT_EQ(sample(7), 32768);  // 32767.5 rounds away from zero

    FloatPixMapRef back = FPMCreateWithPNG((dir / "deep.png").c_str(), nullptr, nullptr, nullptr, kFPMGammaLinear);
    ASSERT_NE(back, nullptr);
    for (int x = 0; x < 2; x++) {
        FPMColor a = FPMGetPixel(back, FPMMakePoint(x, 0));
        FPMColor e = sTwoPixels[x];
        // A step of 1 / 65535 is about 1.5e-5. Decoding stretches an error by 2.2 at most, so
        // rounding stays well below the tolerance, while an 8-bit file would exceed it in places.
        EXPECT_NEAR(a.r, e.r, 1e-4f);
        EXPECT_NEAR(a.g, e.g, 1e-4f);
        EXPECT_NEAR(a.b, e.b, 1e-4f);
        EXPECT_NEAR(a.a, e.a, 1e-4f);
    }
    FPMRelease(&back);
    FPMRelease(&map);
}

TEST_F(PNGFiles, OtherFileGammasGetAGamaChunkAlone)
{
    FloatPixMapRef map = MapWithPixels(2, 1, sTwoPixels);
    struct Case {
        FPMGamma fileGamma;
        png_fixed_point gAMA;
        png_byte red;  // 0.2 encoded
    };
    // In a linear file 0.2 is 0.2 * 255 = 51. For the second gamma it is 0.2^(1 / 1.8) = 0.409,
    // times 255 about 104.3, so 104.
    const Case cases[] = {{kFPMGammaLinear, 100000, 51}, {kFPMGammaTraditionalMac, 55556, 104}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fileGamma);
        ASSERT_TRUE(FPMWritePNG(map, (dir / "gamma.png").c_str(), 0, nullptr, nullptr, nullptr, kFPMGammaLinear,
                                c.fileGamma));
        RawPNG raw = ReadRaw(dir / "gamma.png");
        EXPECT_FALSE(raw.info.hasSRGB);
        EXPECT_FALSE(raw.info.hasCHRM);
        EXPECT_TRUE(raw.info.hasGAMA);
        EXPECT_EQ(raw.info.gamma, c.gAMA);
        ASSERT_EQ(raw.pixels.size(), 8u);
        // Byte 4 is the red of the second pixel and byte 7 its alpha, as each pixel takes four
        // bytes.
        EXPECT_EQ(raw.pixels[4], c.red);
        EXPECT_EQ(raw.pixels[7], 128);  // alpha is scaled only
    }
    FPMRelease(&map);
}

TEST_F(PNGFiles, OutOfRangeChannelsAreClampedAndNaNIsTheTop)
{
    FloatPixMapRef map = MapWithPixels(1, 1, {{1.5f, -0.5f, NAN, INFINITY}});
    MemoryStream stream;
    // The order of parameters differs from FPMWritePNG: here the progress handler and the context
    // come last, after the two gammas. Linear to linear keeps a power function away from the
    // negative channel, so the test sees the clamping alone.
    ASSERT_TRUE(FPMWritePNGCustom(map, &stream, WriteToMemory, nullptr, 0, nullptr, kFPMGammaLinear, kFPMGammaLinear,
                                  nullptr, nullptr));
    WriteBytes(dir / "clamped.png", stream.bytes);
    // In order: 1.5 is cut to 1, -0.5 to 0, NaN counts as 1 and infinity is cut to 1.
    EXPECT_EQ(ReadRaw(dir / "clamped.png").pixels, (std::vector<png_byte>{255, 0, 255, 255}));
    FPMRelease(&map);
}

TEST_F(PNGFiles, CallersMapIsLeftAsItWas)
{
    // A sub-map, so that the row pixel count differs from the width.
    FloatPixMapRef parent = NoiseMap(9, 7);
    // Covers columns 2 to 6 and rows 1 to 4, so there are parent pixels on all four sides of it.
    FloatPixMapRef sub = FPMCreateSub(parent, FPMMakeRect(2, 1, 5, 4));
    // Copies the whole parent and not just the region, so a write that strays outside the sub-map
    // is noticed too.
    FloatPixMapRef before = FPMCopy(parent);
    uint64_t count = FPMGetRetainCount(sub);
    ASSERT_TRUE(FPMWritePNG(sub, (dir / "sub.png").c_str(), 0, nullptr, nullptr, nullptr, kFPMGammaLinear,
                            kFPMGammaSRGB));
    ExpectSameMap(parent, before);
    // The writer may hold the map while it works but has to give back each reference it takes.
    EXPECT_EQ(FPMGetRetainCount(sub), count);

    // What was written is the sub-map's region: a linear 8-bit file round-trips on the sample grid.
    FloatPixMapRef grid = FPMCreate(FPMMakeSize(5, 4));
    for (int y = 0; y < 4; y++) {
        for (int x = 0; x < 5; x++) {
            FPMColor c = FPMGetPixel(sub, FPMMakePoint(x, y));
            // Repeats what writing and reading do to a channel, rounding to a step and dividing by
            // 255, so that the loaded map can be compared bit for bit.
            FPMSetPixel(grid, FPMMakePoint(x, y),
                        FPMMakeColor(std::round(c.r * 255) / 255, std::round(c.g * 255) / 255,
                                     std::round(c.b * 255) / 255, std::round(c.a * 255) / 255));
        }
    }
    FloatPixMapRef subOnGrid = FPMCreateSub(parent, FPMMakeRect(2, 1, 5, 4));
    ASSERT_TRUE(FPMWritePNG(subOnGrid, (dir / "linear.png").c_str(), 0, nullptr, nullptr, nullptr, kFPMGammaLinear,
                            kFPMGammaLinear));
    FloatPixMapRef back = FPMCreateWithPNG((dir / "linear.png").c_str(), nullptr, nullptr, nullptr, kFPMGammaLinear);
    ExpectSameMap(back, grid);
    FPMRelease(&back);
    FPMRelease(&subOnGrid);
    FPMRelease(&grid);
    FPMRelease(&before);
    FPMRelease(&sub);
    FPMRelease(&parent);
}

TEST_F(PNGFiles, WriteProgressIsReportedAfterEachRow)
{
    FloatPixMapRef map = NoiseMap(3, 4);
    Recorder recorder;
    ASSERT_TRUE(FPMWritePNG(map, (dir / "four.png").c_str(), 0, RecordMessage, RecordProgress, &recorder,
                            kFPMGammaLinear, kFPMGammaSRGB));
    // Quarters are exact in a float, so the list can be compared directly.
    EXPECT_EQ(recorder.progress, (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));
    FPMRelease(&map);
}

TEST_F(PNGFiles, CustomWriterCollectsTheFileInMemory)
{
    FloatPixMapRef map = NoiseMap(6, 5);
    MemoryStream stream;
    Recorder recorder;
    ASSERT_TRUE(FPMWritePNGCustom(map, &stream, WriteToMemory, nullptr, kFPMWritePNGSixteenBit, RecordMessage,
                                  kFPMGammaLinear, kFPMGammaSRGB, RecordProgress, &recorder));
    EXPECT_EQ(recorder.progress.size(), 5u);
    WriteBytes(dir / "memory.png", stream.bytes);
    FPMWritePNG(map, (dir / "file.png").c_str(), kFPMWritePNGSixteenBit, nullptr, nullptr, nullptr, kFPMGammaLinear,
                kFPMGammaSRGB);
    // The complete files must be equal byte for byte, so nothing in them may depend on whether
    // they go to a path or to a callback.
    EXPECT_EQ(stream.bytes, ReadBytes(dir / "file.png"));
    FPMRelease(&map);
}

// Large images are converted and compressed in bands of rows: every band must carry its own
// rows, filtered against the right prior row, in one valid stream.
TEST_F(PNGFiles, ImagesOfManyBandsKeepEverySample)
{
    const uint32_t width = 300, height = 1000;
    // Leaves two columns and one row before the region and one of each after it. Reading with the
    // wrong row length then gives shifted samples and not correct ones by luck.
    FloatPixMapRef parent = NoiseMap(width + 3, height + 2);
    FloatPixMapRef map = FPMCreateSub(parent, FPMMakeRect(2, 1, width, height));
    // Smooth stretches and plain rows as well as noise, so that every filter gets chosen.
    for (uint32_t y = 0; y < height; y += 3) {
        for (uint32_t x = 0; x < width; x++) {
            // Every third row is overwritten: rows 0, 6, 12 get a ramp, rows 3, 9, 15 a constant
            // colour. The rows between them stay noise.
            float v = (y % 2 == 0) ? (float)x / (float)width : 0.25f;
            FPMSetPixel(map, FPMMakePoint(x, y), FPMMakeColor(v, 1.0f - v, v * v, 1.0f));
        }
    }
    struct Case {
        uint32_t options;
        FPMGamma fileGamma;
    };
    const Case cases[] = {{0, kFPMGammaSRGB}, {0, kFPMGammaLinear}, {kFPMWritePNGSixteenBit, kFPMGammaSRGB}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "options " << c.options << ", gamma " << c.fileGamma);
        bool sixteen = c.options == kFPMWritePNGSixteenBit;
        Recorder recorder;
        ASSERT_TRUE(FPMWritePNG(map, (dir / "bands.png").c_str(), c.options, RecordMessage, RecordProgress, &recorder,
                                kFPMGammaLinear, c.fileGamma));
        EXPECT_EQ(recorder.messages, Messages{});
        ASSERT_EQ(recorder.progress.size(), height);
        for (uint32_t y = 0; y < height; y++) {
            // Rows must be reported singly and in order even though they are processed in groups.
            ASSERT_EQ(recorder.progress[y], (float)(y + 1) / (float)height);
        }
        // Allows 8 bytes per pixel, enough for the 16-bit case. The default capacity would refuse
        // even the 8-bit image, which takes 1,200,000 bytes.
        RawPNG raw = ReadRaw(dir / "bands.png", (size_t)width * height * 8);
        ASSERT_EQ(raw.pixels.size(), (size_t)width * height * (sixteen ? 8 : 4));
        const float top = sixteen ? 65535.0f : 255.0f;
        // The values in the map are linear, so encoding uses the reciprocal of the file gamma, 1 /
        // 2.2 for sRGB.
        const float exponent = kFPMGammaLinear / c.fileGamma;
        size_t i = 0;
        for (uint32_t y = 0; y < height; y++) {
            for (uint32_t x = 0; x < width; x++) {
                FPMColor p = FPMGetPixel(map, FPMMakePoint(x, y));
                const float channels[4] = {c.fileGamma == kFPMGammaLinear ? p.r : powf(p.r, exponent),
                                           c.fileGamma == kFPMGammaLinear ? p.g : powf(p.g, exponent),
                                           c.fileGamma == kFPMGammaLinear ? p.b : powf(p.b, exponent), p.a};
                for (float v : channels) {
                    // Clamps before it rounds, with halves going away from zero. Since the samples
                    // are compared exactly, the writer has to round in the same way.
                    int expected = (int)std::round(top * std::min(1.0f, std::max(0.0f, v)));
                    int actual = sixteen ? raw.pixels[i] << 8 | raw.pixels[i + 1] : raw.pixels[i];
                    ASSERT_EQ(actual, expected) << "at " << x << ", " << y;
                    i += sixteen ? 2 : 1;
                }
            }
        }
    }
    FPMRelease(&map);
    FPMRelease(&parent);
}

// The writer picks its own compression settings for speed; its files may be at most a tenth
// larger than libpng's default settings make of the same samples.
TEST_F(PNGFiles, FilesStayWithinATenthOfLibpngsDefaultSize)
{
    const uint32_t width = 640, height = 480;
    FloatPixMapRef map = FPMCreate(FPMMakeSize(width, height));
    uint32_t state = 99;
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            // Smooth shading with a little grain, like a rendered planet texture.
            state = state * 1664525u + 1013904223u;
            // The top 8 bits divided by 2550 give grain from 0 to 0.1. Added to the shading it
            // brings red to 1.0 at most, so no channel is clamped into a flat area that would
            // compress too well.
            float grain = (float)(state >> 24) / 2550.0f;
            float u = (float)x / (float)width, v = (float)y / (float)height;
            FPMSetPixel(map, FPMMakePoint(x, y),
                        FPMMakeColor(0.5f + 0.4f * sinf(9 * u + 3 * v) + grain, 0.4f + 0.3f * v * v + grain,
                                     0.3f + 0.2f * cosf(14 * u * v) + grain, 1.0f));
        }
    }
    ASSERT_TRUE(FPMWritePNG(map, (dir / "ours.png").c_str(), 0, nullptr, nullptr, nullptr, kFPMGammaLinear,
                            kFPMGammaLinear));
    // The comparison file is made from the samples just written, so both files hold the same
    // pixels and differ in compression only. The row pointers below point into this buffer, which
    // must therefore outlive them.
    RawPNG raw = ReadRaw(dir / "ours.png", (size_t)width * height * 4);
    std::vector<png_bytep> rows;
    for (uint32_t y = 0; y < height; y++) {
        rows.push_back(raw.pixels.data() + (size_t)y * width * 4);
    }
    // The gamma of 1.0 gives this file a gAMA chunk too. WritePNGFixture sets neither a filter nor
    // a compression level, so libpng's defaults apply.
    FixtureHeader header = {width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, 1.0, nullptr, 0,
                            nullptr, 0, nullptr};
    ASSERT_TRUE(WritePNGFixture((dir / "libpng.png").c_str(), &header, rows.data()));
    double ours = (double)fs::file_size(dir / "ours.png"), libpng = (double)fs::file_size(dir / "libpng.png");
    EXPECT_LE(ours, 1.1 * libpng) << ours << " bytes against libpng's " << libpng;
    FPMRelease(&map);
}

TEST_F(PNGFiles, RefusedArgumentsAndEmptyMaps)
{
    FloatPixMapRef map = NoiseMap(2, 2);
    Recorder recorder;
    // The bare numbers here and in the tests below are the gamma of the map, 1 for linear, and
    // that of the file.
    EXPECT_FALSE(FPMWritePNG(nullptr, (dir / "a.png").c_str(), 0, RecordMessage, nullptr, &recorder, 1, 2.2f));
    EXPECT_FALSE(FPMWritePNG(map, nullptr, 0, RecordMessage, nullptr, &recorder, 1, 2.2f));
    MemoryStream stream;
    EXPECT_FALSE(FPMWritePNGCustom(nullptr, &stream, WriteToMemory, nullptr, 0, RecordMessage, 1, 2.2f, nullptr,
                                   &recorder));
    // Null arguments are refused by the return value alone. The list is checked before the next
    // step because that one does report something.
    EXPECT_EQ(recorder.messages, Messages{});

    // libpng refuses an image without pixels in its header.
    FloatPixMapRef empty = FPMCreateSub(map, FPMMakeRect(5, 5, 3, 3));
    uint64_t count = FPMGetRetainCount(empty);
    EXPECT_FALSE(FPMWritePNGCustom(empty, &stream, WriteToMemory, nullptr, 0, RecordMessage, 1, 2.2f, nullptr,
                                   &recorder));
    // The error leaves libpng by a jump, and references taken before it must still be given back.
    EXPECT_EQ(FPMGetRetainCount(empty), count);
    // libpng may send warnings about the zero width and height before it gives up, so only the
    // last message is required to be an error.
    ASSERT_FALSE(recorder.messages.empty());
    EXPECT_TRUE(recorder.messages.back().second);
    FPMRelease(&empty);
    FPMRelease(&map);
}

// ---------------------------------------------------------------------------------------------
// Writing safely: a failure never leaves a truncated file nor loses the one that was there

TEST_F(PNGFiles, ReplacingAFileKeepsItsPermissionsAndLeavesNothingBehind)
{
    // Fixes the mask, so the result doesn't depend on the account that runs the tests: 0666
    // without the bits of 027 is 0640. The mask belongs to the whole process and is put back at
    // the end.
    mode_t oldMask = umask(027);
    FloatPixMapRef map = NoiseMap(4, 3);
    ASSERT_TRUE(FPMWritePNG(map, (dir / "new.png").c_str(), 0, nullptr, nullptr, nullptr, 1, 2.2f));
    EXPECT_EQ(fs::status(dir / "new.png").permissions(), fs::perms(0640));  // as fopen would make it

    WriteBytes(dir / "old.png", {'o', 'l', 'd'});
    // With this mask a newly created file couldn't get 0604, so finding that mode after the write
    // shows it was carried over from the old file.
    chmod((dir / "old.png").c_str(), 0604);
    ASSERT_TRUE(FPMWritePNG(map, (dir / "old.png").c_str(), 0, nullptr, nullptr, nullptr, 1, 2.2f));
    EXPECT_EQ(fs::status(dir / "old.png").permissions(), fs::perms(0604));
    // The same map with the same settings gives the same bytes, so this shows that the old content
    // is gone completely.
    EXPECT_EQ(ReadBytes(dir / "old.png"), ReadBytes(dir / "new.png"));
    EXPECT_EQ(Entries(), (std::vector<std::string>{"new.png", "old.png"}));
    umask(oldMask);
    FPMRelease(&map);
}

TEST_F(PNGFiles, WritingThroughALinkReplacesTheFileItPointsTo)
{
    FloatPixMapRef map = NoiseMap(4, 3);
    fs::create_directory(dir / "real");
    WriteBytes(dir / "real" / "target.png", {'o', 'l', 'd'});
    // A relative target is resolved from the folder that holds the link, not from the working
    // directory.
    fs::create_symlink("real/target.png", dir / "link.png");
    ASSERT_TRUE(FPMWritePNG(map, (dir / "link.png").c_str(), 0, nullptr, nullptr, nullptr, 1, 2.2f));
    // Replacing the link itself would also leave a readable image at this path, so it is checked
    // that the link is still one.
    EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
    FloatPixMapRef back = FPMCreateWithPNG((dir / "real" / "target.png").c_str(), nullptr, nullptr, nullptr, 1);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(FPMGetWidth(back), 4u);
    // One entry means that no temporary file was left beside the target, a folder which Entries
    // doesn't look into.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator()), 1);
    FPMRelease(&back);
    FPMRelease(&map);
}

TEST_F(PNGFiles, PlacesThatCannotBeWrittenGiveFileNotFound)
{
    FloatPixMapRef map = NoiseMap(4, 3);
    WriteBytes(dir / "plain", {'x'});
    fs::create_directory(dir / "folder.png");
    const fs::path places[] = {
        dir / "missing" / "out.png",  // no such directory
        dir / "plain" / "out.png",    // a file where the directory should be
        dir / "folder.png",           // a directory where the file should be
        dir / "missing" / "",         // no file name
        "/proc/kartovel-test.png",    // a file system that takes no new files, even from root
    };
    for (const fs::path &place : places) {
        SCOPED_TRACE(place);
        Recorder recorder;
        EXPECT_FALSE(FPMWritePNG(map, place.c_str(), 0, RecordMessage, RecordProgress, &recorder, 1, 2.2f));
        EXPECT_EQ(recorder.messages, OneError("file not found."));
        // The destination has to be refused before the first row is converted.
        EXPECT_TRUE(recorder.progress.empty());
    }
    // An attempt that fails must not remove or change what stands in the way.
    EXPECT_TRUE(fs::is_directory(dir / "folder.png"));
    EXPECT_EQ(ReadBytes(dir / "plain"), std::vector<unsigned char>{'x'});
    EXPECT_EQ(Entries(), (std::vector<std::string>{"folder.png", "plain"}));
    FPMRelease(&map);
}

TEST_F(PNGFiles, UnwritableDirectoryKeepsTheExistingFile)
{
    if (geteuid() == 0) {
        GTEST_SKIP() << "permissions do not stop root";
    }
    FloatPixMapRef map = NoiseMap(4, 3);
    fs::create_directory(dir / "locked");
    WriteBytes(dir / "locked" / "out.png", {'o', 'l', 'd'});
    // The folder can be read and entered but takes no new entries, while out.png itself remains
    // writable. The write must fail all the same: overwriting the file in place would put its
    // content at risk.
    chmod((dir / "locked").c_str(), 0555);
    Recorder recorder;
    EXPECT_FALSE(FPMWritePNG(map, (dir / "locked" / "out.png").c_str(), 0, RecordMessage, nullptr, &recorder, 1, 2.2f));
    EXPECT_EQ(recorder.messages, OneError("file not found."));
    EXPECT_EQ(ReadBytes(dir / "locked" / "out.png"), (std::vector<unsigned char>{'o', 'l', 'd'}));
    // Needed for the cleanup, because files can't be removed from a folder without write
    // permission.
    chmod((dir / "locked").c_str(), 0755);
    FPMRelease(&map);
}

TEST_F(PNGFiles, FailureHalfWayKeepsTheExistingFileWhole)
{
    const std::vector<unsigned char> old = {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};
    FloatPixMapRef noise = NoiseMap(64, 64);  // about 16 KB of PNG
    FloatPixMapRef map = NoiseMap(2, 2);
    FloatPixMapRef empty = FPMCreateSub(map, FPMMakeRect(9, 9, 1, 1));

    // The disk fills up part way: a file size limit makes the writes fail beyond 2000 bytes.
    WriteBytes(dir / "out.png", old);
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    // Lowers the soft limit only, which a process may raise again up to the hard limit without
    // special rights.
    limited.rlim_cur = 2000;
    // Going over the limit sends SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write call returns an error that can be reported.
    void (*savedSignal)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    Recorder recorder;
    // The result is kept and checked later, so that the limit and the signal handler, which apply
    // to the whole process, are restored before any expectation can print.
    bool written = FPMWritePNG(noise, (dir / "out.png").c_str(), 0, RecordMessage, nullptr, &recorder, 1, 2.2f);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, savedSignal);
    EXPECT_FALSE(written);
    EXPECT_EQ(recorder.messages, OneError("write failed."));
    EXPECT_EQ(ReadBytes(dir / "out.png"), old);
    // The unfinished output must be gone as well, not merely kept out of the old file.
    EXPECT_EQ(Entries(), std::vector<std::string>{"out.png"});

    // libpng gives up: an image without pixels.
    recorder = {};
    EXPECT_FALSE(FPMWritePNG(empty, (dir / "out.png").c_str(), 0, RecordMessage, nullptr, &recorder, 1, 2.2f));
    ASSERT_FALSE(recorder.messages.empty());
    EXPECT_TRUE(recorder.messages.back().second);
    EXPECT_EQ(ReadBytes(dir / "out.png"), old);
    EXPECT_EQ(Entries(), std::vector<std::string>{"out.png"});

    // Nothing is left under a new name either.
    recorder = {};
    EXPECT_FALSE(FPMWritePNG(empty, (dir / "new.png").c_str(), 0, RecordMessage, nullptr, &recorder, 1, 2.2f));
    EXPECT_EQ(Entries(), std::vector<std::string>{"out.png"});

    FPMRelease(&empty);
    FPMRelease(&map);
    FPMRelease(&noise);
}

TEST_F(PNGFiles, FullDeviceReportsWriteFailedOnce)
{
    if (!fs::is_character_file("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    // Small: everything sits in the stdio buffer until the file is closed. Large: a write fails
    // in the middle of the image data. A device is written in place, never replaced.
    FloatPixMapRef small = NoiseMap(2, 2);
    FloatPixMapRef large = NoiseMap(64, 64);
    // The two sizes fail at different moments but have to give the same single message. A failure
    // in the middle must not be reported again when the file is closed.
    for (FloatPixMapRef map : {small, large}) {
        Recorder recorder;
        EXPECT_FALSE(FPMWritePNG(map, "/dev/full", 0, RecordMessage, nullptr, &recorder, 1, 2.2f));
        EXPECT_EQ(recorder.messages, OneError("write failed."));
        // Were the device replaced by renaming a finished file over it, which root could do, an
        // ordinary file would be found here.
        EXPECT_TRUE(fs::is_character_file("/dev/full"));
    }
    FPMRelease(&small);
    FPMRelease(&large);
}

TEST_F(PNGFiles, CustomWriteFunctionErrorsReachTheHandler)
{
    FloatPixMapRef map = NoiseMap(8, 8);
    Recorder recorder;
    // Captures nothing, so it converts to the plain function pointer libpng expects. It ignores
    // the I/O pointer, which can therefore be null below.
    auto failingWrite = [](png_structp png, png_bytep, png_size_t) { png_error(png, "write failed."); };
    EXPECT_FALSE(FPMWritePNGCustom(map, nullptr, failingWrite, nullptr, 0, RecordMessage, 1, 2.2f, RecordProgress,
                                   &recorder));
    // The text given to png_error must arrive unchanged and once, with no general message added on
    // top.
    EXPECT_EQ(recorder.messages, OneError("write failed."));
    EXPECT_FALSE(FPMWritePNGCustom(map, nullptr, nullptr, nullptr, 0, RecordMessage, 1, 2.2f, nullptr, &recorder));
    FPMRelease(&map);
}

}  // namespace
