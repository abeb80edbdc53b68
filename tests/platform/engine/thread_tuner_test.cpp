// The thread tuner on made-up timings and loads: alone it never leaves the budget; beside busy
// jobs it starts lower or moves down quickly, and comes back up when they end; where the others'
// figures mislead it settles on the faster count by trials that grow rare.
#include "platform/engine/thread_tuner.h"

#include <functional>

#include "gtest/gtest.h"

namespace figsplit::engine {
namespace {

struct Load {
    std::function<double(int threads, double now)> seconds;  // a frame's time at a count
    std::function<double(double now)> othersBusy = [](double) { return 0.0; };
};

// Runs frames for `seconds` of wall clock from `clock`; returns how many ran at each count.
std::vector<int> runFor(ThreadTuner& tuner, double& clock, double seconds, const Load& load) {
    std::vector<int> frames(9, 0);
    const double end = clock + seconds;
    while (clock < end) {
        tuner.othersBusy(load.othersBusy(clock));
        const int threads = tuner.threads();
        const double spent = load.seconds(threads, clock);
        clock += spent;
        tuner.record(spent, clock);
        ++frames[threads];
    }
    return frames;
}

TEST(ThreadTuner, SettlesOnTheFasterCount) {
    struct Case {
        const char* what;
        int most;
        double othersAtStart, others;
        double seconds[9];  // per frame at each count (index = threads)
        int settled;
        int trialsAtMost;  // frames at other counts over the minute after settling
    };
    const std::vector<Case> cases = {
        {"alone: the whole budget, never another count", 2, 0, 0, {0, 0.030, 0.018}, 2, 0},
        {"a busy job started before", 2, 1.0, 1.0, {0, 0.030, 0.240}, 1, 8},
        {"eight cores, half of them busy",
         8,
         4.0,
         4.0,
         {0, .1, .055, .04, .03, 0, 0, 0, .09},
         4,
         16},
        {"the others' figures mislead (2 is faster)", 2, 1.0, 1.0, {0, 0.030, 0.018}, 2, 16},
        {"a budget of one: nothing to try", 1, 1.0, 1.0, {0, 0.030}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ThreadTuner tuner(c.most, c.othersAtStart);
        double clock = 0;
        Load load{[&](int n, double) { return c.seconds[n]; }, [&](double) { return c.others; }};
        runFor(tuner, clock, 12.0, load);
        EXPECT_EQ(tuner.chosen(), c.settled);
        const std::vector<int> frames = runFor(tuner, clock, 60.0, load);
        int others = 0;
        for (int n = 1; n <= 8; ++n) others += n == c.settled ? 0 : frames[n];
        EXPECT_LE(others, c.trialsAtMost);
        EXPECT_EQ(tuner.chosen(), c.settled);
    }
}

TEST(ThreadTuner, FollowsJobsThatComeAndGo) {
    // Alone for 20 s, then a job beside it from 20 s to 40 s, then alone again; once with the
    // others' CPU figures, once without them (the rise of the frame times alone shows the job).
    for (const bool figures : {true, false}) {
        SCOPED_TRACE(figures ? "with the others' figures" : "from the times alone");
        ThreadTuner tuner(2);
        double clock = 0;
        const auto busy = [](double now) { return now >= 20 && now < 40; };
        Load load{[&](int n, double now) {
                      if (n == 2) return busy(now) ? 0.200 : 0.020;
                      return busy(now) ? 0.040 : 0.034;
                  },
                  [&](double now) { return figures && busy(now) ? 1.0 : 0.0; }};
        runFor(tuner, clock, 20.0, load);
        EXPECT_EQ(tuner.chosen(), 2);
        runFor(tuner, clock, 2.0, load);
        EXPECT_EQ(tuner.chosen(), 1);
        runFor(tuner, clock, 18.0, load);
        EXPECT_EQ(tuner.chosen(), 1);
        runFor(tuner, clock, figures ? 3.0 : ThreadTuner::kLongestCheckUp + 2.0, load);
        EXPECT_EQ(tuner.chosen(), 2);
    }
}

TEST(ThreadTuner, TheFirstRunAtACountIsNotTimed) {
    // The first run at a count builds its plans: a slow first run must not count against it.
    ThreadTuner tuner(2);
    double clock = 0;
    int runsAtOne = 0;
    runFor(tuner, clock, 5.0,
           {[&](int n, double) { return n == 2 ? 0.050 : (++runsAtOne == 1 ? 2.0 : 0.020); },
            [](double) { return 1.0; }});
    EXPECT_EQ(tuner.chosen(), 1);
    // A restart (another picture size) keeps the choice but times afresh.
    tuner.restart();
    EXPECT_EQ(tuner.threads(), 1);
}

}  // namespace
}  // namespace figsplit::engine
