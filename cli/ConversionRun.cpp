#include "ConversionRun.h"

#include <cstdio>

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

// Status lines are flushed at once so that they keep their place among the complaints on
// standard error when both streams go to the same terminal or file. The progress line ends
// with its own newline once the render is over.
static void PrintStage(ConversionStage stage, void *)
{
    static const char *const sLines[] = {"Reading...\n", "Rendering...\n", "\n", "Writing...\n", "Done.\n"};
    if (stage < sizeof sLines / sizeof sLines[0]) {
        fputs(sLines[stage], stdout);
        fflush(stdout);
    }
}

static void PrintMessage(ConversionStep step, ConversionMessageKind kind, const char *message, void *)
{
    switch (kind) {
    case kConversionMessageFileError:
        break; // the failure line that follows gives it as the reason
    case kConversionMessageFileWarning:
        fprintf(stderr, "Warning: %s\n", message);
        break;
    case kConversionMessageReason:
        fputs(message, stderr);
        if (step == kConversionStepRender) {
            fputc('\n', stderr); // a renderer's complaint stands apart from the failure line under it
        }
        break;
    default:
        fputs(message, stderr);
        break;
    }
}

int RunCommandLineConversion(const Settings &settings)
{
    uint32_t lastPercentage = 0;
    ConversionCallbacks callbacks = {};
    callbacks.stage = settings.quiet ? nullptr : PrintStage;
    callbacks.message = PrintMessage;
    callbacks.progress = settings.quiet ? nullptr : PrintProgress;
    callbacks.progressContext = &lastPercentage;
    return RunConversion(settings.conversion, callbacks) == kConversionStepNone ? 0 : 1;
}
