// Photos side by side in a batch: each input's lines come out whole and in input order whatever
// order the inputs finish in, failures are counted, each lane runs on its share of the budget, and
// no more inputs run at once than the lanes open.
#include "cli/batch_lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/cpu_budget.h"
#include "report/report.h"

namespace figsplit {
namespace {

using namespace std::chrono_literals;

TEST(PhotoLanes, LinesInInputOrderWhateverOrderTheInputsFinishIn) {
    setFailuresUnwind(true);
    std::string written;
    size_t failed = 0;
    std::atomic<int> wrongShare = 0;
    {
        const LineCapture capture(written);  // what the lanes write, on this thread
        PhotoLanes lanes({1, 1}, {nullptr, nullptr});
        for (int k = 0; k < 6; ++k) {
            lanes.run(
                [k, &wrongShare](const std::shared_ptr<KeptModels>&) {
                    log("input " + std::to_string(k));
                    if (cpuBudget() != 1) ++wrongShare;
                    // Later inputs finish first.
                    std::this_thread::sleep_for((6 - k) * 4ms);
                    if (k == 2) fail("two");  // unwinds: its line is out, the lane goes on
                    if (k == 4) {
                        log("error four");
                        return false;
                    }
                    log("done " + std::to_string(k));
                    return true;
                },
                2);
        }
        failed = lanes.finish();
    }
    setFailuresUnwind(false);
    EXPECT_EQ(written,
              "input 0\ndone 0\ninput 1\ndone 1\ninput 2\nerror two\ninput 3\ndone 3\n"
              "input 4\nerror four\ninput 5\ndone 5\n");
    EXPECT_EQ(failed, 2u);
    EXPECT_EQ(wrongShare.load(), 0);
}

TEST(PhotoLanes, NoMoreAtOnceThanTheLanesOpen) {
    std::string written;
    const LineCapture capture(written);
    std::atomic<int> running = 0, most = 0;
    std::chrono::milliseconds patience = 300ms;
    const auto work = [&](const std::shared_ptr<KeptModels>&) {
        const int now = ++running;
        for (int seen = most.load(); seen < now && !most.compare_exchange_weak(seen, now);) {
        }
        // Long enough for a second lane, when open, to take the next input meanwhile.
        const auto until = std::chrono::steady_clock::now() + patience;
        while (most.load() < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        --running;
        return true;
    };
    {
        PhotoLanes lanes({1, 1}, {nullptr, nullptr});
        // One lane open: one at a time (each waits in vain for a second).
        lanes.run(work, 1);
        lanes.run(work, 1);
        lanes.finish();
        EXPECT_EQ(most.load(), 1);
        // Both open: the two run at once.
        patience = 10s;
        lanes.run(work, 2);
        lanes.run(work, 2);
        EXPECT_EQ(lanes.finish(), 0u);
        EXPECT_EQ(most.load(), 2);
    }
}

}  // namespace
}  // namespace figsplit
