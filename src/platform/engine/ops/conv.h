#pragma once
// Convolutions: dense, depthwise (with channel multiplier) and transposed, with the fused tail
// that follows them in the models (bias, per-channel scale folded into the weights, activation,
// residual add). `convReference` is the plain definition; `FastConv` runs the same on oneDNN.
#include <cstdint>
#include <memory>
#include <oneapi/dnnl/dnnl.hpp>
#include <vector>

#include "platform/engine/ops/activation.h"
#include "platform/engine/ops/conv_weights.h"
#include "platform/engine/ops/onednn_util.h"

namespace figsplit::engine {

struct ConvSpec {
    enum class Kind { dense, depthwise, transposed } kind = Kind::dense;
    int64_t batch = 1;
    int64_t inH = 0, inW = 0, inC = 0;
    int64_t outH = 0, outW = 0, outC = 0;
    int64_t kernelH = 1, kernelW = 1;
    int64_t strideH = 1, strideW = 1;
    int64_t dilationH = 1, dilationW = 1;  // TensorFlow convention: 1 = no dilation
    // Zero padding around the input (for transposed: cropped from the full output).
    int64_t padTop = 0, padLeft = 0, padBottom = 0, padRight = 0;
    // dense:      [kernelH, kernelW, inC, outC]  (TensorFlow HWIO)
    // depthwise:  [kernelH, kernelW, inC, multiplier], outC = inC * multiplier
    // transposed: [kernelH, kernelW, outC, inC]  (TensorFlow's Conv2DBackpropInput filter)
    ConvWeights weights;
    std::vector<float> bias;  // outC values, or empty for none
    // Applied in order after the bias. An `add` post-op adds the next extra input (same shape
    // as the output).
    std::vector<PostOp> postOps;

    int addInputs() const;
    // A copy with no weights: for a kernel that holds its weights in a layout of its own, where a
    // second copy of a model's weights per plan would only be written and thrown away.
    ConvSpec withoutWeights() const;
    // The output size a VALID-padded convolution of this params gives (for checks).
    static int64_t convOutSize(int64_t in, int64_t kernel, int64_t stride, int64_t dilation,
                               int64_t padBefore, int64_t padAfter);
};

// dst = conv(src) + bias, then the post-ops. `adds[k]` are the extra inputs of the add post-ops.
void convReference(const ConvSpec& params, const float* src, const float* const* adds, float* dst);

// bfloat16: the upper half of a float's bits, rounded to nearest even (NaN stays NaN).
uint16_t toBf16(float x);
float fromBf16(uint16_t x);
// n values converted with toBf16 (vectorised where the CPU converts bfloat16 itself).
void convertToBf16(const float* in, uint16_t* out, int64_t n);
// For each of `pixels` pixels, `n` channels from `from` (a pixel every `fromStride` values, fp32
// or bfloat16) to `to` (every `toStride` values, fp32 or bfloat16), converted to bfloat16 where
// `to` is and `from` is not. bfloat16 to fp32 is not needed and not offered. The parts of a
// joined input, and of a split output, move with this.
void copyChannels(const void* from, bool fromBf16, int64_t fromStride, void* to, bool toBf16,
                  int64_t toStride, int64_t n, int64_t pixels);
// x rounded to the nearest bfloat16, as a float.
inline float roundToBf16(float x) {
    return fromBf16(toBf16(x));
}

// The output channels a bfloat16 convolution computes: 3x3 and larger dense layers without
// residual adds compute zero channels up to whole tiles of 16 (the matrix units' width).
int64_t bf16ComputedChannels(const ConvSpec& params);

// The number formats of a convolution on oneDNN. `bf16`: weights and input in bfloat16 (fp32
// accumulation, bias and post-ops in fp32); the input is converted before the kernel runs unless
// `srcBf16` says the producer already wrote it in bfloat16, and the output is written in
// bfloat16 when `dstBf16` (fp32 otherwise). Without `bf16` everything is fp32.
struct ConvPrecision {
    bool bf16 = false;
    bool srcBf16 = false;
    bool dstBf16 = false;
};

// Working memory a FastConv on its own converts its fp32 input into (benchmarks and tests share
// one between convolutions that run one at a time; a plan's convolutions work in the arena).
class Bf16Scratch {
  public:
    void reserve(int64_t elements);
    uint16_t* data() { return buffer_.data(); }

  private:
    std::vector<uint16_t> buffer_;
};

// The same on oneDNN primitives, built once for the params's shapes.
class FastConv {
  public:
    // Reordered weights come from `cache` when given (shared with the model's other plans).
    // Throws dnnl::error when oneDNN does not take the shape (or the precision on this CPU).
    FastConv(const ConvSpec& params, const dnnl::engine& engine, OnednnWeights* cache = nullptr,
             ConvPrecision precision = {}, std::shared_ptr<Bf16Scratch> scratch = nullptr,
             OnednnScratchpad* scratchpad = nullptr);
    // `src` and `dst` hold bfloat16 values where the precision says so.
    void run(const void* src, const float* const* adds, void* dst, dnnl::stream& stream);
    // The name of the oneDNN implementation chosen (e.g. "jit:avx2"), for diagnostics.
    std::string implementation() const;

  private:
    // Transposed convolutions whose stride equals the kernel (each output pixel comes from one
    // input pixel: selfie's last layer) run as a direct loop; oneDNN is slow at one output channel.
    void runNonOverlapping(const float* src, const float* const* adds, float* dst) const;
    bool nonOverlapping_ = false;
    bool tailSeparate_ = false;            // post-ops run as the passes in tail_
    std::vector<PreparedPrimitive> tail_;  // in place on the output
    ConvSpec spec_;

    PreparedPrimitive primitive_;  // arguments: src, dst, adds..., weights, bias, scratchpad
    PreparedPrimitive toBf16_;     // fp32 input -> scratch (bf16 precision, fp32 input)
    bool convertInput_ = false;
    std::shared_ptr<Bf16Scratch> scratch_;
    size_t addCount_ = 0;
    std::string impl_;
};

}  // namespace figsplit::engine
