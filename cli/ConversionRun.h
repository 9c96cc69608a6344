// kartovel's terminal side of a conversion, after the command line was accepted.
#pragma once

#include <cstdint>
#include <cstdio>

#include "Options.h"

// Runs the conversion the settings describe (or their join of bands), with status lines and the
// render's progress on standard output (unless quiet; on standard error when the image itself
// goes to standard output), the progress of reading and writing as well when that stream is a terminal, and every
// complaint on standard error. Returns the exit status: 0 when the output file was written, 1
// otherwise.
int RunCommandLineConversion(const Settings &settings);

// The progress line: where it goes, and the last whole percentage printed.
struct ProgressLine {
    FILE *stream;
    uint32_t lastPercentage;
};

// Prints "\r<percent> %" whenever the whole percentage rises above the last one printed, on the
// ProgressLine that context points at. Never cancels.
bool PrintProgress(uint64_t numerator, uint64_t denominator, void *context);
