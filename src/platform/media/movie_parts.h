#pragma once
// Movie parts (one span of a source each, written by the matte writer with a part tag) and
// their join into one movie by stream copy: the packets are copied as they are, not decoded.
#include <cstdint>
#include <string>
#include <vector>

namespace figsplit {

struct MoviePartFacts {
    std::string tag;         // the part tag (movie.h's kPartTagKey); empty when there is none
    bool hasVideo = false;   // false: a part that holds no frame
    std::string codecSetup;  // codec, size, pixel format, colour tags and headers, as text
};

// Opens `path` and reads what the join checks. False with the library's text in `error` when
// it cannot be read as a movie.
bool readMoviePart(const std::string& path, MoviePartFacts& facts, std::string& error);

// Writes one QuickTime movie holding the video packets of every part in `parts` (in order;
// parts without video are skipped) in a stream of time base 1 / `timescale`, whose movie
// timescale is the same, as the matte writer's (the muxer raises a track timescale below 10000,
// and the packets are rescaled to it): times, durations, key frames and the edit list of a late
// first frame come out as the writer would have written them in one run. Written to
// `descriptor` when it is open (read, write, seek; left open), else to `path`. The times must
// increase from part to part, else the join fails saying so. `frames` counts the packets.
// On failure `writing` tells whether the output could not be written (else a part could not be
// read or does not follow the one before).
bool joinMovieParts(const std::vector<std::string>& parts, int32_t timescale,
                    const std::string& path, int descriptor, int64_t& frames, std::string& error,
                    bool& writing);

}  // namespace figsplit
