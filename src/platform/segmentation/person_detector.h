#pragma once
// The person detector: NanoDet (an 80-class object detector, of which only "person" is read) on
// the graph engine. It finds people the matting network misses (groups, people far away), so
// that each can be segmented again at a larger scale.
//
// The network sees a fixed 416 x 416 picture. A wide picture squashed to that size loses its
// small people, so `detect` runs the network on the whole picture and on square tiles along the
// long side, and merges the boxes by non-maximum suppression.
//
// Use from one thread at a time. Buffers are kept from call to call: a stream of pictures of one
// size allocates nothing after the first call.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/image.h"

namespace figsplit {

// A person found in a picture, in the picture's pixel coordinates (x1, y1 exclusive edges,
// floats), with the detector's score in 0..1.
struct PersonBox {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float score = 0;
};

class PersonDetector {
  public:
    static constexpr int64_t kSide = 416;  // the network's input, square
    // Two boxes overlapping more than this (intersection over union) are one person: the
    // lower-scored one goes. High enough to keep two people one behind the other, low enough to
    // join the boxes the whole picture and a tile give of one person.
    static constexpr float kNmsIou = 0.6f;
    // A picture whose long side is at most this many times its short side is not tiled.
    static constexpr float kSquareEnough = 1.2f;

    // In `options.precision`: fp32 unless the caller asks for the automatic precision.
    static std::unique_ptr<PersonDetector> load(std::string& error,
                                                engine::EngineOptions options = {
                                                    .precision = engine::Precision::fp32});
    explicit PersonDetector(std::unique_ptr<engine::Model> model);
    PersonDetector(const PersonDetector&) = delete;  // the run arguments point into the object
    PersonDetector& operator=(const PersonDetector&) = delete;

    // Builds the network's execution plan now rather than on the first detection (its input
    // never changes size), so that it can be done ahead, on a thread of its own. False with a
    // reason on failure.
    bool prepare(std::string& error);

    // Runs the detector on the whole picture and on square tiles whose side is the picture's
    // short side, laid along the long side with overlap (none when the picture is nearly
    // square); drops tile boxes touching an inner tile edge; NMS over all; returns person boxes
    // with score >= minScore, best first. False with a reason on failure.
    // `wholeWhenTiled` false skips the look at the whole picture when there are tiles: for a
    // caller that wants only the people who lie whole in a tile (small enough to segment again),
    // it adds nothing but its cost.
    bool detect(const RgbImage& picture, float minScore, std::vector<PersonBox>& boxes,
                std::string& error, bool wholeWhenTiled = true);

    // One run of the network on a region of the picture (stretched to 416 x 416): the heads at
    // strides 8, 16 and 32, each [1, 416/stride, 416/stride, 124] (80 class logits, then 4 x 11
    // distance-bin logits per cell). For tests and benchmarks; `detect` uses it.
    bool runHeads(const RgbImage& picture, int64_t regionX, int64_t regionY, int64_t regionW,
                  int64_t regionH, std::string& error);
    const engine::Tensor& head(int level) const { return heads_[level]; }

    engine::Model& model() { return *model_; }

  private:
    void setUpRun();  // the run's names and result pointers, once

    std::unique_ptr<engine::Model> model_;
    std::vector<float> input_;  // [1, 3, 416, 416] BGR, normalised
    std::vector<int64_t> left_, right_;
    std::vector<float> weight_;
    std::vector<engine::Input> inputs_;
    std::vector<std::string> outputs_;
    engine::Tensor heads_[3];
    std::vector<engine::Tensor*> results_;
    std::vector<PersonBox> candidates_;
    std::vector<char> suppressed_;
};

namespace nanodet {

constexpr int kLevels = 3;
constexpr int kStrides[kLevels] = {8, 16, 32};
constexpr int kClasses = 80;
constexpr int kBins = 11;                   // per side: distances 0..10 strides
constexpr int kCellValues = 1 + 4 * kBins;  // person score, then left, top, right, bottom bins

// One cell's raw head values (80 class logits, 44 bin logits) as the person score (sigmoid) and
// each side's bin probabilities (softmax over its 11 bins): `out` holds kCellValues floats.
void cellFromLogits(const float* raw, float* out);

// The box of one cell (values as cellFromLogits makes them) at column `x`, row `y` of a level of
// `stride`, in network pixels: each side's distance is its expected bin times the stride, from
// the cell centre ((i + 0.5) * stride); clipped to the network's square.
PersonBox cellBox(const float* cell, int64_t x, int64_t y, int stride);

// Intersection over union of two boxes (0 when either is empty).
float iou(const PersonBox& a, const PersonBox& b);

// Sorts `boxes` best first and removes every box that overlaps a better one by more than
// `threshold`. `suppressed` is working memory.
void suppressOverlaps(std::vector<PersonBox>& boxes, float threshold,
                      std::vector<char>& suppressed);

}  // namespace nanodet

}  // namespace figsplit
