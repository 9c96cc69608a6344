#include "imageio/FPMOpenImageIOFile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <vector>

// Halves are converted bit by bit here, without the table that lives in Imath's library.
#define IMATH_HALF_NO_LOOKUP_TABLE
#include <Imath/half.h>

#include "fileio/FPMSafeReplace.h"
#include "imageio/FPMCodecLoader.h"
#include "imageio/FPMImageFile.h"
#include "pixmap/FPMQuantize.h"
#include "pixmap/FPMRows.h"

namespace {

// OpenImageIO's messages may run over several lines and name the file in several ways ("x.exr",
// ("x.exr"), for "x.exr", x.exr is ...). The reason is the first line, without the name.
std::string CodecReason(std::string message, const char *path)
{
    message = message.substr(0, message.find('\n'));
    const std::string name = path;
    const std::string forms[] = {" for \"" + name + "\"", " (\"" + name + "\")", " \"" + name + "\"",
                                 "\"" + name + "\" ", "\"" + name + "\"", " " + name, name + " ", name};
    for (const std::string &form : forms) {
        for (size_t at; (at = message.find(form)) != std::string::npos;) {
            message.erase(at, form.size());
        }
    }
    if (message.compare(0, 3, "is ") == 0) {
        message.erase(0, 3);  // "x.webp is not a WebP image file" reads "not a WebP image file"
    }
    if (message.empty()) {
        message = "could not be read.";
    }
    return message;
}

void ReportCodecError(const FPMDiagnostics &diagnostics, const std::string &message, const char *path)
{
    diagnostics.Report(CodecReason(message, path).c_str());
}

} // namespace

void FPMReportCodecResult(const FPMDiagnostics &diagnostics, FPMCodecResult result, const std::string &text,
                          const char *path)
{
    if (result == kFPMCodecOutOfMemory) {
        diagnostics.ReportSystemError(ENOMEM);
    } else {
        ReportCodecError(diagnostics, text, path);
    }
}

namespace {

// The codec module, loaded on first use; null, with the reason reported, when it cannot be.
const FPMOpenImageIOCodecTable *Codec(const FPMDiagnostics &diagnostics)
{
    const char *reason = nullptr;
    const FPMOpenImageIOCodecTable *codec = FPMLoadOpenImageIOCodec(&reason);
    if (codec == nullptr) diagnostics.Report(reason);
    return codec;
}

size_t SampleBytes(FPMCodecSampleType type)
{
    switch (type) {
    case kFPMCodecUInt8: return 1;
    case kFPMCodecUInt16:
    case kFPMCodecHalf: return 2;
    case kFPMCodecDouble: return 8;
    default: return 4;
    }
}

// ---------------------------------------------------------------------------------------------
// Reading

// Where each of r, g, b and a comes from among the file's channels; -1 for alpha: opaque.
struct ChannelMap {
    int source[4];
};

int FindChannel(const FPMCodecInputDescription &spec, const char *name)
{
    for (int i = 0; i < spec.channels; i++) {
        if (strcmp(spec.channelNames[i], name) == 0) return i;
    }
    return -1;
}

// R, G and B (and A) by name where the file names them so, Y (and A) for grey; otherwise by
// position as in PNG: grey, grey and alpha, RGB, RGBA. False for a file with none of these.
bool MapChannels(const FPMCodecInputDescription &spec, ChannelMap *map)
{
    int r = FindChannel(spec, "R"), g = FindChannel(spec, "G"), b = FindChannel(spec, "B");
    int y = FindChannel(spec, "Y"), a = FindChannel(spec, "A");
    if (r >= 0 && g >= 0 && b >= 0) {
        *map = {{r, g, b, a}};
    } else if (y >= 0) {
        *map = {{y, y, y, a}};
    } else if (spec.channels == 1 || spec.channels == 2) {
        *map = {{0, 0, 0, spec.channels == 2 ? 1 : -1}};
    } else if (spec.channels == 3 || spec.channels == 4) {
        *map = {{0, 1, 2, spec.channels == 4 ? 3 : -1}};
    } else {
        return false;
    }
    return true;
}

bool IsFloating(FPMCodecSampleType type)
{
    return type == kFPMCodecHalf || type == kFPMCodecFloat || type == kFPMCodecDouble;
}

// The type the samples are read as: halves for files of half samples only, kept in a compact map
// of their 16 bits, floats for the other floating-point files (any floating channel makes the
// whole file so), the file's own 8-bit integers, and 16 bits for every other integer.
FPMCodecSampleType ReadType(const FPMCodecInputDescription &spec)
{
    bool floating = IsFloating(spec.format);
    bool halves = spec.format == kFPMCodecHalf;
    for (int32_t i = 0; i < spec.channelFormatCount; i++) {
        floating = floating || IsFloating(spec.channelFormats[i]);
        halves = halves && spec.channelFormats[i] == kFPMCodecHalf;
    }
    if (halves) return kFPMCodecHalf;
    if (floating) return kFPMCodecFloat;
    return spec.format == kFPMCodecUInt8 ? kFPMCodecUInt8 : kFPMCodecUInt16;
}

// The codes of a row of a compact map from the file's samples of the same width (8 or 16 bits):
// r, g, b and a from their channels, the largest code (alpha 1 in every table here) for a file
// without alpha.
template <typename Sample>
void CodeRow(const Sample *in, int channels, const ChannelMap &map, Sample opaque, Sample *out, uint32_t width)
{
    const int r = map.source[0], g = map.source[1], b = map.source[2], a = map.source[3];
    for (uint32_t x = 0; x < width; x++, in += channels, out += 4) {
        out[0] = in[r];
        out[1] = in[g];
        out[2] = in[b];
        out[3] = a >= 0 ? in[a] : opaque;
    }
}

// OpenImageIO's WebP codec holds colour multiplied by alpha in memory, whatever it is told, while
// WebP files and our maps hold it unmultiplied. Its reader multiplies the 8-bit samples, which
// this divides out again, to within a sample value; its writer divides in linear light, so the
// writer here multiplies there first. Opaque and clear pixels, all our renders make, are exact.
void UnassociateRow(uint8_t *samples, int channels, const ChannelMap &map, uint32_t width)
{
    const int a = map.source[3];
    for (uint32_t x = 0; x < width; x++, samples += channels) {
        const uint32_t alpha = samples[a];
        if (alpha == 0 || alpha == 255) continue;
        for (int c = 0; c < 3; c++) {
            uint8_t &sample = samples[map.source[c]];
            sample = (uint8_t)std::min<uint32_t>(255, (sample * 255u + alpha / 2) / alpha);
        }
    }
}

// NaN, infinities and negative values have no meaning as light: they become 0, counted.
inline bool IsRadiance(float value) { return value >= 0.0f && value <= std::numeric_limits<float>::max(); }

inline float Radiance(float value, uint64_t *invalid)
{
    if (IsRadiance(value)) return value;
    ++*invalid;
    return 0.0f;
}

void ConvertFloatRow(const float *in, int channels, const ChannelMap &map, FPMColor *out, uint32_t width,
                     uint64_t *invalid)
{
    const int r = map.source[0], g = map.source[1], b = map.source[2], a = map.source[3];
    const bool grey = r == g && r == b;
    for (uint32_t x = 0; x < width; x++, in += channels) {
        float red = Radiance(in[r], invalid);
        float green = grey ? red : Radiance(in[g], invalid);
        float blue = grey ? red : Radiance(in[b], invalid);
        out[x] = {red, green, blue, a >= 0 ? Radiance(in[a], invalid) : 1.0f};
    }
}

float HalfValue(uint16_t code)
{
    Imath::half value;
    value.setBits(code);
    return static_cast<float>(value);
}

// The half samples of a row that are not radiance, counted as ConvertFloatRow counts them (a grey
// file's one channel once).
uint64_t InvalidHalves(const uint16_t *codes, const ChannelMap &map, uint32_t width)
{
    const bool grey = map.source[0] == map.source[1] && map.source[0] == map.source[2];
    uint64_t invalid = 0;
    for (uint32_t x = 0; x < width; x++, codes += 4) {
        for (int c = 0; c < 4; c++) {
            if ((c == 0 || !grey || c == 3) && (c < 3 || map.source[3] >= 0)) {
                invalid += IsRadiance(HalfValue(codes[c])) ? 0 : 1;
            }
        }
    }
    return invalid;
}

// A compact map for half samples: every half as the float it is, but for those that are not
// radiance, which read 0; the colour converted from linear to desiredGamma by FPMApplyGamma as a
// float map of the same samples would be.
FPMPixMapRef CreateForHalves(FPMSize size, FPMGamma desiredGamma)
{
    FPMPixMapRef values = FPMCreate(FPMMakeSize(65536, 1));
    std::vector<float> colour(65536), alpha(65536);
    if (values == nullptr) return nullptr;
    for (uint32_t code = 0; code < 65536; code++) {
        float value = HalfValue(static_cast<uint16_t>(code));
        alpha[code] = IsRadiance(value) ? value : 0.0f;
        FPMSetPixel(values, FPMMakePoint((FPMDimension)code, 0), {alpha[code], 0, 0, 0});
    }
    FPMApplyGamma(values, 65536, kFPMGammaLinear, desiredGamma);
    for (uint32_t code = 0; code < 65536; code++) {
        colour[code] = FPMGetPixel(values, FPMMakePoint((FPMDimension)code, 0)).r;
    }
    FPMRelease(&values);
    return FPMCreateCompact(size, kFPMStorage16, colour.data(), alpha.data());
}

// Where the file's pixels are shown: its data window placed in its display window (the rest of
// which holds no data: clear pixels), then turned as its orientation says (1 to 8 as in TIFF and
// Exif: mirrored, turned by half a turn, transposed...).
struct Placement {
    int64_t left, top;             // the data window's first pixel in the display window
    uint32_t displayWidth, displayHeight;
    bool transposed, mirrorX, mirrorY;
    uint32_t width, height;        // as shown
    bool identity;                 // shown as the file holds it
    bool showsData;                // the data window and the display window overlap

    // The rows of the data window that hold shown rows first..last-1, as begin..end-1 (empty when
    // none does).
    void FileRows(uint32_t first, uint32_t last, uint32_t fileHeight, uint32_t *begin, uint32_t *end) const
    {
        // The rows of the display window that hold them: all of them when rows are shown as columns.
        int64_t from = 0, to = displayHeight;
        if (!transposed) {
            from = mirrorY ? int64_t(height) - last : first;
            to = mirrorY ? int64_t(height) - first : last;
        }
        *begin = uint32_t(std::clamp<int64_t>(from - top, 0, fileHeight));
        *end = uint32_t(std::clamp<int64_t>(to - top, *begin, fileHeight));
    }

    // Puts a converted row of the data window (`pixels`, `count` pixels of `pixelBytes`) where it
    // is shown in a map of the shown rows first..last-1.
    void Show(const unsigned char *pixels, size_t pixelBytes, uint32_t fileRow, uint32_t count, uint32_t first,
              uint32_t last, FPMPixMapRef map, const FPMStorageLayout &layout, FPMPopulatedRows *populated) const
    {
        const int64_t v = top + fileRow;  // in the display window
        if (v < 0 || v >= displayHeight) return;
        const int64_t begin = std::max<int64_t>(0, -left), end = std::min<int64_t>(count, displayWidth - left);
        unsigned char *pixels0 = static_cast<unsigned char *>(layout.pixels);
        if (!transposed) {
            const int64_t y = (mirrorY ? height - 1 - v : v) - first;
            if (y < 0 || y >= last - first || begin >= end) return;
            FPMPopulateRowsAhead(map, uint32_t(y), populated);
            unsigned char *row = pixels0 + uint64_t(y) * layout.rowBytes;
            if (!mirrorX) {
                memcpy(row + (left + begin) * pixelBytes, pixels + begin * pixelBytes, (end - begin) * pixelBytes);
                return;
            }
            for (int64_t i = begin; i < end; i++) {
                memcpy(row + (width - 1 - (left + i)) * pixelBytes, pixels + i * pixelBytes, pixelBytes);
            }
            return;
        }
        // A row of the file is a column shown.
        const int64_t x = mirrorX ? width - 1 - v : v;
        for (int64_t i = begin; i < end; i++) {
            const int64_t u = left + i, y = (mirrorY ? height - 1 - u : u) - first;
            if (y >= 0 && y < last - first) {
                memcpy(pixels0 + uint64_t(y) * layout.rowBytes + x * pixelBytes, pixels + i * pixelBytes, pixelBytes);
            }
        }
    }
};

Placement PlacementOf(const FPMCodecInputDescription &spec)
{
    Placement place = {};
    const bool display = spec.fullWidth > 0 && spec.fullHeight > 0;
    place.left = display ? int64_t(spec.x) - spec.fullX : 0;
    place.top = display ? int64_t(spec.y) - spec.fullY : 0;
    place.displayWidth = uint32_t(display ? spec.fullWidth : spec.width);
    place.displayHeight = uint32_t(display ? spec.fullHeight : spec.height);
    const int o = spec.orientation;
    place.transposed = o >= 5;
    place.mirrorX = o == 2 || o == 3 || o == 6 || o == 7;
    place.mirrorY = o == 3 || o == 4 || o == 7 || o == 8;
    place.width = place.transposed ? place.displayHeight : place.displayWidth;
    place.height = place.transposed ? place.displayWidth : place.displayHeight;
    place.identity = o <= 1 && place.left == 0 && place.top == 0 && place.displayWidth == uint32_t(spec.width) &&
                     place.displayHeight == uint32_t(spec.height);
    place.showsData = place.left < place.displayWidth && place.left + spec.width > 0 &&
                      place.top < place.displayHeight && place.top + spec.height > 0;
    return place;
}

// Rows are read in bands of about this many bytes, whole tiles high for a tiled file.
constexpr size_t kReadBandBytes = size_t(1) << 22;

// Decodes the first subimage of an open file into a new map: integer and half samples into a
// compact map of their codes, others into a float map. Reports and returns null on failure.
} // namespace

FPMPixMapRef FPMDecodeCodecInput(const FPMCodecReadCalls &codec, FPMCodecInput *input, const char *path,
                                 const FPMRowWindow *window, const FPMDiagnostics &diagnostics, FPMGamma desiredGamma)
{
    const FPMCodecInputDescription &spec = *codec.describeInput(input);
    ChannelMap channels;
    if (spec.width <= 0 || spec.height <= 0 || spec.depth > 1) {
        diagnostics.Report("not a two-dimensional image.");
        return nullptr;
    }
    if (!MapChannels(spec, &channels)) {
        diagnostics.Report("no channels to read as grey, RGB or RGBA.");
        return nullptr;
    }
    const Placement place = PlacementOf(spec);
    if (!place.showsData) {
        diagnostics.Report("its data window lies outside its display window.");
        return nullptr;
    }
    const uint32_t width = (uint32_t)spec.width, fileHeight = (uint32_t)spec.height;
    // Only the window's rows are shown (of a tiled file the rows of tiles that hold them are read).
    uint32_t first = 0, last = place.height;
    if (window != nullptr && (!window->choose(FPMMakeSize(place.width, place.height), &first, &last, window->context) ||
                              first >= last || last > place.height)) {
        diagnostics.Report("the rows to read could not be found.");
        return nullptr;
    }
    const uint32_t height = last - first;
    const FPMSize size = FPMMakeSize(place.width, height);
    const FPMCodecSampleType type = ReadType(spec);
    const bool floating = type == kFPMCodecFloat, halves = type == kFPMCodecHalf;
    const size_t rowBytes = (size_t)width * (size_t)spec.channels * SampleBytes(type);
    // The rows of the file that hold them.
    uint32_t readBegin = 0, readEnd = 0;
    place.FileRows(first, last, fileHeight, &readBegin, &readEnd);

    char tooLarge[128];
    if (!FPMCheckMapSize(size, tooLarge, sizeof tooLarge)) {
        diagnostics.Report(tooLarge);
        return nullptr;
    }
    FPMPixMapRef map = floating ? FPMCreate(size)
                         : halves ? CreateForHalves(size, desiredGamma)
                                  : FPMCreateForSamples(size, type == kFPMCodecUInt8 ? 256 : 65536, kFPMGammaSRGB,
                                                        desiredGamma);
    const FPMStorageLayout layout = FPMGetStorageLayout(map);
    const size_t pixelBytes = map != nullptr ? FPMStorageBytesPerPixel(FPMGetStorage(map)) : 0;
    uint32_t bandRows = (uint32_t)std::clamp<size_t>(kReadBandBytes / rowBytes, 1, std::max(readEnd - readBegin, 1u));
    // A tiled file is read in whole rows of tiles, from the one that holds the first row needed.
    uint32_t readFirst = readBegin;
    if (spec.tileWidth > 0 && spec.tileHeight > 0) {
        bandRows = (bandRows + spec.tileHeight - 1) / spec.tileHeight * spec.tileHeight;
        readFirst = readBegin / spec.tileHeight * spec.tileHeight;
    }
    void *band = map != nullptr ? malloc(rowBytes * bandRows) : nullptr;
    // A row is converted in place where it is shown as the file holds it, elsewhere through a row
    // of its own.
    void *converted = map != nullptr && !place.identity ? malloc(pixelBytes * width) : nullptr;
    if (map == nullptr || band == nullptr || (!place.identity && converted == nullptr)) {
        if (map == nullptr) { // its size can be made (FPMCheckMapSize): the memory could not be had
            const FPMStorage storage = floating                           ? kFPMStorageFloat
                                       : halves || type != kFPMCodecUInt8 ? kFPMStorage16
                                                                          : kFPMStorage8;
            char message[128];
            FPMDescribeMapNeed(size, storage, message, sizeof message);
            diagnostics.Report(message);
        } else {
            diagnostics.ReportSystemError(ENOMEM);
        }
        free(band);
        free(converted);
        FPMRelease(&map);
        return nullptr;
    }

    const bool associated =
        channels.source[3] >= 0 && type == kFPMCodecUInt8 && strcmp(spec.formatName, "webp") == 0;
    uint64_t invalid = 0;
    bool read = true;
    FPMPopulatedRows populated = {0, 0};  // the map's memory is taken as its rows are decoded
    for (uint32_t top = readFirst; top < readEnd && read; top += bandRows) {
        // The band's rows of the file: whole rows of tiles of a tiled file (the last may end at
        // the image's end), no further than the rows needed of a file of scanlines.
        uint32_t rows = std::min(bandRows, (spec.tileWidth > 0 ? fileHeight : readEnd) - top);
        const int begin = spec.y + (int)top, end = spec.y + (int)(top + rows);
        FPMCodecText said;
        // A read that left an error behind failed too: a JPEG cut short decodes to the end, grey
        // below the cut, and only says so.
        FPMCodecResult result =
            spec.tileWidth > 0  // whole rows of tiles: bands are tiles high
                ? codec.readTiles(input, spec.x, spec.x + spec.width, begin, end, spec.z, type, band, said.Report())
                : codec.readScanlines(input, begin, end, spec.z, type, band, said.Report());
        read = result == kFPMCodecDone;
        if (!read) {
            FPMReportCodecResult(diagnostics, result, said.text, path);
            break;
        }
        for (uint32_t i = 0; i < rows; i++) {
            const uint32_t row = top + i;
            if (row < readBegin || row >= readEnd) {
                continue; // a row of a tile that is not needed
            }
            unsigned char *out = static_cast<unsigned char *>(converted);
            if (place.identity) {
                FPMPopulateRowsAhead(map, row - first, &populated);
                out = static_cast<unsigned char *>(layout.pixels) + (uint64_t)(row - first) * layout.rowBytes;
            }
            char *in = static_cast<char *>(band) + rowBytes * i;
            if (floating) {
                ConvertFloatRow(reinterpret_cast<const float *>(in), spec.channels, channels,
                                reinterpret_cast<FPMColor *>(out), width, &invalid);
            } else if (type == kFPMCodecUInt8) {
                if (associated) {
                    UnassociateRow(reinterpret_cast<uint8_t *>(in), spec.channels, channels, width);
                }
                CodeRow(reinterpret_cast<const uint8_t *>(in), spec.channels, channels, uint8_t(255), out, width);
            } else {
                // The code of alpha 1: the largest integer sample, or the half 1.0.
                const uint16_t opaque = halves ? Imath::half(1.0f).bits() : uint16_t(65535);
                auto *codes = reinterpret_cast<uint16_t *>(out);
                CodeRow(reinterpret_cast<const uint16_t *>(in), spec.channels, channels, opaque, codes, width);
                if (halves) invalid += InvalidHalves(codes, channels, width);
            }
            if (!place.identity) {
                place.Show(out, pixelBytes, row, width, first, last, map, layout, &populated);
            }
            diagnostics.Progress(row + 1 - readBegin, readEnd - readBegin);
        }
    }
    if (read && readBegin >= readEnd) {
        diagnostics.Progress(1, 1);  // the rows shown hold no data of the file
    }
    free(converted);
    free(band);
    if (!read) {
        FPMRelease(&map);
        return nullptr;
    }
    if (floating) {
        FPMApplyGamma(map, 65536, kFPMGammaLinear, desiredGamma);
    }
    if (invalid > 0) {
        char message[512];
        snprintf(message, sizeof message, "%s: %llu samples that were not finite or were negative were set to 0.",
                 path, (unsigned long long)invalid);
        diagnostics.Report(message, kFPMMessageWarning);
    }
    return map;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Writing

FPMCodecSampleType WriteType(const FPMFileFormatInfo *format, uint32_t options)
{
    if ((options & kFPMWriteFloat) != 0) return kFPMCodecFloat;
    if (format->format == kFPMFileFormatOpenEXR) return kFPMCodecHalf;
    if (format->format == kFPMFileFormatHDR) return kFPMCodecFloat;
    return (options & kFPMWriteSixteenBit) != 0 ? kFPMCodecUInt16 : kFPMCodecUInt8;
}

// The header of the file: its sample format, compression and what its samples mean.
// `compression` holds the text the header points at.
FPMCodecOutputHeader OutputHeader(const FPMFileFormatInfo *format, uint32_t width, uint32_t height,
                                  FPMCodecSampleType type, uint32_t quality, FPMGamma fileGamma,
                                  char (&compression)[32])
{
    FPMCodecOutputHeader header = {};
    header.width = (int32_t)width;
    header.height = (int32_t)height;
    header.channels = format->alpha ? 4 : 3;
    header.alphaChannel = format->alpha ? 3 : -1;  // our colour is not multiplied by alpha
    header.type = type;
    switch (format->format) {
    case kFPMFileFormatJPEG:
    case kFPMFileFormatWebP:
        snprintf(compression, sizeof compression, "%s:%u", format->codecName, quality);
        header.compression = compression;
        break;
    case kFPMFileFormatTIFF:
        header.compression = "zip";
        // Left empty, the time of writing is not stamped into the file: a map written twice, or
        // put together from bands, gives the same bytes.
        header.emptyDateTime = 1;
        // Past 4 GiB of samples only BigTIFF can address the strips.
        header.bigTIFF = (uint64_t)width * height * (uint64_t)header.channels * SampleBytes(type) >=
                         (uint64_t(1) << 32) - (uint64_t(1) << 24);
        break;
    case kFPMFileFormatOpenEXR:
        header.compression = "zip";
        header.emptyDateTime = 1;  // as for TIFF
        break;
    default:
        break;
    }
    if (IsFloating(type)) {
        header.colorSpace = "Linear";
        header.exifColorSpace = 0xFFFF;  // uncalibrated: not sRGB
    } else if (fileGamma == kFPMGammaSRGB) {
        header.colorSpace = "sRGB";
        header.exifColorSpace = 1;
    } else {
        header.gamma = fileGamma;
        header.exifColorSpace = 0xFFFF;
    }
    return header;
}

// Rows are made and converted on all processors and handed to the codec in bands of about this
// many pixels.
constexpr size_t kWriteBandPixels = size_t(1) << 20;

// One write as the band run sees it: the rows, what their samples become, and the codec.
struct BandConversion {
    FPMRowSource rows;
    int channels;
    bool multiplyAlpha;
    FPMCodecSampleType type;
    FPMGamma sourceGamma, fileGamma;
    uint32_t bandRows;
    const FPMOpenImageIOCodecTable *codec;
    FPMCodecOutput *output;
    const FPMDiagnostics *diagnostics;
    std::string codecError; // what the codec said when it refused a band, or an exception's reason
};

// Integer samples as the PNG writer makes them: the row made in `scratch` goes through
// FPMApplyGamma and FPMQuantize. Float samples as they are made.
bool MakeSampleRow(uint32_t y, unsigned char *out, FPMPixMapRef scratch, void *context)
{
    const BandConversion &band = *static_cast<const BandConversion *>(context);
    const uint32_t width = band.rows.width;
    FPMColor *row = FPMGetPixelPointer(scratch, kFPMPointZero);
    if (!band.rows.row(y, row, band.rows.context)) return false;
    if (band.multiplyAlpha) {  // over black, or as OpenImageIO's WebP writer takes it (see UnassociateRow)
        for (uint32_t x = 0; x < width; x++) {
            row[x].r *= row[x].a;
            row[x].g *= row[x].a;
            row[x].b *= row[x].a;
        }
    }
    const bool floating = IsFloating(band.type);
    if (!floating) {
        const uint32_t levels = band.type == kFPMCodecUInt16 ? 65536 : 256;
        FPMApplyGamma(scratch, levels, band.sourceGamma, band.fileGamma);
        FPMQuantize(scratch, levels, kFPMQuantizeClamp, 0, 1, 0, (float)(levels - 1));
    }
    for (uint32_t x = 0; x < width; x++) {
        const float values[4] = {row[x].r, row[x].g, row[x].b, row[x].a};
        for (int c = 0; c < band.channels; c++) {
            size_t i = (size_t)x * (size_t)band.channels + (size_t)c;
            if (floating) {
                reinterpret_cast<float *>(out)[i] = values[c];
            } else if (band.type == kFPMCodecUInt16) {
                reinterpret_cast<uint16_t *>(out)[i] = (uint16_t)(uint32_t)values[c];
            } else {
                out[i] = (uint8_t)(uint32_t)values[c];
            }
        }
    }
    return true;
}

// Hands a band to the codec, on the calling thread.
bool WriteBand(uint32_t index, const FPMBandRun *run, void *context)
{
    BandConversion &band = *static_cast<BandConversion *>(context);
    const uint32_t top = index * band.bandRows;
    const uint32_t rows = std::min(band.bandRows, band.rows.height - top);
    FPMCodecText said;
    FPMCodecResult result = band.codec->writeScanlines(band.output, (int32_t)top, (int32_t)(top + rows), band.type,
                                                       FPMBandRow(run, top), said.Report());
    if (result != kFPMCodecDone) {
        band.codecError = result == kFPMCodecOutOfMemory ? "std::bad_alloc" : said.text;
        return false;
    }
    if (band.diagnostics->progress != nullptr) {
        for (uint32_t y = top; y < top + rows; y++) {
            band.diagnostics->Progress(y + 1, band.rows.height);
        }
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------

FPMPixMapRef FPMCreateWithOpenImageIORows(const char *path, const FPMRowWindow *window,
                                            const FPMDiagnostics &diagnostics, FPMGamma desiredGamma)
{
    return FPMDecodeCodecFile(Codec(diagnostics), path, window, diagnostics, desiredGamma);
}

char *FPMCopyOpenImageIODescription(const char *path)
{
    const FPMOpenImageIOCodecTable *codec = Codec({});
    if (codec == nullptr) return nullptr;
    FPMCodecInput *input = nullptr;
    if (codec->openInput(path, &input, {}) != kFPMCodecDone) {
        return nullptr;
    }
    const char *text = codec->describeInput(input)->imageDescription;
    char *description = text != nullptr ? strdup(text) : nullptr;
    codec->closeInput(input);
    return description;
}

namespace {

const char kLatLongEnvironment[] = "LatLong Environment", kCubeEnvironment[] = "CubeFace Environment";

} // namespace

uint32_t FPMOpenImageIOEnvironment(const char *path)
{
    const FPMOpenImageIOCodecTable *codec = Codec({});
    if (codec == nullptr) return 0;
    FPMCodecInput *input = nullptr;
    if (codec->openInput(path, &input, {}) != kFPMCodecDone) {
        return 0;
    }
    const char *text = codec->describeInput(input)->textureFormat;
    const uint32_t environment = text == nullptr                          ? 0u
                                 : strcmp(text, kLatLongEnvironment) == 0 ? uint32_t(kFPMWriteLatLongEnvironment)
                                 : strcmp(text, kCubeEnvironment) == 0    ? uint32_t(kFPMWriteCubeEnvironment)
                                                                          : 0u;
    codec->closeInput(input);
    return environment;
}

bool FPMEncodeWithOpenImageIO(FPMRowSource rows, FPMOutputFile *file, const char *path, const FPMWriteRequest &request)
{
    const FPMFileFormatInfo *format = request.format;
    const FPMDiagnostics &diagnostics = request.diagnostics;
    const uint32_t options = request.options, quality = request.quality;
    const FPMGamma sourceGamma = request.sourceGamma, fileGamma = request.fileGamma;
    const FPMOpenImageIOCodecTable *codec = Codec(diagnostics);
    if (codec == nullptr) return false;
    const char *temporary = FPMOutputFilePath(file);
    const bool toMemory = format->format == kFPMFileFormatJPEG;
    const uint32_t width = rows.width, height = rows.height;
    const FPMCodecSampleType type = WriteType(format, options);
    FPMCodecOutput *output = nullptr;
    bool written = false;
    try {
        BandConversion band = {rows, format->alpha ? 4 : 3, !format->alpha || format->format == kFPMFileFormatWebP,
                               // The codecs take floats for the half and RGBE files, and convert them.
                               IsFloating(type) ? kFPMCodecFloat : type, sourceGamma, fileGamma,
                               (uint32_t)std::clamp<size_t>(kWriteBandPixels / width, 1, height), codec, nullptr,
                               &diagnostics, std::string()};
        FPMCodecText said;
        FPMCodecResult created = codec->createOutput(format->codecName, toMemory, &output, said.Report());
        if (created != kFPMCodecDone) {
            FPMReportCodecResult(diagnostics, created, said.text, path);
            return false;
        }
        band.output = output;
        char compression[32];
        FPMCodecOutputHeader header = OutputHeader(format, width, height, type, quality, fileGamma, compression);
        header.imageDescription = request.description;
        if (format->format == kFPMFileFormatOpenEXR) {
            header.textureFormat = (options & kFPMWriteLatLongEnvironment) != 0 ? kLatLongEnvironment
                                   : (options & kFPMWriteCubeEnvironment) != 0  ? kCubeEnvironment
                                                                                : nullptr;
        }
        FPMCodecResult opened = codec->openOutput(output, temporary, &header, said.Report());
        if (opened != kFPMCodecDone) {
            if (opened == kFPMCodecOutOfMemory) {
                diagnostics.ReportSystemError(ENOMEM);
            } else {
                ReportCodecError(diagnostics, CodecReason(said.text, temporary), path);
            }
        } else {
            FPMBandWork work = {};
            work.rowCount = height;
            work.bandRows = band.bandRows;
            work.rowBytes = (size_t)width * (size_t)band.channels * SampleBytes(band.type);
            work.scratchWidth = width;
            work.makeRow = MakeSampleRow;
            work.takeBand = WriteBand;
            work.context = &band;
            work.progress = rows.progress;
            work.progressContext = rows.progressContext;
            written = FPMRunBands(work, diagnostics.MessagesOnly()) == kFPMParallelDone;
            FPMCodecText finishError;
            FPMCodecResult finished = codec->finishOutput(output, finishError.Report());
            bool outOfMemory = false;
            if (written && finished != kFPMCodecDone) {
                written = false;
                outOfMemory = finished == kFPMCodecOutOfMemory;
                band.codecError = finishError.text;
            }
            if (outOfMemory) {
                diagnostics.ReportSystemError(ENOMEM);
            } else if (!band.codecError.empty()) {
                ReportCodecError(diagnostics, CodecReason(band.codecError, temporary), path);
            }
        }
        if (written && toMemory) {
            const void *bytes = nullptr;
            size_t size = 0;
            codec->outputBytes(output, &bytes, &size);
            written = fwrite(bytes, 1, size, FPMOutputFileStream(file)) == size;
            if (!written) diagnostics.ReportSystemError(errno);
        }
    } catch (const std::bad_alloc &) {
        diagnostics.ReportSystemError(ENOMEM);
        written = false;
    }
    codec->destroyOutput(output);
    return written;
}
