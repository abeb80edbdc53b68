#pragma once
// Movies and the join live in a module of their own (figsplit-movies.so), which the program
// loads only when a run meets a movie: FFmpeg's libraries and their codecs, over a hundred
// shared libraries, then load only for runs that use them, and a photo's run starts in a few
// milliseconds instead of about thirty. The module finds everything else it calls in the
// program, which exports its symbols; this table is all the program calls in the module.
#include <memory>
#include <string>
#include <vector>

#include "report/settings.h"

namespace figsplit {

struct MovieEntry {
    // Raised whenever the table changes, so that a module from another build is refused.
    static constexpr int kVersion = 1;
    int version = kVersion;
    int (*runVideoMode)(const Settings& settings, const std::string& inputPath,
                        const std::string& outputPath, std::shared_ptr<KeptModels> kept);
    int (*runJoin)(const std::string& outputPath, const std::vector<std::string>& partPaths);
};

// The module's one exported function, by this name: its table.
inline constexpr const char* kMovieEntrySymbol = "figsplitMovieEntry";

}  // namespace figsplit

extern "C" const figsplit::MovieEntry* figsplitMovieEntry();
