/*
 * Average pooling, plus TensorFlow Mean over the spatial plane or over the channels, for NHWC
 * float frames. lowerPool serves both AvgPool and Mean. Mean over axes 1 and 2 becomes an average
 * pool whose window is the whole plane, and Mean over axis 3 becomes a ChannelMeanStep. Pool plan
 * ops become a PoolStep through makePoolStep, which tries to build a oneDNN FastAvgPool when the
 * build is fast and otherwise runs avgPoolReference. Only AvgPool has a check handler.
 */
#include "platform/engine/ops/pooling.h"

#include <algorithm>
#include <vector>

#include "platform/engine/lowering.h"
#include "platform/engine/ops/registry.h"

namespace figsplit::engine {

void avgPoolReference(const PoolSpec& s, const float* src, float* dst) {
    const int64_t pixels = s.batch * s.outH * s.outW;
#pragma omp parallel for if (pixels * s.kernelH * s.kernelW * s.channels > 65536)
    for (int64_t p = 0; p < pixels; ++p) {
        const int64_t n = p / (s.outH * s.outW);
        const int64_t oy = (p / s.outW) % s.outH;
        const int64_t ox = p % s.outW;
        const int64_t y0 = std::max<int64_t>(oy * s.strideH - s.padTop, 0);
        const int64_t y1 = std::min<int64_t>(oy * s.strideH - s.padTop + s.kernelH, s.inH);
        const int64_t x0 = std::max<int64_t>(ox * s.strideW - s.padLeft, 0);
        const int64_t x1 = std::min<int64_t>(ox * s.strideW - s.padLeft + s.kernelW, s.inW);
        float* out = dst + p * s.channels;
        // Sums start at zero, and only cells inside the input are added, so padding adds nothing.
        std::fill(out, out + s.channels, 0.0f);
        for (int64_t y = y0; y < y1; ++y)
            for (int64_t x = x0; x < x1; ++x) {
                const float* in = src + ((n * s.inH + y) * s.inW + x) * s.channels;
                for (int64_t c = 0; c < s.channels; ++c) out[c] += in[c];
            }
        // The divisor counts only cells inside the input (padding excluded). For example, a 3×3
        // corner window with one cell of padding on two sides covers 2×2 = 4 cells, giving a scale
        // of 0.25. The max with 1 keeps an empty window from dividing by zero, and its output
        // stays 0.
        const int64_t cells = std::max<int64_t>((y1 - y0) * (x1 - x0), 1);
        const float scale = 1.0f / static_cast<float>(cells);
        for (int64_t c = 0; c < s.channels; ++c) out[c] *= scale;
    }
}

FastAvgPool::FastAvgPool(const PoolSpec& s, const dnnl::engine& engine) {
    using dnnl::memory;
    const memory::desc srcMd({s.batch, s.channels, s.inH, s.inW}, memory::data_type::f32,
                             memory::format_tag::nhwc);
    const memory::desc dstMd({s.batch, s.channels, s.outH, s.outW}, memory::data_type::f32,
                             memory::format_tag::nhwc);
    const auto creating = lockPrimitiveCreation();
    // pooling_avg_exclude_padding divides by the in-bounds cells, matching the reference loop's
    // divisor.
    const dnnl::pooling_forward::desc desc(dnnl::prop_kind::forward_inference,
                                           dnnl::algorithm::pooling_avg_exclude_padding, srcMd,
                                           dstMd, {s.strideH, s.strideW}, {s.kernelH, s.kernelW},
                                           {s.padTop, s.padLeft}, {s.padBottom, s.padRight});
    const dnnl::pooling_forward::primitive_desc pd(desc, callerScratchpad(), engine);
    primitive_.prepare(dnnl::pooling_forward(pd),
                       {{DNNL_ARG_SRC, memory(srcMd, engine, static_cast<void*>(nullptr))},
                        {DNNL_ARG_DST, memory(dstMd, engine, static_cast<void*>(nullptr))}},
                       pd.scratchpad_desc(), &engine);
}

void FastAvgPool::run(const float* src, float* dst, dnnl::stream& stream) {
    // Argument order matches prepare: 0 is src, 1 is dst.
    primitive_.bind(0, src);
    primitive_.bind(1, dst);
    primitive_.execute(stream);
}

// The operator: its check, lowering and step.

namespace {

class PoolStep : public Step {
  public:
    PoolSpec params;
    std::unique_ptr<FastAvgPool> fast;
    Ref src;
    float* dst = nullptr;

    bool run(RunContext& c, std::string&) override {
        if (fast) {
            fast->run(src.get(c), dst, *c.stream);
        } else {
            avgPoolReference(params, src.get(c), dst);
        }
        return true;
    }
};

std::unique_ptr<Step> makePoolStep(const StepBuild& build, const PlanOp& op) {
    const Plan& plan = build.plan;
    float* out = plan.data(op.outputs[0]);
    auto s = std::make_unique<PoolStep>();
    s->params = op.pool;
    s->src = operandRef(plan, op.inputs[0]);
    s->dst = out;
    if (build.fast) {
        try {
            s->fast = std::make_unique<FastAvgPool>(op.pool, build.engine);
        } catch (const dnnl::error&) {
            s->fast.reset();
        }
    }
    return s;
}

// Averages the last dimension of each pixel: the output has one value per pixel, in pixel order.
class ChannelMeanStep : public Step {
  public:
    Ref src;
    int64_t pixels = 0, channels = 0;
    float* dst = nullptr;

    bool run(RunContext& c, std::string&) override {
        const float* s = src.get(c);
        const float scale = 1.0f / static_cast<float>(channels);
#pragma omp parallel for if (pixels > 8192)
        for (int64_t p = 0; p < pixels; ++p) {
            float sum = 0.0f;
            for (int64_t k = 0; k < channels; ++k) sum += s[p * channels + k];
            dst[p] = sum * scale;
        }
        return true;
    }
};

std::unique_ptr<Step> makeChannelMeanStep(const StepBuild& build, const PlanOp& op) {
    const Plan& plan = build.plan;
    float* out = plan.data(op.outputs[0]);
    auto s = std::make_unique<ChannelMeanStep>();
    const Shape& in = op.inputs[0].shape;
    s->src = operandRef(plan, op.inputs[0]);
    s->channels = in.back();
    // Pixels are all elements divided by the channel count. For example, [1, 4, 4, 3] gives 48 / 3
    // = 16 pixels of 3 channels. The max with 1 keeps a zero channel count from dividing by zero
    // here.
    s->pixels = elementCount(in) / std::max<int64_t>(in.back(), 1);
    s->dst = out;
    return s;
}

// AvgPool, and Mean over the plane (an average pool) or over the channels.
bool lowerPool(Lowering& l, std::string& error) {
    const GraphNode& node = l.node;
    std::vector<Slot>& out = l.out;
    const std::string& op = l.node.op;
    const Slot& x = l.in(0);
    if (x.state != Slot::State::frame) return l.fail("constant input not supported", error);
    if (x.shape.size() != 4) return l.fail("input " + shapeText(x.shape) + " is not NHWC", error);
    PoolSpec s;
    s.batch = x.shape[0];
    s.inH = x.shape[1];
    s.inW = x.shape[2];
    s.channels = x.shape[3];
    Shape shape;
    // AvgPool reads ksize and strides at indices 1 and 2, which are height and width; checkAvgPool
    // has required ksize to be [1, h, w, 1].
    if (op == "AvgPool") {
        const std::vector<int64_t> k = attrInts(node, "ksize"), st = attrInts(node, "strides");
        s.kernelH = k[1];
        s.kernelW = k[2];
        s.strideH = st[1];
        s.strideW = st[2];
        if (attrString(node, "padding", "VALID") == "SAME") {
            samePadding(s.inH, s.kernelH, s.strideH, 1, s.outH, s.padTop, s.padBottom);
            samePadding(s.inW, s.kernelW, s.strideW, 1, s.outW, s.padLeft, s.padRight);
        } else {
            s.outH = ConvSpec::convOutSize(s.inH, s.kernelH, s.strideH, 1, 0, 0);
            s.outW = ConvSpec::convOutSize(s.inW, s.kernelW, s.strideW, 1, 0, 0);
        }
        if (s.outH < 1 || s.outW < 1)
            return l.fail("input " + shapeText(x.shape) + " is smaller than the window", error);
        shape = {s.batch, s.outH, s.outW, s.channels};
    } else {
        std::vector<int64_t> axes;
        // Mean's axes must be a constant second input; they are normalised against rank 4 and
        // sorted, so [2, 1] and [-3, -2] both match {1, 2}.
        if (!l.needConstInts(1, "the axes", axes, error)) return false;
        for (int64_t& a : axes)
            if (!normaliseAxis(a, 4)) return l.fail("axis out of range", error);
        std::sort(axes.begin(), axes.end());
        const bool keep = attrBool(node, "keep_dims", false);
        // A mean over the plane is a single pool window covering all of H×W. For example, [2, 7,
        // 7, 512] gives [2, 512], or [2, 1, 1, 512] with keep_dims.
        if (axes == std::vector<int64_t>{1, 2}) {
            s.kernelH = s.inH;
            s.kernelW = s.inW;
            s.strideH = s.inH;
            s.strideW = s.inW;
            s.outH = s.outW = 1;
            shape = keep ? Shape{s.batch, 1, 1, s.channels} : Shape{s.batch, s.channels};
        } else if (axes == std::vector<int64_t>{3}) {
            PlanOp& p = l.emit(makeChannelMeanStep, PlanOp::Kind::channelMean, "Mean");
            p.inputs.push_back(l.operand(x));
            out[0] = l.frame(keep ? Shape{x.shape[0], x.shape[1], x.shape[2], 1}
                                  : Shape{x.shape[0], x.shape[1], x.shape[2]});
            p.outputs.push_back(out[0].tensor);
            return true;
        } else {
            // Any other axis set, including one with repeated axes, is refused.
            return l.fail("mean over axes " + shapeText(axes) + " not supported", error);
        }
    }
    // The plan op is labelled with the node's own op name, AvgPool or Mean, but both run as a
    // PoolStep.
    PlanOp& p = l.emit(makePoolStep, PlanOp::Kind::pool, op);
    p.inputs.push_back(l.operand(x));
    p.pool = s;
    out[0] = l.frame(shape);
    p.outputs.push_back(out[0].tensor);
    return true;
}

bool checkAvgPool(const GraphNode& node, std::string& what) {
    if (!checkWindow(node, what)) return false;
    const std::vector<int64_t> ksize = attrInts(node, "ksize");
    if (ksize.size() != 4 || ksize[0] != 1 || ksize[3] != 1 || ksize[1] < 1 || ksize[2] < 1) {
        what = "ksize must be [1, h, w, 1]";
        return false;
    }
    if (node.inputs.size() != 1) {
        what = "expects 1 inputs";
        return false;
    }
    return true;
}

}  // namespace

extern const OperatorHandlers kAvgPool = {.check = checkAvgPool, .lower = lowerPool};
// Mean has no check handler; all of its validation happens in lowerPool.
extern const OperatorHandlers kMean = {.lower = lowerPool};

}  // namespace figsplit::engine
