// The models give the same bits at every thread count, and when the count changes between frames
// (a plan per count, the recurrent state carried across): the run's tuner changes the count under
// load, and the same input must still give the same matte.

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <oneapi/dnnl/dnnl.hpp>
#include <thread>

#include "gtest/gtest.h"
#include "platform/engine/engine.h"
#include "platform/engine/ops/onednn_util.h"
#include "platform/segmentation/person_detector.h"
#include "platform/segmentation/picture_input.h"
#include "platform/segmentation/rvm_model.h"
#include "test_pictures.h"

namespace figsplit {
namespace {

std::vector<float> toFloat(const RgbImage& p) {
    std::vector<float> f(p.pixels.size());
    for (size_t k = 0; k < f.size(); ++k) f[k] = static_cast<float>(p.pixels[k]) / 255.0f;
    return f;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class ThreadCounts : public ::testing::Test {
  protected:
    void TearDown() override { engine::setThreadCount(0); }
};

TEST_F(ThreadCounts, RvmGivesTheSameMattesWhateverTheCountPerFrame) {
    std::vector<std::vector<float>> frames;
    for (const char* name :
         {"street_h540w960_0.png", "street_h540w960_1.png", "street_h540w960_2.png"})
        frames.push_back(toFloat(readRgbPng(name)));
    frames.push_back(frames[0]);
    // One count throughout, then counts changing from frame to frame (3 is more threads than a
    // 2-core machine has: the work divides unevenly).
    const std::vector<std::vector<int>> schedules = {
        {1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}, {2, 1, 3, 1}, {1, 2, 2, 3}};
    for (const engine::Precision precision :
         {engine::Precision::automatic, engine::Precision::fp32}) {
        for (const float ratio : {0.25f, 0.375f}) {
            SCOPED_TRACE(::testing::Message()
                         << "precision " << static_cast<int>(precision) << " ratio " << ratio);
            std::string error;
            engine::EngineOptions options;
            options.precision = precision;
            auto model = RvmModel::load(error, options);
            ASSERT_TRUE(model) << error;
            std::vector<std::vector<float>> expected;
            for (const std::vector<int>& schedule : schedules) {
                RvmState state;
                engine::Tensor pha;
                for (size_t f = 0; f < frames.size(); ++f) {
                    engine::setThreadCount(schedule[f]);
                    ASSERT_TRUE(
                        model->run(frames[f].data(), 540, 960, ratio, state, pha, nullptr, error))
                        << error;
                    if (expected.size() < frames.size()) {
                        expected.push_back(pha.data);
                    } else {
                        EXPECT_TRUE(sameBits(pha.data, expected[f]))
                            << "frame " << f << " at " << schedule[f] << " threads";
                    }
                }
            }
        }
    }
}

TEST_F(ThreadCounts, PlansSharingAModelGiveWhatEachGivesAlone) {
    // A movie's whole-picture pass and its crops run on one engine model: plans of several sizes
    // and counts share its arena and caches, interleaved in an order the load decides. Each must
    // give exactly what it gives on a model of its own.
    const RgbImage street = readRgbPng("street_h540w960_0.png");
    const std::vector<float> whole = toFloat(street);
    std::vector<float> crop;  // the 192x192 top-left corner
    for (int64_t y = 0; y < 192; ++y)
        crop.insert(crop.end(), whole.begin() + y * 960 * 3, whole.begin() + (y * 960 + 192) * 3);
    struct Pass {
        const std::vector<float>* rgb;
        int64_t w, h;
        float ratio;
    };
    const Pass passes[] = {
        {&whole, 960, 540, 0.375f}, {&crop, 192, 192, 1.0f}, {&crop, 192, 192, 0.5f}};
    std::string error;
    // Each pass alone, three frames from zero state, on a fresh model at one thread.
    std::vector<std::vector<std::vector<float>>> alone;
    for (const Pass& p : passes) {
        auto model = RvmModel::load(error);
        ASSERT_TRUE(model) << error;
        engine::setThreadCount(1);
        RvmState state;
        engine::Tensor pha;
        alone.emplace_back();
        for (int f = 0; f < 3; ++f) {
            ASSERT_TRUE(model->run(p.rgb->data(), p.h, p.w, p.ratio, state, pha, nullptr, error))
                << error;
            alone.back().push_back(pha.data);
        }
    }
    // All three interleaved on one model, each with its own state, the count changing.
    auto shared = RvmModel::load(error);
    ASSERT_TRUE(shared) << error;
    std::vector<std::unique_ptr<RvmModel>> views;
    for (size_t k = 0; k < std::size(passes); ++k) views.push_back(shared->sharing());
    RvmState states[std::size(passes)];
    engine::Tensor pha;
    const int counts[] = {2, 1, 3, 1, 2, 2, 3, 1, 2};
    int step = 0;
    for (int f = 0; f < 3; ++f) {
        for (size_t k = 0; k < std::size(passes); ++k) {
            const Pass& p = passes[k];
            engine::setThreadCount(counts[step++ % std::size(counts)]);
            ASSERT_TRUE(
                views[k]->run(p.rgb->data(), p.h, p.w, p.ratio, states[k], pha, nullptr, error))
                << error;
            EXPECT_TRUE(sameBits(pha.data, alone[k][f])) << "pass " << k << " frame " << f;
        }
    }
}

TEST_F(ThreadCounts, DetectorFindsTheSameBoxesAtEveryCount) {
    std::string error;
    auto detector = PersonDetector::load(error);
    ASSERT_TRUE(detector) << error;
    const RgbImage street = readRgbPng("street_h540w960_0.png");
    std::vector<PersonBox> first;
    for (const int threads : {1, 2, 3, 1}) {
        engine::setThreadCount(threads);
        std::vector<PersonBox> boxes;
        ASSERT_TRUE(detector->detect(street, 0.4f, boxes, error)) << error;
        if (threads == 1 && first.empty()) {
            ASSERT_FALSE(boxes.empty());
            first = boxes;
            continue;
        }
        ASSERT_EQ(boxes.size(), first.size()) << threads << " threads";
        for (size_t k = 0; k < boxes.size(); ++k) {
            EXPECT_EQ(std::memcmp(&boxes[k], &first[k], sizeof(PersonBox)), 0)
                << "box " << k << " at " << threads << " threads";
        }
    }
}

// The detector is planned on a thread of its own and run on the caller's: a plan must compute the
// same wherever it was built. (oneDNN's own working memory is found by the running thread and
// sized by what that thread built, so a primitive built elsewhere would work in a buffer not meant
// for it: here, on a thread that has built nothing, none at all.)
TEST_F(ThreadCounts, APlanBuiltOnAnotherThreadComputesTheSame) {
    const RgbImage street = readRgbPng("street_h540w960_0.png");
    std::string error;
    std::unique_ptr<PersonDetector> elsewhere;
    std::thread planner([&] {
        elsewhere = PersonDetector::load(error);
        if (elsewhere && !elsewhere->prepare(error)) elsewhere.reset();
    });
    planner.join();
    ASSERT_TRUE(elsewhere) << error;
    ASSERT_TRUE(elsewhere->runHeads(street, 0, 0, street.width, street.height, error)) << error;

    auto here = PersonDetector::load(error);
    ASSERT_TRUE(here) << error;
    ASSERT_TRUE(here->runHeads(street, 0, 0, street.width, street.height, error)) << error;
    for (int level = 0; level < 3; ++level) {
        EXPECT_TRUE(sameBits(elsewhere->head(level).data, here->head(level).data))
            << "level " << level;
    }
}

// Kernels are created one thread at a time: a model planned while another thread creates a
// kernel waits for it (oneDNN, as Debian builds it, now and then built a kernel that computed
// garbage when two threads created kernels at once).
TEST_F(ThreadCounts, KernelsAreCreatedOneThreadAtATime) {
    std::unique_lock<std::mutex> creating = engine::lockPrimitiveCreation();
    std::string error;
    std::future<bool> planned = std::async(std::launch::async, [&error] {
        std::unique_ptr<PersonDetector> detector = PersonDetector::load(error);
        return detector && detector->prepare(error);
    });
    EXPECT_EQ(planned.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
    creating.unlock();
    EXPECT_TRUE(planned.get()) << error;
}

// As a run makes them: the detector planned on a thread of its own while the whole-picture model
// plans and runs its first frame on the caller's, each computing what it computes made alone. With
// oneDNN's cache of kernels off, every round creates every kernel again. (The fault showed in
// about 1 process in 100 beside busy processes, so this alone would rarely catch it; the test
// above holds the lock that prevents it.)
TEST_F(ThreadCounts, ModelsPlannedAtOnceComputeWhatEachComputesAlone) {
    const RgbImage street = readRgbPng("street_h540w960_0.png");
    const std::vector<float> frame = toFloat(street);
    struct Made {
        std::vector<float> heads[3];
        std::vector<float> matte;
    };
    auto detect = [&street](Made& made, std::string& error) {
        std::unique_ptr<PersonDetector> detector =
            PersonDetector::load(error, {.precision = engine::Precision::automatic});
        if (!detector || !detector->prepare(error) ||
            !detector->runHeads(street, 0, 0, street.width, street.height, error))
            return false;
        for (int level = 0; level < 3; ++level) made.heads[level] = detector->head(level).data;
        return true;
    };
    auto segment = [&frame](Made& made, std::string& error) {
        std::unique_ptr<RvmModel> model = RvmModel::load(error);
        RvmState state;
        engine::Tensor pha;
        if (!model || !model->run(frame.data(), 540, 960, 0.375f, state, pha, nullptr, error))
            return false;
        made.matte = pha.data;
        return true;
    };
    const int savedCapacity = dnnl::get_primitive_cache_capacity();
    dnnl::set_primitive_cache_capacity(0);
    std::string error;
    Made alone;
    ASSERT_TRUE(detect(alone, error)) << error;
    ASSERT_TRUE(segment(alone, error)) << error;
    for (int round = 0; round < 6; ++round) {
        Made together;
        std::string detectorError;
        std::thread finder([&] {
            if (!detect(together, detectorError) && detectorError.empty()) detectorError = "failed";
        });
        const bool segmented = segment(together, error);
        finder.join();
        ASSERT_TRUE(segmented) << error;
        ASSERT_TRUE(detectorError.empty()) << detectorError;
        EXPECT_TRUE(sameBits(together.matte, alone.matte)) << "round " << round;
        for (int level = 0; level < 3; ++level)
            EXPECT_TRUE(sameBits(together.heads[level], alone.heads[level]))
                << "round " << round << " level " << level;
    }
    dnnl::set_primitive_cache_capacity(savedCapacity);
}

}  // namespace
}  // namespace figsplit
