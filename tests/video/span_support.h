#pragma once
// What the tests of movies in spans share: a joined movie compared with the whole run's.
#include <string>

namespace figsplit::testing {

// The joined movie is what the whole run wrote: the same frames at the same times with the same
// durations, the same edit list, track and movie durations and time base, no part tag; and its
// mattes match: per frame IoU of >= 128 at least `leastIou`, their mean at least `meanIou`.
void expectSameMovie(const std::string& whole, const std::string& joined, int64_t width,
                     int64_t height, double leastIou, double meanIou);

// The bytes of the movie's edit list box ("elst" and what follows it), empty when it has none.
std::string editList(const std::string& path);

}  // namespace figsplit::testing
