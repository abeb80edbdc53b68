// LeakyRelu: the vectorised, threaded loop against the reference, and TensorFlow's definition at
// zero and at the edges of the float range.
#include "platform/engine/ops/leaky_relu.h"

#include <cmath>
#include <limits>
#include <vector>

#include "differential.h"
#include "gtest/gtest.h"

namespace figsplit::engine {
namespace {

using namespace testing;

TEST(EngineKernels, LeakyReluMatchesReference) {
    for (const int64_t n : {1, 3, 13, 127, 100003}) {
        SCOPED_TRACE(n);
        const std::vector<float> src = randomData(static_cast<size_t>(n), 9, -4.0f, 4.0f);
        expectFastMatchesReference(
            src.size(), [&](float* out) { leakyReluFast(src.data(), out, n, 0.1f, true); },
            [&](float* out) { leakyReluReference(src.data(), out, n, 0.1f); }, 0.0f);
    }
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> edge = {0.0f, -0.0f, 2.0f, -2.0f, inf, -inf, 1e-40f, -1e-40f};
    std::vector<float> out(edge.size());
    leakyReluFast(edge.data(), out.data(), static_cast<int64_t>(edge.size()), 0.1f, false);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[2], 2.0f);
    EXPECT_FLOAT_EQ(out[3], -0.2f);
    EXPECT_EQ(out[4], inf);
    EXPECT_EQ(out[5], -inf);
    EXPECT_GT(out[6], 0.0f);
    EXPECT_LE(out[7], 0.0f);
}

}  // namespace
}  // namespace figsplit::engine
