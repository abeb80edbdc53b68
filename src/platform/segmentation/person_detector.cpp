// NanoDet's input and heads: the picture in as BGR normalised with the training set's mean and
// deviation, channels first; out, per cell of the three heads, 80 class logits and for each side
// of the box an 11-bin distribution of its distance from the cell centre, in strides. The graph's
// own tail (a sigmoid, reshapes and transposes to [cells, 80] and [cells, 44]) is not run: the
// heads are read straight from the last convolutions and decoded here.
#include "platform/segmentation/person_detector.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/segmentation/embedded_models.h"
#include "platform/segmentation/picture_input.h"

namespace figsplit {

namespace nanodet {

void cellFromLogits(const float* raw, float* out) {
    out[0] = 1.0f / (1.0f + std::exp(-raw[0]));
    const float* bins = raw + kClasses;
    for (int side = 0; side < 4; ++side) {
        const float* logit = bins + side * kBins;
        float* p = out + 1 + side * kBins;
        const float top = *std::max_element(logit, logit + kBins);
        float sum = 0.0f;
        for (int b = 0; b < kBins; ++b) {
            p[b] = std::exp(logit[b] - top);
            sum += p[b];
        }
        for (int b = 0; b < kBins; ++b) p[b] /= sum;
    }
}

PersonBox cellBox(const float* cell, int64_t x, int64_t y, int stride) {
    float distance[4];
    for (int side = 0; side < 4; ++side) {
        const float* p = cell + 1 + side * kBins;
        float expected = 0.0f;
        for (int b = 0; b < kBins; ++b) expected += p[b] * static_cast<float>(b);
        distance[side] = expected * static_cast<float>(stride);
    }
    const float cx = (static_cast<float>(x) + 0.5f) * static_cast<float>(stride);
    const float cy = (static_cast<float>(y) + 0.5f) * static_cast<float>(stride);
    const float side = static_cast<float>(PersonDetector::kSide);
    PersonBox b;
    b.x0 = std::clamp(cx - distance[0], 0.0f, side);
    b.y0 = std::clamp(cy - distance[1], 0.0f, side);
    b.x1 = std::clamp(cx + distance[2], 0.0f, side);
    b.y1 = std::clamp(cy + distance[3], 0.0f, side);
    b.score = cell[0];
    return b;
}

float iou(const PersonBox& a, const PersonBox& b) {
    const float w = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
    const float h = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
    if (w <= 0.0f || h <= 0.0f) return 0.0f;
    const float inter = w * h;
    const float areaA = (a.x1 - a.x0) * (a.y1 - a.y0), areaB = (b.x1 - b.x0) * (b.y1 - b.y0);
    const float all = areaA + areaB - inter;
    return all > 0.0f ? inter / all : 0.0f;
}

void suppressOverlaps(std::vector<PersonBox>& boxes, float threshold,
                      std::vector<char>& suppressed) {
    // Ties broken by position, so that the result does not depend on the sort (std::sort
    // allocates nothing, unlike a stable sort).
    std::sort(boxes.begin(), boxes.end(), [](const PersonBox& a, const PersonBox& b) {
        if (a.score != b.score) return a.score > b.score;
        if (a.y0 != b.y0) return a.y0 < b.y0;
        if (a.x0 != b.x0) return a.x0 < b.x0;
        if (a.y1 != b.y1) return a.y1 < b.y1;
        return a.x1 < b.x1;
    });
    suppressed.assign(boxes.size(), 0);
    size_t kept = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (suppressed[i]) continue;
        for (size_t j = i + 1; j < boxes.size(); ++j)
            if (!suppressed[j] && iou(boxes[i], boxes[j]) > threshold) suppressed[j] = 1;
        boxes[kept++] = boxes[i];
    }
    boxes.resize(kept);
}

}  // namespace nanodet

namespace {

// The heads, read before the graph's post-processing: [1, cells, cells, 124] at strides 8, 16
// and 32.
const char* const kHeadNodes[nanodet::kLevels] = {
    "PartitionedCall/Add_29", "PartitionedCall/Add_33", "PartitionedCall/Add_37"};
constexpr int kHeadChannels = nanodet::kClasses + 4 * nanodet::kBins;

// Per channel in the network's order (blue, green, red): the training set's mean and deviation.
constexpr float kMean[3] = {103.53f, 116.28f, 123.675f};
constexpr float kDeviation[3] = {57.375f, 57.12f, 58.395f};

// A tile box this close to an edge the tile shares with the rest of the picture (network pixels,
// 3 % of the tile) is a person the tile cuts: the whole picture or the neighbouring tile sees it
// whole. The network's box of a cut person tends to stop a few pixels short of the cut.
constexpr float kEdgeMargin = 12.0f;

struct Region {
    int64_t x = 0, y = 0, w = 0, h = 0;
    bool innerBefore = false, innerAfter = false;  // tile edges inside the picture, along its
    bool horizontal = true;                        // long side (x when horizontal)
};

// The whole picture, then the square tiles along the long side. Tiles overlap by at least an
// eighth of their side; there are none for a nearly square picture.
int regionsOf(int64_t width, int64_t height, Region* regions, int capacity) {
    int n = 0;
    regions[n++] = Region{0, 0, width, height, false, false, true};
    const int64_t shortSide = std::min(width, height), longSide = std::max(width, height);
    if (static_cast<double>(longSide) <=
        PersonDetector::kSquareEnough * static_cast<double>(shortSide))
        return n;
    const double ratio = static_cast<double>(longSide) / static_cast<double>(shortSide);
    const int tiles =
        std::clamp(static_cast<int>(std::ceil((ratio - 0.125) / 0.875)), 2, capacity - 1);
    for (int t = 0; t < tiles; ++t) {
        const int64_t offset = (longSide - shortSide) * t / (tiles - 1);
        Region r;
        r.horizontal = width >= height;
        r.x = r.horizontal ? offset : 0;
        r.y = r.horizontal ? 0 : offset;
        r.w = r.h = shortSide;
        r.innerBefore = t > 0;
        r.innerAfter = t + 1 < tiles;
        regions[n++] = r;
    }
    return n;
}

// Source coordinate of output index i for a half-pixel-centre resample of `source` cells to
// `target`, clamped to the source.
float sourceAt(int64_t i, int64_t source, int64_t target) {
    const float f =
        (static_cast<float>(i) + 0.5f) * static_cast<float>(source) / static_cast<float>(target) -
        0.5f;
    return std::clamp(f, 0.0f, static_cast<float>(source - 1));
}

}  // namespace

std::unique_ptr<PersonDetector> PersonDetector::load(std::string& error,
                                                     engine::EngineOptions options) {
    options.outputs.assign(std::begin(kHeadNodes), std::end(kHeadNodes));
    // The precision is the caller's: in bfloat16 (on AMX) a look costs about half as much, and
    // the scores move by up to a hundredth, which the same people found on the test pictures and
    // the several-people scene bear out; fp32 gives the same boxes on every CPU kind.
    std::unique_ptr<engine::Model> model = loadEmbeddedModel(ModelKind::nanodet, error, options);
    if (!model) return nullptr;
    return std::make_unique<PersonDetector>(std::move(model));
}

PersonDetector::PersonDetector(std::unique_ptr<engine::Model> model) : model_(std::move(model)) {}

void PersonDetector::setUpRun() {
    if (inputs_.size() == 1) return;
    inputs_.assign(1, engine::Input{});
    inputs_[0].name = "input_1";
    inputs_[0].shape = {1, 3, kSide, kSide};
    outputs_.assign(std::begin(kHeadNodes), std::end(kHeadNodes));
    results_ = {&heads_[0], &heads_[1], &heads_[2]};
}

bool PersonDetector::prepare(std::string& error) {
    setUpRun();
    inputs_[0].data = nullptr;
    if (!model_->prepare(inputs_, outputs_, error)) {
        error = "person detector: " + error;
        return false;
    }
    return true;
}

bool PersonDetector::runHeads(const RgbImage& picture, int64_t rx, int64_t ry, int64_t rw,
                              int64_t rh, std::string& error) {
    if (!checkPicture(picture, error)) {
        error = "person detector: " + error;
        return false;
    }
    if (rw < 1 || rh < 1 || rx < 0 || ry < 0 || rx + rw > picture.width ||
        ry + rh > picture.height) {
        error = "person detector: region outside the picture";
        return false;
    }
    const int64_t plane = kSide * kSide;
    if (input_.size() != static_cast<size_t>(3 * plane))
        input_.resize(static_cast<size_t>(3 * plane));
    if (left_.size() != static_cast<size_t>(kSide)) {
        left_.resize(static_cast<size_t>(kSide));
        right_.resize(static_cast<size_t>(kSide));
        weight_.resize(static_cast<size_t>(kSide));
    }
    for (int64_t x = 0; x < kSide; ++x) {
        const float f = sourceAt(x, rw, kSide);
        const int64_t x0 = static_cast<int64_t>(f);
        left_[x] = (rx + x0) * 3;
        right_[x] = (rx + std::min(x0 + 1, rw - 1)) * 3;
        weight_[x] = f - static_cast<float>(x0);
    }
    const uint8_t* src = picture.pixels.data();
    const int64_t rowBytes = picture.width * 3;
    float* out = input_.data();
    float scale[3], shift[3];
    for (int c = 0; c < 3; ++c) {
        scale[c] = 1.0f / kDeviation[c];
        shift[c] = -kMean[c] / kDeviation[c];
    }
#pragma omp parallel for
    for (int64_t y = 0; y < kSide; ++y) {
        const float f = sourceAt(y, rh, kSide);
        const int64_t y0 = static_cast<int64_t>(f);
        const float dy = f - static_cast<float>(y0);
        const uint8_t* top = src + (ry + y0) * rowBytes;
        const uint8_t* bottom = src + (ry + std::min(y0 + 1, rh - 1)) * rowBytes;
        for (int64_t x = 0; x < kSide; ++x) {
            const int64_t l = left_[x], r = right_[x];
            const float dx = weight_[x];
            for (int c = 0; c < 3; ++c) {
                const float t = top[l + c] + (top[r + c] - top[l + c]) * dx;
                const float b = bottom[l + c] + (bottom[r + c] - bottom[l + c]) * dx;
                // RGB in, blue first out
                out[(2 - c) * plane + y * kSide + x] =
                    (t + (b - t) * dy) * scale[2 - c] + shift[2 - c];
            }
        }
    }
    setUpRun();
    inputs_[0].data = input_.data();
    if (!model_->run(inputs_, outputs_, results_, error)) {
        error = "person detector: " + error;
        return false;
    }
    for (int level = 0; level < nanodet::kLevels; ++level) {
        const int64_t cells = kSide / nanodet::kStrides[level];
        const std::vector<int64_t> expected = {1, cells, cells, kHeadChannels};
        if (heads_[level].shape != expected) {
            error = "person detector: head " + std::to_string(level) + " has an unexpected shape";
            return false;
        }
    }
    return true;
}

bool PersonDetector::detect(const RgbImage& picture, float minScore, std::vector<PersonBox>& boxes,
                            std::string& error, bool wholeWhenTiled) {
    boxes.clear();
    if (!checkPicture(picture, error)) {
        error = "person detector: " + error;
        return false;
    }
    if (!(minScore >= 0.0f && minScore <= 1.0f)) {
        error = "person detector: the score threshold must be in 0..1";
        return false;
    }
    constexpr int kMaxRegions = 16;
    Region regions[kMaxRegions];
    const int count = regionsOf(picture.width, picture.height, regions, kMaxRegions);
    const size_t cellsPerRun = 52 * 52 + 26 * 26 + 13 * 13;
    if (candidates_.capacity() < cellsPerRun * static_cast<size_t>(count))
        candidates_.reserve(cellsPerRun * static_cast<size_t>(count));
    candidates_.clear();
    // sigmoid(logit) >= minScore, without an exponential per cell
    const float minLogit = minScore <= 0.0f   ? -INFINITY
                           : minScore >= 1.0f ? INFINITY
                                              : std::log(minScore / (1.0f - minScore));
    const float side = static_cast<float>(kSide);
    const float width = static_cast<float>(picture.width);
    const float height = static_cast<float>(picture.height);
    for (int k = !wholeWhenTiled && count > 1 ? 1 : 0; k < count; ++k) {
        const Region& r = regions[k];
        if (!runHeads(picture, r.x, r.y, r.w, r.h, error)) return false;
        const float sx = static_cast<float>(r.w) / side, sy = static_cast<float>(r.h) / side;
        for (int level = 0; level < nanodet::kLevels; ++level) {
            const int stride = nanodet::kStrides[level];
            const int64_t cells = kSide / stride;
            const float* head = heads_[level].data.data();
            for (int64_t c = 0; c < cells * cells; ++c) {
                const float* raw = head + c * kHeadChannels;
                if (!(raw[0] >= minLogit)) continue;
                float cell[nanodet::kCellValues];
                nanodet::cellFromLogits(raw, cell);
                if (!(cell[0] >= minScore)) continue;
                const PersonBox b = nanodet::cellBox(cell, c % cells, c / cells, stride);
                const float before = r.horizontal ? b.x0 : b.y0;
                const float after = r.horizontal ? b.x1 : b.y1;
                if ((r.innerBefore && before <= kEdgeMargin) ||
                    (r.innerAfter && after >= side - kEdgeMargin))
                    continue;
                if (b.x1 <= b.x0 || b.y1 <= b.y0) continue;
                PersonBox p;  // clamped again: the scaling may round past the edge
                p.x0 = std::clamp(static_cast<float>(r.x) + b.x0 * sx, 0.0f, width);
                p.x1 = std::clamp(static_cast<float>(r.x) + b.x1 * sx, 0.0f, width);
                p.y0 = std::clamp(static_cast<float>(r.y) + b.y0 * sy, 0.0f, height);
                p.y1 = std::clamp(static_cast<float>(r.y) + b.y1 * sy, 0.0f, height);
                p.score = b.score;
                candidates_.push_back(p);
            }
        }
    }
    // A picture full of low-scored cells (a threshold near zero) would make the suppression
    // quadratic in thousands of boxes: only the best ones compete.
    constexpr size_t kMaxCandidates = 2000;
    if (candidates_.size() > kMaxCandidates) {
        std::nth_element(candidates_.begin(), candidates_.begin() + kMaxCandidates,
                         candidates_.end(),
                         [](const PersonBox& a, const PersonBox& b) { return a.score > b.score; });
        candidates_.resize(kMaxCandidates);
    }
    nanodet::suppressOverlaps(candidates_, kNmsIou, suppressed_);
    boxes.assign(candidates_.begin(), candidates_.end());
    return true;
}

}  // namespace figsplit
