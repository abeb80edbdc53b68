// The segmentation service on the graph engine: rvm at both qualities, at a larger network side
// for accurate and a smaller one for balanced, and the people finding that segments each person
// who is small in the picture again, in a crop of its own.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/cpu_budget.h"
#include "platform/engine/precision.h"
#include "platform/engine/thread_tuner.h"
#include "platform/segmentation/crop_pass.h"
#include "platform/segmentation/person_detector.h"
#include "platform/segmentation/person_tracker.h"
#include "platform/segmentation/picture_input.h"
#include "platform/segmentation/rvm_model.h"
#include "platform/segmentation/working_size.h"
#include "platform/segmenter.h"
#include "platform/thread_delay.h"

namespace figsplit {

namespace {

// A detection at this score or more is a person; lower ones put false area on pictures with
// nobody in them.
constexpr float kMinScore = 0.4f;
// A crop's window is this many times the person box's longer side: room for limbs the box
// cut short and for the person to move.
constexpr double kCropFactor = 1.2;

// Photos: one picture, so crops can afford a large side and a large magnification. One side
// only: each side is an execution plan to build (about as long as two 256 crops take), more
// than a 128 side would save on the smallest people. Up to six crops, whatever the photo's shape
// (a budget of twice the whole pass's pixels gave a 16:9 photo four, and its 10-20 % people
// scored 0.835 instead of 0.872 on the several-people scene). A person the whole pass holds
// half of its box still gains from a crop, so photos crop up to 0.7 held.
constexpr CropPlan kStillCrops = {{256, 0, 0}, 3.0, 0.7, 6};
// Movies: every crop costs on every frame, so crops run small and few: at most 3 (accurate) and
// 2 (balanced) per frame, for every person small enough to gain, however well the whole matte
// holds them. Gating movie crops by coverage lost quality on the several-people scene (crops up
// to 0.6 held, a quarter of the whole pass's pixels: balanced 10-20 % people 0.347 instead of
// 0.476, 30 % and more 0.837 instead of 0.862; accurate 5-10 % 0.500 instead of 0.526): the
// blurred whole matte of balanced fills a small person's box without holding the person.
constexpr CropPlan kAccurateMovieCrops = {{128, 192, 256}, 2.0, 2.0, 3};
constexpr CropPlan kBalancedMovieCrops = {{96, 128, 192}, 2.0, 2.0, 2};
// Detection rounds in movies: a round costs about one accurate frame, four balanced ones.
constexpr TrackerSettings kAccurateRounds = {1.0, 0.5, 0.25, 1.5, 0.3};
constexpr TrackerSettings kBalancedRounds = {2.0, 1.0, 0.5, 2.0, 0.3};
// The closer look for small people in movies: one tile every this many frames (0: none). A tile
// costs a third of a round; every fourth frame, the 8 tiles of a 960x540 frame take 32 frames,
// well inside the time a track is held unfound. Balanced, whose frames cost a quarter of
// accurate's, goes without.
constexpr int64_t kAccurateCloserLook = 4;
constexpr int64_t kBalancedCloserLook = 0;

// The closer look's tiles, as a share of the picture's short side, overlapping by an eighth of a
// tile: a 4:3 picture takes 6 tiles, a 16:9 one 8. (Tiles of half the short side overlapping by a
// quarter took 12 and 15 for the same scores on the several-people scene; people too large to
// lie whole in some tile are the first look's.) At 0.6 of the short side, the 5-10 % people scored
// 0.61 instead of 0.70.
constexpr double kFineShare = 0.55;

}  // namespace

// The models kept between segmenters, for each precision: rvm's engine model (with the plans it
// keeps) and prepared person detectors, lent to one finder at a time.
class KeptModels {
  public:
    std::shared_ptr<engine::Model> rvm(Precision precision, std::string& error) {
        std::lock_guard lock(mutex_);
        std::shared_ptr<engine::Model>& kept = rvm_[slot(precision)];
        if (!kept) {
            std::unique_ptr<RvmModel> loaded = RvmModel::load(error, engineOptions(precision));
            if (loaded) kept = loaded->sharedModel();
        }
        return kept;
    }

    std::unique_ptr<PersonDetector> takeDetector(Precision precision) {
        std::lock_guard lock(mutex_);
        auto& detectors = detectors_[slot(precision)];
        if (detectors.empty()) return nullptr;
        std::unique_ptr<PersonDetector> detector = std::move(detectors.back());
        detectors.pop_back();
        return detector;
    }

    void giveBack(Precision precision, std::unique_ptr<PersonDetector> detector) {
        std::lock_guard lock(mutex_);
        detectors_[slot(precision)].push_back(std::move(detector));
    }

    static engine::EngineOptions engineOptions(Precision precision) {
        engine::EngineOptions options;
        options.precision =
            precision == Precision::fp32 ? engine::Precision::fp32 : engine::Precision::automatic;
        return options;
    }

  private:
    static int slot(Precision precision) { return precision == Precision::fp32 ? 1 : 0; }

    std::mutex mutex_;
    // By precision: automatic, fp32.
    std::shared_ptr<engine::Model> rvm_[2];
    std::vector<std::unique_ptr<PersonDetector>> detectors_[2];
};

std::shared_ptr<KeptModels> makeKeptModels() {
    return std::make_shared<KeptModels>();
}

namespace {

// A person detector that goes back to the kept models, when it came from them, once its finder
// is done with it.
struct DetectorReturn {
    std::shared_ptr<KeptModels> kept;
    Precision precision = Precision::automatic;
    void operator()(PersonDetector* detector) const {
        std::unique_ptr<PersonDetector> owned(detector);
        if (kept && owned) kept->giveBack(precision, std::move(owned));
    }
};
using LentDetector = std::unique_ptr<PersonDetector, DetectorReturn>;

// The crop passes, one runner per input side (each with an execution plan of its own), made when
// first needed, and their buffers.
class CropRunners {
  public:
    explicit CropRunners(CropPlan plan) : plan_(plan) {}

    // Crops run on the engine model of `model` (the whole-picture pass's) rather than on models
    // of their own: the weights are loaded once, and only the plans for the crop sides are
    // added.
    void share(const RvmModel& model) { shared_ = &model; }

    const CropPlan& plan() const { return plan_; }

    // Keeps the candidates (each with the share `held` of its person the whole matte holds)
    // that the plan's cap allows, the people the whole matte holds least of first: they gain
    // most.
    template <class Candidate>
    void keepMostNeeded(std::vector<Candidate>& candidates) const {
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.held < b.held; });
        if (plan_.cap > 0 && candidates.size() > plan_.cap) candidates.resize(plan_.cap);
    }

    // The input side for a person held `held` by the whole matte in a window of `windowSide`
    // picture pixels, or 0 when a crop would not pay.
    int64_t sideFor(double held, double windowSide, double wholeScale) const {
        return cropInputSide(plan_, held, windowSide, wholeScale);
    }

    // Segments the window of `picture` at input side `side` with `state` and merges the alpha
    // into `matte`. Returns the share of the crop that came out as person, or -1 when the pass
    // failed: that leaves the matte as it was and the state empty.
    double run(int64_t side, const RgbImage& picture, const CropWindow& window, RvmState& state,
               GreyImage& matte) {
        Runner* runner = runnerFor(side);
        if (runner == nullptr) return -1;
        cropToInput(picture, window, side, runner->input.data());
        std::string error;
        if (!runner->model->run(runner->input.data(), side, side, 1.0f, state, alpha_, nullptr,
                                error)) {
            state.reset();
            return -1;
        }
        mergeCropAlpha(alpha_.data.data(), side, window, matte);
        const float* alpha = alpha_.data.data();
        const auto person =
            std::count_if(alpha, alpha + side * side, [](float a) { return a >= 0.5f; });
        return static_cast<double>(person) / static_cast<double>(side * side);
    }

  private:
    struct Runner {
        std::unique_ptr<RvmModel> model;
        std::vector<float> input;
    };

    Runner* runnerFor(int64_t side) {
        for (Runner& runner : runners_) {
            if (static_cast<int64_t>(runner.input.size()) == side * side * 3) return &runner;
        }
        if (shared_ == nullptr) return nullptr;  // no model lent yet: no crop passes
        Runner runner;
        runner.model = shared_->sharing();
        runner.input.resize(static_cast<size_t>(side * side * 3));
        runners_.push_back(std::move(runner));
        return &runners_.back();
    }

    CropPlan plan_;
    const RvmModel* shared_ = nullptr;
    std::deque<Runner> runners_;
    engine::Tensor alpha_;
};

// The share of the box's pixels that the matte already holds as person.
double coverage(const GreyImage& matte, double x0, double y0, double x1, double y1) {
    const auto clampTo = [](double v, int64_t n) {
        return std::clamp<int64_t>(static_cast<int64_t>(std::lround(v)), 0, n);
    };
    const int64_t ax = clampTo(x0, matte.width), bx = clampTo(x1, matte.width);
    const int64_t ay = clampTo(y0, matte.height), by = clampTo(y1, matte.height);
    if (bx <= ax || by <= ay) return 1.0;
    int64_t held = 0;
    for (int64_t y = ay; y < by; ++y) {
        const uint8_t* row = matte.bytes.data() + y * matte.stride;
        for (int64_t x = ax; x < bx; ++x) held += row[x] >= 128;
    }
    return static_cast<double>(held) / static_cast<double>((bx - ax) * (by - ay));
}

// The closer look for small people: the detector sees a tile of the picture's short side at
// 416 pixels, where people under about a twentieth of the height are too small for it. Square
// tiles of a little over half the short side (kFineShare) in a grid that overlaps by at least an
// eighth of a tile show them at nearly twice that size. A box touching an inner edge of its tile is
// a person the edge cut (another tile holds it whole) and goes.
struct FineTiles {
    int64_t side = 0;  // 0: the picture is too small for a closer look
    std::vector<std::pair<int64_t, int64_t>> origins;
    RgbImage tile;
    std::vector<PersonBox> found;

    // Below this tile side (pixels) a closer look sees nothing the first did not.
    static constexpr int64_t kMinimum = 160;
    static constexpr float kEdgeMargin = 0.03f;  // of the tile side

    // Tiles of `share` of the picture's short side.
    void layOut(int64_t width, int64_t height, double share) {
        origins.clear();
        side = static_cast<int64_t>(share * static_cast<double>(std::min(width, height)));
        if (side < kMinimum) {
            side = 0;
            return;
        }
        const int64_t step = std::max<int64_t>(1, 7 * side / 8);
        const auto starts = [&](int64_t extent) {
            std::vector<int64_t> out;
            const int64_t count = 1 + (extent - side + step - 1) / step;
            for (int64_t k = 0; k < count; ++k)
                out.push_back(count == 1 ? 0 : (extent - side) * k / (count - 1));
            return out;
        };
        for (const int64_t y : starts(height))
            for (const int64_t x : starts(width)) origins.emplace_back(x, y);
        tile.width = tile.height = side;
        tile.pixels.resize(static_cast<size_t>(side * side * 3));
    }

    // Detects in tile `k`; appends the people it holds whole to `boxes`, in picture pixels.
    bool detect(PersonDetector& detector, const RgbImage& picture, size_t k,
                std::vector<PersonBox>& boxes) {
        const auto [x0, y0] = origins[k];
        for (int64_t y = 0; y < side; ++y) {
            std::copy_n(picture.pixels.data() + ((y0 + y) * picture.width + x0) * 3, side * 3,
                        tile.pixels.data() + y * side * 3);
        }
        std::string error;
        if (!detector.detect(tile, kMinScore, found, error)) return false;
        const float margin = kEdgeMargin * static_cast<float>(side);
        const float far = static_cast<float>(side) - margin;
        for (PersonBox box : found) {
            if ((x0 > 0 && box.x0 <= margin) || (y0 > 0 && box.y0 <= margin) ||
                (x0 + side < picture.width && box.x1 >= far) ||
                (y0 + side < picture.height && box.y1 >= far))
                continue;
            box.x0 += static_cast<float>(x0);
            box.x1 += static_cast<float>(x0);
            box.y0 += static_cast<float>(y0);
            box.y1 += static_cast<float>(y0);
            boxes.push_back(box);
        }
        return true;
    }
};

// What people finding adds to the whole-picture matte of one picture or frame. It never fails:
// whatever goes wrong leaves the whole-picture matte.
class PeopleFinder {
  public:
    virtual ~PeopleFinder() = default;
    // `wholeScale`: the whole-picture pass's network side over the picture's long side.
    virtual void refine(const RgbImage& picture, double seconds, double wholeScale,
                        GreyImage& matte) = 0;
    // The whole-picture pass's model, whose engine model a finder's passes share (not owned; it
    // outlives the finder).
    virtual void lend(const RvmModel&) {}
};

// Photos: detect, then one crop pass, from zero state, per person small enough to gain whom the
// whole-picture pass holds poorly; the people it holds least of go first.
class StillPeopleFinder : public PeopleFinder {
  public:
    // `threads`: the count the detector was prepared for.
    StillPeopleFinder(LentDetector detector, CropPlan plan, int threads)
        : detector_(std::move(detector)), crops_(plan), threads_(threads) {}

    void lend(const RvmModel& model) override { crops_.share(model); }

    void refine(const RgbImage& picture, double, double wholeScale, GreyImage& matte) override {
        // The detector runs at the count it was prepared for, whatever count the whole-picture
        // pass took: the load beside the run, sampled a little later, may have moved it, and
        // another count would mean planning the detector again (20 ms and more) for one photo.
        engine::setThreadCount(threads_);
        std::string error;
        // Crops are for people small enough to lie whole in a square tile of the short side:
        // on a wide photo the look at the whole of it would only find people too large to crop.
        if (!detector_->detect(picture, kMinScore, boxes_, error, /*wholeWhenTiled=*/false)) return;
        detectInFineTiles(picture);
        candidates_.clear();
        for (const PersonBox& box : boxes_) {
            const double side = std::max(box.x1 - box.x0, box.y1 - box.y0);
            const CropWindow window =
                cropWindowAround((box.x0 + box.x1) / 2.0, (box.y0 + box.y1) / 2.0, side,
                                 kCropFactor, picture.width, picture.height);
            const double held = coverage(matte, box.x0, box.y0, box.x1, box.y1);
            const int64_t input = crops_.sideFor(held, window.side, wholeScale);
            if (input == 0) continue;
            candidates_.push_back({window, input, held});
        }
        crops_.keepMostNeeded(candidates_);
        for (const Candidate& candidate : candidates_) {
            RvmState fresh;
            crops_.run(candidate.input, picture, candidate.window, fresh, matte);
        }
    }

  private:
    // A photo affords the closer look over the whole picture; its boxes join the first look's
    // and overlapping ones merge.
    void detectInFineTiles(const RgbImage& picture) {
        fine_.layOut(picture.width, picture.height, kFineShare);
        for (size_t k = 0; k < fine_.origins.size(); ++k) {
            if (!fine_.detect(*detector_, picture, k, boxes_)) return;
        }
        nanodet::suppressOverlaps(boxes_, PersonDetector::kNmsIou, suppressed_);
    }

    struct Candidate {
        CropWindow window;
        int64_t input;
        double held;
    };
    LentDetector detector_;
    CropRunners crops_;
    int threads_;
    std::vector<PersonBox> boxes_;
    std::vector<Candidate> candidates_;
    FineTiles fine_;
    std::vector<char> suppressed_;
};

// Movies: detection rounds keyed to presentation time, people tracked between them, and each
// tracked person small in the frame segmented in a crop window that follows it, with a
// recurrent state of its own and a window side fixed for as long as the person's size holds.
class MoviePeopleFinder : public PeopleFinder {
  public:
    MoviePeopleFinder(LentDetector detector, CropPlan plan, TrackerSettings rounds,
                      int64_t closerLookEvery)
        : detector_(std::move(detector)),
          crops_(plan),
          tracker_(rounds),
          closerLookEvery_(closerLookEvery) {}

    void lend(const RvmModel& model) override { crops_.share(model); }

    void refine(const RgbImage& picture, double seconds, double wholeScale,
                GreyImage& matte) override {
        // Frames without a time are taken as following the last one at 30 per second.
        if (!std::isfinite(seconds)) seconds = lastSeconds_ + 1.0 / 30.0;
        if (picture.width != width_ || picture.height != height_) {
            tracker_.reset();
            cropOf_.clear();
            width_ = picture.width;
            height_ = picture.height;
            fine_.layOut(width_, height_, kFineShare);
            nextTile_ = 0;
            framesToCloserLook_ = closerLookEvery_;
        }
        lastSeconds_ = seconds;
        if (tracker_.roundDue(seconds)) {
            std::string error;
            // Only people who lie whole in a tile of the short side are small enough to crop:
            // on a wide frame the squashed look at the whole of it would find only larger ones
            // (the same people were found on the several-people scene without it, and a round
            // of a 4:3 or 16:9 frame costs two runs of the network instead of three).
            if (detector_->detect(picture, kMinScore, boxes_, error, /*wholeWhenTiled=*/false)) {
                tracker_.update(seconds, boxes_, static_cast<double>(picture.height));
            } else {
                tracker_.skipRound(seconds);
            }
        } else if (closerLookEvery_ > 0 && fine_.side > 0 && --framesToCloserLook_ <= 0) {
            // One tile of the closer look on this frame, the next tile on a later one: the
            // whole grid is looked at over closerLookEvery x tiles frames.
            framesToCloserLook_ = closerLookEvery_;
            boxes_.clear();
            if (fine_.detect(*detector_, picture, nextTile_, boxes_))
                tracker_.updatePart(seconds, boxes_);
            nextTile_ = (nextTile_ + 1) % fine_.origins.size();
        }
        // Crops of tracks that ended go with them.
        std::erase_if(cropOf_, [&](const auto& entry) {
            const auto& tracks = tracker_.tracks();
            return std::none_of(tracks.begin(), tracks.end(),
                                [&](const Track& t) { return t.id == entry.first; });
        });

        candidates_.clear();
        for (const Track& track : tracker_.tracks()) {
            const auto crop = cropOf_.find(track.id);
            const bool known = crop != cropOf_.end();
            if (known && seconds < crop->second.pausedUntil) continue;
            double cx = 0, cy = 0;
            tracker_.predict(track, seconds, cx, cy);
            const double side = kCropFactor * std::max(track.w, track.h);
            double held = coverage(matte, cx - track.w / 2, cy - track.h / 2, cx + track.w / 2,
                                   cy + track.h / 2);
            // A person cropped on the last frame keeps its crop and its place ahead of one that
            // is not until the whole matte holds it clearly better, so that crops (and their
            // recurrent state) do not come and go between frames.
            if (known && crop->second.lastFrame) held -= kKeepPlace;
            // A window that keeps its side keeps its input side; a new one is sized by how
            // poorly the whole matte holds the person.
            const bool sameWindow =
                known && crop->second.input > 0 && !resized(crop->second.side, side);
            const int64_t fresh = crops_.sideFor(held, side, wholeScale);
            if (fresh == 0) continue;
            const int64_t input = sameWindow ? crop->second.input : fresh;
            candidates_.push_back({&track, cx, cy, side, input, held});
        }
        crops_.keepMostNeeded(candidates_);

        for (auto& entry : cropOf_) entry.second.lastFrame = false;
        for (const Candidate& candidate : candidates_) {
            TrackCrop& crop = cropOf_[candidate.track->id];
            // A person whose size has changed this much gets a new window side and, with it, a
            // new recurrent state: the old one belongs to the other scale (and so does a state
            // of another input side).
            if (resized(crop.side, candidate.side) || crop.input != candidate.input) {
                crop.side = candidate.side;
                crop.input = candidate.input;
                crop.state.reset();
            }
            const CropWindow window =
                cropWindowAround(candidate.cx, candidate.cy, crop.side, 1.0, width_, height_);
            const double person = crops_.run(crop.input, picture, window, crop.state, matte);
            crop.lastFrame = true;
            // A detection the matting network keeps finding nobody in (a false one, or a person
            // it cannot make out) costs a crop on every frame for nothing: its crop rests for a
            // while and then tries again from zero state.
            crop.emptyRuns = person >= 0 && person < kEmptyShare ? crop.emptyRuns + 1 : 0;
            if (crop.emptyRuns >= kEmptyRunsToRest) {
                crop.emptyRuns = 0;
                crop.pausedUntil = seconds + kRest;
                crop.state.reset();
                crop.lastFrame = false;
            }
        }
    }

  private:
    // The relative change of a person's size past which its crop starts over.
    static constexpr double kResize = 0.3;
    static bool resized(double windowSide, double side) {
        return windowSide <= 0 || std::abs(side - windowSide) > kResize * windowSide;
    }
    // How much coverage a person cropped on the last frame is let off when ranking and when
    // deciding whether the whole matte holds it well.
    static constexpr double kKeepPlace = 0.25;
    // A crop whose share of person stays below kEmptyShare for kEmptyRunsToRest frames in a
    // row rests for kRest seconds.
    static constexpr double kEmptyShare = 0.01;
    static constexpr int kEmptyRunsToRest = 8;
    static constexpr double kRest = 4.0;
    struct TrackCrop {
        double side = 0;    // window side, frame pixels
        int64_t input = 0;  // model input side
        RvmState state;
        bool lastFrame = false;
        int emptyRuns = 0;
        double pausedUntil = -std::numeric_limits<double>::infinity();
    };
    struct Candidate {
        const Track* track;
        double cx, cy, side;
        int64_t input;
        double held;
    };
    LentDetector detector_;
    CropRunners crops_;
    PersonTracker tracker_;
    std::map<int64_t, TrackCrop> cropOf_;
    std::vector<PersonBox> boxes_;
    std::vector<Candidate> candidates_;
    FineTiles fine_;
    int64_t closerLookEvery_;  // frames between two tiles of the closer look; 0: none
    int64_t framesToCloserLook_ = 0;
    size_t nextTile_ = 0;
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
                 std::future<std::unique_ptr<PeopleFinder>> finder, OthersBusy othersBusy)
        : model_(std::move(model)),
          sequence_(sequence),
          sides_(sides),
          pending_(std::move(finder)),
          othersBusy_(othersBusy) {}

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
        tuneThreads(w);
        last_ = w;
        const float* rgb = input_.convert(upright, w.width, w.height);
        const auto started = std::chrono::steady_clock::now();
        if (!model_->run(rgb, w.height, w.width, w.downsampleRatio, state_, alpha_, nullptr, error))
            return false;
        if (sequence_) {
            const auto ended = std::chrono::steady_clock::now();
            tuner_->record(std::chrono::duration<double>(ended - started).count(),
                           std::chrono::duration<double>(ended.time_since_epoch()).count());
        }
        matteFromAlpha(alpha_.data.data(), w.width, w.height, matte);
        // The finder's passes run at the chosen count: a trial of another count times the
        // whole-picture pass alone, so trying a count builds no plans for the detector and crops.
        if (tuner_) engine::setThreadCount(tuner_->chosen());
        if (pending_.valid()) {
            finder_ = pending_.get();
            if (finder_) finder_->lend(*model_);
        }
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
    // The whole-picture pass runs at the count the tuner asks for: a photo at the count the
    // others leave room for as it starts, a movie's frames at one that follows the load beside
    // the run (the tuner times this pass, the same work on every frame of a size).
    void tuneThreads(const RvmWorkingSize& w) {
        const std::optional<double> busy = othersBusy_.sample(tuner_ ? 0.2 : 0.0);
        if (!tuner_) {
            tuner_.emplace(cpuBudget(), busy.value_or(0.0));
        } else {
            if (busy) tuner_->othersBusy(*busy);
            if (w.width != last_.width || w.height != last_.height) tuner_->restart();
        }
        engine::setThreadCount(tuner_->threads());
    }

    std::unique_ptr<RvmModel> model_;
    bool sequence_;
    RvmSides sides_;
    std::future<std::unique_ptr<PeopleFinder>> pending_;  // until the first picture
    std::unique_ptr<PeopleFinder> finder_;
    RvmState state_;
    RvmWorkingSize last_;
    PictureInput input_;
    engine::Tensor alpha_;
    RgbImage working_;
    OthersBusy othersBusy_;  // since the service was asked for, then between frames
    std::optional<engine::ThreadTuner> tuner_;
};

// The people finder for a run, or null when its models cannot be loaded (the run then goes on
// with the whole-picture pass alone).
std::unique_ptr<PeopleFinder> makePeopleFinder(Quality quality, bool sequence, Precision precision,
                                               OthersBusy othersBusy,
                                               const std::shared_ptr<KeptModels>& kept) {
    std::string error;
    LentDetector detector(kept ? kept->takeDetector(precision).release() : nullptr,
                          DetectorReturn{kept, precision});
    if (!detector)
        detector.reset(PersonDetector::load(error, KeptModels::engineOptions(precision)).release());
    if (!detector) return nullptr;
    // The detector is planned for the count the tuner starts at, which a movie's first frames run
    // at and a photo's detection keeps: it is not planned again on the first picture.
    // (The pool's size is per thread: this sets the finder's own.)
    const int threads =
        engine::ThreadTuner::startingThreads(cpuBudget(), othersBusy.sample(0.0).value_or(0.0));
    engine::setThreadCount(threads);
    if (!detector->prepare(error)) return nullptr;
    if (!sequence)
        return std::make_unique<StillPeopleFinder>(std::move(detector), kStillCrops, threads);
    if (quality == Quality::balanced) {
        return std::make_unique<MoviePeopleFinder>(std::move(detector), kBalancedMovieCrops,
                                                   kBalancedRounds, kBalancedCloserLook);
    }
    return std::make_unique<MoviePeopleFinder>(std::move(detector), kAccurateMovieCrops,
                                               kAccurateRounds, kAccurateCloserLook);
}

// The people finder, made on a thread of its own while the caller goes on: loading the detector
// and planning its network take about as long as loading and planning the whole-picture model,
// which goes on beside it on the other core. The finder is ready by the first picture, or that
// picture waits for it.
std::future<std::unique_ptr<PeopleFinder>> startPeopleFinder(
    Quality quality, bool sequence, Precision precision, const OthersBusy& othersBusy,
    const std::shared_ptr<KeptModels>& kept) {
    // The finder is planned for the thread count its caller's run starts at: the run's share
    // of the budget goes with it to its thread.
    auto make = [quality, sequence, precision, othersBusy, kept, budget = cpuBudget()] {
        const ThreadShare share(budget);
        delayThreadForTests();
        try {
            return makePeopleFinder(quality, sequence, precision, othersBusy, kept);
        } catch (const std::exception&) {
            return std::unique_ptr<PeopleFinder>();  // the whole-picture pass alone
        }
    };
    try {
        return std::async(std::launch::async, make);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, make);  // no thread to be had: on first use
    }
}

}  // namespace

SegmenterResult makeSegmenter(Quality quality, bool sequence, SegmenterOptions options) {
    SegmenterResult result;
    const RvmSides sides = quality == Quality::balanced ? kRvmVideoBalanced
                           : sequence                   ? kRvmVideoAccurate
                                                        : kRvmStill;
    // Every pass starts at the run's whole budget; a movie's tuner may lower it under load, from
    // what other processes do while the models load and the movie opens.
    const OthersBusy othersBusy = OthersBusy::sinceProgramStart();
    engine::setThreadCount(cpuBudget());
    std::future<std::unique_ptr<PeopleFinder>> finder;
    if (options.findEveryPerson)
        finder = startPeopleFinder(quality, sequence, options.precision, othersBusy, options.kept);
    std::unique_ptr<RvmModel> model;
    if (options.kept) {
        if (std::shared_ptr<engine::Model> kept =
                options.kept->rvm(options.precision, result.error))
            model = std::make_unique<RvmModel>(std::move(kept));
    } else {
        model = RvmModel::load(result.error, KeptModels::engineOptions(options.precision));
    }
    if (!model) return result;
    result.segmenter = std::make_unique<RvmSegmenter>(std::move(model), sequence, sides,
                                                      std::move(finder), othersBusy);
    return result;
}

const char* arithmeticPlan(Precision precision) {
    // rvm and the person detector both follow the precision.
    return precision != Precision::fp32 && engine::runsBf16(engine::bf16Isa()) ? "bf16" : "fp32";
}

}  // namespace figsplit
