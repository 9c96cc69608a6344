// Image files read and written through OpenImageIO, in the codec module loaded the first time a
// file needs it (FPMCodecLoader): the reader and the writer of every format of the format table
// but PNG (FPMImageFile.h), and the reader of whatever else OpenImageIO reads. What they do with
// the samples is described at FPMCreateWithImageFileRows and FPMWriteImageFile.
#pragma once

#include <cerrno>
#include <new>
#include <string>

#include "fileio/FPMSafeReplace.h"
#include "imageio/FPMOpenImageIOCodec.h"
#include "imageio/FPMPNGRead.h"
#include "imageio/FPMWriteRequest.h"
#include "pixmap/FPMGamma.h"
#include "pixmap/FPMRows.h"
#include "pixmap/FPMPixMap.h"

struct FPMFileFormatInfo;

// Reads the first subimage of the file at `path`, keeping the rows of the window (null: every
// row): of a file of scanlines the rows up to the window's last, of a tiled file the rows of tiles
// that hold the window. Failures are reported as one line without the file name, the codec's
// reason, or the module loader's when the module cannot be loaded.
FPMPixMapRef FPMCreateWithOpenImageIORows(const char *path, const FPMRowWindow *window,
                                            const FPMDiagnostics &diagnostics, FPMGamma desiredGamma);

// Encodes the rows into an open output in the request's format (its codecName), without committing
// it: into the output's temporary by its name (libtiff cannot write its Exif directory through
// OpenImageIO's stream proxy), or, for JPEG, in memory (a few bytes a pixel) and then into its
// stream: libjpeg would print and exit the process on a failed write. Messages name `path`, the
// target. quality is 1..100. Reports and returns false on failure; a stop asked for by the rows'
// progress says nothing.
bool FPMEncodeWithOpenImageIO(FPMRowSource rows, FPMOutputFile *file, const char *path, const FPMWriteRequest &request);

// The file's ImageDescription as the codec reads it: a copy to free, or null for none.
char *FPMCopyOpenImageIODescription(const char *path);
// The environment-map mark of a file OpenImageIO reads (FPMImageFileEnvironment).
uint32_t FPMOpenImageIOEnvironment(const char *path);

// The reading calls of a codec module, which OpenImageIO's and GDAL's tables have alike.
struct FPMCodecReadCalls {
    const FPMCodecInputDescription *(*describeInput)(FPMCodecInput *input);
    FPMCodecResult (*readScanlines)(FPMCodecInput *input, int32_t begin, int32_t end, int32_t z,
                                    FPMCodecSampleType type, void *data, FPMCodecReport report);
    FPMCodecResult (*readTiles)(FPMCodecInput *input, int32_t xBegin, int32_t xEnd, int32_t begin, int32_t end,
                                int32_t z, FPMCodecSampleType type, void *data, FPMCodecReport report);
};
// What a codec module tells of a call that failed, copied while the call lasts: pass Report() to
// the call. Nothing may throw back into the module: without memory for the copy the text is left
// empty.
struct FPMCodecText {
    std::string text;

    FPMCodecReport Report() { return {Keep, this}; }
    static void Keep(const char *text, void *context) noexcept
    {
        try {
            static_cast<FPMCodecText *>(context)->text = text;
        } catch (...) {
        }
    }
};
// Decodes the first subimage of an input open in a codec module into a new map, keeping the rows
// of the window, as FPMCreateWithOpenImageIORows describes it: integer and half samples into a
// compact map of their codes, others into a float map. Reports and returns null on failure.
FPMPixMapRef FPMDecodeCodecInput(const FPMCodecReadCalls &codec, FPMCodecInput *input, const char *path,
                                 const FPMRowWindow *window, const FPMDiagnostics &diagnostics, FPMGamma desiredGamma);
// Reports a failed call of a codec module: its text (its first line, without the file's name), or
// the system's word for no memory.
void FPMReportCodecResult(const FPMDiagnostics &diagnostics, FPMCodecResult result, const std::string &text,
                          const char *path);
// Opens the file at path with a codec module's table (OpenImageIO's or GDAL's: null when the
// module could not be loaded, which has been reported), decodes it (FPMDecodeCodecInput) and closes
// it: FPMCreateWithOpenImageIORows and FPMCreateWithGDALRows.
template <typename CodecTable>
FPMPixMapRef FPMDecodeCodecFile(const CodecTable *codec, const char *path, const FPMRowWindow *window,
                                const FPMDiagnostics &diagnostics, FPMGamma desiredGamma)
{
    if (codec == nullptr) return nullptr;
    FPMCodecInput *input = nullptr;
    FPMCodecText said;
    const FPMCodecResult opened = codec->openInput(path, &input, said.Report());
    if (opened != kFPMCodecDone) {
        FPMReportCodecResult(diagnostics, opened, said.text, path);
        return nullptr;
    }
    FPMPixMapRef map = nullptr;
    try {
        map = FPMDecodeCodecInput({codec->describeInput, codec->readScanlines, codec->readTiles}, input, path, window,
                                  diagnostics, desiredGamma);
    } catch (const std::bad_alloc &) {
        diagnostics.ReportSystemError(ENOMEM);
    }
    codec->closeInput(input);
    return map;
}
