// Transpose: the fast path (a copy, a blocked matrix transpose, or the reference) against the
// element-by-element definition, at awkward sizes and for every kind of permutation.
#include "platform/engine/ops/transpose.h"

#include <vector>

#include "differential.h"
#include "gtest/gtest.h"

namespace figsplit::engine {
namespace {

using namespace testing;

TEST(EngineKernels, TransposeMatchesDefinition) {
    struct Case {
        Shape shape;
        std::vector<int64_t> perm;
    };
    const std::vector<Case> cases = {
        {{1, 3, 13, 127}, {0, 2, 3, 1}},  // NCHW -> NHWC
        {{1, 13, 127, 3}, {0, 3, 1, 2}},  // NHWC -> NCHW
        {{3, 13, 1, 33}, {0, 3, 1, 2}},   // batch of 3, a unit axis in the moved group
        {{127, 13}, {1, 0}},              // a plain matrix
        {{1, 1, 1, 1}, {3, 2, 1, 0}},     // one element
        {{2, 3, 5, 7}, {1, 0, 3, 2}},     // no two-group swap: the general loop
        {{2, 3, 5}, {0, 1, 2}},           // nothing moves
        {{1, 13, 1}, {2, 1, 0}},          // only unit axes move
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shapeText(c.shape) + " by " + shapeText(c.perm));
        const std::vector<float> src = randomData(static_cast<size_t>(elementCount(c.shape)), 3);
        Shape out(c.shape.size());
        for (size_t d = 0; d < out.size(); ++d) out[d] = c.shape[c.perm[d]];
        expectFastMatchesReference(
            src.size(), [&](float* dst) { transposeFast(src.data(), c.shape, c.perm, dst, true); },
            [&](float* dst) {
                // The definition: out[i] = in[j] with j[perm[d]] = i[d].
                forEachIndex(out, [&](const Shape& i) {
                    Shape j(i.size());
                    for (size_t d = 0; d < i.size(); ++d) j[c.perm[d]] = i[d];
                    dst[offsetOf(out, i)] = src[offsetOf(c.shape, j)];
                });
            },
            0.0f);
        std::vector<float> reference(src.size());
        transposeReference(src.data(), c.shape, c.perm, reference.data());
        std::vector<float> fast(src.size());
        transposeFast(src.data(), c.shape, c.perm, fast.data(), false);
        EXPECT_EQ(fast, reference);
    }
}

}  // namespace
}  // namespace figsplit::engine
