#include "cli/movie_support.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "cli/options.h"
#include "report/report.h"

namespace figsplit {

namespace {

// Where the module may be, relative to the program's own directory: beside it (the build tree),
// and where an install puts it.
constexpr const char* kModulePlaces[] = {"/figsplit-movies.so",
                                         "/../lib/figsplit/figsplit-movies.so"};

std::string programDirectory() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    const std::string program(path, static_cast<size_t>(length));
    const size_t slash = program.rfind('/');
    return slash == std::string::npos ? "." : program.substr(0, slash);
}

const MovieEntry* loadModule() {
    const std::string directory = programDirectory();
    std::string firstError;
    for (const char* place : kModulePlaces) {
        const std::string path = directory + place;
        // The module stays loaded for the life of the process (the C library unloads it at exit):
        // its libraries keep threads and state that must not go while anything may use them.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* reason = ::dlerror();
            const std::string error = reason != nullptr ? reason : path + ": cannot be loaded";
            // A module that is there but does not load (a library it needs is missing) is the
            // one to name; otherwise the first place looked at.
            if (::access(path.c_str(), F_OK) == 0)
                fail("movie support could not be loaded: " + escapeControlCharacters(error));
            if (firstError.empty()) firstError = error;
            continue;
        }
        using EntryFunction = const MovieEntry* (*)();
        const auto entry = reinterpret_cast<EntryFunction>(::dlsym(handle, kMovieEntrySymbol));
        const MovieEntry* table = entry != nullptr ? entry() : nullptr;
        if (table == nullptr || table->version != MovieEntry::kVersion) {
            fail("movie support: " + escapeControlCharacters(path) +
                 " comes from another build of figsplit");
        }
        return table;
    }
    fail("movie support could not be loaded: " + escapeControlCharacters(firstError));
}

}  // namespace

const MovieEntry& movieSupport() {
    // Loaded once; a failure throws out of the initialisation, which is tried again next time.
    static const MovieEntry* const table = loadModule();
    return *table;
}

}  // namespace figsplit
