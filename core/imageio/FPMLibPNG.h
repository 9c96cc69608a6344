// What the PNG reader and writer share, kept out of their public headers: libpng's error and
// warning functions, which pass the messages to our handlers, and its I/O function, which calls
// our read or write function.
//
// libpng reports errors by longjmp back to the setjmp of the function that started the
// operation. The functions holding a setjmp and every frame a longjmp can cross keep only
// trivially destructible locals, and those changed after the setjmp are volatile.
#pragma once

#include <png.h>

#include "imageio/FPMPNGRead.h"
#include "imageio/FPMPNGWrite.h"
#include "pixmap/FloatPixMap.h"

// libpng's error pointer: where FPMPNGError and FPMPNGWarning send the messages.
struct FPMPNGErrorRecord {
    FPMErrorHandler handler;
    void *context;
};

// Passes the message on as an error, then jumps back to the setjmp itself: if it returned,
// libpng would also print the message on standard error.
void FPMPNGError(png_structp png, png_const_charp message);
void FPMPNGWarning(png_structp png, png_const_charp message);

// Passes a message of our own on as an error, when there is a handler.
void FPMPNGReport(FPMErrorHandler handler, void *context, const char *message);

// libpng's I/O pointer: one of the two functions, and its context.
struct FPMPNGStream {
    FPMReadFunction read;   // null when writing
    FPMWriteFunction write; // null when reading
    void *context;
};

// libpng's read or write function for an FPMPNGStream: fails with "read failed." or "write
// failed." when our function returns false.
void FPMPNGTransfer(png_structp png, png_bytep data, png_size_t length);
