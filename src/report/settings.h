#pragma once
// The run settings read from the command line. Set once by the option loop, read-only after.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/segmenter.h"

namespace figsplit {

// A span of media time in seconds, start < end, both bounds inclusive when tested.
struct TimeRange {
    double start = 0;
    double end = 0;
    friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

// The part of a movie one run writes: the frames at times t with start <= t < end (and, when
// start is 0, every frame before 0 as well), so that adjacent parts hold every frame once.
struct MovieSpan {
    double start = 0;
    double end = 0;
    // Not an option: how long before start the warm-up begins (chosen by measurement with
    // quality_bench --spans; benchmarks vary it).
    double warmUpSeconds = 2.0;
    friend bool operator==(const MovieSpan&, const MovieSpan&) = default;
};

enum class People : int { all = 0, main = 1 };

struct Settings {
    int64_t longEdge = 960;                        // at least 64
    Quality quality = Quality::accurate;           // video mode only
    int64_t smoothRadius = 2;                      // 0 ... 2
    std::optional<std::vector<TimeRange>> ranges;  // absent differs from present and empty
    // Video mode: the source picture with the matte as its alpha instead of the grey matte.
    bool cutout = false;
    std::optional<MovieSpan> span;               // video mode only; absent: the whole movie
    Precision precision = Precision::automatic;  // both modes
    // Threads a run may keep busy, both modes: 0 sizes them from the CPUs the process may use.
    int64_t threads = 0;
    // Both modes: every person in the picture (the people finding), or the whole-picture pass
    // alone, which keeps the main subject and leaves out people small in the picture.
    People people = People::all;
};

}  // namespace figsplit
