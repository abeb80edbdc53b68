/*
 * Bilinear resizing of NHWC float frames, mapped the way TensorFlow's ResizeBilinear attributes
 * select. resizeSourceCoordinate and resizeTap turn each output row or column into two clamped
 * source indices and a blend weight. resizeBilinearReference and ResizeIntoBf16 blend the four
 * neighbours per pixel. lowerResize requires a constant 2-value size, and makeResizeStep picks the
 * oneDNN FastResize when the mapping allows it. Otherwise the step uses the reference loop,
 * staging through a float buffer when the output tensor is stored as bfloat16.
 */
#include "platform/engine/ops/resize_bilinear.h"

#include <algorithm>
#include <cmath>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/engine/lowering.h"
#include "platform/engine/ops/conv.h"
#include "platform/engine/ops/registry.h"

namespace figsplit::engine {

// With halfPixelCenters, outputs map from pixel centres. For example, in 4 and out 8 give scale
// 0.5, and output 7 maps to 7.5 × 0.5 − 0.5 = 3.25. With alignCorners and more than one output,
// the end pixels coincide: in 4 and out 7 give scale 3 / 6 = 0.5, and output 3 maps to 1.5.
float resizeSourceCoordinate(const ResizeSpec& s, bool vertical, int64_t out) {
    const int64_t in = vertical ? s.inH : s.inW;
    const int64_t outSize = vertical ? s.outH : s.outW;
    const float scale = (s.alignCorners && outSize > 1)
                            ? static_cast<float>(in - 1) / static_cast<float>(outSize - 1)
                            : static_cast<float>(in) / static_cast<float>(outSize);
    return s.halfPixelCenters ? (static_cast<float>(out) + 0.5f) * scale - 0.5f
                              : static_cast<float>(out) * scale;
}

// Returns the floor and ceiling clamped to the input, plus the fractional part as the weight of
// the second tap. For example, 1.5 gives (1, 2, 0.5), and −0.25 gives (0, 0, 0.75), where equal
// taps make the weight irrelevant. For 3.25 with 4 inputs, the ceiling 4 clamps to 3.
ResizeTap resizeTap(const ResizeSpec& s, bool vertical, int64_t out) {
    const float f = resizeSourceCoordinate(s, vertical, out);
    const int64_t last = (vertical ? s.inH : s.inW) - 1;
    return {std::max<int64_t>(static_cast<int64_t>(std::floor(f)), 0),
            std::min<int64_t>(static_cast<int64_t>(std::ceil(f)), last), f - std::floor(f)};
}

void resizeBilinearReference(const ResizeSpec& s, const float* src, float* dst) {
    const int64_t rows = s.batch * s.outH;
#pragma omp parallel for if (rows * s.outW * s.channels > 65536)
    // Each iteration handles one output row of one image, so threads never write the same pixel.
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t n = r / s.outH;
        const int64_t oy = r % s.outH;
        const ResizeTap y = resizeTap(s, true, oy);
        for (int64_t ox = 0; ox < s.outW; ++ox) {
            const ResizeTap x = resizeTap(s, false, ox);
            const float* a = src + ((n * s.inH + y.first) * s.inW + x.first) * s.channels;
            const float* b = src + ((n * s.inH + y.first) * s.inW + x.second) * s.channels;
            const float* c = src + ((n * s.inH + y.second) * s.inW + x.first) * s.channels;
            const float* d = src + ((n * s.inH + y.second) * s.inW + x.second) * s.channels;
            float* out = dst + ((n * s.outH + oy) * s.outW + ox) * s.channels;
            for (int64_t k = 0; k < s.channels; ++k) {
                // The blend is horizontal first on both rows, then vertical between them.
                const float top = a[k] + (b[k] - a[k]) * x.weight;
                const float bottom = c[k] + (d[k] - c[k]) * x.weight;
                out[k] = top + (bottom - top) * y.weight;
            }
        }
    }
}

ResizeIntoBf16::ResizeIntoBf16(const ResizeSpec& s) : params_(s) {
    // Taps are computed once per output row and column, so run only looks them up.
    for (int64_t oy = 0; oy < s.outH; ++oy) rows_.push_back(resizeTap(s, true, oy));
    for (int64_t ox = 0; ox < s.outW; ++ox) columns_.push_back(resizeTap(s, false, ox));
}

namespace {

#if defined(__x86_64__)
// One output pixel's channels in vectors of 16, the last one masked.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16"))) void blendPixelAvx512(
    const float* a, const float* b, const float* c, const float* d, float dx, float dy,
    int64_t channels, uint16_t* out) {
    const __m512 wx = _mm512_set1_ps(dx), wy = _mm512_set1_ps(dy);
    for (int64_t k = 0; k < channels; k += 16) {
        // Full vectors use all 16 lanes, and the tail masks the low lanes. For example, 5
        // remaining channels give (1 << 5) − 1 = 0x1f. Masked loads and stores leave lanes past
        // `channels` untouched.
        const __mmask16 m = channels - k >= 16 ? static_cast<__mmask16>(0xffff)
                                               : static_cast<__mmask16>((1u << (channels - k)) - 1);
        const __m512 va = _mm512_maskz_loadu_ps(m, a + k), vb = _mm512_maskz_loadu_ps(m, b + k);
        const __m512 vc = _mm512_maskz_loadu_ps(m, c + k), vd = _mm512_maskz_loadu_ps(m, d + k);
        const __m512 top = _mm512_add_ps(va, _mm512_mul_ps(_mm512_sub_ps(vb, va), wx));
        const __m512 bottom = _mm512_add_ps(vc, _mm512_mul_ps(_mm512_sub_ps(vd, vc), wx));
        const __m512 v = _mm512_add_ps(top, _mm512_mul_ps(_mm512_sub_ps(bottom, top), wy));
        // Converts the 16 floats to bfloat16 with round-to-nearest-even before the masked store.
        const __m256bh half = _mm512_cvtneps_pbh(v);
        _mm256_mask_storeu_epi16(out + k, m, reinterpret_cast<const __m256i&>(half));
    }
}
#endif

}  // namespace

void ResizeIntoBf16::run(const float* src, uint16_t* to, int64_t stride, int64_t first,
                         int64_t count) const {
    const ResizeSpec& s = params_;
#if defined(__x86_64__)
    // CPU support is probed once, on the first call, and cached for the process.
    static const bool native = __builtin_cpu_supports("avx512bf16");
#else
    constexpr bool native = false;
#endif
    // `first` and `count` index output pixels of one image in row-major order. For example, first
    // 13 with outW 5 starts at row 2, column 3; ox then advances and wraps to the next row.
    int64_t oy = first / s.outW, ox = first % s.outW;
    for (int64_t p = first; p < first + count; ++p, ++ox) {
        if (ox == s.outW) {
            ox = 0;
            ++oy;
        }
        const ResizeTap& y = rows_[static_cast<size_t>(oy)];
        const ResizeTap& x = columns_[static_cast<size_t>(ox)];
        // Source offsets carry no batch term, so `src` is read as a single image.
        const float* a = src + (y.first * s.inW + x.first) * s.channels;
        const float* b = src + (y.first * s.inW + x.second) * s.channels;
        const float* c = src + (y.second * s.inW + x.first) * s.channels;
        const float* d = src + (y.second * s.inW + x.second) * s.channels;
        // `stride` is the element distance between consecutive output pixels in `to`, so the
        // channels can be written into a wider interleaved buffer.
        uint16_t* out = to + p * stride;
#if defined(__x86_64__)
        if (native) {
            blendPixelAvx512(a, b, c, d, x.weight, y.weight, s.channels, out);
            continue;
        }
#endif
        for (int64_t k = 0; k < s.channels; ++k) {
            const float top = a[k] + (b[k] - a[k]) * x.weight;
            const float bottom = c[k] + (d[k] - c[k]) * x.weight;
            // This path covers CPUs without avx512bf16 and non-x86 builds, converting each value
            // with toBf16.
            out[k] = toBf16(top + (bottom - top) * y.weight);
        }
    }
}

bool FastResize::supports(const ResizeSpec& s) {
    // The oneDNN primitive is used only for half-pixel centres without corner alignment; every
    // other combination runs the reference loop.
    return s.halfPixelCenters && !s.alignCorners;
}

FastResize::FastResize(const ResizeSpec& s, const dnnl::engine& engine, bool dstBf16) {
    using dnnl::memory;
    const memory::desc srcMd({s.batch, s.channels, s.inH, s.inW}, memory::data_type::f32,
                             memory::format_tag::nhwc);
    // With dstBf16, oneDNN writes bfloat16 straight into the output, so no staging buffer is
    // needed.
    const memory::desc dstMd({s.batch, s.channels, s.outH, s.outW},
                             dstBf16 ? memory::data_type::bf16 : memory::data_type::f32,
                             memory::format_tag::nhwc);
    const auto creating = lockPrimitiveCreation();
    const dnnl::resampling_forward::desc desc(dnnl::prop_kind::forward_inference,
                                              dnnl::algorithm::resampling_linear, srcMd, dstMd);
    const dnnl::resampling_forward::primitive_desc pd(desc, callerScratchpad(), engine);
    primitive_.prepare(dnnl::resampling_forward(pd),
                       {{DNNL_ARG_SRC, memory(srcMd, engine, static_cast<void*>(nullptr))},
                        {DNNL_ARG_DST, memory(dstMd, engine, static_cast<void*>(nullptr))}},
                       pd.scratchpad_desc(), &engine);
}

void FastResize::run(const float* src, void* dst, dnnl::stream& stream) {
    primitive_.bind(0, src);
    primitive_.bind(1, dst);
    primitive_.execute(stream);
}

// The operator: its check, lowering and step.

namespace {

class ResizeStep : public Step {
  public:
    ResizeSpec params;
    std::unique_ptr<FastResize> fast;
    Ref src;
    // Although typed float*, `dst` holds bfloat16 values when dstBf16 is set.
    float* dst = nullptr;  // holds bfloat16 values when the output tensor is stored so
    bool dstBf16 = false;
    std::vector<float> staged;  // the plain kernel's output before it is converted to bfloat16

    bool run(RunContext& c, std::string&) override {
        if (fast) {
            fast->run(src.get(c), dst, *c.stream);
        } else if (dstBf16) {
            // The reference loop computes floats into `staged`, which are then converted into the
            // bfloat16 output.
            resizeBilinearReference(params, src.get(c), staged.data());
            convertToBf16(staged.data(), reinterpret_cast<uint16_t*>(dst),
                          static_cast<int64_t>(staged.size()));
        } else {
            resizeBilinearReference(params, src.get(c), dst);
        }
        return true;
    }
};

std::unique_ptr<Step> makeResizeStep(const StepBuild& build, const PlanOp& op) {
    const Plan& plan = build.plan;
    float* out = plan.data(op.outputs[0]);
    auto s = std::make_unique<ResizeStep>();
    s->params = op.resize;
    s->src = operandRef(plan, op.inputs[0]);
    s->dst = out;
    s->dstBf16 = plan.tensors[op.outputs[0]].bf16;
    // A dnnl::error while building leaves `fast` empty, so the step falls back to the reference
    // loop.
    if (build.fast && FastResize::supports(op.resize)) {
        try {
            s->fast = std::make_unique<FastResize>(op.resize, build.engine, s->dstBf16);
        } catch (const dnnl::error&) {
            s->fast.reset();
        }
    }
    // The staging buffer is allocated only when the reference path must produce bfloat16, and it
    // is sized to the output tensor's element count.
    if (!s->fast && s->dstBf16)
        s->staged.resize(static_cast<size_t>(elementCount(plan.tensors[op.outputs[0]].shape)));
    return s;
}

// ResizeBilinear with a size known before the frame.
bool lowerResize(Lowering& l, std::string& error) {
    const GraphNode& node = l.node;
    std::vector<Slot>& out = l.out;
    const Slot& x = l.in(0);
    std::vector<int64_t> size;
    // The size must be a constant second input, so the output shape is fixed at lowering time.
    if (!l.needConstInts(1, "the size", size, error)) return false;
    if (size.size() != 2) return l.fail("size " + shapeText(size) + " is not 2 values", error);
    if (x.state != Slot::State::frame) return l.fail("constant input not supported", error);
    if (x.shape.size() != 4) return l.fail("input " + shapeText(x.shape) + " is not NHWC", error);
    // Each output dimension must lie between 1 and 65536 inclusive.
    if (size[0] < 1 || size[1] < 1 || size[0] > (1 << 16) || size[1] > (1 << 16))
        return l.fail("size " + shapeText(size) + " out of range", error);
    ResizeSpec s;
    s.batch = x.shape[0];
    s.inH = x.shape[1];
    s.inW = x.shape[2];
    s.channels = x.shape[3];
    s.outH = size[0];
    s.outW = size[1];
    s.alignCorners = attrBool(node, "align_corners", false);
    // Both flags default to false when absent, which selects the plain out × in / out mapping.
    s.halfPixelCenters = attrBool(node, "half_pixel_centers", false);
    PlanOp& p = l.emit(makeResizeStep, PlanOp::Kind::resize, "ResizeBilinear");
    p.inputs.push_back(l.operand(x));
    p.resize = s;
    out[0] = l.frame({s.batch, s.outH, s.outW, s.channels});
    p.outputs.push_back(out[0].tensor);
    return true;
}

bool checkResize(const GraphNode& node, std::string& what) {
    // The two inputs are the images and the target size.
    if (node.inputs.size() != 2) {
        what = "expects 2 inputs";
        return false;
    }
    return true;
}

}  // namespace

extern const OperatorHandlers kResizeBilinear = {.check = checkResize, .lower = lowerResize};

}  // namespace figsplit::engine
