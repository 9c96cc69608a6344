#include "ConversionRun.h"

#include <cstdio>

#include "imageio/FPMPNGRead.h"
#include "imageio/FPMPNGWrite.h"
#include "pixmap/FPMGamma.h"
#include "sources/MatrixTransformer.h"

bool PrintProgress(uint64_t numerator, uint64_t denominator, void *context)
{
    uint32_t *lastPercentage = static_cast<uint32_t *>(context);
    if (denominator == 0) {
        return true;
    }
    uint64_t percentage = numerator * 100 / denominator;
    if (percentage > *lastPercentage) {
        printf("\r%zu %%", static_cast<size_t>(percentage));
        fflush(stdout);
        *lastPercentage = static_cast<uint32_t>(percentage);
    }
    return true;
}

static void RenderErrorHandler(const char *message, void *)
{
    fprintf(stderr, "%s\n", message);
}

static void LoadErrorHandler(const char *message, bool isError, void *)
{
    fprintf(stderr, "%s: %s\n", isError ? "ERROR" : "WARNING", message);
}

// Status lines are flushed at once so that they keep their place among the complaints on
// standard error when both streams go to the same terminal or file.
static void PrintStatus(const Settings &settings, const char *status)
{
    if (!settings.quiet) {
        printf("%s\n", status);
        fflush(stdout);
    }
}

// The source in force, with the destructor that owns its context (either may be null).
struct Source {
    SphericalPixelSourceFunction function = nullptr;
    void *context = nullptr;
    SphericalPixelSourceDestructorFunction destructor = nullptr;

    void Destroy()
    {
        if (destructor != nullptr) {
            destructor(context);
        }
        destructor = nullptr;
        context = nullptr;
    }
};

// Builds the reader or generator the settings name, wrapped in a transformer when the transform
// is not exactly the identity. Reports a failure on standard error and returns false.
static bool MakeSource(const Settings &settings, FloatPixMapRef input, Source *source)
{
    const Reader *reader = settings.reader;
    if (!reader->constructor(input, settings.flags, &source->function, &source->context)) {
        // A constructor that refuses an image says why; this line names the file and the type.
        if (settings.inputPath != nullptr) {
            fprintf(stderr, "Could not use %s as %s input.\n", settings.inputPath, reader->name);
        } else {
            fprintf(stderr, "Could not set up generator %s.\n", reader->name);
        }
        return false;
    }
    source->destructor = reader->destructor;

    if (!VelMatrixEqual(settings.transform, kIdentityMatrix)) {
        void *transformer = nullptr;
        if (!MatrixTransformerSetUp(source->function, source->destructor, source->context, &transformer,
                                    settings.transform)) {
            fprintf(stderr, "Internal error: failed to set up transformation matrix.\n");
            source->Destroy(); // still ours: the transformer did not take it
            return false;
        }
        source->function = MatrixTransformer;
        source->context = transformer;
        source->destructor = MatrixTransformerDestructor;
    }
    return true;
}

int RunConversion(const Settings &settings)
{
    FloatPixMapRef input = nullptr;
    if (settings.inputPath != nullptr) {
        PrintStatus(settings, "Reading...");
        input = FPMCreateWithPNG(settings.inputPath, nullptr, nullptr, nullptr, kFPMGammaLinear);
        if (input == nullptr) {
            fprintf(stderr, "Could not load %s\n", settings.inputPath);
            return 1;
        }
    }

    Source source;
    if (!MakeSource(settings, input, &source)) {
        FPMRelease(&input);
        return 1;
    }

    uint32_t lastPercentage = 0;
    PrintStatus(settings, "Rendering...");
    ProgressCallbackFunction progress = settings.quiet ? nullptr : PrintProgress;
    FloatPixMapRef output = settings.sink->render(settings.size, settings.flags, source.function, source.context,
                                                  progress, RenderErrorHandler, &lastPercentage);

    // The readers hold their own reference; dropping the input and the source before writing
    // keeps peak memory at the output alone while the file is encoded.
    FPMRelease(&input);
    source.Destroy();
    if (!settings.quiet) {
        printf("\n");
        fflush(stdout);
    }
    if (output == nullptr) {
        fprintf(stderr, "Rendering failed.\n");
        return 1;
    }

    PrintStatus(settings, "Writing...");
    // Any word without the sixteen-bit option writes eight bits per sample.
    uint32_t options = settings.sixteenBit ? uint32_t{kFPMWritePNGSixteenBit} : 1u;
    bool written = FPMWritePNG(output, settings.outputPath, options, LoadErrorHandler, nullptr, nullptr,
                               kFPMGammaLinear, kFPMGammaSRGB);
    FPMRelease(&output);
    if (!written) {
        fprintf(stderr, "Could not write %s\n", settings.outputPath);
        return 1;
    }
    PrintStatus(settings, "Done.");
    return 0;
}
