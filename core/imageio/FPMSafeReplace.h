// Replacing a file safely, for every writer of image files. The data goes to a temporary file
// beside the target, which takes the target's name only once it is complete (flushed and synced),
// so that a failure never leaves a truncated file nor loses the one that was there. A target
// that exists and is not a regular file (a device, a pipe) is written in place: there is nothing
// to keep safe, and renaming over it would replace the device node itself. A link to a file
// replaces the file it points to and keeps the link; a replaced file keeps its permissions.
//
// Messages go to the error handler as "file not found." (no place to write), "write failed."
// (the data did not all get out), "could not save the file: <reason>." and "could not replace
// the file: <reason>.".
#pragma once

#include <cstddef>
#include <cstdio>

#include "pixmap/FloatPixMap.h"

typedef struct FPMOutputFile FPMOutputFile;

// Opens the output for `path`: a new temporary "<directory>/.<name>.XXXXXX" (mode 0666 less the
// umask, or the old file's), or the target itself when it is written in place. Null when it
// cannot, with the message reported.
FPMOutputFile *FPMOpenOutputFile(const char *path, FPMErrorHandler errorHandler, void *context);

// The stream the data goes to, open for binary writing until the output is committed or abandoned.
FILE *FPMOutputFileStream(const FPMOutputFile *file);

// The name of the file the data goes to (the temporary, or the target written in place), for a
// codec that opens the file itself; the stream must then be left unwritten.
const char *FPMOutputFilePath(const FPMOutputFile *file);

// Flushes, syncs and closes the stream and gives the temporary the target's name (an output in
// place is closed); frees the record. On failure reports it, removes the temporary and returns false.
bool FPMCommitOutputFile(FPMOutputFile *file, FPMErrorHandler errorHandler, void *context);

// Commits several outputs together (the files of one conversion): all are flushed, synced and
// closed first, and only when all of that succeeded do the temporaries take their names; otherwise
// every temporary is removed. A rename that fails still leaves the files renamed before it in
// place. Frees every record; false on any failure, with the first reported.
bool FPMCommitOutputFiles(FPMOutputFile *const *files, size_t count, FPMErrorHandler errorHandler, void *context);

// Closes the stream and removes the temporary (an output in place is only closed); frees the record.
void FPMAbandonOutputFile(FPMOutputFile *file);
