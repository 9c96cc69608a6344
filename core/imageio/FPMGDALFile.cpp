#include "imageio/FPMGDALFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/FPMCleanUpRegistry.h"
#include "imageio/FPMCodecLoader.h"
#include "imageio/FPMOpenImageIOFile.h"

namespace {

const FPMGDALCodecTable *Codec(const FPMDiagnostics *diagnostics)
{
    const char *reason = nullptr;
    const FPMGDALCodecTable *codec = FPMLoadGDALCodec(&reason);
    if (codec == nullptr && diagnostics != nullptr) diagnostics->Report(reason);
    return codec;
}

void CopyName(char *to, size_t size, const char *from) { snprintf(to, size, "%s", from != nullptr ? from : ""); }

// Copies the file at from into the output's stream in place of what was written by name.
bool CopyIntoOutput(const char *from, FPMOutputFile *file, const FPMDiagnostics &diagnostics)
{
    FILE *in = fopen(from, "rb");
    FILE *out = FPMOutputFileStream(file);
    int error = in == nullptr ? errno : 0;
    if (error == 0 && (fflush(out) != 0 || ftruncate(fileno(out), 0) != 0 || fseek(out, 0, SEEK_SET) != 0)) {
        error = errno;
    }
    char buffer[1 << 16];
    while (error == 0) {
        const size_t bytes = fread(buffer, 1, sizeof buffer, in);
        if (bytes > 0 && fwrite(buffer, 1, bytes, out) != bytes) error = errno != 0 ? errno : EIO;
        if (bytes < sizeof buffer) {
            if (ferror(in)) error = errno != 0 ? errno : EIO;
            break;
        }
    }
    if (in != nullptr) fclose(in);
    if (error != 0) diagnostics.ReportSystemError(error);
    return error == 0;
}

} // namespace

bool FPMIsRasterLabel(const unsigned char *head, size_t length)
{
    const std::string_view bytes(reinterpret_cast<const char *>(head), length);
    for (std::string_view start : {"<", "PDS_VERSION_ID", "ODL_VERSION_ID", "CCSD", "NJPL1I", "Object"}) {
        if (bytes.starts_with(start)) return true;
    }
    return false;
}

bool FPMMayBeGeoreferenced(const unsigned char *head, size_t length)
{
    using namespace std::string_view_literals;
    const std::string_view bytes(reinterpret_cast<const char *>(head), length);
    for (std::string_view signature : {"II*\0"sv, "MM\0*"sv, "II+\0"sv, "MM\0+"sv, "\0\0\0\x0cjP  "sv, "\xff\x4f\xff\x51"sv}) {
        if (bytes.starts_with(signature)) return true;
    }
    return FPMIsRasterLabel(head, length);
}

void FPMReadGeoreference(const char *path, FPMRasterGeoreference *out)
{
    *out = {};
    out->family = kFPMGeoNone;
    // A pipe or a device is read once, as a stream: nothing of it may be read before.
    struct stat status;
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return;
    unsigned char head[16];
    FILE *file = fopen(path, "rb");
    const size_t headBytes = file != nullptr ? fread(head, 1, sizeof head, file) : 0;
    if (file != nullptr) fclose(file);
    if (!FPMMayBeGeoreferenced(head, headBytes)) return;
    const FPMGDALCodecTable *codec = Codec(nullptr);
    FPMCodecInput *input = nullptr;
    if (codec == nullptr || codec->openInput(path, &input, {}) != kFPMCodecDone) {
        return;
    }
    const FPMGeoreference &geo = *codec->describeGeoreference(input);
    out->family = geo.family;
    out->width = uint32_t(codec->describeInput(input)->width);
    out->height = uint32_t(codec->describeInput(input)->height);
    memcpy(out->transform, geo.transform, sizeof out->transform);
    out->centreLongitude = geo.centreLongitude;
    out->centreLatitude = geo.centreLatitude;
    out->standardParallel = geo.standardParallel;
    out->radius = geo.radius;
    out->inverseFlattening = geo.inverseFlattening;
    out->hasNoData = geo.hasNoData != 0;
    CopyName(out->crsName, sizeof out->crsName, geo.crsName);
    CopyName(out->projectionName, sizeof out->projectionName, geo.projectionName);
    CopyName(out->bodyName, sizeof out->bodyName, geo.bodyName);
    codec->closeInput(input);
}

FPMPixMapRef FPMCreateWithGDALRows(const char *path, const FPMRowWindow *window, const FPMDiagnostics &diagnostics,
                                     FPMGamma desiredGamma)
{
    return FPMDecodeCodecFile(Codec(&diagnostics), path, window, diagnostics, desiredGamma);
}

bool FPMFindBody(const char *body, char *name, size_t size, double *outRadius, const FPMDiagnostics &diagnostics)
{
    const FPMGDALCodecTable *codec = Codec(&diagnostics);
    if (codec == nullptr) return false;
    FPMCodecText said;
    FPMCodecResult found = codec->findBody(body, name, size, outRadius, said.Report());
    if (found != kFPMCodecDone) {
        FPMReportCodecResult(diagnostics, found, said.text, body);
        return false;
    }
    return true;
}

bool FPMGeoreferenceOutputFile(FPMOutputFile *file, const FPMGeoOutput &geo, bool cloudOptimized,
                               const FPMDiagnostics &diagnostics)
{
    const FPMGDALCodecTable *codec = Codec(&diagnostics);
    if (codec == nullptr) return false;
    const char *path = FPMOutputFilePath(file);
    // The copy of a COG is made beside the output, as a temporary the signal clean-up knows.
    std::string copy;
    FPMTemporaryRecord *record = nullptr;
    if (cloudOptimized) {
        copy = std::string(path) + ".cog-XXXXXX";
        FPMHoldCleanUp hold;
        const int descriptor = mkstemp(copy.data());
        if (descriptor < 0) {
            diagnostics.ReportSystemError(errno);
            return false;
        }
        close(descriptor);
        record = FPMRecordTemporary(copy.c_str());
    }
    FPMCodecText said;
    const FPMCodecResult result =
        codec->georeferenceTIFF(path, &geo, cloudOptimized ? copy.c_str() : nullptr, said.Report());
    bool done = result == kFPMCodecDone;
    if (!done) FPMReportCodecResult(diagnostics, result, said.text, path);
    if (done && cloudOptimized) done = CopyIntoOutput(copy.c_str(), file, diagnostics);
    if (cloudOptimized) {
        unlink(copy.c_str());
        FPMForgetTemporary(record);
    }
    return done;
}
