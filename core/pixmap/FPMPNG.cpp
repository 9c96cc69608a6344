// PNG reading and writing for pixel maps, through libpng.
//
// libpng reports errors by longjmp back to the setjmp of the function that started the
// operation. The functions holding a setjmp and every frame a longjmp can cross keep only
// trivially destructible locals, and those changed after the setjmp are volatile.

#include "pixmap/FPMPNG.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "pixmap/FPMQuantize.h"
#include "pixmap/FPMThreads.h"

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

// Rows are converted to floats through tables of every sample value: the colour table holds
// what the sample / 255 (or / 65535) becomes after FPMApplyGamma, computed by FPMApplyGamma
// itself, so the map is the one a conversion followed by a whole-map gamma pass would give;
// the alpha table holds the plain quotients, alpha having no gamma.
struct SampleTables {
    const float *colour;
    const float *alpha;
};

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

// Every 8-bit and 16-bit sample value divided by 255 or 65535: alpha, and the colour of a file
// whose gamma needs no conversion. Computed once, then only read.
struct SampleQuotients {
    float of8[256];
    float of16[65536];
    SampleQuotients()
    {
        for (uint32_t i = 0; i < 256; i++) of8[i] = (float)i / 255.0f;
        for (uint32_t i = 0; i < 65536; i++) of16[i] = (float)i / 65535.0f;
    }
};

const float *Quotients(uint32_t levels)
{
    static const SampleQuotients quotients;
    return levels == 65536 ? quotients.of16 : quotients.of8;
}

// Points `tables` at the tables for `levels` sample values. With `withGamma` the colour table
// is computed into *outStorage (to be freed; null when that fails) by FPMApplyGamma itself, so
// the map is the one a conversion followed by a whole-map gamma pass would give. Without it the
// colour table is the plain quotients and the caller converts the finished map with
// FPMApplyGamma: the same values, for images with fewer samples than the table has entries,
// where computing the table would cost more than converting the map.
bool BuildSampleTables(uint32_t levels, FPMGamma sourceGamma, FPMGamma desiredGamma, bool withGamma,
                       SampleTables *tables, float **outStorage)
{
    const float *quotients = Quotients(levels);
    tables->alpha = quotients;
    tables->colour = quotients;
    *outStorage = nullptr;
    if (!withGamma) {
        return true;
    }
    float *colour = static_cast<float *>(malloc((size_t)levels * sizeof(float)));
    FloatPixMapRef values = FPMCreate(FPMMakeSize(levels, 1));
    if (colour == nullptr || values == nullptr) {
        free(colour);
        FPMRelease(&values);
        return false;
    }
    FPMColor *pixels = FPMGetPixelPointer(values, kFPMPointZero);
    for (uint32_t i = 0; i < levels; i++) {
        pixels[i] = {quotients[i], quotients[i], quotients[i], quotients[i]};
    }
    FPMApplyGamma(values, levels, sourceGamma, desiredGamma);
    for (uint32_t i = 0; i < levels; i++) {
        colour[i] = pixels[i].r;
    }
    FPMRelease(&values);
    tables->colour = colour;
    *outStorage = colour;
    return true;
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
    bool gammaTable = true;
    if (convertRow != nullptr) {
        resources->map = FPMCreate(FPMMakeSize(width, height));
        if (resources->map == nullptr) {
            return false;
        }
        gammaTable = (uint64_t)width * height * 3 >= levels;
        float *storage;
        bool built = BuildSampleTables(levels, sourceGamma, desiredGamma, gammaTable, &tables, &storage);
        resources->tables = storage;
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
    if (!gammaTable) {
        FPMApplyGamma(map, levels, sourceGamma, desiredGamma);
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

// The image data is converted, filtered and compressed in bands of rows on all processors,
// while the calling thread hands the finished bands to libpng in order. A band converts each of
// its rows through a one-row copy with FPMApplyGamma and FPMQuantize, so every sample is the one
// a whole-image copy would give; it chooses each row's filter by libpng's default rule and
// deflates its rows as one piece of a single zlib stream, primed with the filtered data before
// it, as a single stream would have it in its window. libpng writes the header chunks, the IDAT
// chunks that carry the stream, and IEND.

// zlib level 5, with libpng's strategy and memory level: about half the time of libpng's
// default level 6 for files a few per cent larger (measured: +6 % for the Moon texture as a cube
// strip, Mercator or lat-long map; +0.2 % at 16 bits; the level 3 of deflate's fast mode comes
// close to +10 % on the cube strip).
constexpr int kDeflateLevel = 5;
constexpr int kDeflateWindowBits = 15;
constexpr size_t kDeflateWindow = size_t(1) << kDeflateWindowBits;
constexpr size_t kBandBytes = size_t(1) << 19;  // raw bytes a band aims for: many bands per processor
constexpr size_t kMaxChunkData = size_t(1) << 30;
constexpr png_byte kZlibHeader[2] = {0x78, 0x5E};  // deflate, 32 KiB window, the flag of levels 2 to 5
constexpr int kFilterCount = 5;                     // none, sub, up, average, Paeth

// The compressed data of one band, written by whichever thread claims the band.
struct Band {
    unsigned char *data;
    size_t size;
    size_t rawSize;
    uLong adler;  // of the band's filtered rows
    bool failed;
    bool done;  // guarded by Encoder::lock
};

// One write. Everything but the band records, the counters and the flags is fixed once the
// workers start.
struct Encoder {
    FloatPixMapRef map;
    uint32_t width, height;
    bool sixteenBit;
    uint32_t levels;
    FPMGamma sourceGamma, fileGamma;
    size_t rowBytes;  // packed samples of one row, without the filter byte
    uint32_t bytesPerPixel;
    uint32_t bandRows;
    uint32_t bandCount;
    Band *bands;
    std::atomic<uint32_t> nextBand{0};
    std::atomic<bool> cancelled{false};
    std::mutex lock;
    std::condition_variable bandDone;
    std::thread *threads = nullptr;
    uint32_t threadCount = 0;
};

// libpng's measure of a filtered row: the sum of the bytes taken as signed magnitudes.
size_t FilterCost(const png_byte *data, size_t count)
{
    size_t sum = 0;
    for (size_t i = 0; i < count; i++) {
        unsigned v = data[i];
        sum += v < 128 ? v : 256 - v;
    }
    return sum;
}

png_byte Paeth(int a, int b, int c)
{
    int p = b - c, q = a - c;
    int pa = p < 0 ? -p : p, pb = q < 0 ? -q : q, pc = p + q < 0 ? -(p + q) : p + q;
    if (pa <= pb && pa <= pc) return (png_byte)a;
    return (png_byte)(pb <= pc ? b : c);
}

// Filters `row` (prior row `prior`, zeros above the first row) with each of the five filters
// into `candidates` (kFilterCount rows of 1 + rowBytes bytes, the filter type first) and returns
// the one libpng would pick: the lowest cost, the earlier filter on a tie.
const png_byte *FilterRow(const png_byte *row, const png_byte *prior, size_t rowBytes, uint32_t bpp,
                          png_byte *candidates)
{
    png_byte *none = candidates, *sub = none + rowBytes + 1, *up = sub + rowBytes + 1;
    png_byte *average = up + rowBytes + 1, *paeth = average + rowBytes + 1;
    none[0] = PNG_FILTER_VALUE_NONE;
    sub[0] = PNG_FILTER_VALUE_SUB;
    up[0] = PNG_FILTER_VALUE_UP;
    average[0] = PNG_FILTER_VALUE_AVG;
    paeth[0] = PNG_FILTER_VALUE_PAETH;
    memcpy(none + 1, row, rowBytes);
    for (size_t i = 0; i < rowBytes; i++) {
        int x = row[i], b = prior[i];
        int a = i >= bpp ? row[i - bpp] : 0;
        int c = i >= bpp ? prior[i - bpp] : 0;
        sub[i + 1] = (png_byte)(x - a);
        up[i + 1] = (png_byte)(x - b);
        average[i + 1] = (png_byte)(x - ((a + b) >> 1));
        paeth[i + 1] = (png_byte)(x - Paeth(a, b, c));
    }
    const png_byte *best = none;
    size_t bestCost = FilterCost(none + 1, rowBytes);
    for (const png_byte *candidate : {sub, up, average, paeth}) {
        size_t cost = FilterCost(candidate + 1, rowBytes);
        if (cost < bestCost) {
            bestCost = cost;
            best = candidate;
        }
    }
    return best;
}

// What one band needs besides the encoder: two one-row copies (the row and its prior row), the
// filter candidates, the zeros above the image and the window that primes the stream.
struct BandBuffers {
    FloatPixMapRef rows[2];
    png_byte *candidates;
    png_byte *zeros;
    png_byte *window;
};

void FreeBandBuffers(BandBuffers *buffers)
{
    FPMRelease(&buffers->rows[0]);
    FPMRelease(&buffers->rows[1]);
    free(buffers->candidates);
    free(buffers->zeros);
    free(buffers->window);
}

// The rows before a band that fill the compressor's window.
uint32_t WindowRows(const Encoder *encoder)
{
    return (uint32_t)((kDeflateWindow + encoder->rowBytes) / (encoder->rowBytes + 1));
}

bool AllocateBandBuffers(const Encoder *encoder, BandBuffers *buffers)
{
    FPMSize rowSize = FPMMakeSize(encoder->width, 1);
    buffers->rows[0] = FPMCreate(rowSize);
    buffers->rows[1] = FPMCreate(rowSize);
    buffers->candidates = static_cast<png_byte *>(malloc(kFilterCount * (encoder->rowBytes + 1)));
    buffers->zeros = static_cast<png_byte *>(calloc(encoder->rowBytes, 1));
    buffers->window = static_cast<png_byte *>(malloc(WindowRows(encoder) * (encoder->rowBytes + 1)));
    return buffers->rows[0] != nullptr && buffers->rows[1] != nullptr && buffers->candidates != nullptr &&
           buffers->zeros != nullptr && buffers->window != nullptr;
}

// Row y of the image as PNG samples, converted in the one-row copy `row`, whose memory then
// holds the packed bytes.
const png_byte *PackRow(const Encoder *encoder, uint32_t y, FloatPixMapRef row)
{
    FPMColor *pixels = FPMGetPixelPointer(row, kFPMPointZero);
    memcpy(pixels, FPMGetPixelPointer(encoder->map, FPMMakePoint(0, (FPMDimension)y)),
           (size_t)encoder->width * sizeof(FPMColor));
    FPMApplyGamma(row, encoder->levels, encoder->sourceGamma, encoder->fileGamma);
    FPMQuantize(row, encoder->levels, kFPMQuantizeClamp, 0.0f, 1.0f, 0.0f, (float)(encoder->levels - 1));
    (encoder->sixteenBit ? TransformRow16 : TransformRow8)(pixels, encoder->width);
    return reinterpret_cast<const png_byte *>(pixels);
}

// Deflates all of `input` into band->data, growing it as needed.
bool DeflateInto(z_stream *stream, const png_byte *input, size_t length, int flush, Band *band, size_t *capacity)
{
    stream->next_in = const_cast<png_byte *>(input);
    stream->avail_in = (uInt)length;
    for (;;) {
        if (band->size == *capacity) {
            size_t grown = *capacity * 2;
            unsigned char *data = static_cast<unsigned char *>(realloc(band->data, grown));
            if (data == nullptr) return false;
            band->data = data;
            *capacity = grown;
        }
        stream->next_out = band->data + band->size;
        stream->avail_out = (uInt)(*capacity - band->size < UINT32_MAX ? *capacity - band->size : UINT32_MAX);
        uInt before = stream->avail_out;
        int result = deflate(stream, flush);
        band->size += before - stream->avail_out;
        if (result == Z_STREAM_ERROR) return false;
        // Done when the input is used up and deflate had room left over for what it flushes.
        if (stream->avail_in == 0 && stream->avail_out != 0) return true;
    }
}

bool CompressRows(const Encoder *encoder, uint32_t first, uint32_t last, BandBuffers *buffers, Band *band)
{
    const size_t filteredBytes = encoder->rowBytes + 1;
    // The rows before the band that fill the compressor's window, and the prior row of the first.
    uint32_t windowRows = WindowRows(encoder);
    uint32_t start = first < windowRows ? 0 : first - windowRows;
    const png_byte *prior = buffers->zeros;
    int current = 0;
    if (start > 0) {
        prior = PackRow(encoder, start - 1, buffers->rows[current]);
        current ^= 1;
    }
    size_t windowSize = 0;
    for (uint32_t y = start; y < first; y++) {
        const png_byte *row = PackRow(encoder, y, buffers->rows[current]);
        current ^= 1;
        const png_byte *filtered = FilterRow(row, prior, encoder->rowBytes, encoder->bytesPerPixel,
                                             buffers->candidates);
        memcpy(buffers->window + windowSize, filtered, filteredBytes);
        windowSize += filteredBytes;
        prior = row;
    }

    z_stream stream;
    memset(&stream, 0, sizeof stream);
    if (deflateInit2(&stream, kDeflateLevel, Z_DEFLATED, -kDeflateWindowBits, 8, Z_FILTERED) != Z_OK) {
        return false;
    }
    bool ok = true;
    if (windowSize > 0) {
        size_t used = windowSize < kDeflateWindow ? windowSize : kDeflateWindow;
        ok = deflateSetDictionary(&stream, buffers->window + windowSize - used, (uInt)used) == Z_OK;
    }
    band->rawSize = (size_t)(last - first) * filteredBytes;
    size_t capacity = deflateBound(&stream, (uLong)band->rawSize) + 64;
    band->data = ok ? static_cast<unsigned char *>(malloc(capacity)) : nullptr;
    ok = ok && band->data != nullptr;
    band->adler = adler32(0, nullptr, 0);
    for (uint32_t y = first; ok && y < last && !encoder->cancelled.load(std::memory_order_relaxed); y++) {
        const png_byte *row = PackRow(encoder, y, buffers->rows[current]);
        current ^= 1;
        const png_byte *filtered = FilterRow(row, prior, encoder->rowBytes, encoder->bytesPerPixel,
                                             buffers->candidates);
        band->adler = adler32(band->adler, filtered, (uInt)filteredBytes);
        ok = DeflateInto(&stream, filtered, filteredBytes, Z_NO_FLUSH, band, &capacity);
        prior = row;
    }
    // Every band but the last ends on a byte boundary with the stream left open.
    int flush = last == encoder->height ? Z_FINISH : Z_SYNC_FLUSH;
    ok = ok && DeflateInto(&stream, nullptr, 0, flush, band, &capacity);
    deflateEnd(&stream);
    return ok;
}

void CompressBand(Encoder *encoder, uint32_t index)
{
    Band *band = &encoder->bands[index];
    uint32_t first = index * encoder->bandRows;
    uint32_t last = encoder->height - first < encoder->bandRows ? encoder->height : first + encoder->bandRows;
    BandBuffers buffers = {};
    bool ok = AllocateBandBuffers(encoder, &buffers) && CompressRows(encoder, first, last, &buffers, band);
    FreeBandBuffers(&buffers);
    {
        std::lock_guard<std::mutex> guard(encoder->lock);
        band->failed = !ok;
        band->done = true;
    }
    encoder->bandDone.notify_all();
}

// Claims and compresses the next band not yet claimed; false when every band is claimed.
bool CompressNextBand(Encoder *encoder)
{
    if (encoder->cancelled.load()) return false;
    uint32_t index = encoder->nextBand.fetch_add(1);
    if (index >= encoder->bandCount) return false;
    CompressBand(encoder, index);
    return true;
}

void EncoderWorker(Encoder *encoder)
{
    while (CompressNextBand(encoder)) {
    }
}

// Stops the workers (they finish the band they hold), joins them and frees everything.
void DestroyEncoder(Encoder *encoder)
{
    if (encoder == nullptr) return;
    encoder->cancelled.store(true);
    for (uint32_t i = 0; i < encoder->threadCount; i++) {
        encoder->threads[i].join();
    }
    delete[] encoder->threads;
    for (uint32_t i = 0; i < encoder->bandCount; i++) {
        free(encoder->bands[i].data);
    }
    free(encoder->bands);
    delete encoder;
}

Encoder *CreateEncoder(FloatPixMapRef map, uint32_t width, uint32_t height, bool sixteenBit, FPMGamma sourceGamma,
                       FPMGamma fileGamma)
{
    Encoder *encoder = new (std::nothrow) Encoder;
    if (encoder == nullptr) return nullptr;
    encoder->map = map;
    encoder->width = width;
    encoder->height = height;
    encoder->sixteenBit = sixteenBit;
    encoder->levels = sixteenBit ? 65536 : 256;
    encoder->sourceGamma = sourceGamma;
    encoder->fileGamma = fileGamma;
    encoder->bytesPerPixel = sixteenBit ? 8 : 4;
    encoder->rowBytes = (size_t)width * encoder->bytesPerPixel;
    size_t rows = kBandBytes / (encoder->rowBytes + 1);
    encoder->bandRows = rows < 1 ? 1 : rows > height ? height : (uint32_t)rows;
    encoder->bandCount = (uint32_t)(((uint64_t)height + encoder->bandRows - 1) / encoder->bandRows);
    encoder->bands = static_cast<Band *>(calloc(encoder->bandCount, sizeof(Band)));
    if (encoder->bands == nullptr) {
        delete encoder;
        return nullptr;
    }
    // The calling thread compresses too, whenever the band it must write next is not done.
    uint32_t processors = FPMProcessorCount();
    uint32_t workers = (encoder->bandCount < processors ? encoder->bandCount : processors) - 1;
    if (workers > 0) {
        encoder->threads = new (std::nothrow) std::thread[workers];
    }
    for (uint32_t i = 0; encoder->threads != nullptr && i < workers; i++) {
        try {
            encoder->threads[i] = std::thread(EncoderWorker, encoder);
        } catch (const std::exception &) {
            break;  // fewer workers; the calling thread can do all of it
        }
        encoder->threadCount++;
    }
    return encoder;
}

// Band `index` once it is compressed, compressing bands on this thread while it is not;
// null when it could not be compressed.
const Band *AwaitBand(Encoder *encoder, uint32_t index)
{
    Band *band = &encoder->bands[index];
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(encoder->lock);
            if (band->done) break;
            if (encoder->nextBand.load() >= encoder->bandCount) {
                encoder->bandDone.wait(guard, [band] { return band->done; });
                break;
            }
        }
        CompressNextBand(encoder);
    }
    return band->failed ? nullptr : band;
}

void WriteIDAT(png_structp png, const png_byte *prefix, size_t prefixSize, const unsigned char *data, size_t size,
               const png_byte *suffix, size_t suffixSize)
{
    png_write_chunk_start(png, reinterpret_cast<png_const_bytep>("IDAT"),
                          (png_uint_32)(prefixSize + size + suffixSize));
    if (prefixSize > 0) png_write_chunk_data(png, prefix, prefixSize);
    if (size > 0) png_write_chunk_data(png, data, size);
    if (suffixSize > 0) png_write_chunk_data(png, suffix, suffixSize);
    png_write_chunk_end(png);
}

// Runs under the setjmp of FPMWritePNGCustom: any libpng error jumps out of it, so it keeps no
// object with a destructor. Returns false for the failures libpng does not report (memory).
bool EncodeImage(png_structp png, png_infop info, FloatPixMapRef map, Encoder *volatile *encoderPlace,
                 uint32_t width, uint32_t height, bool sixteenBit, FPMGamma sourceGamma, FPMGamma fileGamma,
                 FPMProgressHandler progressHandler, void *context)
{
    png_set_IHDR(png, info, width, height, sixteenBit ? 16 : 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (fileGamma == kFPMGammaSRGB) {
        png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    } else {
        png_set_gAMA(png, info, 1.0 / (double)fileGamma);
    }
    png_write_info(png, info);

    Encoder *encoder = CreateEncoder(map, width, height, sixteenBit, sourceGamma, fileGamma);
    *encoderPlace = encoder;
    if (encoder == nullptr) return false;
    uLong adler = adler32(0, nullptr, 0);
    for (uint32_t i = 0; i < encoder->bandCount; i++) {
        const Band *band = AwaitBand(encoder, i);
        if (band == nullptr) return false;
        adler = adler32_combine(adler, band->adler, (z_off_t)band->rawSize);
        bool last = i + 1 == encoder->bandCount;
        png_byte trailer[4] = {(png_byte)(adler >> 24), (png_byte)(adler >> 16), (png_byte)(adler >> 8),
                               (png_byte)adler};
        for (size_t offset = 0; offset == 0 || offset < band->size; offset += kMaxChunkData) {
            size_t size = band->size - offset < kMaxChunkData ? band->size - offset : kMaxChunkData;
            bool first = i == 0 && offset == 0;
            bool end = last && offset + size == band->size;
            WriteIDAT(png, kZlibHeader, first ? sizeof kZlibHeader : 0, band->data + offset, size, trailer,
                      end ? sizeof trailer : 0);
        }
        free(encoder->bands[i].data);
        encoder->bands[i].data = nullptr;
        if (progressHandler != nullptr) {
            uint32_t end = last ? height : (i + 1) * encoder->bandRows;
            for (uint32_t y = i * encoder->bandRows; y < end; y++) {
                progressHandler((float)(y + 1) / (float)height, context);
            }
        }
    }
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    return true;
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

    DecodeResources volatile resources = {nullptr, nullptr, nullptr};
    if (setjmp(png_jmpbuf(png))) {
        // The message, if any, has reached the handler through PNGError.
        free(resources.rows);
        free(resources.tables);
        FloatPixMapRef map = resources.map;
        FPMRelease(&map);
        png_destroy_read_struct(&png, &info, &endInfo);
        return nullptr;
    }
    png_set_read_fn(png, ioContext, readFunction);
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
    bool sixteenBit = (options & kFPMWritePNGSixteenBit) != 0;

    ErrorRecord record = {errorHandler, context};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &record, PNGError, PNGWarning);
    if (png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    Encoder *volatile encoder = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        DestroyEncoder(encoder);
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, ioContext, writeFunction, flushFunction != nullptr ? flushFunction : PNGFlushNothing);
    bool written = EncodeImage(png, info, map, &encoder, width, height, sixteenBit, sourceGamma, fileGamma,
                               progressHandler, context);
    DestroyEncoder(encoder);
    if (written && flushFunction != nullptr) {
        flushFunction(png);
    }
    png_destroy_write_struct(&png, &info);
    return written;
}
