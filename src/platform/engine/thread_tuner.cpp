#include "platform/engine/thread_tuner.h"

#include <algorithm>
#include <cmath>

namespace figsplit::engine {

void ThreadTuner::Times::add(double seconds) {
    if (count == kKept) {
        std::copy(recent.begin() + 1, recent.end(), recent.begin());
        --count;
    }
    recent[count++] = seconds;
    if (count >= 3) {
        const double m = median();
        best = best > 0 ? std::min(best, m) : m;
    }
}

double ThreadTuner::Times::median() const {
    if (count == 0) return 0;
    // An insertion sort of at most five values, in place of std::sort (whose large-range branch
    // GCC 12 warns about for so small an array).
    std::array<double, kKept> sorted = recent;
    for (size_t i = 1; i < count; ++i)
        for (size_t j = i; j > 0 && sorted[j] < sorted[j - 1]; --j)
            std::swap(sorted[j], sorted[j - 1]);
    return sorted[count / 2];
}

void ThreadTuner::Times::clear() {
    count = 0;
    best = 0;
}

ThreadTuner::ThreadTuner(int most, double othersBusy) : othersBusy_(othersBusy) {
    for (int n = std::max(most, 1);; n /= 2) {
        counts_.push_back(n);
        if (n == 1) break;
    }
    warm_.assign(counts_.size(), false);
    current_ = inUse_ = lastFits_ = fitting(othersBusy);
}

size_t ThreadTuner::fitting(double othersBusy) const {
    // Another job's half-used CPU is taken as a whole one: its threads wake at any moment.
    const double free = static_cast<double>(counts_[0]) - std::round(std::max(othersBusy, 0.0));
    for (size_t k = 0; k < counts_.size(); ++k)
        if (static_cast<double>(counts_[k]) <= std::max(free, 1.0)) return k;
    return counts_.size() - 1;
}

void ThreadTuner::restart() {
    if (trial_) {
        trial_ = false;
        inUse_ = current_;
    }
    warm_.assign(counts_.size(), false);
    currentTimes_.clear();
    trialTimes_.clear();
    gap_ = kFirstGap;
    checkUpGap_ = kFirstCheckUp;
    lastTrial_ = -1;
}

void ThreadTuner::record(double seconds, double now) {
    if (lastTrial_ < 0) lastTrial_ = now;
    // The first run at a count builds its plans: it is not timed.
    if (!warm_[inUse_]) {
        warm_[inUse_] = true;
        return;
    }
    if (trial_) {
        trialTimes_.add(seconds);
        // A trial run far slower than the count in use ends the trial at once: under load the
        // count that lost would otherwise cost several slow frames each time it is tried.
        const bool hopeless = seconds > kHopeless * currentTimes_.median();
        if (--left_ == 0 || hopeless) endTrial(now);
        return;
    }
    currentTimes_.add(seconds);
    if (counts_.size() < 2 || currentTimes_.count < 3) return;
    // A change in what the others use makes the next trial due soon again.
    const size_t fits = fitting(othersBusy_);
    if (fits != lastFits_) {
        lastFits_ = fits;
        gap_ = kFirstGap;
        checkUpGap_ = kFirstCheckUp;
    }
    const double since = now - lastTrial_;
    const bool risen = currentTimes_.median() > kRise * currentTimes_.best;
    const bool canGoDown = current_ + 1 < counts_.size();
    if (canGoDown && ((fits > current_ && since >= gap_) || (risen && since >= kFirstGap))) {
        startTrial(false);
    } else if (current_ > 0 && ((fits < current_ && since >= gap_) || since >= checkUpGap_)) {
        // Below the budget: one up when the others have freed CPUs, and now and then anyway
        // (their figures can mislead: a job waiting on its disk looks busy).
        startTrial(true);
    }
}

void ThreadTuner::startTrial(bool up) {
    inUse_ = up ? current_ - 1 : current_ + 1;
    trial_ = true;
    left_ = kTrialRuns;
    trialTimes_.count = 0;
}

void ThreadTuner::endTrial(double now) {
    trial_ = false;
    lastTrial_ = now;
    const double trial = trialTimes_.median();
    const double kept = currentTimes_.median();
    if (trial > 0 && trial < kBetter * kept) {
        // The other count is faster now: it becomes the one in use, timed afresh.
        current_ = inUse_;
        currentTimes_ = trialTimes_;
        currentTimes_.best = trial;
        gap_ = kGapAfterChange;
        checkUpGap_ = kFirstCheckUp;
    } else {
        if (inUse_ < current_ && fitting(othersBusy_) >= current_)
            checkUpGap_ = std::min(checkUpGap_ * 2, kLongestCheckUp);
        inUse_ = current_;
        gap_ = std::min(gap_ * 2, kLongestGap);
    }
    trialTimes_.count = 0;
}

}  // namespace figsplit::engine
