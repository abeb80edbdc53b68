/*
 * Max pooling over NHWC float frames, with a reference loop and a oneDNN primitive. checkMaxPool
 * validates the node's window, explicit padding and ksize. lowerMaxPool reads the input shape and
 * attributes into a PoolSpec, computes output size and padding for VALID, SAME or EXPLICIT, and
 * emits a plan op. makeMaxPoolStep builds a MaxPoolStep from that spec and tries to prepare a
 * FastMaxPool when the build is fast. If oneDNN throws, the step keeps only the reference path.
 */
#include "platform/engine/ops/max_pool.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/lowering.h"
#include "platform/engine/ops/registry.h"

namespace figsplit::engine {

// Each output pixel index p is split into batch, row and column. For example, with outH 4 and outW
// 5, p = 27 gives n = 1, oy = 1, ox = 2.
void maxPoolReference(const PoolSpec& s, const float* src, float* dst) {
    const int64_t pixels = s.batch * s.outH * s.outW;
    for (int64_t p = 0; p < pixels; ++p) {
        const int64_t n = p / (s.outH * s.outW);
        const int64_t oy = (p / s.outW) % s.outH;
        const int64_t ox = p % s.outW;
        // The window is clipped to the input, so padding cells are simply never visited. For
        // example, oy 0, stride 2, padTop 1, kernel 3 and inH 8 give rows 0 to 1 (y1 = min(2, 8)).
        const int64_t y0 = std::max<int64_t>(oy * s.strideH - s.padTop, 0);
        const int64_t y1 = std::min<int64_t>(oy * s.strideH - s.padTop + s.kernelH, s.inH);
        const int64_t x0 = std::max<int64_t>(ox * s.strideW - s.padLeft, 0);
        const int64_t x1 = std::min<int64_t>(ox * s.strideW - s.padLeft + s.kernelW, s.inW);
        float* out = dst + p * s.channels;
        // Every channel starts at -INFINITY, so any real input value beats it and padding cannot
        // contribute a value.
        std::fill(out, out + s.channels, -INFINITY);
        for (int64_t y = y0; y < y1; ++y)
            for (int64_t x = x0; x < x1; ++x) {
                const float* in = src + ((n * s.inH + y) * s.inW + x) * s.channels;
                for (int64_t c = 0; c < s.channels; ++c) out[c] = std::max(out[c], in[c]);
            }
    }
}

// oneDNN dims are given in N, C, H, W order, while format_tag nhwc states the physical layout,
// which matches the engine's NHWC tensors.
FastMaxPool::FastMaxPool(const PoolSpec& s, const dnnl::engine& engine) {
    using dnnl::memory;
    const memory::desc srcMd({s.batch, s.channels, s.inH, s.inW}, memory::data_type::f32,
                             memory::format_tag::nhwc);
    const memory::desc dstMd({s.batch, s.channels, s.outH, s.outW}, memory::data_type::f32,
                             memory::format_tag::nhwc);
    // The lock is held from descriptor creation until the end of the constructor, covering
    // primitive creation and prepare.
    const auto creating = lockPrimitiveCreation();
    // Padding is passed as the before pair (top, left) and the after pair (bottom, right);
    // pooling_max keeps padding cells out of the result, as the reference does.
    const dnnl::pooling_forward::desc desc(dnnl::prop_kind::forward_inference,
                                           dnnl::algorithm::pooling_max, srcMd, dstMd,
                                           {s.strideH, s.strideW}, {s.kernelH, s.kernelW},
                                           {s.padTop, s.padLeft}, {s.padBottom, s.padRight});
    const dnnl::pooling_forward::primitive_desc pd(desc, callerScratchpad(), engine);
    // The memories are created with null data handles; run binds the real pointers before each
    // execute, in the order src then dst.
    primitive_.prepare(dnnl::pooling_forward(pd),
                       {{DNNL_ARG_SRC, memory(srcMd, engine, static_cast<void*>(nullptr))},
                        {DNNL_ARG_DST, memory(dstMd, engine, static_cast<void*>(nullptr))}},
                       pd.scratchpad_desc(), &engine);
}

void FastMaxPool::run(const float* src, float* dst, dnnl::stream& stream) {
    // Indices 0 and 1 follow the order of the argument list given to prepare: src, then dst.
    primitive_.bind(0, src);
    primitive_.bind(1, dst);
    primitive_.execute(stream);
}

// The operator: its check, lowering and step.

namespace {

class MaxPoolStep : public Step {
  public:
    PoolSpec params;
    std::unique_ptr<FastMaxPool> fast;
    Ref src;
    float* dst = nullptr;

    // An empty `fast` means either the build was not fast or oneDNN failed to build the primitive;
    // both cases run the reference loop.
    bool run(RunContext& c, std::string&) override {
        if (fast) {
            fast->run(src.get(c), dst, *c.stream);
        } else {
            maxPoolReference(params, src.get(c), dst);
        }
        return true;
    }
};

std::unique_ptr<Step> makeMaxPoolStep(const StepBuild& build, const PlanOp& op) {
    auto s = std::make_unique<MaxPoolStep>();
    s->params = op.pool;
    s->src = operandRef(build.plan, op.inputs[0]);
    s->dst = build.plan.data(op.outputs[0]);
    if (build.fast) {
        try {
            s->fast = std::make_unique<FastMaxPool>(op.pool, build.engine);
        } catch (const dnnl::error&) {
            s->fast.reset();
        }
    }
    return s;
}

bool lowerMaxPool(Lowering& l, std::string& error) {
    const GraphNode& node = l.node;
    const Slot& x = l.in(0);
    // Only frame inputs are pooled; a constant input is rejected rather than folded.
    if (x.state != Slot::State::frame) return l.fail("constant input not supported", error);
    if (x.shape.size() != 4) return l.fail("input " + shapeText(x.shape) + " is not NHWC", error);
    PoolSpec s;
    s.batch = x.shape[0];
    s.inH = x.shape[1];
    s.inW = x.shape[2];
    s.channels = x.shape[3];
    const std::vector<int64_t> k = attrInts(node, "ksize"), st = attrInts(node, "strides");
    // Indices 1 and 2 are height and width in NHWC; checkMaxPool has required ksize to be [1, h,
    // w, 1].
    s.kernelH = k[1];
    s.kernelW = k[2];
    s.strideH = st[1];
    s.strideW = st[2];
    const std::string padding = attrString(node, "padding", "VALID");
    if (padding == "SAME") {
        samePadding(s.inH, s.kernelH, s.strideH, 1, s.outH, s.padTop, s.padBottom);
        samePadding(s.inW, s.kernelW, s.strideW, 1, s.outW, s.padLeft, s.padRight);
    } else if (padding == "EXPLICIT") {  // [N, H, W, C] pairs; checked when the model loaded
        const std::vector<int64_t> e = attrInts(node, "explicit_paddings");
        // Pairs 0 and 1 (batch) and 6 and 7 (channels) were required to be zero, so only the
        // height and width pairs are read.
        s.padTop = e[2];
        s.padBottom = e[3];
        s.padLeft = e[4];
        s.padRight = e[5];
        s.outH = ConvSpec::convOutSize(s.inH, s.kernelH, s.strideH, 1, s.padTop, s.padBottom);
        s.outW = ConvSpec::convOutSize(s.inW, s.kernelW, s.strideW, 1, s.padLeft, s.padRight);
    } else {
        s.outH = ConvSpec::convOutSize(s.inH, s.kernelH, s.strideH, 1, 0, 0);
        s.outW = ConvSpec::convOutSize(s.inW, s.kernelW, s.strideW, 1, 0, 0);
    }
    // Catches a window larger than the input, for example a VALID pool whose kernel exceeds the
    // height.
    if (s.outH < 1 || s.outW < 1)
        return l.fail("input " + shapeText(x.shape) + " is smaller than the window", error);
    PlanOp& p = l.emit(makeMaxPoolStep, PlanOp::Kind::other, "MaxPool");
    p.inputs.push_back(l.operand(x));
    p.pool = s;
    l.out[0] = l.frame({s.batch, s.outH, s.outW, s.channels});
    p.outputs.push_back(l.out[0].tensor);
    return true;
}

bool checkMaxPool(const GraphNode& node, std::string& what) {
    if (!checkWindow(node, what)) return false;
    if (attrString(node, "padding", "") == "EXPLICIT") {
        const std::vector<int64_t> e = attrInts(node, "explicit_paddings");
        // Rejects padding of the batch or channel dimension, and any negative amount in any of the
        // eight values.
        if (e[0] != 0 || e[1] != 0 || e[6] != 0 || e[7] != 0 ||
            std::any_of(e.begin(), e.end(), [](int64_t p) { return p < 0; })) {
            what = "explicit padding only of height and width, not negative";
            return false;
        }
    }
    const std::vector<int64_t> ksize = attrInts(node, "ksize");
    if (ksize.size() != 4 || ksize[0] != 1 || ksize[3] != 1 || ksize[1] < 1 || ksize[2] < 1) {
        what = "ksize must be [1, h, w, 1]";
        return false;
    }
    if (node.inputs.size() != 1) {
        what = "expects 1 input";
        return false;
    }
    return true;
}

}  // namespace

extern const OperatorHandlers kMaxPool = {.check = checkMaxPool, .lower = lowerMaxPool};

}  // namespace figsplit::engine
