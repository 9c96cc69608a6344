// The command-line vocabulary of kartovel: the option table, the type tables that name the
// projections and the generator, the parsed settings and the walk over the arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "geometry/VelMatrix.h"
#include "sources/SphericalPixelSource.h"

inline constexpr const char *kVersionString = "0.4.2";

// Every type-table row begins with these two fields, so the help printer can list any of the
// tables through a base address and a stride alone.
struct TypeName {
    const char *name;
    char shortName;
};

// An output projection: its render function and the size used when --size is not given.
struct Sink {
    const char *name;
    char shortName;
    RenderFunction render;
    uint64_t defaultSize;
};

// An input projection or a generator: the source it builds. destructor may be null.
struct Reader {
    const char *name;
    char shortName;
    SphericalPixelSourceConstructorFunction constructor;
    SphericalPixelSourceDestructorFunction destructor;
};

struct Settings {
    RenderFlags flags;
    const Reader *reader;
    const Sink *sink;
    uint64_t size;        // 0: not given
    uint64_t defaultSize; // of the chosen sink
    VelMatrix transform;  // accumulated rotation and mirroring
    bool help;
    bool version;
    bool quiet;
    bool sixteenBit;
    const char *inputPath; // null for a generator
    const char *outputPath;
};

// Reads the arguments of one option into settings. remaining is the number of arguments after
// the option, arguments points at the first of them; *consumed (0 on entry) receives how many
// the handler used. Returns false, after one line on standard error, when it rejects them.
typedef bool (*HandlerFunction)(uint32_t remaining, const char *const *arguments, int32_t *consumed,
                                Settings *settings);

struct Handler {
    const char *name;
    char shortName; // '\0' when the option has none
    uint32_t argumentCount;
    HandlerFunction handler;
    const char *synopsis; // null when the option takes no arguments
    bool required;
    const char *description;
    const void *types; // first row of a type table, or null
    size_t typeStride;
    uint32_t typeCount;
};

extern const Handler sHandlers[];
extern const size_t kHandlerCount;
extern const Sink sSinks[];
extern const size_t kSinkCount;
extern const Reader sReaders[];
extern const size_t kReaderCount;
extern const Reader sGenerators[];
extern const size_t kGeneratorCount;

// Zero-filled settings with the identity transform: the state before any option is read.
Settings DefaultSettings(void);

bool ParseOutput(uint32_t remaining, const char *const *arguments, int32_t *consumed, Settings *settings);
bool ParseInput(uint32_t remaining, const char *const *arguments, int32_t *consumed, Settings *settings);
bool ParseGenerate(uint32_t remaining, const char *const *arguments, int32_t *consumed, Settings *settings);
bool ParseSize(uint32_t remaining, const char *const *arguments, int32_t *consumed, Settings *settings);
bool ParseFast(uint32_t remaining, const char *const *arguments, int32_t *consumed, Settings *settings);
bool ParseJitter(uint32_t remaining, const char *const *arguments, int32_t *consumed, Settings *settings);
bool ParseSixteenBit(uint32_t remaining, const char *const *arguments, int32_t *consumed, Settings *settings);
bool ParseFlip(uint32_t remaining, const char *const *arguments, int32_t *consumed, Settings *settings);
bool ParseRotate(uint32_t remaining, const char *const *arguments, int32_t *consumed, Settings *settings);
bool ParseHelp(uint32_t remaining, const char *const *arguments, int32_t *consumed, Settings *settings);
bool ParseVersion(uint32_t remaining, const char *const *arguments, int32_t *consumed, Settings *settings);
bool ParseQuiet(uint32_t remaining, const char *const *arguments, int32_t *consumed, Settings *settings);

// Walks argv[1..argc-1] against sHandlers, stopping at the first complaint (printed on standard
// error). Returns true when every argument was accepted.
bool ParseArguments(int argc, const char *const argv[], Settings *settings);

// The usage line, one line per option and the help text.
void PrintHelp(FILE *out);
void PrintVersion(FILE *out);

// The whole front half of kartovel's main: walks the arguments, prints help or version on
// standard output, checks that an input and an output were named (complaints on standard error)
// and settles the size. Returns true when the conversion is to run; otherwise *exitStatus holds
// the status to exit with.
bool ParseCommandLine(int argc, const char *const argv[], Settings *settings, int *exitStatus);
