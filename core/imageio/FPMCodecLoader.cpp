#include "imageio/FPMCodecLoader.h"

#include <climits>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

namespace {

// The directories of the program's own library search path (DT_RUNPATH, or the older DT_RPATH),
// in order, with a leading $ORIGIN replaced by the program's directory.
std::vector<std::string> ProgramLibraryDirectories()
{
    std::vector<std::string> directories;
    void *program = dlopen(nullptr, RTLD_NOW);
    if (program == nullptr) return directories;
    link_map *map = nullptr;
    char origin[PATH_MAX + 1] = "";
    if (dlinfo(program, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
        dlinfo(program, RTLD_DI_ORIGIN, origin) != 0) {
        dlclose(program);
        return directories;
    }
    ElfW(Addr) strings = 0;
    const ElfW(Dyn) *runpath = nullptr, *rpath = nullptr;
    for (const ElfW(Dyn) *entry = map->l_ld; entry->d_tag != DT_NULL; entry++) {
        if (entry->d_tag == DT_STRTAB) strings = entry->d_un.d_ptr;
        if (entry->d_tag == DT_RUNPATH) runpath = entry;
        if (entry->d_tag == DT_RPATH) rpath = entry;
    }
    const ElfW(Dyn) *path = runpath != nullptr ? runpath : rpath;
    if (strings != 0 && path != nullptr) {
        // The dynamic loader relocates the string table's address in place where the dynamic
        // section is writable (x86-64); elsewhere it is still relative to the load address.
        if (strings < map->l_addr) strings += map->l_addr;
        std::string list = reinterpret_cast<const char *>(strings) + path->d_un.d_val;
        for (size_t begin = 0; begin <= list.size();) {
            size_t end = list.find(':', begin);
            if (end == std::string::npos) end = list.size();
            std::string directory = list.substr(begin, end - begin);
            for (const char *token : {"$ORIGIN", "${ORIGIN}"}) {
                if (directory.compare(0, strlen(token), token) == 0) {
                    directory = origin + directory.substr(strlen(token));
                }
            }
            if (!directory.empty() && directory.find('$') == std::string::npos) {
                directories.push_back(std::filesystem::path(directory).lexically_normal().string());
            }
            begin = end + 1;
        }
    }
    dlclose(program);
    return directories;
}

struct LoadedCodec {
    const FPMOpenImageIOCodecTable *table = nullptr;
    std::string reason;
};

LoadedCodec Load()
{
    LoadedCodec loaded;
    // The first directory that holds the module; without one, the first directory, for the
    // loader to say that the file is not there.
    std::string path;
    for (const std::string &directory : ProgramLibraryDirectories()) {
        std::string candidate = directory + "/" + kFPMOpenImageIOCodecFileName;
        if (path.empty() || access(candidate.c_str(), F_OK) == 0) path = candidate;
        if (access(candidate.c_str(), F_OK) == 0) break;
    }
    std::string why;
    if (path.empty()) {
        why = std::string(kFPMOpenImageIOCodecFileName) + ": this program has no library directory to find it in";
    } else if (void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); module == nullptr) {
        why = dlerror();
    } else if (auto entry = reinterpret_cast<FPMOpenImageIOCodecEntry>(dlsym(module, FPM_OPENIMAGEIO_CODEC_ENTRY));
               entry == nullptr) {
        why = dlerror();
    } else if (const FPMOpenImageIOCodecTable *table = entry();
               table == nullptr || table->version != kFPMOpenImageIOCodecVersion ||
               table->size != sizeof(FPMOpenImageIOCodecTable)) {
        char text[128];
        snprintf(text, sizeof text, ": interface version %u, this program needs %u",
                 table != nullptr ? table->version : 0, kFPMOpenImageIOCodecVersion);
        why = path + text;
    } else {
        loaded.table = table;  // kept loaded until the process ends
        return loaded;
    }
    loaded.reason = "the TIFF, JPEG, OpenEXR, HDR and WebP codecs could not be loaded (" + why + ").";
    return loaded;
}

}  // namespace

const FPMOpenImageIOCodecTable *FPMLoadOpenImageIOCodec(const char **outReason)
{
    static const LoadedCodec sLoaded = Load();
    if (outReason != nullptr) *outReason = sLoaded.reason.c_str();
    return sLoaded.table;
}
