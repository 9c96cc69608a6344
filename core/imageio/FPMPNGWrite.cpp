// PNG writing for pixel maps: libpng writes the chunks, the image data is filtered and
// compressed here in bands of rows on all processors.

#include "imageio/FPMPNGWrite.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <zlib.h>

#include "imageio/FPMLibPNG.h"
#include "imageio/FPMPNGFilter.h"
#include "fileio/FPMSafeReplace.h"
#include "pixmap/FPMQuantize.h"
#include "pixmap/FPMRows.h"

namespace {

// Stands in for a flush function: libpng's default would treat the I/O pointer as a FILE.
void PNGFlushNothing(png_structp) {}

// The samples of a row after FPMQuantize, packed as PNG has them (big-endian at 16 bits).
void PackRow8(const FPMColor *row, uint32_t pixelCount, png_byte *out)
{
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

void PackRow16(const FPMColor *row, uint32_t pixelCount, png_byte *out)
{
    for (uint32_t i = 0; i < pixelCount; i++, out += 8) {
        FPMColor c = row[i];
        Store16(out, c.r);
        Store16(out + 2, c.g);
        Store16(out + 4, c.b);
        Store16(out + 6, c.a);
    }
}

// The image data is made, converted, filtered and compressed on all processors in bands of rows
// (FPMRunBands), while the calling thread hands the finished bands to libpng in order. Each row
// comes from the row source into a one-row map, goes through FPMQuantizeWithGamma (the values of
// FPMApplyGamma and FPMQuantize), so every sample is the one a whole-image copy would give, and
// is packed into its band. A band's
// step chooses each row's filter by libpng's default rule and deflates its rows as one piece of a
// single zlib stream, primed with the filtered data before it, as a single stream would have it
// in its window. libpng writes the header chunks, the IDAT chunks that carry the stream, and IEND.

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

// The compressed data of one band, written by its step and, once the band is taken, read and
// freed by the calling thread.
struct Band {
    unsigned char *data;
    size_t size;
    size_t rawSize;
    uLong adler;  // of the band's filtered rows
};

// One write: fixed before the rows are made but for the band records.
struct Encoder {
    FPMRowSource rows;
    uint32_t width, height;
    bool sixteenBit;
    uint32_t levels;
    FPMGamma sourceGamma, fileGamma;
    size_t rowBytes;  // packed samples of one row, without the filter byte
    uint32_t bytesPerPixel;
    uint32_t bandRows;
    uint32_t bandCount;
    uint32_t windowRows;  // rows before a band that fill the compressor's window
    Band *bands;
};

// One write as the band run sees it: the encoder for the rows and the steps, and the calling
// thread's side, libpng and where the bands stand.
struct BandWriter {
    png_structp png;
    const Encoder *encoder;
    uLong adler;        // of the bands handed to libpng
    bool failed;        // libpng gave up; its message has been reported
    const FPMDiagnostics *diagnostics;
};

// What one band's step needs besides the encoder: the filter candidates, the zeros above the
// image and the window that primes the stream.
struct BandBuffers {
    png_byte *candidates;
    png_byte *zeros;
    png_byte *window;
};

void FreeBandBuffers(BandBuffers *buffers)
{
    free(buffers->candidates);
    free(buffers->zeros);
    free(buffers->window);
}

bool AllocateBandBuffers(const Encoder *encoder, BandBuffers *buffers)
{
    buffers->candidates = static_cast<png_byte *>(malloc(kFPMPNGFilterCount * (encoder->rowBytes + 1)));
    buffers->zeros = static_cast<png_byte *>(calloc(encoder->rowBytes, 1));
    buffers->window = static_cast<png_byte *>(malloc(encoder->windowRows * (encoder->rowBytes + 1)));
    return buffers->candidates != nullptr && buffers->zeros != nullptr && buffers->window != nullptr;
}

// Row y of the image as PNG samples, into the band's buffer `out`: made by the row source in
// the one-row map `scratch` and converted there.
bool MakeRow(uint32_t y, unsigned char *out, FPMPixMapRef scratch, void *context)
{
    const Encoder *encoder = static_cast<const BandWriter *>(context)->encoder;
    FPMColor *pixels = FPMGetPixelPointer(scratch, kFPMPointZero);
    if (!encoder->rows.row(y, pixels, encoder->rows.context)) return false;
    FPMQuantizeWithGamma(scratch, encoder->levels, encoder->sourceGamma, encoder->fileGamma);
    (encoder->sixteenBit ? PackRow16 : PackRow8)(pixels, encoder->width, out);
    return true;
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

bool CompressRows(const Encoder *encoder, const FPMBandRun *run, uint32_t first, uint32_t last, BandBuffers *buffers,
                  Band *band)
{
    const size_t filteredBytes = encoder->rowBytes + 1;
    // The rows before the band that fill the compressor's window, and the prior row of the first.
    uint32_t start = first < encoder->windowRows ? 0 : first - encoder->windowRows;
    const png_byte *prior = start > 0 ? FPMBandRow(run, start - 1) : buffers->zeros;
    size_t windowSize = 0;
    for (uint32_t y = start; y < first; y++) {
        const png_byte *row = FPMBandRow(run, y);
        const png_byte *filtered = FPMPNGFilterRow(row, prior, encoder->rowBytes, encoder->bytesPerPixel,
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
    for (uint32_t y = first; ok && y < last; y++) {
        const png_byte *row = FPMBandRow(run, y);
        const png_byte *filtered = FPMPNGFilterRow(row, prior, encoder->rowBytes, encoder->bytesPerPixel,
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

// The step of band `index`: compresses its rows. False when it could not (memory).
bool CompressBand(uint32_t index, const FPMBandRun *run, void *context)
{
    const Encoder *encoder = static_cast<const BandWriter *>(context)->encoder;
    Band *band = &encoder->bands[index];
    uint32_t first = index * encoder->bandRows;
    uint32_t last = encoder->height - first < encoder->bandRows ? encoder->height : first + encoder->bandRows;
    BandBuffers buffers = {};
    bool ok = AllocateBandBuffers(encoder, &buffers) && CompressRows(encoder, run, first, last, &buffers, band);
    FreeBandBuffers(&buffers);
    return ok;
}

void DestroyEncoder(Encoder *encoder)
{
    if (encoder == nullptr) return;
    for (uint32_t i = 0; i < encoder->bandCount; i++) {
        free(encoder->bands[i].data);
    }
    delete[] encoder->bands;
    delete encoder;
}

Encoder *CreateEncoder(FPMRowSource rows, bool sixteenBit, FPMGamma sourceGamma, FPMGamma fileGamma)
{
    Encoder *encoder = new (std::nothrow) Encoder;
    if (encoder == nullptr) return nullptr;
    encoder->rows = rows;
    encoder->width = rows.width;
    encoder->height = rows.height;
    encoder->sixteenBit = sixteenBit;
    encoder->levels = sixteenBit ? 65536 : 256;
    encoder->sourceGamma = sourceGamma;
    encoder->fileGamma = fileGamma;
    encoder->bytesPerPixel = sixteenBit ? 8 : 4;
    encoder->rowBytes = (size_t)rows.width * encoder->bytesPerPixel;
    size_t bandRows = kBandBytes / (encoder->rowBytes + 1);
    encoder->bandRows = bandRows < 1 ? 1 : bandRows > rows.height ? rows.height : (uint32_t)bandRows;
    encoder->bandCount = (uint32_t)(((uint64_t)rows.height + encoder->bandRows - 1) / encoder->bandRows);
    encoder->windowRows = (uint32_t)((kDeflateWindow + encoder->rowBytes) / (encoder->rowBytes + 1));
    encoder->bands = new (std::nothrow) Band[encoder->bandCount]();
    if (encoder->bands == nullptr) {
        delete encoder;
        return nullptr;
    }
    return encoder;
}

// The bands before a band whose rows its step reads: the window and the prior row of its first.
// Bands are sixteen windows long, so that is one band, or two when a row fills a band by itself;
// a single band has none before it.
uint32_t LookBack(const Encoder *encoder)
{
    uint32_t bands = (encoder->windowRows + 1 + encoder->bandRows - 1) / encoder->bandRows;
    return bands < encoder->bandCount - 1 ? bands : encoder->bandCount - 1;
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

// Hands band `index` to libpng as IDAT chunks (the first with the zlib header, the last with the
// stream's checksum) and frees its data. libpng may jump out of it.
void WriteBand(BandWriter *writer, uint32_t index)
{
    const Encoder *encoder = writer->encoder;
    Band *band = &encoder->bands[index];
    writer->adler = adler32_combine(writer->adler, band->adler, (z_off_t)band->rawSize);
    uLong adler = writer->adler;
    bool last = index + 1 == encoder->bandCount;
    png_byte trailer[4] = {(png_byte)(adler >> 24), (png_byte)(adler >> 16), (png_byte)(adler >> 8),
                           (png_byte)adler};
    for (size_t offset = 0; offset == 0 || offset < band->size; offset += kMaxChunkData) {
        size_t size = band->size - offset < kMaxChunkData ? band->size - offset : kMaxChunkData;
        bool first = index == 0 && offset == 0;
        bool end = last && offset + size == band->size;
        WriteIDAT(writer->png, kZlibHeader, first ? sizeof kZlibHeader : 0, band->data + offset, size, trailer,
                  end ? sizeof trailer : 0);
    }
    free(band->data);
    band->data = nullptr;
    if (writer->diagnostics->progress != nullptr) {
        uint32_t end = last ? encoder->height : (index + 1) * encoder->bandRows;
        for (uint32_t y = index * encoder->bandRows; y < end; y++) {
            writer->diagnostics->Progress(y + 1, encoder->height);
        }
    }
}

// Takes a band on the calling thread: hands it to libpng. A libpng error jumps back here and
// stops the run.
bool TakeBand(uint32_t index, const FPMBandRun *, void *context)
{
    BandWriter *writer = static_cast<BandWriter *>(context);
    if (setjmp(png_jmpbuf(writer->png))) {
        writer->failed = true;
        return false;
    }
    WriteBand(writer, index);
    return true;
}

// The header chunks. False when libpng gives up (its message has reached the handler).
bool WriteHeader(png_structp png, png_infop info, FPMPNGStream *stream, uint32_t width, uint32_t height,
                 bool sixteenBit, FPMGamma fileGamma, const char *description)
{
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_write_fn(png, stream, FPMPNGTransfer, PNGFlushNothing);
    png_set_IHDR(png, info, width, height, sixteenBit ? 16 : 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (fileGamma == kFPMGammaSRGB) {
        png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    } else {
        png_set_gAMA(png, info, 1.0 / (double)fileGamma);
    }
    png_text text = {};
    if (description != nullptr) {
        text.compression = PNG_TEXT_COMPRESSION_NONE;
        text.key = const_cast<png_charp>("Description");
        text.text = const_cast<png_charp>(description);
        png_set_text(png, info, &text, 1);
    }
    png_write_info(png, info);
    return true;
}

bool WriteEnd(png_structp png)
{
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    return true;
}

// The image data and the end. Every libpng call is made under a setjmp of its own (in TakeBand
// and WriteEnd), so no jump crosses this frame or the parallel run's.
bool WriteImage(png_structp png, FPMRowSource rows, bool sixteenBit, FPMGamma sourceGamma, FPMGamma fileGamma,
                const FPMDiagnostics &diagnostics)
{
    Encoder *encoder = CreateEncoder(rows, sixteenBit, sourceGamma, fileGamma);
    if (encoder == nullptr) return false;
    BandWriter writer = {png, encoder, adler32(0, nullptr, 0), false, &diagnostics};
    FPMBandWork work = {};
    work.rowCount = encoder->height;
    work.bandRows = encoder->bandRows;
    work.rowBytes = encoder->rowBytes;
    work.lookBack = LookBack(encoder);
    work.scratchWidth = encoder->width;
    work.makeRow = MakeRow;
    work.bandStep = CompressBand;
    work.takeBand = TakeBand;
    work.context = &writer;
    work.progress = rows.progress;
    work.progressContext = rows.progressContext;
    bool written = FPMRunBands(work, diagnostics.MessagesOnly()) == kFPMParallelDone && !writer.failed;
    DestroyEncoder(encoder);
    return written && WriteEnd(png);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool FPMWritePNGRows(FPMRowSource rows, const char *path, const FPMWriteRequest &request)
{
    if (rows.row == nullptr || path == nullptr) {
        return false;
    }
    FPMOutputFile *output = FPMOpenOutputFile(path, request.diagnostics);
    if (output == nullptr) {
        return false;
    }
    // The rows' progress is asked once more before the file takes its name: the last bands are
    // compressed after the last row is made, and a stop asked for meanwhile still holds.
    if (!FPMEncodePNGRows(rows, output, path, request) ||
        !FPMTellRowsMade(rows, rows.height)) {
        FPMAbandonOutputFile(output);
        return false;
    }
    return FPMCommitOutputFile(output, request.diagnostics);
}

bool FPMEncodePNGRows(FPMRowSource rows, FPMOutputFile *output, const char *, const FPMWriteRequest &request)
{
    return FPMWritePNGRowsToStream(rows, FPMOutputFileStream(output), request);
}

bool FPMWritePNGRowsToStream(FPMRowSource rows, FILE *stream, const FPMWriteRequest &request)
{
    if (rows.row == nullptr || stream == nullptr) {
        return false;
    }
    FPMPNGFile file = {stream, 0, request.diagnostics};
    FPMWriteRequest toFile = request;
    toFile.diagnostics = FPMPNGFileDiagnostics(&file);
    if (!FPMWritePNGRowsCustom(rows, &file, FPMPNGWriteFile, toFile)) {
        return false;
    }
    if (fflush(stream) != 0) {
        file.error = errno;
        FPMPNGFileMessage("write failed.", kFPMMessageError, &file);
        return false;
    }
    return true;
}

bool FPMWritePNGRowsCustom(FPMRowSource rows, void *ioContext, FPMWriteFunction writeFunction,
                           const FPMWriteRequest &request)
{
    if (rows.row == nullptr || writeFunction == nullptr) {
        return false;
    }
    bool sixteenBit = (request.options & kFPMWriteSixteenBit) != 0;

    FPMPNGErrorRecord record = {request.diagnostics.MessagesOnly()};
    FPMPNGStream stream = {nullptr, writeFunction, ioContext};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &record, FPMPNGError, FPMPNGWarning);
    if (png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    bool written =
        WriteHeader(png, info, &stream, rows.width, rows.height, sixteenBit, request.fileGamma, request.description) &&
        WriteImage(png, rows, sixteenBit, request.sourceGamma, request.fileGamma, request.diagnostics);
    png_destroy_write_struct(&png, &info);
    return written;
}

bool FPMWritePNG(FPMPixMapRef map, const char *path, const FPMWriteRequest &request)
{
    if (map == nullptr) {
        return false;
    }
    return FPMWritePNGRows(FPMRowSourceOfMap(map), path, request);
}

bool FPMWritePNGCustom(FPMPixMapRef map, void *ioContext, FPMWriteFunction writeFunction,
                       const FPMWriteRequest &request)
{
    if (map == nullptr) {
        return false;
    }
    return FPMWritePNGRowsCustom(FPMRowSourceOfMap(map), ioContext, writeFunction, request);
}
