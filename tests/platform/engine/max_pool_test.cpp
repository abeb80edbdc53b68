// Max pooling on oneDNN against the reference kernel, VALID and SAME (padding never wins, even
// over negative values).
#include "platform/engine/ops/max_pool.h"

#include <vector>

#include "differential.h"
#include "gtest/gtest.h"
#include "platform/engine/ops/conv.h"

namespace figsplit::engine {
namespace {

using namespace testing;

TEST(EngineKernels, MaxPoolMatchesReference) {
    struct Case {
        int64_t inH, inW, channels, kernel, stride, padTop, padLeft, padBottom, padRight;
    };
    // 3x3 stride 2 VALID (nanodet's), SAME on odd sizes, a window larger than a thin input.
    const std::vector<Case> cases = {{13, 13, 3, 3, 2, 0, 0, 0, 0},
                                     {127, 1, 13, 3, 2, 1, 1, 1, 1},
                                     {14, 127, 1, 2, 2, 0, 0, 0, 1},
                                     {1, 1, 3, 3, 1, 1, 1, 1, 1}};
    const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    for (const Case& c : cases) {
        PoolSpec s;
        s.inH = c.inH;
        s.inW = c.inW;
        s.channels = c.channels;
        s.kernelH = s.kernelW = c.kernel;
        s.strideH = s.strideW = c.stride;
        s.padTop = c.padTop;
        s.padLeft = c.padLeft;
        s.padBottom = c.padBottom;
        s.padRight = c.padRight;
        s.outH = ConvSpec::convOutSize(s.inH, s.kernelH, s.strideH, 1, s.padTop, s.padBottom);
        s.outW = ConvSpec::convOutSize(s.inW, s.kernelW, s.strideW, 1, s.padLeft, s.padRight);
        SCOPED_TRACE(std::to_string(c.inH) + "x" + std::to_string(c.inW));
        // All negative: a padded cell counted as zero would win everywhere at the border.
        const std::vector<float> src =
            randomData(static_cast<size_t>(s.inH * s.inW * s.channels), 5, -2.0f, -1.0f);
        FastMaxPool pool(s, engine);
        expectFastMatchesReference(
            static_cast<size_t>(s.outH * s.outW * s.channels),
            [&](float* out) {
                pool.run(src.data(), out, stream);
                stream.wait();
            },
            [&](float* out) { maxPoolReference(s, src.data(), out); }, 0.0f);
    }
    PoolSpec edge;
    edge.inH = edge.inW = 3;
    edge.channels = 1;
    edge.kernelH = edge.kernelW = 2;
    edge.strideH = edge.strideW = 2;
    edge.outH = edge.outW = 2;
    edge.padBottom = edge.padRight = 1;
    const std::vector<float> src = {-1, -2, -3, -4, -5, -6, -7, -8, -9};
    std::vector<float> out(4);
    maxPoolReference(edge, src.data(), out.data());
    EXPECT_EQ(out, (std::vector<float>{-1.0f, -3.0f, -7.0f, -9.0f}));
}

}  // namespace
}  // namespace figsplit::engine
