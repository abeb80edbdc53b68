#pragma once
// Chooses how many threads a model's runs use while other work may share the CPUs.
//
// Every step of a run is a parallel region that ends when its slowest thread arrives. When
// another process holds a core, the thread waiting for it stalls each of a frame's ~160 steps for
// a time slice: two 2-thread runs on 2 cores took 8 times as long as one. So the tuner starts at
// the count the CPUs left free by other processes allow, and times the same kind of work (one
// frame's whole-picture pass) at the count in use. It tries a neighbouring count for a few runs
// and keeps the faster when other processes start or stop using the CPUs, when the times rise
// above the best seen (a job started beside this one), and, while below the budget, now and then
// (the CPU figures of others can mislead: a job waiting on its disk). Trials that confirm the
// count in use come further and further apart. Alone on idle CPUs it never tries another count.
// The counts tried are the budget, its half, its quarter ... 1.
//
// Only the speed depends on the choice: the engine gives the same results at every thread count
// (it keeps a plan per count), so wall-clock timing may steer it without changing any output.
//
// Threading: one tuner per model, used from the thread that runs it. Pure logic (no clock of its
// own), so that tests can feed it times.
#include <array>
#include <cstddef>
#include <vector>

namespace figsplit::engine {

class ThreadTuner {
  public:
    // `most`: the largest count to use (the run's CPU budget), at least 1; `othersBusy`: CPUs
    // that other processes kept busy as the run started (see platform/cpu_budget.h).
    explicit ThreadTuner(int most, double othersBusy = 0);

    // The count a tuner made with these figures starts at.
    static int startingThreads(int most, double othersBusy) {
        return ThreadTuner(most, othersBusy).threads();
    }

    // The count the next run should use: the chosen one, or the one on trial.
    int threads() const { return counts_[inUse_]; }
    // The count chosen so far.
    int chosen() const { return counts_[current_]; }
    // The time a run at `threads()` took, and the wall clock (seconds, any origin) when it ended.
    void record(double seconds, double now);
    // CPUs that other processes kept busy lately.
    void othersBusy(double cpus) { othersBusy_ = cpus; }
    // Forgets every timing (the work changed size); the count in use stays.
    void restart();

    // How many runs a trial times (after the first run at a count, which builds its plans and
    // is not timed), by how much it must beat the count in use to replace it, and how much
    // slower a trial run may be before the trial is given up at once.
    static constexpr int kTrialRuns = 3;
    static constexpr double kBetter = 0.93;
    static constexpr double kHopeless = 1.5;
    // Seconds between trials: the first gap, the longest once trials keep confirming, and the
    // gap after a change of count (the load that caused it seldom goes at once).
    static constexpr double kFirstGap = 0.5;
    static constexpr double kLongestGap = 8.0;
    static constexpr double kGapAfterChange = 2.0;
    // Seconds between trials of a larger count while the others' figures leave no room for it:
    // the first gap, and the longest.
    static constexpr double kFirstCheckUp = 8.0;
    static constexpr double kLongestCheckUp = 32.0;
    // A median this many times the best one seen at the count in use brings a trial forward.
    static constexpr double kRise = 1.4;

  private:
    struct Times {
        static constexpr size_t kKept = 5;
        std::array<double, kKept> recent{};  // the last `count`, oldest first
        size_t count = 0;
        double best = 0;  // the lowest median seen; 0: none yet
        void add(double seconds);
        double median() const;
        void clear();
    };
    // The position of the largest count that fits beside `othersBusy` CPUs of other work.
    size_t fitting(double othersBusy) const;
    void startTrial(bool up);
    void endTrial(double now);

    std::vector<int> counts_;  // descending: most, most/2, ..., 1
    size_t current_ = 0;
    size_t inUse_ = 0;        // current_, or the count on trial
    std::vector<bool> warm_;  // per count: has run since the last restart
    bool trial_ = false;
    int left_ = 0;  // timed runs left in the trial
    double othersBusy_ = 0;
    size_t lastFits_ = 0;  // what fitting() gave last
    double gap_ = kFirstGap;
    double checkUpGap_ = kFirstCheckUp;
    double lastTrial_ = -1;  // wall clock of the last trial's end; -1: none (set at first run)
    Times currentTimes_, trialTimes_;
};

}  // namespace figsplit::engine
