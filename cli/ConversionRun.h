// kartovel's terminal side of a conversion, after the command line was accepted.
#pragma once

#include "Options.h"

// Runs the conversion the settings describe, with status lines and progress on standard output
// (unless quiet) and every complaint on standard error. Returns the exit status: 0 when the
// output file was written, 1 otherwise.
int RunCommandLineConversion(const Settings &settings);

// Prints "\r<percent> %" whenever the whole percentage rises above the last one printed, kept in
// the uint32_t that context points at. Never cancels.
bool PrintProgress(uint64_t numerator, uint64_t denominator, void *context);
