#include "video/movie_entry.h"

#include "video/join.h"
#include "video/video_mode.h"

extern "C" __attribute__((visibility("default"))) const figsplit::MovieEntry* figsplitMovieEntry() {
    static const figsplit::MovieEntry entry{figsplit::MovieEntry::kVersion, &figsplit::runVideoMode,
                                            &figsplit::runJoin};
    return &entry;
}
