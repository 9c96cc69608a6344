#include "imageio/FPMSafeReplace.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Temporaries are made by CreateTemporaryFile and end in exactly two places, RemoveTemporary and
// the rename of CommitOutputFiles, and their paths are plain C strings owned by the record: the
// places a registry of live temporaries (for removal on a fatal signal) would follow.
struct FPMOutputFile {
    FILE *stream;
    char *target;    // the name the data gets: the path, or the file a link points to
    char *temporary; // null for an output in place
    char *directory; // the target's, synced after the rename
};

namespace {

void Report(FPMErrorHandler handler, void *context, const char *message)
{
    if (handler != nullptr) {
        handler(message, true, context);
    }
}

// A failure with no message of its own: "<what>: <reason from errno>."
void ReportSystemError(FPMErrorHandler handler, void *context, const char *what, int error)
{
    if (handler == nullptr) {
        return;
    }
    char reasonBuffer[256];
    const char *reason = strerror_r(error, reasonBuffer, sizeof reasonBuffer);
    char message[512];
    snprintf(message, sizeof message, "%s: %s.", what, reason);
    handler(message, true, context);
}

// Creates "<directory>/.<name>.XXXXXX" exclusively, with mode 0666 less the umask as fopen
// would. Returns the descriptor and fills tempPath (of tempPathSize bytes), or -1 with errno set.
int CreateTemporaryFile(const char *directory, const char *name, char *tempPath, size_t tempPathSize)
{
    static std::atomic<uint64_t> sCounter{0};
    static const char sLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Keep ".<name>.XXXXXX" within the usual 255-byte limit of a file name.
    int nameLength = (int)strnlen(name, 200);
    for (int attempt = 0; attempt < 100; attempt++) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        uint64_t bits = ((uint64_t)now.tv_nsec << 20) ^ (uint64_t)now.tv_sec ^ ((uint64_t)getpid() << 40) ^
                        (sCounter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull);
        bits ^= bits >> 31;
        bits *= 0xBF58476D1CE4E5B9ull;
        bits ^= bits >> 29;
        char suffix[7];
        for (int i = 0; i < 6; i++, bits /= 62) {
            suffix[i] = sLetters[bits % 62];
        }
        suffix[6] = '\0';
        int length = snprintf(tempPath, tempPathSize, "%s/.%.*s.%s", directory, nameLength, name, suffix);
        if (length < 0 || (size_t)length >= tempPathSize) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = open(tempPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

void RemoveTemporary(FPMOutputFile *file)
{
    if (file->temporary != nullptr) {
        unlink(file->temporary);
    }
}

void FreeOutputFile(FPMOutputFile *file)
{
    free(file->target);
    free(file->temporary);
    free(file->directory);
    free(file);
}

FPMOutputFile *OpenInPlace(const char *path, FPMErrorHandler errorHandler, void *context)
{
    FPMOutputFile *file = static_cast<FPMOutputFile *>(calloc(1, sizeof(FPMOutputFile)));
    if (file == nullptr || (file->target = strdup(path)) == nullptr) {
        free(file);
        ReportSystemError(errorHandler, context, "could not save the file", ENOMEM);
        return nullptr;
    }
    file->stream = fopen(path, "wb");
    if (file->stream == nullptr) {
        FreeOutputFile(file);
        Report(errorHandler, context, "file not found.");
        return nullptr;
    }
    return file;
}

FPMOutputFile *OpenTemporary(const char *target, const struct stat *existing, FPMErrorHandler errorHandler,
                             void *context)
{
    size_t targetLength = strlen(target);
    const char *slash = strrchr(target, '/');
    const char *name = slash != nullptr ? slash + 1 : target;
    if (*name == '\0') { // "dir/": no file name to write to
        Report(errorHandler, context, "file not found.");
        return nullptr;
    }
    FPMOutputFile *file = static_cast<FPMOutputFile *>(calloc(1, sizeof(FPMOutputFile)));
    size_t tempPathSize = targetLength + 16;
    if (file == nullptr || (file->target = strdup(target)) == nullptr ||
        (file->directory = static_cast<char *>(malloc(targetLength + 2))) == nullptr ||
        (file->temporary = static_cast<char *>(malloc(tempPathSize))) == nullptr) {
        if (file != nullptr) {
            FreeOutputFile(file);
        }
        ReportSystemError(errorHandler, context, "could not save the file", ENOMEM);
        return nullptr;
    }
    if (slash == nullptr) {
        strcpy(file->directory, ".");
    } else if (slash == target) {
        strcpy(file->directory, "/");
    } else {
        memcpy(file->directory, target, (size_t)(slash - target));
        file->directory[slash - target] = '\0';
    }

    int fd = CreateTemporaryFile(file->directory, name, file->temporary, tempPathSize);
    if (fd < 0) {
        free(file->temporary);
        file->temporary = nullptr; // nothing was created
        FreeOutputFile(file);
        Report(errorHandler, context, "file not found.");
        return nullptr;
    }
    if (existing != nullptr) {
        fchmod(fd, existing->st_mode & 0777); // keep the old file's permissions; best effort
    }
    file->stream = fdopen(fd, "wb");
    if (file->stream == nullptr) {
        ReportSystemError(errorHandler, context, "could not save the file", errno);
        close(fd);
        RemoveTemporary(file);
        FreeOutputFile(file);
        return nullptr;
    }
    return file;
}

// Makes the data durable and closes the stream; reports the first failure unless `quiet`.
bool Finish(FPMOutputFile *file, bool quiet, FPMErrorHandler errorHandler, void *context)
{
    FILE *stream = file->stream;
    file->stream = nullptr;
    if (quiet) {
        errorHandler = nullptr;
    }
    if (file->temporary == nullptr) {
        if (fclose(stream) != 0) {
            Report(errorHandler, context, "write failed."); // the buffered tail did not get out
            return false;
        }
        return true;
    }
    bool finished = true;
    if (fflush(stream) != 0) {
        Report(errorHandler, context, "write failed.");
        finished = false;
    }
    // Make the data durable before the name points at it; EINVAL: the file system cannot sync.
    if (finished && fsync(fileno(stream)) != 0 && errno != EINVAL) {
        ReportSystemError(errorHandler, context, "could not save the file", errno);
        finished = false;
    }
    if (fclose(stream) != 0 && finished) {
        ReportSystemError(errorHandler, context, "could not save the file", errno);
        finished = false;
    }
    return finished;
}

void SyncDirectory(const char *directory)
{
    int directoryFd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd >= 0) {
        fsync(directoryFd); // make the rename durable; the file is in place either way
        close(directoryFd);
    }
}

} // namespace

FPMOutputFile *FPMOpenOutputFile(const char *path, FPMErrorHandler errorHandler, void *context)
{
    if (path == nullptr) {
        return nullptr;
    }
    struct stat existing;
    bool exists = stat(path, &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        return OpenInPlace(path, errorHandler, context);
    }
    // A link to a file: replace the file it points to and keep the link.
    struct stat linkInfo;
    char *resolved = nullptr;
    if (exists && lstat(path, &linkInfo) == 0 && S_ISLNK(linkInfo.st_mode)) {
        resolved = realpath(path, nullptr);
    }
    FPMOutputFile *file =
        OpenTemporary(resolved != nullptr ? resolved : path, exists ? &existing : nullptr, errorHandler, context);
    free(resolved);
    return file;
}

FILE *FPMOutputFileStream(const FPMOutputFile *file)
{
    return file != nullptr ? file->stream : nullptr;
}

const char *FPMOutputFilePath(const FPMOutputFile *file)
{
    return file->temporary != nullptr ? file->temporary : file->target;
}

bool FPMCommitOutputFile(FPMOutputFile *file, FPMErrorHandler errorHandler, void *context)
{
    return FPMCommitOutputFiles(&file, 1, errorHandler, context);
}

bool FPMCommitOutputFiles(FPMOutputFile *const *files, size_t count, FPMErrorHandler errorHandler, void *context)
{
    bool committed = true;
    for (size_t i = 0; i < count; i++) {
        if (files[i] != nullptr && !Finish(files[i], !committed, errorHandler, context)) {
            committed = false;
        }
    }
    for (size_t i = 0; i < count; i++) {
        FPMOutputFile *file = files[i];
        if (file == nullptr || file->temporary == nullptr) {
            continue;
        }
        if (committed && rename(file->temporary, file->target) != 0) {
            ReportSystemError(errorHandler, context, "could not replace the file", errno);
            committed = false;
        } else if (committed) {
            SyncDirectory(file->directory);
            continue;
        }
        RemoveTemporary(file);
    }
    for (size_t i = 0; i < count; i++) {
        if (files[i] != nullptr) {
            FreeOutputFile(files[i]);
        }
    }
    return committed;
}

void FPMAbandonOutputFile(FPMOutputFile *file)
{
    if (file == nullptr) {
        return;
    }
    if (file->stream != nullptr) {
        fclose(file->stream);
    }
    RemoveTemporary(file);
    FreeOutputFile(file);
}
