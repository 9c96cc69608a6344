#include "ConversionRun.h"

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

bool PrintProgress(uint64_t numerator, uint64_t denominator, void *context)
{
    ProgressLine *line = static_cast<ProgressLine *>(context);
    if (denominator == 0) {
        return true;
    }
    uint64_t percentage = numerator * 100 / denominator;
    if (percentage > line->lastPercentage) {
        fprintf(line->stream, "\r%zu %%", static_cast<size_t>(percentage));
        fflush(line->stream);
        line->lastPercentage = static_cast<uint32_t>(percentage);
    }
    return true;
}

namespace {

// Status lines are flushed at once so that they keep their place among the complaints on
// standard error when both streams go to the same terminal or file. The progress line ends
// with its own newline once the render is over.
void PrintStage(ConversionStage stage, void *context)
{
    static const char *const sLines[] = {"Reading...\n", "Rendering...\n", "\n", "Writing...\n", "Done.\n"};
    if (stage < sizeof sLines / sizeof sLines[0]) {
        FILE *stream = static_cast<ProgressLine *>(context)->stream;
        fputs(sLines[stage], stream);
        fflush(stream);
    }
}

void PrintMessage(ConversionStep step, ConversionMessageKind kind, const char *message, void *)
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

// "-", or a name of the file standard output is open on (/dev/stdout, /proc/self/fd/1): the
// status lines must not go into the image.
bool ImageGoesToStandardOutput(const ConversionSettings &settings)
{
    if (ConversionWritesStandardOutput(settings)) {
        return true;
    }
    struct stat output, standardOutput;
    return settings.outputPath != nullptr && stat(settings.outputPath, &output) == 0 &&
           fstat(STDOUT_FILENO, &standardOutput) == 0 && output.st_dev == standardOutput.st_dev &&
           output.st_ino == standardOutput.st_ino;
}

} // namespace

int RunCommandLineConversion(const Settings &settings)
{
    if (settings.conversion.jitter && !ConversionJitterApplies(settings.conversion.output)) {
        fputs("--jitter applies to cube outputs only; ignored.\n", stderr);
    }
    ProgressLine line = {ImageGoesToStandardOutput(settings.conversion) ? stderr : stdout, 0};
    ConversionCallbacks callbacks = {};
    callbacks.stage = settings.quiet ? nullptr : PrintStage;
    callbacks.message = PrintMessage;
    callbacks.context = &line;
    callbacks.progress = settings.quiet ? nullptr : PrintProgress;
    callbacks.progressContext = &line;
    return RunConversion(settings.conversion, callbacks) == kConversionStepNone ? 0 : 1;
}
