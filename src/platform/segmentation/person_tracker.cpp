// Tracks: greedy matching by distance from predicted centres, exponential smoothing of
// centre, size and velocity, and the schedule of detection rounds.
#include "platform/segmentation/person_tracker.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace figsplit {

namespace {

// A detection belongs to a track when its size is within these ratios of the track's and its
// centre lies within the track's height times (1 + kReachPerSecond x the time since the track's
// last detection) of the predicted centre: a small, distant runner covers several of its own
// heights per second, and until a track has been seen twice it has no velocity to predict with.
constexpr double kSizeRatio = 0.6;
constexpr double kReachPerSecond = 6.0;
constexpr double kLongestReach = 1.5;  // seconds
// Smoothing of the held box: how far each new detection pulls the centre, size and velocity.
constexpr double kCentreGain = 0.6;
constexpr double kSizeGain = 0.3;
constexpr double kVelocityGain = 0.3;
// A prediction does not run on for longer than this past the last detection.
constexpr double kLongestPrediction = 1.5;

// How far the detection is from the track, in track heights; negative when it cannot be the
// same person.
double distance(const Track& track, double cx, double cy, double seconds, const PersonBox& box) {
    const double h = static_cast<double>(box.y1 - box.y0);
    if (track.h <= 0 || h < kSizeRatio * track.h || h * kSizeRatio > track.h) return -1;
    const double dx = (box.x0 + box.x1) / 2.0 - cx;
    const double dy = (box.y0 + box.y1) / 2.0 - cy;
    const double d = std::sqrt(dx * dx + dy * dy) / track.h;
    const double since = std::clamp(seconds - track.updated, 0.0, kLongestReach);
    return d <= 1.0 + kReachPerSecond * since ? d : -1;
}

}  // namespace

bool PersonTracker::roundDue(double seconds) {
    if (!started_) return true;
    if (seconds < lastRound_) {
        reset();
        return true;
    }
    return seconds >= nextRound_;
}

void PersonTracker::predict(const Track& track, double seconds, double& cx, double& cy) const {
    const double ahead = std::clamp(seconds - track.updated, 0.0, kLongestPrediction);
    cx = track.cx + track.vx * ahead;
    cy = track.cy + track.vy * ahead;
}

void PersonTracker::match(double seconds, const std::vector<PersonBox>& detections) {
    // Every (track, detection) pair that may be one person, nearest first.
    std::vector<std::tuple<double, size_t, size_t>>& pairs = pairs_;
    pairs.clear();
    for (size_t t = 0; t < tracks_.size(); ++t) {
        double cx = 0, cy = 0;
        predict(tracks_[t], seconds, cx, cy);
        for (size_t d = 0; d < detections.size(); ++d) {
            const double d2 = distance(tracks_[t], cx, cy, seconds, detections[d]);
            if (d2 >= 0) pairs.emplace_back(d2, t, d);
        }
    }
    std::sort(pairs.begin(), pairs.end(),
              [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    std::vector<bool>& trackMatched = trackMatched_;
    std::vector<bool>& detectionUsed = detectionUsed_;
    trackMatched.assign(tracks_.size(), false);
    detectionUsed.assign(detections.size(), false);
    for (const auto& [apart, t, d] : pairs) {
        if (trackMatched[t] || detectionUsed[d]) continue;
        trackMatched[t] = detectionUsed[d] = true;
        Track& track = tracks_[t];
        const PersonBox& box = detections[d];
        const double mx = (box.x0 + box.x1) / 2.0;
        const double my = (box.y0 + box.y1) / 2.0;
        double px = 0, py = 0;
        predict(track, seconds, px, py);
        const double dt = seconds - track.updated;
        if (!track.moving && dt > 1e-6) {
            // Seen for the second time: the first velocity, and the centre where it was seen.
            track.vx = (mx - track.cx) / dt;
            track.vy = (my - track.cy) / dt;
            track.cx = mx;
            track.cy = my;
            track.moving = true;
        } else {
            // An alpha-beta filter: the centre pulled toward the detection, the velocity
            // corrected by what the prediction missed.
            const double rx = mx - px;
            const double ry = my - py;
            track.cx = px + kCentreGain * rx;
            track.cy = py + kCentreGain * ry;
            if (dt > 1e-6) {
                track.vx += kVelocityGain * rx / dt;
                track.vy += kVelocityGain * ry / dt;
            }
        }
        track.w += kSizeGain * (static_cast<double>(box.x1 - box.x0) - track.w);
        track.h += kSizeGain * (static_cast<double>(box.y1 - box.y0) - track.h);
        track.updated = seconds;
        track.missedLast = false;
    }
    for (size_t d = 0; d < detections.size(); ++d) {
        if (detectionUsed[d]) continue;
        const PersonBox& box = detections[d];
        Track track;
        track.id = nextId_++;
        track.cx = (box.x0 + box.x1) / 2.0;
        track.cy = (box.y0 + box.y1) / 2.0;
        track.w = box.x1 - box.x0;
        track.h = box.y1 - box.y0;
        track.updated = seconds;
        tracks_.push_back(track);
        trackMatched.push_back(true);
    }
}

void PersonTracker::updatePart(double seconds, const std::vector<PersonBox>& detections) {
    if (!started_ || seconds < lastRound_) return;  // parts join a schedule already running
    match(seconds, detections);
    for (size_t t = 0; t < tracks_.size(); ++t) {
        if (trackMatched_[t]) tracks_[t].seenClosely = true;
    }
}

void PersonTracker::update(double seconds, const std::vector<PersonBox>& detections,
                           double frameHeight) {
    match(seconds, detections);
    const std::vector<bool>& trackMatched = trackMatched_;
    bool anyMissed = false;
    size_t kept = 0;
    const auto small = [&](const Track& track) {
        return track.h < settings_.smallHeight * frameHeight;
    };
    for (size_t t = 0; t < tracks_.size(); ++t) {
        Track& track = tracks_[t];
        if (trackMatched[t]) {
            track.seenClosely = false;
        } else {
            if (seconds - track.updated > settings_.dropAfter) continue;
            track.missedLast = !track.seenClosely;
            // A large person the round missed is still in the whole-frame matte: only a small
            // one, whose crop follows its track, needs the next round sooner.
            anyMissed = anyMissed || (track.missedLast && small(track));
        }
        if (kept != t) tracks_[kept] = tracks_[t];
        ++kept;
    }
    tracks_.resize(kept);
    const bool anySmall = std::any_of(tracks_.begin(), tracks_.end(), small);
    started_ = true;
    lastRound_ = seconds;
    nextRound_ = seconds + (anyMissed  ? settings_.lostInterval
                            : anySmall ? settings_.smallInterval
                                       : settings_.steadyInterval);
}

void PersonTracker::skipRound(double seconds) {
    started_ = true;
    lastRound_ = seconds;
    nextRound_ = seconds + settings_.lostInterval;
}

void PersonTracker::reset() {
    tracks_.clear();
    started_ = false;
    lastRound_ = 0;
    nextRound_ = 0;
}

}  // namespace figsplit
