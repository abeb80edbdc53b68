/*
 * Fuses a vertical depthwise convolution (kernel height K, width 1) and the horizontal one after
 * it (height 1, width K) into one pass per output row, so the intermediate tensor is never held
 * whole. plainDepthwise and SeparableDepthwise::supports admit only unpadded, stride-1 pairs whose
 * shapes chain. The constructor repeats each per-channel weight and bias across a whole row, which
 * turns both passes into elementwise row arithmetic. In run, each OpenMP worker computes a
 * vertical output row into its own scratch row and then the horizontal output row straight into
 * dst; SeparableDepthwiseStep instead runs two convReference calls through a full intermediate
 * buffer when the build is not fast.
 */
#include "platform/engine/ops/separable_depthwise.h"

#include <omp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/engine/plan.h"

namespace figsplit::engine {

namespace {

// Accepts only a depthwise convolution with as many outputs as inputs, stride and dilation 1 and
// no padding, so that outH = inH - kernelH + 1 (inH 10 with kernelH 3 gives 8). The weights must
// hold kernelH * kernelW * inC values, and the bias must be empty or one value per channel.
bool plainDepthwise(const ConvSpec& s) {
    if (s.kind != ConvSpec::Kind::depthwise || s.inC != s.outC || s.inC < 1 || s.kernelH < 1 ||
        s.kernelW < 1 || s.strideH != 1 || s.strideW != 1 || s.dilationH != 1 || s.dilationW != 1 ||
        s.padTop != 0 || s.padLeft != 0 || s.padBottom != 0 || s.padRight != 0 || s.batch < 1 ||
        s.outH != s.inH - s.kernelH + 1 || s.outW != s.inW - s.kernelW + 1 || s.outH < 1 ||
        s.outW < 1)
        return false;
    if (s.weights.size() != static_cast<size_t>(s.kernelH * s.kernelW * s.inC)) return false;
    if (!s.bias.empty() && s.bias.size() != static_cast<size_t>(s.outC)) return false;
    // Post-ops of kind add are refused because convolveRow gives applyPostOp only the row's own
    // value.
    return std::none_of(s.postOps.begin(), s.postOps.end(),
                        [](const PostOp& p) { return p.kind == PostOp::Kind::add; });
}

// Per-channel values repeated along a row of `pixels` pixels.
void expandAlongRow(const float* values, int64_t channels, int64_t pixels, float* row) {
    // Rows are pixel-major: channel c of pixel x is at row[x * channels + c], the same order as an
    // NHWC row.
    for (int64_t x = 0; x < pixels; ++x) std::copy(values, values + channels, row + x * channels);
}

// out[k] = sum over taps t of in[t * step + k] * w[t * wStep + k], then + bias[k]: the sum
// starts at zero and adds the taps in order, as the convolution's own definition does.
void taps(const float* in, int64_t step, int64_t count, const float* w, int64_t wStep,
          const float* bias, float* out, int64_t n) {
    // The sum starts at zero and the bias comes last, so the additions happen in the same order as
    // in the convolution's definition.
    std::fill(out, out + n, 0.0f);
    for (int64_t t = 0; t < count; ++t) {
        const float* a = in + t * step;
        const float* b = w + t * wStep;
        for (int64_t k = 0; k < n; ++k) out[k] += a[k] * b[k];
    }
    for (int64_t k = 0; k < n; ++k) out[k] += bias[k];
}

// The same for three taps, with each value summed in a register and stored once.
void taps3(const float* in, int64_t step, const float* w, int64_t wStep, const float* bias,
           float* out, int64_t n) {
    // Three input rows lie `step` floats apart and three weight rows lie `wStep` apart. The
    // additions keep taps' order ((t0 + t1) + t2, then the bias), but out is stored only once.
    const float *a0 = in, *a1 = in + step, *a2 = in + 2 * step;
    const float *b0 = w, *b1 = w + wStep, *b2 = w + 2 * wStep;
#pragma omp simd
    for (int64_t k = 0; k < n; ++k)
        out[k] = ((a0[k] * b0[k] + a1[k] * b1[k]) + a2[k] * b2[k]) + bias[k];
}

// One output row of either pass, n floats: its `count` taps (weights and bias laid out as long
// as the row), then the pass's post-ops.
void convolveRow(const float* in, int64_t step, int64_t count, const float* w, const float* bias,
                 const std::vector<PostOp>& postOps, float* out, int64_t n) {
    // The weight stride is n because the constructor expanded each tap into a full row as long as
    // the output row.
    if (count == 3)
        taps3(in, step, w, n, bias, out, n);
    else
        taps(in, step, count, w, n, bias, out, n);
    // Post-ops run after the bias, one after another, each over the whole row.
    for (const PostOp& p : postOps)
        for (int64_t k = 0; k < n; ++k) out[k] = applyPostOp(p, out[k]);
}

}  // namespace

// The vertical kernel must be one column wide and the horizontal one row high, and the vertical
// output must be exactly the horizontal input. For example, a 3x1 kernel on 10x10 gives 8x10, so h
// needs inH 8 and inW 10, and a 1x3 kernel then yields 8x8.
bool SeparableDepthwise::supports(const ConvSpec& v, const ConvSpec& h) {
    return plainDepthwise(v) && plainDepthwise(h) && v.kernelW == 1 && h.kernelH == 1 &&
           v.batch == h.batch && v.outH == h.inH && v.outW == h.inW && v.outC == h.inC;
}

SeparableDepthwise::SeparableDepthwise(const ConvSpec& v, const ConvSpec& h)
    : vertical_(v), horizontal_(h) {
    if (!supports(v, h))
        throw std::invalid_argument("these two depthwise convolutions are not a separable pair");
    // rowFloats_ is one vertical output row, which is also the horizontal pass's input row.
    // outFloats_ is one final output row.
    const int64_t c = v.inC;
    rowFloats_ = v.outW * c;
    outFloats_ = h.outW * c;
    // With kernelW 1, tap i's c weights start at i * c, and verticalWeights_ holds kernelH such
    // rows, each repeated across the row.
    verticalWeights_.resize(static_cast<size_t>(v.kernelH * rowFloats_));
    for (int64_t i = 0; i < v.kernelH; ++i)
        expandAlongRow(v.weights.data() + i * c, c, v.outW,
                       verticalWeights_.data() + i * rowFloats_);
    horizontalWeights_.resize(static_cast<size_t>(h.kernelW * outFloats_));
    for (int64_t j = 0; j < h.kernelW; ++j)
        expandAlongRow(h.weights.data() + j * c, c, h.outW,
                       horizontalWeights_.data() + j * outFloats_);
    // A missing bias becomes a row of zeros, so convolveRow can always add one.
    const std::vector<float> zeros(static_cast<size_t>(c), 0.0f);
    verticalBias_.resize(static_cast<size_t>(rowFloats_));
    expandAlongRow(v.bias.empty() ? zeros.data() : v.bias.data(), c, v.outW, verticalBias_.data());
    horizontalBias_.resize(static_cast<size_t>(outFloats_));
    expandAlongRow(h.bias.empty() ? zeros.data() : h.bias.data(), c, h.outW,
                   horizontalBias_.data());
    // One scratch row per thread counted here. run never starts more workers than workers_,
    // because worker t uses rows_ + t * rowFloats_.
    workers_ = std::max(omp_get_max_threads(), 1);
    rows_.resize(static_cast<size_t>(workers_ * rowFloats_));
}

void SeparableDepthwise::run(const float* src, float* dst) {
    const ConvSpec& v = vertical_;
    const ConvSpec& h = horizontal_;
    const int64_t c = v.inC;
    const int64_t inRow = v.inW * c;  // floats per input row
    // Each (image, output row) pair is independent of the others, so these pairs are the unit of
    // parallel work.
    const int64_t rows = v.batch * v.outH;
    // The worker count is capped by the scratch rows and by the number of rows. Work is split only
    // above 32768 output floats.
    const int workers =
        static_cast<int>(std::clamp<int64_t>(std::min(workers_, omp_get_max_threads()), 1, rows));
#pragma omp parallel for num_threads(workers) if (rows * outFloats_ > 32768)
    for (int64_t r = 0; r < rows; ++r) {
        // Without padding, vertical output row y reads input rows y to y + kernelH - 1 of image n,
        // which start at input row y.
        const int64_t n = r / v.outH, y = r % v.outH;
        float* row = rows_.data() + omp_get_thread_num() * rowFloats_;
        // Down the columns: the vertical convolution's output row y.
        convolveRow(src + (n * v.inH + y) * inRow, inRow, v.kernelH, verticalWeights_.data(),
                    verticalBias_.data(), v.postOps, row, rowFloats_);
        // Along the row: the horizontal convolution's output row y.
        convolveRow(row, c, h.kernelW, horizontalWeights_.data(), horizontalBias_.data(), h.postOps,
                    dst + r * outFloats_, outFloats_);
    }
}

namespace {

class SeparableDepthwiseStep : public Step {
  public:
    std::unique_ptr<SeparableDepthwise> fast;
    ConvSpec vertical, horizontal;
    std::vector<float> middle;  // the reference path's intermediate tensor
    Ref src;
    float* dst = nullptr;

    // The fast path needs no intermediate tensor. The reference path fills `middle`, which
    // makeSeparableDepthwiseStep sized to the whole vertical output.
    bool run(RunContext& c, std::string&) override {
        if (fast) {
            fast->run(src.get(c), dst);
        } else {
            convReference(vertical, src.get(c), nullptr, middle.data());
            convReference(horizontal, middle.data(), nullptr, dst);
        }
        return true;
    }
};

}  // namespace

std::unique_ptr<Step> makeSeparableDepthwiseStep(const StepBuild& build, const PlanOp& op) {
    // Returns null when the two convolutions are not a separable pair.
    if (!SeparableDepthwise::supports(op.conv, op.secondConv)) return nullptr;
    auto s = std::make_unique<SeparableDepthwiseStep>();
    s->src = operandRef(build.plan, op.inputs[0]);
    s->dst = build.plan.data(op.outputs[0]);
    if (build.fast) {
        s->fast = std::make_unique<SeparableDepthwise>(op.conv, op.secondConv);
    } else {
        s->vertical = op.conv;
        s->horizontal = op.secondConv;
        // batch * outH * outW * outC of the vertical convolution: the whole tensor between the two
        // passes.
        s->middle.resize(
            static_cast<size_t>(op.conv.batch * op.conv.outH * op.conv.outW * op.conv.outC));
    }
    return s;
}

}  // namespace figsplit::engine
