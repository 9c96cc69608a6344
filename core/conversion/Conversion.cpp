#include "conversion/Conversion.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "conversion/CubeFaceFiles.h"
#include "imageio/FPMImageFile.h"
#include "imageio/FPMPNGWrite.h"
#include "imageio/FPMSafeReplace.h"
#include "pixmap/FPMGamma.h"
#include "sources/MatrixTransformer.h"

ConversionSettings DefaultConversionSettings(void)
{
    ConversionSettings settings = {};
    settings.transform = kIdentityMatrix;
    settings.bitDepth = 8;
    return settings;
}

bool ConversionWritesStandardOutput(const ConversionSettings &settings)
{
    return settings.outputPath != nullptr && strcmp(settings.outputPath, kConversionStandardOutput) == 0;
}

bool ConversionJitterApplies(const Projection *output)
{
    return output != nullptr && (output->roles & kProjectionJitter) != 0;
}

RenderFlags ConversionRenderFlags(const ConversionSettings &settings)
{
    return (settings.fast ? RenderFlags(kRenderFast) : 0u) | (settings.jitter ? RenderFlags(kRenderJitter) : 0u);
}

uint64_t ConversionOutputSize(const ConversionSettings &settings)
{
    if (settings.size != 0 || settings.output == nullptr) {
        return settings.size;
    }
    return settings.output->defaultSize;
}

VelMatrix ConversionRotation(VelMatrix before, float xDegrees, float yDegrees, float zDegrees)
{
    VelMatrix m = VelMatrixMultiply(before, VelMatrixForXRotation(xDegrees * kDegreesToRadians));
    m = VelMatrixMultiply(m, VelMatrixForZRotation(zDegrees * kDegreesToRadians));
    return VelMatrixMultiply(m, VelMatrixForYRotation(yDegrees * kDegreesToRadians));
}

VelMatrix ConversionMirrored(VelMatrix before)
{
    return VelMatrixMultiply(before, kMirrorXMatrix);
}

const FPMFileFormatInfo *ConversionOutputFormat(const ConversionSettings &settings, const char **outExtension)
{
    return FPMFileFormatForOutput(settings.outputPath, outExtension);
}

uint32_t ConversionWriteOptions(const ConversionSettings &settings)
{
    switch (settings.bitDepth) {
    case 16:
        return kFPMWriteSixteenBit;
    case 32:
        return kFPMWriteFloat;
    default:
        return 0;
    }
}

ConversionStep BuildConversionSource(const ConversionSettings &settings, FloatPixMapRef input,
                                     ConversionSource *outSource, ErrorCallbackFunction error, void *errorContext)
{
    *outSource = {};
    SphericalPixelSourceConstructorFunction constructor = nullptr;
    SphericalPixelSourceDestructorFunction destructor = nullptr;
    ConversionStep step = kConversionStepReader;
    if (settings.generator != nullptr) {
        constructor = settings.generator->constructor;
        destructor = settings.generator->destructor;
        step = kConversionStepGenerator;
        input = nullptr;
    } else if (settings.input != nullptr) {
        constructor = settings.input->constructor;
        destructor = settings.input->destructor;
    }
    SphericalPixelSource source = {};
    if (constructor == nullptr || !constructor(input, ConversionRenderFlags(settings), &source, error, errorContext)) {
        return step;
    }

    if (!VelMatrixEqual(settings.transform, kIdentityMatrix)) {
        SphericalPixelSource transformer;
        if (!MatrixTransformerSetUp(source, destructor, settings.transform, &transformer)) {
            if (destructor != nullptr) {
                destructor(source.context); // still ours: the transformer did not take it
            }
            return kConversionStepTransform;
        }
        source = transformer;
        destructor = MatrixTransformerDestructor;
    }
    *outSource = {source, destructor};
    return kConversionStepNone;
}

void DestroyConversionSource(ConversionSource *source)
{
    if (source->destructor != nullptr) {
        source->destructor(source->source.context);
    }
    *source = {};
}

namespace {

// WriteConversionOutput; when the writing fails and outFailedPath is not null, it receives the
// path of the face file that failed (allocated), for faces.
bool WriteOutputFiles(const ConversionSettings &settings, FloatPixMapRef map, FPMErrorHandler errorHandler,
                      void *context, char **outFailedPath)
{
    const char *extension = nullptr;
    const FPMFileFormatInfo *format = ConversionOutputFormat(settings, &extension);
    if (format == nullptr) {
        if (errorHandler != nullptr) {
            std::string reason = std::string("no format is written for \"") + (extension != nullptr ? extension : "") +
                                 "\".";
            errorHandler(reason.c_str(), true, context);
        }
        return false;
    }
    const bool faceFiles = settings.output != nullptr && settings.output->storage == kProjectionFaceFiles;
    if (ConversionWritesStandardOutput(settings)) { // a PNG, as FPMFileFormatForOutput has it
        return !faceFiles && FPMWritePNGToStream(map, stdout, ConversionWriteOptions(settings), errorHandler, nullptr,
                                                 context, kFPMGammaLinear, kFPMGammaSRGB);
    }
    if (!faceFiles) {
        return FPMWriteImageFile(map, settings.outputPath, format, ConversionWriteOptions(settings), settings.quality,
                                 errorHandler, nullptr, context, kFPMGammaLinear, kFPMGammaSRGB);
    }
    CubeFaceFiles files;
    if (settings.outputPath == nullptr || !CubeFaceFilesForOutput(settings.outputPath, &files)) {
        return false;
    }
    uint32_t failedFace = 0;
    bool written = WriteCubeFaceFiles(map, files, format, ConversionWriteOptions(settings), settings.quality,
                                      errorHandler, context, kFPMGammaLinear, kFPMGammaSRGB, &failedFace);
    if (!written && outFailedPath != nullptr) {
        *outFailedPath = CubeFaceFilePath(files, failedFace);
    }
    FreeCubeFaceFiles(&files);
    return written;
}

} // namespace

bool WriteConversionOutput(const ConversionSettings &settings, FloatPixMapRef map, FPMErrorHandler errorHandler,
                           void *context)
{
    return WriteOutputFiles(settings, map, errorHandler, context, nullptr);
}

namespace {

// What the lower layers' callbacks of one run need: the front end's callbacks and the step that
// is running.
struct Run {
    const ConversionCallbacks &callbacks;
    ConversionStep step;
    std::string fileError; // the image file code's first error: the reason of a failed read or write

    void Stage(ConversionStage stage) const
    {
        if (callbacks.stage != nullptr) {
            callbacks.stage(stage, callbacks.context);
        }
    }

    void Say(ConversionMessageKind kind, const char *message) const
    {
        if (callbacks.message != nullptr) {
            callbacks.message(step, kind, message, callbacks.context);
        }
    }

    ConversionStep Fail(const char *format, ...) const __attribute__((format(printf, 2, 3)))
    {
        va_list arguments;
        va_start(arguments, format);
        char *message = nullptr;
        int length = vasprintf(&message, format, arguments);
        va_end(arguments);
        // Without memory for the message, the format itself still names the step.
        Say(kConversionMessageFailure, length < 0 ? format : message);
        free(message);
        return step;
    }
};

void SayReason(const char *message, void *context)
{
    static_cast<const Run *>(context)->Say(kConversionMessageReason, message);
}

void SayFileMessage(const char *message, bool isError, void *context)
{
    Run *run = static_cast<Run *>(context);
    if (isError && run->fileError.empty()) {
        run->fileError.assign(message, strcspn(message, "\n")); // a reason is one line
    }
    run->Say(isError ? kConversionMessageFileError : kConversionMessageFileWarning, message);
}

// Where the output goes can take it: standard output is open for writing, or FPMCheckOutputFile
// finds nothing in the way (of any of the six face files, for faces). Otherwise the reason has
// been said and *outFailedPath (allocated) names the face file in the way, for faces.
bool CheckOutput(const ConversionSettings &settings, Run *run, char **outFailedPath)
{
    if (!ConversionWritesStandardOutput(settings)) {
        const char *path = settings.outputPath != nullptr ? settings.outputPath : "";
        if (settings.output == nullptr || settings.output->storage != kProjectionFaceFiles) {
            return FPMCheckOutputFile(path, SayFileMessage, run);
        }
        CubeFaceFiles files;
        if (!CubeFaceFilesForOutput(path, &files)) {
            return false;
        }
        bool writable = true;
        for (uint32_t face = 0; face < 6 && writable; face++) {
            char *facePath = CubeFaceFilePath(files, face);
            writable = facePath != nullptr && FPMCheckOutputFile(facePath, SayFileMessage, run);
            if (!writable) {
                *outFailedPath = facePath;
            } else {
                free(facePath);
            }
        }
        FreeCubeFaceFiles(&files);
        return writable;
    }
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    int error = flags < 0 ? errno : (flags & O_ACCMODE) == O_RDONLY ? EBADF : 0;
    if (error != 0) {
        char reason[256];
        SayFileMessage(strerror_r(error, reason, sizeof reason), true, run);
    }
    return error == 0;
}

const Projection *ProjectionStoredAs(ProjectionStorage storage)
{
    for (size_t i = 0; i < kProjectionCount; i++) {
        if (kProjections[i].storage == storage) {
            return &kProjections[i];
        }
    }
    return nullptr;
}

// "latlong, cube, ... or faces": the inputs that can be named instead of a guessed one.
std::string InputChoices()
{
    std::string choices, last;
    for (size_t i = 0; i < kProjectionCount; i++) {
        const Projection &row = kProjections[i];
        if ((row.roles & kProjectionInput) && row.storage != kProjectionGuessed) {
            if (!last.empty()) {
                choices += (choices.empty() ? "" : ", ") + last;
            }
            last = row.name;
        }
    }
    return choices.empty() ? last : choices + " or " + last;
}

// Reads the input of the settings: one image file, or the six files of the faces layout put
// together as a strip. A guessed input is told from the path (face files) or from the image's
// size, and settings->input becomes the projection told. Null after the failure line.
FloatPixMapRef ReadConversionInput(ConversionSettings *settings, Run &run)
{
    const char *path = settings->inputPath != nullptr ? settings->inputPath : "";
    const Projection *input = settings->input;
    bool guessed = input != nullptr && input->storage == kProjectionGuessed;
    if (guessed && IsCubeFaceFilePath(path)) {
        input = ProjectionStoredAs(kProjectionFaceFiles);
        guessed = false;
    }
    if (input != nullptr && input->storage == kProjectionFaceFiles) {
        CubeFaceFiles files;
        FloatPixMapRef strip = nullptr;
        if (!CubeFaceFilesForInput(path, &files)) {
            run.Fail("Could not load %s: %s\n", path, strerror(ENOMEM));
            return nullptr;
        }
        uint32_t failedFace = 0;
        strip = ReadCubeFaceFiles(files, kFPMGammaLinear, SayFileMessage, &run, &failedFace);
        if (strip == nullptr) {
            char *facePath = CubeFaceFilePath(files, failedFace);
            run.Fail("Could not load %s: %s\n", facePath != nullptr ? facePath : path,
                     run.fileError.empty() ? "could not be read." : run.fileError.c_str());
            free(facePath);
        }
        FreeCubeFaceFiles(&files);
        settings->input = input;
        return strip;
    }

    FloatPixMapRef map =
        settings->inputPath != nullptr ? FPMCreateWithImageFile(path, SayFileMessage, nullptr, &run, kFPMGammaLinear)
                                       : nullptr;
    if (map == nullptr) {
        run.Fail("Could not load %s: %s\n", path, run.fileError.empty() ? "could not be read." : run.fileError.c_str());
        return nullptr;
    }
    if (guessed) {
        FPMSize size = FPMGetSize(map);
        input = ProjectionForImageSize(size.width, size.height);
        if (input == nullptr) {
            FPMRelease(&map);
            run.Fail("Could not tell the layout of %s (%u x %u pixels): use -i %s.\n", path, size.width, size.height,
                     InputChoices().c_str());
            return nullptr;
        }
    }
    settings->input = input;
    return map;
}

bool ReportProgress(uint64_t numerator, uint64_t denominator, void *context)
{
    const ConversionCallbacks &callbacks = static_cast<const Run *>(context)->callbacks;
    return callbacks.progress(numerator, denominator, callbacks.progressContext);
}

} // namespace

ConversionStep RunConversion(const ConversionSettings &requested, const ConversionCallbacks &callbacks)
{
    ConversionSettings settings = requested; // a guessed input becomes the projection told
    Run run{callbacks, kConversionStepWrite, {}};
    if (settings.output != nullptr && settings.output->storage == kProjectionFaceFiles &&
        ConversionWritesStandardOutput(settings)) {
        return run.Fail("The faces layout writes six files; give it a file name.\n");
    }
    char *failedPath = nullptr;
    if (!CheckOutput(settings, &run, &failedPath)) {
        run.Fail("Could not write %s: %s\n",
                 failedPath != nullptr ? failedPath : settings.outputPath != nullptr ? settings.outputPath : "",
                 run.fileError.c_str());
        free(failedPath);
        return run.step;
    }

    run.step = kConversionStepRead;
    FloatPixMapRef input = nullptr;
    if (settings.generator == nullptr) {
        run.Stage(kConversionReading);
        input = ReadConversionInput(&settings, run);
        if (input == nullptr) {
            return run.step;
        }
    }

    ConversionSource source;
    run.step = settings.generator != nullptr ? kConversionStepGenerator : kConversionStepReader; // for the reasons
    ConversionStep failed = BuildConversionSource(settings, input, &source, SayReason, &run);
    if (failed != kConversionStepNone) {
        FPMRelease(&input);
        run.step = failed;
        switch (failed) {
        case kConversionStepGenerator:
            return run.Fail("Could not set up generator %s.\n", settings.generator->name);
        case kConversionStepTransform:
            return run.Fail("Internal error: failed to set up transformation matrix.\n");
        default:
            return run.Fail("Could not use %s as %s input.\n", settings.inputPath,
                            settings.input != nullptr ? settings.input->name : "an unknown");
        }
    }

    run.step = kConversionStepRender;
    run.Stage(kConversionRendering);
    FloatPixMapRef output =
        settings.output->render(ConversionOutputSize(settings), ConversionRenderFlags(settings), source.source,
                                callbacks.progress != nullptr ? ReportProgress : nullptr, SayReason, &run);
    // The readers hold their own reference; dropping the input and the source before writing
    // keeps peak memory at the output alone while the file is encoded.
    FPMRelease(&input);
    DestroyConversionSource(&source);
    run.Stage(kConversionRendered);
    if (output == nullptr) {
        return run.Fail("Rendering failed.\n");
    }

    run.step = kConversionStepWrite;
    run.Stage(kConversionWriting);
    bool written = WriteOutputFiles(settings, output, SayFileMessage, &run, &failedPath);
    FPMRelease(&output);
    if (!written) {
        run.Fail("Could not write %s: %s\n", failedPath != nullptr ? failedPath : settings.outputPath,
                 run.fileError.empty() ? "could not be written." : run.fileError.c_str());
        free(failedPath);
        return run.step;
    }
    run.Stage(kConversionDone);
    return kConversionStepNone;
}
