// The segmentation service on the graph engine: rvm at both qualities, at a larger network side
// for accurate and a smaller one for balanced, and the people finding that segments each person
// who is small in the picture again, in a crop of its own.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include "platform/segmentation/crop_pass.h"
#include "platform/segmentation/person_detector.h"
#include "platform/segmentation/person_tracker.h"
#include "platform/segmentation/picture_input.h"
#include "platform/segmentation/rvm_model.h"
#include "platform/segmentation/working_size.h"
#include "platform/segmenter.h"

namespace figsplit {

namespace {

// A detection at this score or more is a person; lower ones put false area on pictures with
// nobody in them.
constexpr float kMinScore = 0.4f;
// A crop's window is this many times the person box's longer side: room for limbs the box
// cut short and for the person to move.
constexpr double kCropFactor = 1.2;
// A crop pass runs only where it shows the person at least this many times larger than the
// whole-picture pass did: for people large in the picture it would add cost and nothing else.
constexpr double kMinCropGain = 2.0;

// How one kind of run segments crops: the model's input side and how many crops a picture (or
// a frame) may take at most, smallest people first.
struct CropPlan {
    int64_t side = 0;
    size_t cap = 0;
};
// Photos: one picture, so crops can afford the whole network side of a photo.
constexpr CropPlan kStillCrops = {512, 8};
// Movies: every crop costs on every frame, so crops run small and few.
constexpr CropPlan kAccurateMovieCrops = {256, 3};
constexpr CropPlan kBalancedMovieCrops = {160, 2};

// The crop model and its buffers: one execution plan for every crop of the run (they all have
// the side `plan.side`).
class CropRunner {
  public:
    CropRunner(std::unique_ptr<RvmModel> model, CropPlan plan)
        : model_(std::move(model)), plan_(plan) {
        input_.resize(static_cast<size_t>(plan.side * plan.side * 3));
    }

    const CropPlan& plan() const { return plan_; }

    // Segments the window of `picture` with `state` and merges the alpha into `matte`. A failure
    // leaves the matte as it was.
    void run(const RgbImage& picture, const CropWindow& window, RvmState& state, GreyImage& matte) {
        cropToInput(picture, window, plan_.side, input_.data());
        std::string error;
        if (!model_->run(input_.data(), plan_.side, plan_.side, 1.0f, state, alpha_, nullptr,
                         error)) {
            state.reset();
            return;
        }
        mergeCropAlpha(alpha_.data.data(), plan_.side, window, matte);
    }

  private:
    std::unique_ptr<RvmModel> model_;
    CropPlan plan_;
    std::vector<float> input_;
    engine::Tensor alpha_;
};

// What people finding adds to the whole-picture matte of one picture or frame. It never fails:
// whatever goes wrong leaves the whole-picture matte.
class PeopleFinder {
  public:
    virtual ~PeopleFinder() = default;
    // `wholeScale`: the whole-picture pass's network side over the picture's long side.
    virtual void refine(const RgbImage& picture, double seconds, double wholeScale,
                        GreyImage& matte) = 0;
};

// Photos: detect, then one crop pass per person small enough to gain, from zero state.
class StillPeopleFinder : public PeopleFinder {
  public:
    StillPeopleFinder(std::unique_ptr<PersonDetector> detector, CropRunner crops)
        : detector_(std::move(detector)), crops_(std::move(crops)) {}

    void refine(const RgbImage& picture, double, double wholeScale, GreyImage& matte) override {
        std::string error;
        if (!detector_->detect(picture, kMinScore, boxes_, error)) return;
        candidates_.clear();
        std::vector<Candidate>& candidates = candidates_;
        for (const PersonBox& box : boxes_) {
            const double side = std::max(box.x1 - box.x0, box.y1 - box.y0);
            const CropWindow window =
                cropWindowAround((box.x0 + box.x1) / 2.0, (box.y0 + box.y1) / 2.0, side,
                                 kCropFactor, picture.width, picture.height);
            if (cropGain(window, crops_.plan().side, wholeScale) < kMinCropGain) continue;
            candidates.push_back({window, static_cast<double>(box.y1 - box.y0)});
        }
        std::stable_sort(
            candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.height < b.height; });
        if (candidates.size() > crops_.plan().cap) candidates.resize(crops_.plan().cap);
        for (const Candidate& candidate : candidates) {
            RvmState fresh;
            crops_.run(picture, candidate.window, fresh, matte);
        }
    }

  private:
    struct Candidate {
        CropWindow window;
        double height;
    };
    std::unique_ptr<PersonDetector> detector_;
    CropRunner crops_;
    std::vector<PersonBox> boxes_;
    std::vector<Candidate> candidates_;
};

// Movies: detection rounds keyed to presentation time, people tracked between them, and each
// tracked person small in the frame segmented in a crop window that follows it, with a
// recurrent state of its own and a window side fixed for as long as the person's size holds.
class MoviePeopleFinder : public PeopleFinder {
  public:
    MoviePeopleFinder(std::unique_ptr<PersonDetector> detector, CropRunner crops)
        : detector_(std::move(detector)), crops_(std::move(crops)) {}

    void refine(const RgbImage& picture, double seconds, double wholeScale,
                GreyImage& matte) override {
        // Frames without a time are taken as following the last one at 30 per second.
        if (!std::isfinite(seconds)) seconds = lastSeconds_ + 1.0 / 30.0;
        if (picture.width != width_ || picture.height != height_) {
            tracker_.reset();
            crops_of_.clear();
            width_ = picture.width;
            height_ = picture.height;
        }
        lastSeconds_ = seconds;
        if (tracker_.roundDue(seconds)) {
            std::string error;
            if (detector_->detect(picture, kMinScore, boxes_, error)) {
                tracker_.update(seconds, boxes_, static_cast<double>(picture.height));
            } else {
                tracker_.skipRound(seconds);
            }
        }

        candidates_.clear();
        std::vector<Candidate>& candidates = candidates_;
        for (const Track& track : tracker_.tracks()) {
            double cx = 0, cy = 0;
            tracker_.predict(track, seconds, cx, cy);
            const CropWindow window =
                cropWindowAround(cx, cy, std::max(track.w, track.h), kCropFactor, width_, height_);
            if (cropGain(window, crops_.plan().side, wholeScale) < kMinCropGain) continue;
            candidates.push_back({&track, cx, cy});
        }
        std::stable_sort(
            candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.track->h < b.track->h; });
        if (candidates.size() > crops_.plan().cap) candidates.resize(crops_.plan().cap);

        // Crops of tracks that ended go with them.
        std::erase_if(crops_of_, [&](const auto& entry) {
            const auto& tracks = tracker_.tracks();
            return std::none_of(tracks.begin(), tracks.end(),
                                [&](const Track& t) { return t.id == entry.first; });
        });
        for (const Candidate& candidate : candidates) {
            const double side = kCropFactor * std::max(candidate.track->w, candidate.track->h);
            TrackCrop& crop = crops_of_[candidate.track->id];
            // A person whose size has changed this much gets a new window side and, with it, a
            // new recurrent state: the old one belongs to the other scale.
            if (crop.side <= 0 || std::abs(side - crop.side) > kResize * crop.side) {
                crop.side = side;
                crop.state.reset();
            }
            const CropWindow window =
                cropWindowAround(candidate.cx, candidate.cy, crop.side, 1.0, width_, height_);
            crops_.run(picture, window, crop.state, matte);
        }
    }

  private:
    // The relative change of a person's size past which its crop starts over.
    static constexpr double kResize = 0.3;
    struct TrackCrop {
        double side = 0;
        RvmState state;
    };
    struct Candidate {
        const Track* track;
        double cx, cy;
    };
    std::vector<Candidate> candidates_;
    std::unique_ptr<PersonDetector> detector_;
    CropRunner crops_;
    PersonTracker tracker_;
    std::map<int64_t, TrackCrop> crops_of_;
    std::vector<PersonBox> boxes_;
    int64_t width_ = 0, height_ = 0;
    double lastSeconds_ = 0;
};

// rvm: the picture at its working size in, alpha at that size out. A sequence segmenter feeds
// the recurrent state from one frame to the next and starts over when the working size changes;
// a single-image segmenter starts every picture from zero state. Each segmenter owns its model
// and its state, and its people finder when it has one.
class RvmSegmenter : public Segmenter {
  public:
    RvmSegmenter(std::unique_ptr<RvmModel> model, bool sequence, RvmSides sides,
                 std::unique_ptr<PeopleFinder> finder)
        : model_(std::move(model)),
          sequence_(sequence),
          sides_(sides),
          finder_(std::move(finder)) {}

    ImageSize inputSize(int64_t width, int64_t height) const override {
        const RvmWorkingSize w = rvmWorkingSize(width, height, sides_);
        return {w.width, w.height};
    }

    bool perform(const RgbImage& upright, GreyImage& matte, std::string& error) override {
        return performFrame(upright, std::numeric_limits<double>::quiet_NaN(), matte, error);
    }

    bool performFrame(const RgbImage& upright, double seconds, GreyImage& matte,
                      std::string& error) override {
        if (!checkPicture(upright, error)) return false;
        const RvmWorkingSize w = rvmWorkingSize(upright.width, upright.height, sides_);
        if (!sequence_ || w.width != last_.width || w.height != last_.height ||
            w.downsampleRatio != last_.downsampleRatio)
            state_.reset();
        last_ = w;
        const float* rgb = input_.convert(upright, w.width, w.height);
        if (!model_->run(rgb, w.height, w.width, w.downsampleRatio, state_, alpha_, nullptr, error))
            return false;
        matteFromAlpha(alpha_.data.data(), w.width, w.height, matte);
        // The finder works on the picture at the matte's size: the picture as given when it
        // already is, else the model's input brought back to bytes.
        if (finder_) {
            if (upright.width == w.width && upright.height == w.height) {
                finder_->refine(upright, seconds, w.downsampleRatio, matte);
            } else {
                working_.width = w.width;
                working_.height = w.height;
                working_.pixels.resize(static_cast<size_t>(w.width * w.height * 3));
                for (size_t k = 0; k < working_.pixels.size(); ++k) {
                    working_.pixels[k] = static_cast<uint8_t>(std::lround(rgb[k] * 255.0f));
                }
                finder_->refine(working_, seconds, w.downsampleRatio, matte);
            }
        }
        return true;
    }

  private:
    std::unique_ptr<RvmModel> model_;
    bool sequence_;
    RvmSides sides_;
    std::unique_ptr<PeopleFinder> finder_;
    RvmState state_;
    RvmWorkingSize last_;
    PictureInput input_;
    engine::Tensor alpha_;
    RgbImage working_;
};

// The people finder for a run, or null when its models cannot be loaded (the run then goes on
// with the whole-picture pass alone).
std::unique_ptr<PeopleFinder> makePeopleFinder(Quality quality, bool sequence) {
    std::string error;
    std::unique_ptr<PersonDetector> detector = PersonDetector::load(error);
    if (!detector) return nullptr;
    std::unique_ptr<RvmModel> cropModel = RvmModel::load(error);
    if (!cropModel) return nullptr;
    if (!sequence) {
        return std::make_unique<StillPeopleFinder>(std::move(detector),
                                                   CropRunner(std::move(cropModel), kStillCrops));
    }
    const CropPlan plan = quality == Quality::balanced ? kBalancedMovieCrops : kAccurateMovieCrops;
    return std::make_unique<MoviePeopleFinder>(std::move(detector),
                                               CropRunner(std::move(cropModel), plan));
}

}  // namespace

SegmenterResult makeSegmenter(Quality quality, bool sequence, SegmenterOptions options) {
    SegmenterResult result;
    const RvmSides sides = quality == Quality::balanced ? kRvmVideoBalanced
                           : sequence                   ? kRvmVideoAccurate
                                                        : kRvmStill;
    std::unique_ptr<RvmModel> model = RvmModel::load(result.error);
    if (!model) return result;
    std::unique_ptr<PeopleFinder> finder =
        options.findEveryPerson ? makePeopleFinder(quality, sequence) : nullptr;
    result.segmenter =
        std::make_unique<RvmSegmenter>(std::move(model), sequence, sides, std::move(finder));
    return result;
}

}  // namespace figsplit
