#include "conversion/Conversion.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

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

bool WriteConversionOutput(const ConversionSettings &settings, FloatPixMapRef map, FPMErrorHandler errorHandler,
                           void *context)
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
    if (ConversionWritesStandardOutput(settings)) { // a PNG, as FPMFileFormatForOutput has it
        return FPMWritePNGToStream(map, stdout, ConversionWriteOptions(settings), errorHandler, nullptr, context,
                                   kFPMGammaLinear, kFPMGammaSRGB);
    }
    return FPMWriteImageFile(map, settings.outputPath, format, ConversionWriteOptions(settings), settings.quality,
                             errorHandler, nullptr, context, kFPMGammaLinear, kFPMGammaSRGB);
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
// finds nothing in the way. Otherwise the reason has been said.
bool CheckOutput(const ConversionSettings &settings, Run *run)
{
    if (!ConversionWritesStandardOutput(settings)) {
        return FPMCheckOutputFile(settings.outputPath != nullptr ? settings.outputPath : "", SayFileMessage, run);
    }
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    int error = flags < 0 ? errno : (flags & O_ACCMODE) == O_RDONLY ? EBADF : 0;
    if (error != 0) {
        char reason[256];
        SayFileMessage(strerror_r(error, reason, sizeof reason), true, run);
    }
    return error == 0;
}

bool ReportProgress(uint64_t numerator, uint64_t denominator, void *context)
{
    const ConversionCallbacks &callbacks = static_cast<const Run *>(context)->callbacks;
    return callbacks.progress(numerator, denominator, callbacks.progressContext);
}

} // namespace

ConversionStep RunConversion(const ConversionSettings &settings, const ConversionCallbacks &callbacks)
{
    Run run{callbacks, kConversionStepWrite, {}};
    if (!CheckOutput(settings, &run)) {
        return run.Fail("Could not write %s: %s\n", settings.outputPath != nullptr ? settings.outputPath : "",
                        run.fileError.c_str());
    }

    run.step = kConversionStepRead;
    FloatPixMapRef input = nullptr;
    if (settings.generator == nullptr) {
        run.Stage(kConversionReading);
        if (settings.inputPath != nullptr) {
            input = FPMCreateWithImageFile(settings.inputPath, SayFileMessage, nullptr, &run, kFPMGammaLinear);
        }
        if (input == nullptr) {
            return run.Fail("Could not load %s: %s\n", settings.inputPath != nullptr ? settings.inputPath : "",
                            run.fileError.empty() ? "could not be read." : run.fileError.c_str());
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
    bool written = WriteConversionOutput(settings, output, SayFileMessage, &run);
    FPMRelease(&output);
    if (!written) {
        return run.Fail("Could not write %s: %s\n", settings.outputPath,
                        run.fileError.empty() ? "could not be written." : run.fileError.c_str());
    }
    run.Stage(kConversionDone);
    return kConversionStepNone;
}
