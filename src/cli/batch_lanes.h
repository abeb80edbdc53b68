#pragma once
// A batch's photos, run side by side. A small photo keeps two cores only partly busy (its
// passes are short and stop at every layer for the slowest thread), so a batch of photos runs
// them in lanes instead: each lane a thread of its own, on its share of the CPU budget, with
// models and plans of its own. A photo's pixels do not depend on the thread count it runs at.
//
// Lines: each input's lines are held while it runs and written once every input before it has
// had its lines written, so that they come out in input order exactly as one after another.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/segmenter.h"

namespace figsplit {

class PhotoLanes {
  public:
    // Runs one input with the lane's kept models; its lines go through log() and fail() as
    // usual. False when the input failed.
    using Work = std::function<bool(const std::shared_ptr<KeptModels>&)>;

    // `shares[k]`: the threads lane k may keep busy; `kept[k]`: its models (both one per lane,
    // at least two lanes). Throws std::system_error when a lane's thread cannot be started.
    PhotoLanes(std::vector<int> shares, std::vector<std::shared_ptr<KeptModels>> kept);
    // Waits for the inputs given and writes their lines.
    ~PhotoLanes();
    PhotoLanes(const PhotoLanes&) = delete;
    PhotoLanes& operator=(const PhotoLanes&) = delete;

    // Hands `work` to the next free lane once fewer than `lanes` (at least 1) inputs are running,
    // and writes the lines of the inputs that have finished, in order.
    void run(Work work, size_t lanes);
    // Waits until every input given has finished and its lines are written. Returns how many
    // of them failed since the last call.
    size_t finish();

  private:
    struct Job {
        Work work;
        std::string lines;
        bool done = false;
        bool ok = false;
    };

    void lane(size_t k);
    // Ends the lanes once they have nothing left to run.
    void close();
    // With the lock held: writes the lines of the finished inputs at the front, in order.
    void writeFinished(std::unique_lock<std::mutex>& lock);

    std::vector<int> shares_;
    std::vector<std::shared_ptr<KeptModels>> kept_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;  // given and not yet written, in input order
    size_t next_ = 0;       // jobs_ index of the first not yet taken by a lane
    size_t running_ = 0;
    size_t failed_ = 0;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace figsplit
