#pragma once
// People followed from frame to frame of a movie, from detections that come at intervals of
// presentation time and that a detector finds only some of the time for small, distant people.
//
// Each track holds a smoothed box and a velocity; between detection rounds its box is predicted
// from them, and a track that goes unmatched is held (and the next round comes sooner) until it
// has gone unmatched for `dropAfter` seconds. The caller runs a detection round whenever
// `roundDue` says so and hands the result to `update`.
//
// Ownership and threading: plain values, used from one thread at a time.
#include <cstdint>
#include <tuple>
#include <vector>

#include "platform/segmentation/person_detector.h"

namespace figsplit {

struct TrackerSettings {
    double steadyInterval = 1.0;  // seconds between rounds while no track is small
    double smallInterval = 0.5;   // ... while some track is small in the frame
    double lostInterval = 0.25;   // ... while some track went unmatched in the last round
    double dropAfter = 1.5;       // a track unmatched this long ends
    double smallHeight = 0.3;     // a track is small below this fraction of the frame height
};

struct Track {
    int64_t id = 0;
    double cx = 0, cy = 0;     // smoothed centre at `updated`, frame pixels
    double w = 0, h = 0;       // smoothed size
    double vx = 0, vy = 0;     // pixels per second
    double updated = 0;        // time of the last matched detection
    bool moving = false;       // the velocity has been measured at least once
    bool seenClosely = false;  // last found by a closer look at part of the frame
    bool missedLast = false;
};

class PersonTracker {
  public:
    explicit PersonTracker(TrackerSettings settings = {}) : settings_(settings) {}

    // Whether a detection round is due for a frame at `seconds` in a frame `frameHeight` tall.
    // A time before the last round's (the movie went back) starts over with no tracks.
    bool roundDue(double seconds);

    // The detections of a round at `seconds` in a frame `frameHeight` pixels tall.
    void update(double seconds, const std::vector<PersonBox>& detections, double frameHeight);
    // Detections from a closer look at part of the frame at `seconds`: they join the tracks
    // they belong to or start new ones, marked as seen closely; no track counts as missed and
    // the schedule of rounds stays as it is. A track seen closely is not missed by a round that
    // does not find it (rounds look at the whole frame from further away), but it ends all the
    // same when nothing has found it for `dropAfter` seconds.
    void updatePart(double seconds, const std::vector<PersonBox>& detections);
    // A round at `seconds` that found nothing usable (the detector failed): tracks are kept, the
    // next round comes after the lost interval.
    void skipRound(double seconds);

    const std::vector<Track>& tracks() const { return tracks_; }
    // The track's centre predicted at `seconds`.
    void predict(const Track& track, double seconds, double& cx, double& cy) const;
    void reset();

  private:
    // Matches the detections to the tracks, updates the matched tracks, starts new ones for the
    // rest; trackMatched_ tells which tracks were matched.
    void match(double seconds, const std::vector<PersonBox>& detections);

    TrackerSettings settings_;
    std::vector<Track> tracks_;
    // Scratch of `update`, kept from round to round.
    std::vector<std::tuple<double, size_t, size_t>> pairs_;
    std::vector<bool> trackMatched_, detectionUsed_;
    int64_t nextId_ = 1;
    double lastRound_ = 0;
    double nextRound_ = 0;
    bool started_ = false;
};

}  // namespace figsplit
