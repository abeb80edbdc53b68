#include "cli/batch_lanes.h"

#include <algorithm>
#include <exception>
#include <new>
#include <string_view>
#include <utility>

#include "platform/cpu_budget.h"
#include "report/report.h"

namespace figsplit {

PhotoLanes::PhotoLanes(std::vector<int> shares, std::vector<std::shared_ptr<KeptModels>> kept)
    : shares_(std::move(shares)), kept_(std::move(kept)) {
    try {
        for (size_t k = 0; k < shares_.size(); ++k) threads_.emplace_back([this, k] { lane(k); });
    } catch (...) {
        close();  // the lanes started so far
        throw;
    }
}

void PhotoLanes::close() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

PhotoLanes::~PhotoLanes() {
    finish();
    close();
}

void PhotoLanes::run(Work work, size_t lanes) {
    lanes = std::clamp<size_t>(lanes, 1, threads_.size());
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
        writeFinished(lock);
        return running_ < lanes;
    });
    jobs_.push_back({std::move(work), {}, false, false});
    ++running_;
    changed_.notify_all();
    writeFinished(lock);
}

size_t PhotoLanes::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
        writeFinished(lock);
        return jobs_.empty();
    });
    return std::exchange(failed_, 0);
}

void PhotoLanes::writeFinished(std::unique_lock<std::mutex>&) {
    while (!jobs_.empty() && jobs_.front().done) {
        std::string_view lines = jobs_.front().lines;
        while (!lines.empty()) {
            const size_t end = lines.find('\n');
            log(lines.substr(0, end));
            lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
        }
        if (!jobs_.front().ok) ++failed_;
        jobs_.pop_front();
        --next_;
    }
}

void PhotoLanes::lane(size_t k) {
    const ThreadShare share(shares_[k]);
    for (;;) {
        Job* job = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return closing_ || next_ < jobs_.size(); });
            if (next_ == jobs_.size()) return;  // closing, nothing left
            job = &jobs_[next_++];
        }
        bool ok = false;
        {
            const LineCapture capture(job->lines);
            try {
                ok = job->work(kept_[k]);
            } catch (const RunFailed&) {
                // its line is written
            } catch (const std::bad_alloc&) {
                log("error out of memory");
            } catch (const std::exception& error) {
                log(std::string("error ") + error.what());
            }
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            job->done = true;
            job->ok = ok;
            --running_;
        }
        changed_.notify_all();
    }
}

}  // namespace figsplit
