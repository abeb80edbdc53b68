#pragma once
// The person-segmentation service. A Segmenter turns an upright RGB picture into a matte of
// one byte per pixel (0 background ... 255 person) at the service's own size.
//
// Ownership and threading: the caller owns the Segmenter and calls it from one thread at a time.
// A sequence segmenter (video) carries state from one perform to the next (rvm's recurrent
// state, reset when the input size changes); a single-image segmenter starts fresh every time.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/image.h"

namespace figsplit {

enum class Quality : int { accurate = 0, balanced = 1 };

// Number formats of the model's arithmetic: `automatic` lets the engine run convolutions in
// bfloat16 where the CPU makes that faster (matrix units), `fp32` keeps everything in fp32.
enum class Precision : int { automatic = 0, fp32 = 1 };

struct ImageSize {
    int64_t width = 0;
    int64_t height = 0;
};

class Segmenter {
  public:
    virtual ~Segmenter() = default;

    // The size at which the service wants a picture of width x height; callers that scale the
    // picture themselves should scale it to this size to avoid a second resample.
    virtual ImageSize inputSize(int64_t width, int64_t height) const = 0;

    // Segments one upright picture. Returns false with a readable reason on failure. On success
    // `matte` holds the result; a matte of width 0 means the service produced no observation.
    virtual bool perform(const RgbImage& upright, GreyImage& matte, std::string& error) = 0;

    // The same for a frame of a sequence shown at `seconds` (its presentation time, NaN when
    // unknown): a sequence segmenter may schedule work by time. The default ignores the time.
    virtual bool performFrame(const RgbImage& upright, double seconds, GreyImage& matte,
                              std::string& error) {
        (void)seconds;
        return perform(upright, matte, error);
    }
};

struct SegmenterResult {
    std::unique_ptr<Segmenter> segmenter;  // null when the model could not be loaded
    std::string error;                     // why, when segmenter is null
};

// The models and their execution plans, kept from one segmenter to the next: the segmenters of a
// run over many inputs share them, so that each model is loaded and planned once and a size met
// before is not planned again. A segmenter made with them computes exactly what one made without
// computes. Shared by the segmenters made with it; use them one at a time.
class KeptModels;
std::shared_ptr<KeptModels> makeKeptModels();

// What the service does beyond segmenting the whole picture.
struct SegmenterOptions {
    // true: a person detector finds the people in the picture, and those small in it are
    // segmented again, each in a crop of its own at a larger scale, merged into the matte by
    // per-pixel maximum. false: the whole-picture pass alone (`--people main`; benchmarks and
    // tests compare the two).
    bool findEveryPerson = true;
    // automatic: bfloat16 convolutions where the CPU multiplies them faster; fp32: fp32 throughout.
    Precision precision = Precision::automatic;
    // Null: the segmenter loads its models and plans for itself, and they go with it.
    std::shared_ptr<KeptModels> kept;
};

// rvm at both qualities: accurate at network long side 640 for video (working long side 960) and
// 512 for single pictures (working long side 1024), balanced at network long side 320 (working
// long side 960). `sequence` keeps recurrent state between performs.
SegmenterResult makeSegmenter(Quality quality, bool sequence, SegmenterOptions options = {});

// The arithmetic the model runs in with `precision` on this machine: "bf16" when some of its
// convolutions run in bfloat16, else "fp32". The two give slightly different mattes, so a movie's
// parts made on different machines record it.
const char* arithmeticPlan(Precision precision);

}  // namespace figsplit
