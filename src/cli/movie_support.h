#pragma once
// The movie module, loaded on first use (see video/movie_entry.h).
#include "video/movie_entry.h"

namespace figsplit {

// The module's table; loads the module the first time. When it cannot be loaded the run fails
// with one line that names the file and the loader's reason.
const MovieEntry& movieSupport();

}  // namespace figsplit
