#pragma once
// Running inputs: one input to one output (the two-path form, and each input of a batch), and the
// batch form itself.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "report/settings.h"

namespace figsplit {

// Runs `inputPath` (absolute) into `outputPath` (absolute) in image or video mode by the input's
// extension. Returns 0; a failure goes through fail(). `kept`: models kept between runs, or null.
int runOne(const Settings& settings, const std::string& inputPath, const std::string& outputPath,
           std::shared_ptr<KeptModels> kept = nullptr);

// Ends the run with its error line when `--threads` or `--people` was given a value it does not
// take (both forms check these before any work).
void failOnBadValues(const CommandLine& commandLine);

// A batch runs up to this many photos side by side (each lane holds models of its own).
inline constexpr int kPhotoLanes = 2;
// Photos larger than this run alone: a photo's run holds about 5 bytes a pixel beside the models
// (10 for HEIC while it decodes), so two of this size at once stay below what one photo of the
// largest size taken holds.
inline constexpr int64_t kLanePixels = 24'000'000;
// The threads of each lane for a budget of `budget` threads: as many lanes as the budget has
// threads, up to kPhotoLanes, the threads shared out as evenly as they go.
std::vector<int> laneShares(int budget);

// `figsplit --batch DIR [OPTION...] INPUT...`: the exit status.
int runBatch(int argc, char** argv);

}  // namespace figsplit
