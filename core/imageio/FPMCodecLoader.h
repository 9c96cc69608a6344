// Loads the OpenImageIO codec module (FPMOpenImageIOCodec.h) the first time a file needs it, so
// that a program that reads and writes PNG only never loads OpenImageIO and its libraries.
#pragma once

#include "imageio/FPMOpenImageIOCodec.h"

// The module's file name. It is looked for only in the directories the program was linked to look
// in for its own libraries (its RUNPATH, $ORIGIN expanded), never where the environment says.
inline constexpr char kFPMOpenImageIOCodecFileName[] = "kartovel_openimageio.so";

// The module's table, loaded once per process, from any thread. Null when the module cannot be
// loaded or is of another version; *outReason (when not null) then receives the reason as one
// line, to follow "Could not load x.tif: ", naming the module's path and the loader's reason.
const FPMOpenImageIOCodecTable *FPMLoadOpenImageIOCodec(const char **outReason);
