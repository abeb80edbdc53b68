/*
 * Turns graph convolution nodes into ConvSpec plan operations and builds the step that runs each
 * one. lowerConv and checkConv read the node, and makeConvStep chooses a kernel: the bfloat16
 * steps when the plan runs the layer in bfloat16, the Winograd kernel, a FastConv on oneDNN, or
 * convReference. FastConv creates its oneDNN primitives and reorders the weights once, with null
 * data handles, and then binds the tensors' pointers on each run. The bfloat16 steps join their
 * input parts into one bfloat16 image in an arena tensor. When the output is split or padded, they
 * compute it into a second arena tensor and copy the parts out. The scratch buffers, the weight
 * cache and the primitive-creation lock may be shared by every convolution of a plan.
 */
#include "platform/engine/ops/conv.h"

#include <omp.h>

#include <cstring>
#include <stdexcept>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/engine/lowering.h"
#include "platform/engine/ops/onednn_util.h"
#include "platform/engine/ops/registry.h"
#include "platform/engine/ops/resize_bilinear.h"
#include "platform/engine/ops/winograd_conv.h"

namespace figsplit::engine {

// Each add post-op consumes one extra operand, and those operands come last in a PlanOp's inputs.
// fillInputs and makeConvStep split the inputs on this count.
int ConvSpec::addInputs() const {
    int n = 0;
    for (const PostOp& p : postOps) n += p.kind == PostOp::Kind::add ? 1 : 0;
    return n;
}

// Copies every field except the weights, so the copy holds weights only as a fresh ConvSpec does.
// Callers that need weights set them afterwards: the reference kernel in makeConvStep, and the
// channel-padded weights in makeBf16ConvStep.
ConvSpec ConvSpec::withoutWeights() const {
    ConvSpec copy;
    copy.kind = kind;
    copy.batch = batch;
    copy.inH = inH, copy.inW = inW, copy.inC = inC;
    copy.outH = outH, copy.outW = outW, copy.outC = outC;
    copy.kernelH = kernelH, copy.kernelW = kernelW;
    copy.strideH = strideH, copy.strideW = strideW;
    copy.dilationH = dilationH, copy.dilationW = dilationW;
    copy.padTop = padTop, copy.padLeft = padLeft, copy.padBottom = padBottom;
    copy.padRight = padRight;
    copy.bias = bias;
    copy.postOps = postOps;
    // A member added to ConvSpec must be copied above too.
    static_assert(sizeof(ConvSpec) == sizeof(int64_t) * 18 + sizeof(ConvWeights) +
                                          sizeof(std::vector<float>) + sizeof(std::vector<PostOp>));
    return copy;
}

// Gives the number of output positions along one axis. Example: in 52, kernel 3, stride 1,
// dilation 1 and pads 1 and 1 give a span of 3 and 54 padded values, so (54 - 3) / 1 + 1 = 52.
// With in 5, kernel 3, stride 2 and no padding, the result is (5 - 3) / 2 + 1 = 2.
int64_t ConvSpec::convOutSize(int64_t in, int64_t kernel, int64_t stride, int64_t dilation,
                              int64_t padBefore, int64_t padAfter) {
    const int64_t span = (kernel - 1) * dilation + 1;
    const int64_t padded = in + padBefore + padAfter;
    // A padded input shorter than one dilated kernel gives 0 positions, and lowerConv rejects that
    // shape.
    return padded < span ? 0 : (padded - span) / stride + 1;
}

// Rounds an IEEE float to bfloat16, its upper 16 bits, to the nearest value with ties to even.
uint16_t toBf16(float x) {
    uint32_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    // NaN inputs are truncated instead of rounded, and the top mantissa bit is set so the result
    // stays a NaN rather than rounding to infinity.
    if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((bits >> 16) | 0x40u);
    // Adds half a unit, plus one more when the kept low bit is odd, so ties go to even. For
    // 0x3f818000 the kept half 0x3f81 is odd, so 0x8000 is added and the result is 0x3f82. For
    // 0x3f808000 the half 0x3f80 is even, so 0x7fff is added and the result stays 0x3f80.
    bits += 0x7fffu + ((bits >> 16) & 1u);
    return static_cast<uint16_t>(bits >> 16);
}

// Widening is exact: the 16 bits become the float's upper half and the lower half is zero.
float fromBf16(uint16_t x) {
    const uint32_t bits = static_cast<uint32_t>(x) << 16;
    float f = 0.0f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

namespace {

#if defined(__x86_64__)
// n floats to bfloat16 with the CPU's own conversion (round to nearest even, as toBf16, with
// denormals flushed as the engine runs anyway). Only called on CPUs with AVX-512 bfloat16.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16"))) void convertAvx512Bf16(
    const float* in, uint16_t* out, int64_t n) {
    // Converts whole groups of 16 floats, and each group becomes one 256-bit store of 16 bfloat16
    // values.
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256bh half = _mm512_cvtneps_pbh(_mm512_loadu_ps(in + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            reinterpret_cast<const __m256i&>(half));
    }
    if (i < n) {
        // The remaining 1 to 15 values are loaded and stored under a mask. With 5 left the mask is
        // 0x1f, so nothing past in[n - 1] is read and nothing past out[n - 1] is written.
        const __mmask16 mask = static_cast<__mmask16>((1u << (n - i)) - 1);
        const __m256bh half = _mm512_cvtneps_pbh(_mm512_maskz_loadu_ps(mask, in + i));
        _mm256_mask_storeu_epi16(out + i, mask, reinterpret_cast<const __m256i&>(half));
    }
}

// copyChannels on AVX-512: each pixel's channels in vectors of 16, the last one masked, with no
// call per pixel (the joined inputs have 3 to 40 channels per part and up to 230,400 pixels).
__attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16"))) void copyChannelsAvx512(
    const void* from, bool fromBf16, int64_t fromStride, void* to, bool toBf16, int64_t toStride,
    int64_t n, int64_t pixels) {
    // Example: n = 20 gives whole = 16 and tail = 0xf, the last 4 channels. When n is a multiple
    // of 16, tail is 0 and the masked step is skipped.
    const __mmask16 tail = static_cast<__mmask16>((1u << (n % 16)) - 1);
    const int64_t whole = n / 16 * 16;
    // Copies bfloat16 to bfloat16 as plain 16-bit lanes, with no conversion. The strides count
    // uint16_t elements.
    if (fromBf16) {
        const auto* in = static_cast<const uint16_t*>(from);
        auto* out = static_cast<uint16_t*>(to);
        for (int64_t p = 0; p < pixels; ++p, in += fromStride, out += toStride) {
            int64_t i = 0;
            for (; i < whole; i += 16)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
            if (tail)
                _mm256_mask_storeu_epi16(out + i, tail, _mm256_maskz_loadu_epi16(tail, in + i));
        }
        return;
    }
    const auto* in = static_cast<const float*>(from);
    // Converts fp32 to bfloat16, 16 channels at a time, with the masked tail as in
    // convertAvx512Bf16.
    if (toBf16) {
        auto* out = static_cast<uint16_t*>(to);
        for (int64_t p = 0; p < pixels; ++p, in += fromStride, out += toStride) {
            int64_t i = 0;
            for (; i < whole; i += 16) {
                const __m256bh half = _mm512_cvtneps_pbh(_mm512_loadu_ps(in + i));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                                    reinterpret_cast<const __m256i&>(half));
            }
            if (tail) {
                const __m256bh half = _mm512_cvtneps_pbh(_mm512_maskz_loadu_ps(tail, in + i));
                _mm256_mask_storeu_epi16(out + i, tail, reinterpret_cast<const __m256i&>(half));
            }
        }
        return;
    }
    // Copies fp32 to fp32. The strides count floats.
    auto* out = static_cast<float*>(to);
    for (int64_t p = 0; p < pixels; ++p, in += fromStride, out += toStride) {
        int64_t i = 0;
        for (; i < whole; i += 16) _mm512_storeu_ps(out + i, _mm512_loadu_ps(in + i));
        if (tail) _mm512_mask_storeu_ps(out + i, tail, _mm512_maskz_loadu_ps(tail, in + i));
    }
}
#endif

}  // namespace

// Copies n channels of each of `pixels` pixels. Each side's stride counts elements of that side's
// own type, so a part can be written into a wider joined row, or read out of one. Only three pairs
// are taken: bf16 to bf16, fp32 to bf16 and fp32 to fp32.
void copyChannels(const void* from, bool fromBf16, int64_t fromStride, void* to, bool intoBf16,
                  int64_t toStride, int64_t n, int64_t pixels) {
    // A bfloat16 source with an fp32 destination is refused, and the callers never ask for it.
    if (fromBf16 && !intoBf16) throw std::logic_error("copyChannels: bfloat16 to fp32");
#if defined(__x86_64__)
    // The CPU is checked once per process, and every later call reuses the answer.
    static const bool native = __builtin_cpu_supports("avx512bf16");
    if (native) {
        copyChannelsAvx512(from, fromBf16, fromStride, to, intoBf16, toStride, n, pixels);
        return;
    }
#endif
    // The portable path gives the same results: straight copies, or toBf16 on each value.
    for (int64_t p = 0; p < pixels; ++p) {
        if (fromBf16) {
            std::memcpy(static_cast<uint16_t*>(to) + p * toStride,
                        static_cast<const uint16_t*>(from) + p * fromStride,
                        static_cast<size_t>(n) * sizeof(uint16_t));
        } else if (intoBf16) {
            const float* in = static_cast<const float*>(from) + p * fromStride;
            uint16_t* out = static_cast<uint16_t*>(to) + p * toStride;
            for (int64_t i = 0; i < n; ++i) out[i] = toBf16(in[i]);
        } else {
            std::memcpy(static_cast<float*>(to) + p * toStride,
                        static_cast<const float*>(from) + p * fromStride,
                        static_cast<size_t>(n) * sizeof(float));
        }
    }
}

// The channel count a bfloat16 dense layer computes. Only dense layers taller than one row and
// without adds are rounded up to whole tiles of 16. Example: outC 20 becomes (20 + 15) / 16 * 16 =
// 32, and 40 becomes 48. Any other layer keeps outC.
int64_t bf16ComputedChannels(const ConvSpec& s) {
    return s.kind == ConvSpec::Kind::dense && s.kernelH > 1 && s.addInputs() == 0
               ? (s.outC + 15) / 16 * 16
               : s.outC;
}

// Converts n contiguous values. Bf16ConvStep calls it from its threads on separate chunks.
void convertToBf16(const float* in, uint16_t* out, int64_t n) {
#if defined(__x86_64__)
    static const bool native = __builtin_cpu_supports("avx512bf16");
    if (native) {
        convertAvx512Bf16(in, out, n);
        return;
    }
#endif
    for (int64_t i = 0; i < n; ++i) out[i] = toBf16(in[i]);
}

// Only grows the buffer, so one scratch shared by several convolutions ends up sized for the
// largest input reserved.
void Bf16Scratch::reserve(int64_t elements) {
    if (static_cast<int64_t>(buffer_.size()) < elements)
        buffer_.resize(static_cast<size_t>(elements));
}

namespace {

// Applies the bias and post-ops to one output pixel's channels.
void finishPixel(const ConvSpec& params, float* acc, const float* const* adds, int64_t pixel,
                 float* dst) {
    // Adds the bias, then applies the post-ops in their order. Each add post-op reads the next
    // operand in adds, at this pixel's place in a tensor laid out like dst.
    const int64_t c = params.outC;
    for (int64_t o = 0; o < c; ++o) {
        float v = acc[o] + (params.bias.empty() ? 0.0f : params.bias[o]);
        int add = 0;
        for (const PostOp& p : params.postOps) {
            if (p.kind == PostOp::Kind::add) {
                v += adds[add++][pixel * c + o];
            } else {
                v = applyPostOp(p, v);
            }
        }
        dst[pixel * c + o] = v;
    }
}

}  // namespace

// The plain kernel, for NHWC tensors with the weights in the graph's layout. Its result is an
// accumulation in fp32 per output pixel, which finishPixel then completes.
void convReference(const ConvSpec& s, const float* src, const float* const* adds, float* dst) {
    const int64_t pixels = s.batch * s.outH * s.outW;
    // A transposed convolution scatters each input pixel into several outputs, so it accumulates
    // the whole output first. Since different input pixels can reach the same output, this loop
    // runs on one thread.
    if (s.kind == ConvSpec::Kind::transposed) {
        std::vector<float> acc(static_cast<size_t>(pixels * s.outC), 0.0f);
        for (int64_t n = 0; n < s.batch; ++n)
            for (int64_t iy = 0; iy < s.inH; ++iy)
                for (int64_t ix = 0; ix < s.inW; ++ix) {
                    const float* in = src + ((n * s.inH + iy) * s.inW + ix) * s.inC;
                    for (int64_t ky = 0; ky < s.kernelH; ++ky) {
                        // The output row that tap ky of input row iy reaches. Example: stride 2,
                        // padTop 1, dilation 1, iy 3 and ky 2 give 3 * 2 - 1 + 2 = 7. Rows that
                        // fall outside the output are cropped.
                        const int64_t oy = iy * s.strideH - s.padTop + ky * s.dilationH;
                        if (oy < 0 || oy >= s.outH) continue;
                        for (int64_t kx = 0; kx < s.kernelW; ++kx) {
                            const int64_t ox = ix * s.strideW - s.padLeft + kx * s.dilationW;
                            if (ox < 0 || ox >= s.outW) continue;
                            float* out = acc.data() + ((n * s.outH + oy) * s.outW + ox) * s.outC;
                            // The transposed weights are laid out [kh, kw, outC, inC].
                            const float* w =
                                s.weights.data() + (ky * s.kernelW + kx) * s.outC * s.inC;
                            for (int64_t o = 0; o < s.outC; ++o)
                                for (int64_t i = 0; i < s.inC; ++i)
                                    out[o] += in[i] * w[o * s.inC + i];
                        }
                    }
                }
        // The bias and post-ops run only once every contribution has been added.
        for (int64_t p = 0; p < pixels; ++p) finishPixel(s, acc.data() + p * s.outC, adds, p, dst);
        return;
    }
    // The depthwise channel multiplier, where each input channel c feeds outputs c * m up to c * m
    // + m - 1. Example: inC 32 and outC 64 give m = 2. For dense layers it is 0.
    const int64_t multiplier = s.kind == ConvSpec::Kind::depthwise ? s.outC / s.inC : 0;
#pragma omp parallel
    {
        // Each thread has its own accumulator of outC values, refilled with zeros for each pixel.
        std::vector<float> acc(static_cast<size_t>(s.outC));
#pragma omp for
        for (int64_t p = 0; p < pixels; ++p) {
            // Splits the flat pixel index into image, row and column. With outH 4 and outW 5, p =
            // 27 gives n 1, oy (27 / 5) % 4 = 1 and ox 2, since 27 = 20 + 5 + 2.
            const int64_t n = p / (s.outH * s.outW);
            const int64_t oy = (p / s.outW) % s.outH;
            const int64_t ox = p % s.outW;
            std::fill(acc.begin(), acc.end(), 0.0f);
            for (int64_t ky = 0; ky < s.kernelH; ++ky) {
                // This gathers, the mirror of the transposed scatter: a tap that reads padding
                // adds nothing.
                const int64_t iy = oy * s.strideH - s.padTop + ky * s.dilationH;
                if (iy < 0 || iy >= s.inH) continue;
                for (int64_t kx = 0; kx < s.kernelW; ++kx) {
                    const int64_t ix = ox * s.strideW - s.padLeft + kx * s.dilationW;
                    if (ix < 0 || ix >= s.inW) continue;
                    const float* in = src + ((n * s.inH + iy) * s.inW + ix) * s.inC;
                    // The weights are laid out [kh, kw, inC, m] for depthwise layers and [kh, kw,
                    // inC, outC] for dense ones, so each tap's block holds inC times that many
                    // values.
                    const float* w = s.weights.data() + (ky * s.kernelW + kx) * s.inC *
                                                            (multiplier > 0 ? multiplier : s.outC);
                    // Input channel c touches only its own m outputs.
                    if (multiplier > 0) {
                        for (int64_t c = 0; c < s.inC; ++c)
                            for (int64_t m = 0; m < multiplier; ++m)
                                acc[c * multiplier + m] += in[c] * w[c * multiplier + m];
                    } else {
                        // Each input value is scaled by one row of outC weights, contiguous in the
                        // layout.
                        for (int64_t i = 0; i < s.inC; ++i) {
                            const float x = in[i];
                            const float* wr = w + i * s.outC;
                            for (int64_t o = 0; o < s.outC; ++o) acc[o] += x * wr[o];
                        }
                    }
                }
            }
            finishPixel(s, acc.data(), adds, p, dst);
        }
    }
}

namespace {

// The bfloat16 convolution's kernel: oneDNN's direct AMX kernel where it takes the layer, else
// the first oneDNN offers. oneDNN 2.6 offers its brgemm AMX kernel first, which generates its
// code for every blocking it may run (25 ms for one 128-channel 3x3 layer at 52x52, against
// 0.3 ms) and, measured layer by layer on the detector's and rvm's shapes with one image, runs
// slower as well (5.7 against 3.7 ms for that layer; 1x1 layers 1.5 against 0.5 ms). Both
// accumulate in fp32: outputs differ by rounding alone.
dnnl::convolution_forward::primitive_desc directAmxOrFirst(
    const dnnl::convolution_forward::desc& desc, const dnnl::primitive_attr& attr,
    const dnnl::engine& engine) {
    // oneDNN lists the implementations that take the descriptor in its order of preference.
    // next_impl moves the walk to the next one and returns false after the last.
    dnnl::convolution_forward::primitive_desc walk(desc, attr, engine);
    do {
        const std::string name = walk.impl_info_str();
        // Matches only oneDNN's direct AMX kernels, the general one and the 1x1 one, by the prefix
        // of their implementation names.
        if (name.starts_with("jit:avx512_core_amx") || name.starts_with("jit_1x1:avx512_core_amx"))
            return walk;
    } while (walk.next_impl());
    // None: the walk has gone past the first, so it starts again.
    return dnnl::convolution_forward::primitive_desc(desc, attr, engine);
}

}  // namespace

// Builds everything needed to run once per plan. There are two kinds: the direct non-overlapping
// transposed kernel, and a oneDNN convolution or deconvolution whose tensors are bound on each
// run. Throws dnnl::error when the precision flags conflict, when the shape or post-op chain is
// not taken, or when oneDNN refuses the descriptor. Callers catch that error and fall back to
// another kernel.
FastConv::FastConv(const ConvSpec& s, const dnnl::engine& engine, OnednnWeights* cache,
                   ConvPrecision precision, std::shared_ptr<Bf16Scratch> scratch,
                   OnednnScratchpad* scratchpad) {
    using dnnl::memory;
    using dt = memory::data_type;
    // bfloat16 tensors can only be read or written by a convolution that computes in bfloat16.
    if (!precision.bf16 && (precision.srcBf16 || precision.dstBf16))
        throw dnnl::error(dnnl_invalid_arguments, "bfloat16 tensors need a bfloat16 convolution");
    // With stride equal to the kernel and no dilation, the taps of neighbouring input pixels never
    // overlap. Each output then receives exactly one input pixel through one tap, and
    // runNonOverlapping computes it directly.
    if (s.kind == ConvSpec::Kind::transposed && s.strideH == s.kernelH && s.strideW == s.kernelW &&
        s.dilationH == 1 && s.dilationW == 1) {
        if (precision.bf16)
            throw dnnl::error(dnnl_unimplemented, "no bfloat16 non-overlapping transposed kernel");
        nonOverlapping_ = true;
        spec_ = s;
        impl_ = "direct:non-overlapping";
        // Activations without adds run afterwards as vectorised oneDNN element-wise passes.
        const bool adds = s.addInputs() > 0;
        // Without adds, each post-op becomes one oneDNN element-wise pass that runs in place after
        // the kernel. With adds, runNonOverlapping applies the whole chain inline, because the add
        // operands need a pixel index.
        if (!adds) {
            const memory::desc md({s.batch, s.outC, s.outH, s.outW}, memory::data_type::f32,
                                  memory::format_tag::nhwc);
            for (const PostOp& p : s.postOps) {
                // linear is the default case: y = alpha * x + beta, with alpha the scale and beta
                // the shift.
                dnnl::algorithm algorithm = dnnl::algorithm::eltwise_linear;
                float alpha = p.scale, beta = p.shift;
                if (p.kind == PostOp::Kind::clip) {
                    algorithm = dnnl::algorithm::eltwise_clip_v2;
                    alpha = p.low;
                    beta = p.high;
                } else if (p.kind == PostOp::Kind::leakyRelu) {
                    // oneDNN's relu with a nonzero alpha multiplies negative values by alpha,
                    // which is leaky ReLU with scale as its slope.
                    algorithm = dnnl::algorithm::eltwise_relu;
                    beta = 0.0f;
                } else if (p.kind == PostOp::Kind::activation) {
                    alpha = beta = 0.0f;
                    switch (p.activation) {
                        case Activation::none:
                            // An activation of none needs no pass, so it is skipped.
                            continue;
                        case Activation::relu:
                            algorithm = dnnl::algorithm::eltwise_relu;
                            break;
                        case Activation::relu6:
                            // relu6 becomes a clip between alpha 0 and beta 6.
                            algorithm = dnnl::algorithm::eltwise_clip;
                            beta = 6.0f;
                            break;
                        case Activation::sigmoid:
                            algorithm = dnnl::algorithm::eltwise_logistic;
                            break;
                        case Activation::tanh:
                            algorithm = dnnl::algorithm::eltwise_tanh;
                            break;
                        case Activation::hardswish:
                            algorithm = dnnl::algorithm::eltwise_hardswish;
                            break;
                    }
                }
                // Primitive creation is serialised across the plan's steps for as long as
                // `creating` lives, which is one pass of the loop.
                const auto creating = lockPrimitiveCreation();
                const dnnl::eltwise_forward::desc desc(dnnl::prop_kind::forward_inference,
                                                       algorithm, md, alpha, beta);
                const dnnl::eltwise_forward::primitive_desc pd(desc, callerScratchpad(), engine);
                PreparedPrimitive pass;
                // Both handles start as null: run binds dst as source and destination, so each
                // pass overwrites the output in place.
                pass.prepare(dnnl::eltwise_forward(pd),
                             {{DNNL_ARG_SRC, memory(md, engine, static_cast<void*>(nullptr))},
                              {DNNL_ARG_DST, memory(md, engine, static_cast<void*>(nullptr))}},
                             pd.scratchpad_desc(), &engine);
                tail_.push_back(std::move(pass));
            }
        }
        // Tells runNonOverlapping whether the post-ops run inline.
        tailSeparate_ = !adds;
        return;
    }
    using tag = memory::format_tag;
    // Some post-op chains are refused before oneDNN is asked, so the caller falls back to another
    // kernel.
    if (!postOpsRunOnOnednn(s.postOps))
        throw dnnl::error(dnnl_unimplemented, "post-op chain oneDNN computes wrongly");
    // oneDNN takes dimensions as N, C, H, W. The nhwc tag tells it the data is stored channels
    // last, as the engine's tensors are.
    const memory::dims srcDims = {s.batch, s.inC, s.inH, s.inW};
    const memory::dims dstDims = {s.batch, s.outC, s.outH, s.outW};
    const dt weightType = precision.bf16 ? dt::bf16 : dt::f32;
    const memory::desc srcMd(srcDims, weightType, tag::nhwc);
    // The source type follows the compute precision: fp32 input for a bfloat16 convolution goes
    // through the toBf16_ reorder below. The output type follows how the destination tensor is
    // stored.
    const memory::desc dstMd(dstDims, precision.dstBf16 ? dt::bf16 : dt::f32, tag::nhwc);
    // Residual adds read fp32 tensors whatever the output's format.
    const memory::desc addMd(dstDims, dt::f32, tag::nhwc);
    const memory::desc biasMd({s.outC}, memory::data_type::f32, tag::x);
    const memory::dims strides = {s.strideH, s.strideW};
    // oneDNN counts the gap between taps, so the graph's dilation of 1, no gap, becomes 0.
    const memory::dims dilates = {s.dilationH - 1, s.dilationW - 1};
    const memory::dims padL = {s.padTop, s.padLeft};
    const memory::dims padR = {s.padBottom, s.padRight};

    // The post-ops are appended in the ConvSpec's order, so oneDNN applies them in the order
    // finishPixel does. Each add adds one binary post-op whose operand is a runtime argument.
    dnnl::post_ops ops;
    std::vector<int> addArgs;
    for (const PostOp& p : s.postOps) {
        if (p.kind == PostOp::Kind::activation) {
            appendActivation(ops, p.activation);
        } else if (p.kind == PostOp::Kind::clip) {
            ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_clip_v2, p.low, p.high);
        } else if (p.kind == PostOp::Kind::linear) {
            ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_linear, p.scale, p.shift);
        } else if (p.kind == PostOp::Kind::leakyRelu) {
            ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, p.scale, 0.0f);
        } else {
            ops.append_binary(dnnl::algorithm::binary_add, addMd);
            // The argument id of that post-op's second source, keyed by its position in the chain.
            // Those ids are collected in the adds' order.
            addArgs.push_back(DNNL_ARG_ATTR_MULTIPLE_POST_OP(ops.len() - 1) | DNNL_ARG_SRC_1);
        }
    }
    dnnl::primitive_attr attr;
    attr.set_post_ops(ops);
    // The kernels' working memory (0.1-2 MB a layer for the AMX kernels) is the plan's, shared
    // by its convolutions, when given: the largest of them rather than their sum.
    attr = callerScratchpad(attr);
    // Filled from the chosen primitive, then handed to prepare.
    memory::desc scratchpadMd;

    // Weights as the graph stores them, then reordered once into the kernel's own layout.
    memory::desc userWeightsMd;
    // Holds the transposed weights in the oihw layout. It must live until the reorder below has
    // read them.
    std::vector<float> transposed;
    const float* weightData = s.weights.data();
    memory::desc weightsAny;
    // Dense weights are stored [kh, kw, inC, outC], which oneDNN calls hwio. `any` lets the chosen
    // kernel pick its own layout and type.
    if (s.kind == ConvSpec::Kind::dense) {
        userWeightsMd =
            memory::desc({s.outC, s.inC, s.kernelH, s.kernelW}, memory::data_type::f32, tag::hwio);
        weightsAny = memory::desc({s.outC, s.inC, s.kernelH, s.kernelW}, weightType, tag::any);
    } else if (s.kind == ConvSpec::Kind::depthwise) {
        // Depthwise is a grouped convolution with inC groups, m outputs per group and one input
        // channel per group. The graph's [kh, kw, inC, m] matches hwigo.
        const int64_t m = s.outC / s.inC;
        userWeightsMd =
            memory::desc({s.inC, m, 1, s.kernelH, s.kernelW}, memory::data_type::f32, tag::hwigo);
        weightsAny = memory::desc({s.inC, m, 1, s.kernelH, s.kernelW}, weightType, tag::any);
    } else {
        // [kh, kw, outC, inC] -> oihw
        transposed.resize(s.weights.size());
        // Rewrites [kh, kw, outC, inC] as [outC, inC, kh, kw], one value at a time.
        for (int64_t ky = 0; ky < s.kernelH; ++ky)
            for (int64_t kx = 0; kx < s.kernelW; ++kx)
                for (int64_t o = 0; o < s.outC; ++o)
                    for (int64_t i = 0; i < s.inC; ++i)
                        transposed[((o * s.inC + i) * s.kernelH + ky) * s.kernelW + kx] =
                            s.weights[((ky * s.kernelW + kx) * s.outC + o) * s.inC + i];
        weightData = transposed.data();
        userWeightsMd =
            memory::desc({s.outC, s.inC, s.kernelH, s.kernelW}, memory::data_type::f32, tag::oihw);
        weightsAny = memory::desc({s.outC, s.inC, s.kernelH, s.kernelW}, weightType, tag::any);
    }
    const bool hasBias = !s.bias.empty();
    memory::desc kernelWeightsMd;
    dnnl::primitive primitive;
    // Held while descriptors are built and implementations chosen, and released before the weights
    // are reordered.
    auto creating = lockPrimitiveCreation();
    if (s.kind == ConvSpec::Kind::transposed) {
        const auto desc =
            hasBias ? dnnl::deconvolution_forward::desc(
                          dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct,
                          srcMd, weightsAny, biasMd, dstMd, strides, dilates, padL, padR)
                    : dnnl::deconvolution_forward::desc(
                          dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct,
                          srcMd, weightsAny, dstMd, strides, dilates, padL, padR);
        const dnnl::deconvolution_forward::primitive_desc pd(desc, attr, engine);
        primitive = dnnl::deconvolution_forward(pd);
        kernelWeightsMd = pd.weights_desc();
        scratchpadMd = pd.scratchpad_desc();
        impl_ = pd.impl_info_str();
    } else {
        const auto desc =
            hasBias ? dnnl::convolution_forward::desc(
                          dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                          srcMd, weightsAny, biasMd, dstMd, strides, dilates, padL, padR)
                    : dnnl::convolution_forward::desc(
                          dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                          srcMd, weightsAny, dstMd, strides, dilates, padL, padR);
        // Only bfloat16 convolutions go through the AMX preference. fp32 ones take oneDNN's first
        // choice.
        const dnnl::convolution_forward::primitive_desc pd =
            precision.bf16 ? directAmxOrFirst(desc, attr, engine)
                           : dnnl::convolution_forward::primitive_desc(desc, attr, engine);
        primitive = dnnl::convolution_forward(pd);
        kernelWeightsMd = pd.weights_desc();
        scratchpadMd = pd.scratchpad_desc();
        impl_ = pd.impl_info_str();
    }
    creating.unlock();  // the weights' reorder takes it in turn
    // The weights reordered into kernelWeightsMd: taken from the shared cache when one is given
    // (keyed on the source and both layouts), else reordered for this step alone.
    const dnnl::memory weights =
        cache != nullptr
            ? cache->find(weightData, s.weights.source(), userWeightsMd, kernelWeightsMd, engine)
            : reorderWeights(weightData, userWeightsMd, kernelWeightsMd, engine);
    // run binds positions 0, 1 and 2 + k. The entries are added in that order: source,
    // destination, the adds in post-op order, then the weights and bias, which keep their memory.
    std::vector<std::pair<int, dnnl::memory>> args = {
        {DNNL_ARG_SRC, memory(srcMd, engine, static_cast<void*>(nullptr))},
        {DNNL_ARG_DST, memory(dstMd, engine, static_cast<void*>(nullptr))}};
    for (int arg : addArgs)
        args.emplace_back(arg, memory(addMd, engine, static_cast<void*>(nullptr)));
    // run binds exactly this many adds from its adds array.
    addCount_ = addArgs.size();
    args.emplace_back(DNNL_ARG_WEIGHTS, weights);
    if (hasBias) {
        // The bias is copied into memory oneDNN owns, so the ConvSpec need not outlive the
        // primitive.
        memory bias(biasMd, engine);
        std::memcpy(bias.get_data_handle(), s.bias.data(), s.bias.size() * sizeof(float));
        args.emplace_back(DNNL_ARG_BIAS, bias);
    }
    primitive_.prepare(primitive, args, scratchpadMd, &engine, scratchpad);
    if (precision.bf16 && !precision.srcBf16) {
        // The fp32 input is converted into the shared scratch right before the kernel runs.
        const memory::desc fromMd(srcDims, dt::f32, tag::nhwc);
        // The lock is taken again, since the reorder's primitive is created here.
        creating.lock();
        const dnnl::reorder::primitive_desc toBf16(engine, fromMd, engine, srcMd,
                                                   callerScratchpad());
        toBf16_.prepare(dnnl::reorder(toBf16),
                        {{DNNL_ARG_FROM, memory(fromMd, engine, static_cast<void*>(nullptr))},
                         {DNNL_ARG_TO, memory(srcMd, engine, static_cast<void*>(nullptr))}},
                        toBf16.scratchpad_desc(), &engine);
        // A shared scratch lets the plan's convolutions keep a single conversion buffer. Without
        // one, this convolution makes its own.
        scratch_ = scratch ? std::move(scratch) : std::make_shared<Bf16Scratch>();
        // Sized for the whole input in bfloat16: batch times inH times inW times inC elements.
        // reserve only grows, so a shared scratch fits every user.
        scratch_->reserve(s.batch * s.inH * s.inW * s.inC);
        convertInput_ = true;
    }
}

// The direct kernel for transposed layers whose taps do not overlap, parallel over output rows.
// Every output value is written exactly once: the bias plus one input pixel's dot product, and the
// post-ops inline when they are not separate passes.
void FastConv::runNonOverlapping(const float* src, const float* const* adds, float* dst) const {
    const ConvSpec& s = spec_;
    const bool inline_ = !tailSeparate_;
    const int64_t rows = s.batch * s.outH;
#pragma omp parallel for
    for (int64_t row = 0; row < rows; ++row) {
        const int64_t n = row / s.outH, oy = row % s.outH;
        const int64_t py = oy + s.padTop;  // position in the uncropped output
        // Each uncropped output position belongs to one input pixel and one tap. Example: stride 2
        // and padTop 1 give oy 4 a py of 5, so iy = 2 and ky = 1.
        const int64_t iy = py / s.strideH, ky = py % s.strideH;
        for (int64_t ox = 0; ox < s.outW; ++ox) {
            const int64_t px = ox + s.padLeft;
            const int64_t ix = px / s.strideW, kx = px % s.strideW;
            const int64_t pixel = row * s.outW + ox;
            float* out = dst + pixel * s.outC;
            // Past the input's last pixel, since the output can be larger than inH times the
            // stride, only the bias and post-ops remain. `in` is then never read.
            const bool inside = iy < s.inH && ix < s.inW;
            const float* in = src + ((n * s.inH + iy) * s.inW + ix) * s.inC;
            const float* w = s.weights.data() + (ky * s.kernelW + kx) * s.outC * s.inC;
            for (int64_t o = 0; o < s.outC; ++o) {
                float v = s.bias.empty() ? 0.0f : s.bias[o];
                if (inside)
                    for (int64_t i = 0; i < s.inC; ++i) v += in[i] * w[o * s.inC + i];
                // Mirrors finishPixel: adds read the next operand in order, and the other post-ops
                // go through applyPostOp.
                if (inline_) {
                    int add = 0;
                    for (const PostOp& p : s.postOps)
                        v = p.kind == PostOp::Kind::add ? v + adds[add++][pixel * s.outC + o]
                                                        : applyPostOp(p, v);
                }
                out[o] = v;
            }
        }
    }
}

// `src` and `dst` are fp32 or bfloat16 as the precision given to the constructor says. `adds`
// holds one fp32 tensor for each add post-op, in chain order.
void FastConv::run(const void* src, const float* const* adds, void* dst, dnnl::stream& stream) {
    if (nonOverlapping_) {
        runNonOverlapping(static_cast<const float*>(src), adds, static_cast<float*>(dst));
        // The element-wise tail runs after the direct kernel, in place on the output.
        for (PreparedPrimitive& pass : tail_) {
            pass.bind(0, dst);
            pass.bind(1, dst);
            pass.execute(stream);
        }
        return;
    }
    // fp32 input for a bfloat16 kernel is converted into the scratch first, and the kernel then
    // reads from there.
    if (convertInput_) {
        toBf16_.bind(0, src);
        toBf16_.bind(1, scratch_->data());
        toBf16_.execute(stream);
        src = scratch_->data();
    }
    primitive_.bind(0, src);
    primitive_.bind(1, dst);
    // The binary post-op operands follow at positions 2 and up, as the constructor placed them.
    for (size_t k = 0; k < addCount_; ++k) primitive_.bind(2 + k, adds[k]);
    primitive_.execute(stream);
}

// Reports which kernel runs: the oneDNN implementation string, or "direct:non-overlapping".
std::string FastConv::implementation() const {
    return impl_;
}

// The operator: its check, lowering and step.

namespace {

// Runs an fp32 convolution on whichever kernel makeConvStep set up: Winograd if set, else FastConv
// if set, else convReference on params.
class ConvStep : public Step {
  public:
    ConvSpec params;
    // Set only when the Winograd kernel takes the layer. In that case partRefs, inParts and
    // outParts describe its tensors, and src and adds are unused.
    std::unique_ptr<WinogradConv> winograd;
    std::unique_ptr<FastConv> fast;
    Ref src;
    std::vector<Ref> adds;
    // Resolved from adds at the start of each run, and kept the same length.
    std::vector<const float*> addPointers;
    float* dst = nullptr;
    // Winograd: the input's parts (several when it reads a concatenation in place) and the
    // output's parts (several when it writes a split's outputs).
    std::vector<Ref> partRefs;
    std::vector<InputPart> inParts;
    std::vector<OutputPart> outParts;

    // Refs are resolved against this run's context on each call, so a step can run with different
    // tensors each time.
    bool run(RunContext& c, std::string&) override {
        for (size_t k = 0; k < adds.size(); ++k) addPointers[k] = adds[k].get(c);
        if (winograd) {
            // The input slices' bases change with each run, while their channel counts stay fixed
            // from build time.
            for (size_t k = 0; k < partRefs.size(); ++k) inParts[k].slice.base = partRefs[k].get(c);
            // Follows a thread count changed after the plan was built (a no-op otherwise).
            winograd->prepare(params.batch, params.inH, params.inW, omp_get_max_threads());
            winograd->run(inParts, outParts);
        } else if (fast) {
            fast->run(src.get(c), addPointers.data(), dst, *c.stream);
        } else {
            convReference(params, src.get(c), addPointers.data(), dst);
        }
        return true;
    }
};

// fn(first, count) for the blocks of 512 pixels of an image, in parallel.
template <class Fn>
void forPixelBlocks(int64_t pixels, const Fn& fn) {
    // Example: 1300 pixels give blocks starting at 0, 512 and 1024, of 512, 512 and 276 pixels.
    // Static scheduling hands each thread a fixed share of them.
    constexpr int64_t kBlock = 512;
#pragma omp parallel for schedule(static)
    for (int64_t first = 0; first < pixels; first += kBlock)
        fn(first, std::min(kBlock, pixels - first));
}

// The inputs of a bfloat16 convolution: the parts its image is joined from, in channel order,
// and the operands of its residual adds (read in fp32).
struct Bf16Inputs {
    // One entry per part in these four vectors, in the order of the image's channels.
    std::vector<Ref> parts;
    std::vector<int64_t> partChannels;
    std::vector<char> partBf16;  // stored as bfloat16
    // Parts the convolution resizes while joining them (the operand is the resize's source).
    std::vector<std::optional<ResizeSpec>> partResize;
    std::vector<Ref> adds;
    std::vector<const float*> addPointers;

    // Splits op.inputs: the last addInputs() operands feed the add post-ops, and those before them
    // are the parts joined along channels.
    void fillInputs(const Plan& plan, const PlanOp& op) {
        // Example: three inputs and one add post-op make two parts and one add.
        const size_t partCount = op.inputs.size() - static_cast<size_t>(op.conv.addInputs());
        for (size_t k = 0; k < op.inputs.size(); ++k) {
            const Operand& in = op.inputs[k];
            if (k >= partCount) {
                adds.push_back(operandRef(plan, in));
                continue;
            }
            parts.push_back(operandRef(plan, in));
            partChannels.push_back(in.shape.back());
            // A constant operand is always read as fp32, and a tensor is read as bfloat16 when the
            // plan stores it so.
            partBf16.push_back(!in.isConst() && plan.tensors[in.tensor].bf16 ? 1 : 0);
            // partResizes may be shorter than the parts, and missing entries mean no resize.
            partResize.push_back(k < op.partResizes.size() ? op.partResizes[k] : std::nullopt);
        }
        addPointers.resize(adds.size());
    }
};

// A convolution the plan runs in bfloat16 (precision.h), on oneDNN. Its fp32 input, or the parts
// of a concatenation it reads in place, are joined into one bfloat16 image in a working tensor
// of the arena; a single bfloat16 input is read as it is. One oneDNN convolution writes its
// tensor in that tensor's format; when it writes a split's outputs, or computes padding
// channels, it writes every channel into a second working tensor and the parts are copied out
// (a kernel per part costs more: the matrix units work on 16 or 32 channels at a time, and the
// parts are often 20 or 40 wide).
class Bf16ConvStep : public Step, public Bf16Inputs {
  public:
    // Resolved from parts at each run with several parts.
    std::vector<const float*> partPointers;                 // this run's
    std::vector<std::unique_ptr<ResizeIntoBf16>> resizers;  // for partResize, or null
    // A single input already stored in bfloat16 is handed to the kernel as it is, with no joined
    // copy.
    bool convert = true;                                    // false: a single bfloat16 input
    int64_t pixels = 0, inC = 0;
    // Holds pixels times inC bfloat16 values, each pixel's channels in part order.
    uint16_t* joined = nullptr;  // the joined input (an arena tensor)
    std::unique_ptr<FastConv> conv;
    std::vector<void*> outputs;
    // Several outputs: each one's channels, and whether it is stored in bfloat16 (as the whole
    // output is when they all are).
    std::vector<int64_t> outputChannels;
    std::vector<char> outputBf16;
    // Null when the kernel writes the single output itself, which happens when there is one output
    // and no padding channels.
    float* wholeOutput = nullptr;  // computed whole into this arena tensor, then copied out
    bool wholeBf16 = false;
    // outC is the computed channel count, padding included, so it is the row width of wholeOutput.
    int64_t outPixels = 0, outC = 0;

    // First fills the joined bfloat16 input when one is needed, then runs the kernel, then copies
    // the parts of the whole output out when there are several.
    bool run(RunContext& c, std::string&) override {
        for (size_t k = 0; k < adds.size(); ++k) addPointers[k] = adds[k].get(c);
        const void* src = parts[0].get(c);
        if (convert) {
            uint16_t* to = joined;
            // With convert set, a single part is always fp32. Its values are contiguous, so they
            // convert in flat chunks with no per-pixel work.
            if (parts.size() == 1) {
                // One whole tensor: converted in long runs.
                const float* from = parts[0].get(c);
                // Chunks of 16384 values, converted in parallel. The last one is shorter.
                const int64_t total = pixels * inC, chunk = 16384;
#pragma omp parallel for schedule(static)
                for (int64_t at = 0; at < total; at += chunk)
                    convertToBf16(from + at, to + at, std::min(chunk, total - at));
            } else {
                // Every part, block of pixels by block of pixels, each pixel's channels joined.
                for (size_t k = 0; k < parts.size(); ++k) partPointers[k] = parts[k].get(c);
                // Each block writes the same pixel range of every part, so no two threads write
                // the same joined row.
                forPixelBlocks(pixels, [&](int64_t first, int64_t count) {
                    int64_t offset = 0;
                    for (size_t k = 0; k < parts.size(); ++k) {
                        // offset is the part's first channel in the joined row. Example: parts of
                        // 20 and 40 channels with inC 60 put part 1 at channels 20 to 59 of each
                        // 60.
                        const int64_t n = partChannels[k];
                        if (resizers[k]) {
                            resizers[k]->run(partPointers[k], to + offset, inC, first, count);
                            offset += n;
                            continue;
                        }
                        // The part's pointer at the block's first pixel, stepped in the part's own
                        // element type.
                        const void* from =
                            partBf16[k] ? static_cast<const void*>(
                                              reinterpret_cast<const uint16_t*>(partPointers[k]) +
                                              first * n)
                                        : static_cast<const void*>(partPointers[k] + first * n);
                        // Reads rows of n values and writes them into rows inC wide, so the parts
                        // interleave pixel by pixel.
                        copyChannels(from, partBf16[k], n, to + first * inC + offset, true, inC, n,
                                     count);
                        offset += n;
                    }
                });
            }
            src = to;
        }
        // A single unpadded output is written straight by the kernel, in that tensor's format.
        if (wholeOutput == nullptr) {
            conv->run(src, addPointers.data(), outputs[0], *c.stream);
            return true;
        }
        // The whole tensor is fp32 or bfloat16 as wholeBf16 says. Its float pointer is
        // reinterpreted when it holds bfloat16.
        float* whole = wholeOutput;
        conv->run(src, addPointers.data(), whole, *c.stream);
        const auto* whole16 = reinterpret_cast<const uint16_t*>(whole);
        forPixelBlocks(outPixels, [&](int64_t first, int64_t count) {
            int64_t offset = 0;
            for (size_t k = 0; k < outputs.size(); ++k) {
                const int64_t n = outputChannels[k];
                const int64_t at = first * outC + offset;
                const void* from = wholeBf16 ? static_cast<const void*>(whole16 + at)
                                             : static_cast<const void*>(whole + at);
                void* to = outputBf16[k]
                               ? static_cast<void*>(static_cast<uint16_t*>(outputs[k]) + first * n)
                               : static_cast<void*>(static_cast<float*>(outputs[k]) + first * n);
                // Copies rows outC wide into rows n wide. Channels past the last output, the
                // padding up to a whole tile, are never read. wholeBf16 holds only when every
                // output is bfloat16, so copyChannels never meets the bfloat16-to-fp32 case it
                // refuses.
                copyChannels(from, wholeBf16, outC, to, outputBf16[k] != 0, n, n, count);
                offset += n;
            }
        });
        return true;
    }
};

// The same convolution on the plain kernel: bfloat16-rounded weights and input parts, fp32
// accumulation, outputs rounded where the bfloat16 plan stores them so. It emulates the plan for
// tests (tensors in fp32, `bf16Rounded`), and stands in for oneDNN should it refuse a layer shape
// in bfloat16 (tensors stored in bfloat16 read and written as such).
class Bf16ReferenceConvStep : public Step, public Bf16Inputs {
  public:
    // A copy of the layer with each weight rounded to bfloat16. The reference kernel reads it,
    // with the real output channel count.
    ConvSpec params;                          // weights rounded
    // Empty for parts that are not resized.
    std::vector<std::vector<float>> resized;  // the resized parts' fp32 values
    std::vector<float*> outputs;
    std::vector<int64_t> outputChannels;
    std::vector<char> roundOutput;
    std::vector<char> outputBf16;  // stored as bfloat16
    std::vector<float> src, dst;

    // Joins the parts into src with bfloat16 values (fp32 parts rounded, bfloat16 parts widened),
    // runs convReference, then splits dst into the outputs in their storage formats.
    bool run(RunContext& c, std::string&) override {
        for (size_t k = 0; k < adds.size(); ++k) addPointers[k] = adds[k].get(c);
        const int64_t pixels = params.batch * params.inH * params.inW;
        int64_t offset = 0;
        for (size_t k = 0; k < parts.size(); ++k) {
            const float* from = parts[k].get(c);
            if (partResize[k]) {
                resizeBilinearReference(*partResize[k], from, resized[k].data());
                from = resized[k].data();
            }
            // A view of the same pointer, used only when the part is stored in bfloat16.
            const auto* half = reinterpret_cast<const uint16_t*>(from);
            for (int64_t p = 0; p < pixels; ++p)
                for (int64_t i = 0; i < partChannels[k]; ++i) {
                    const int64_t at = p * partChannels[k] + i;
                    // Each part lands at its channel offset in rows inC wide, as in the oneDNN
                    // step's joined input.
                    src[p * params.inC + offset + i] =
                        partBf16[k] ? fromBf16(half[at]) : roundToBf16(from[at]);
                }
            offset += partChannels[k];
        }
        // Adds stay fp32, and the bias is not rounded.
        convReference(params, src.data(), addPointers.data(), dst.data());
        const int64_t outPixels = params.batch * params.outH * params.outW;
        offset = 0;
        for (size_t k = 0; k < outputs.size(); ++k) {
            for (int64_t p = 0; p < outPixels; ++p)
                for (int64_t o = 0; o < outputChannels[k]; ++o) {
                    // Output k's channels start at offset in each row outC wide.
                    const float v = dst[p * params.outC + offset + o];
                    const int64_t at = p * outputChannels[k] + o;
                    // A bfloat16 tensor receives toBf16. An fp32 tensor is rounded only when the
                    // plan marks it bf16Rounded, and otherwise keeps fp32.
                    if (outputBf16[k])
                        reinterpret_cast<uint16_t*>(outputs[k])[at] = toBf16(v);
                    else
                        outputs[k][at] = roundOutput[k] ? roundToBf16(v) : v;
                }
            offset += outputChannels[k];
        }
        return true;
    }
};

// Builds the reference step with buffers sized once: src for the joined input, dst for every
// output channel, and one buffer per resized part.
std::unique_ptr<Step> makeBf16ReferenceConvStep(const StepBuild& build, const PlanOp& op) {
    const Plan& plan = build.plan;
    auto s = std::make_unique<Bf16ReferenceConvStep>();
    s->params = op.conv;
    // The weights are rounded once here, which matches the bfloat16 weights the oneDNN step
    // reorders.
    for (float& w : s->params.weights.edit()) w = roundToBf16(w);
    s->fillInputs(plan, op);
    // Sized for one image's resized part. Parts that are not resized get an empty buffer.
    for (size_t k = 0; k < s->parts.size(); ++k)
        s->resized.emplace_back(
            s->partResize[k] ? static_cast<size_t>(op.conv.inH * op.conv.inW * s->partChannels[k])
                             : 0);
    for (int o : op.outputs) {
        s->outputs.push_back(plan.data(o));
        s->outputChannels.push_back(plan.tensors[o].shape.back());
        s->roundOutput.push_back(plan.tensors[o].bf16Rounded ? 1 : 0);
        s->outputBf16.push_back(plan.tensors[o].bf16 ? 1 : 0);
    }
    s->src.resize(static_cast<size_t>(op.conv.batch * op.conv.inH * op.conv.inW * op.conv.inC));
    s->dst.resize(static_cast<size_t>(op.conv.batch * op.conv.outH * op.conv.outW * op.conv.outC));
    return s;
}

// Returns null for layers it does not build: transposed or projected ones, and split outputs
// combined with adds or a kind other than dense. In reference mode it always builds the reference
// step, and a layer oneDNN refuses also gets the reference step.
std::unique_ptr<Step> makeBf16ConvStep(const StepBuild& build, const PlanOp& op) {
    if (build.bf16Reference) return makeBf16ReferenceConvStep(build, op);
    const Plan& plan = build.plan;
    const ConvSpec& params = op.conv;
    if (params.kind == ConvSpec::Kind::transposed || op.projected ||
        (op.outputs.size() > 1 && (params.addInputs() > 0 || params.kind != ConvSpec::Kind::dense)))
        return nullptr;
    auto s = std::make_unique<Bf16ConvStep>();
    s->fillInputs(plan, op);
    for (const std::optional<ResizeSpec>& resize : s->partResize)
        s->resizers.push_back(resize ? std::make_unique<ResizeIntoBf16>(*resize) : nullptr);
    s->partPointers.resize(s->parts.size());
    // The joined copy is skipped only for one part already in bfloat16.
    s->convert = !(s->parts.size() == 1 && s->partBf16[0]);
    s->pixels = params.batch * params.inH * params.inW;
    s->inC = params.inC;

    // The whole tensor is bfloat16 only when every output is.
    bool allBf16 = true;
    for (int o : op.outputs) {
        s->outputs.push_back(plan.data(o));
        s->outputChannels.push_back(plan.tensors[o].shape.back());
        s->outputBf16.push_back(plan.tensors[o].bf16 ? 1 : 0);
        allBf16 = allBf16 && plan.tensors[o].bf16;
    }
    // The matrix units work on tiles of 16 output channels: a 3x3 layer with a part tile (rvm's
    // decoder has 20 and 40) is slower than one with the next whole number of tiles. Such a layer
    // computes zero channels up to it, and its channels are copied out like parts. (Zero input
    // channels up to whole tiles of 32 made rvm's layers slower: the joined input grows.)
    const int64_t computedC = bf16ComputedChannels(params);
    ConvSpec padded;
    if (computedC != params.outC) {
        padded = params.withoutWeights();
        padded.outC = computedC;
        // Dense weights are rows of outC values, one row per tap and input channel. Example: outC
        // 20 padded to 32 puts each row's 20 values at row * 32 and leaves 12 zeros, so the extra
        // channels compute the bias padding, 0, plus nothing.
        const int64_t rows = params.kernelH * params.kernelW * params.inC;
        std::vector<float> weights(static_cast<size_t>(rows * computedC), 0.0f);
        for (int64_t row = 0; row < rows; ++row)
            std::copy_n(params.weights.begin() + row * params.outC, params.outC,
                        weights.begin() + row * computedC);
        padded.weights = std::move(weights);
        if (!padded.bias.empty()) padded.bias.resize(static_cast<size_t>(computedC), 0.0f);
    }
    const ConvSpec& computed = computedC != params.outC ? padded : params;
    // The working tensors the plan placed for this step (precision.cpp).
    const bool whole = op.outputs.size() > 1 || computedC != params.outC;
    // Without the arena tensor the plan should have placed, no step is built.
    if ((s->convert && op.joinedInput < 0) || (whole && op.wholeOutput < 0)) return nullptr;
    if (s->convert) s->joined = reinterpret_cast<uint16_t*>(plan.data(op.joinedInput));
    if (whole) s->wholeOutput = plan.data(op.wholeOutput);
    // The kernel writes bfloat16 into the whole tensor only when every output is stored so.
    // Otherwise it writes fp32 and copyChannels rounds each bfloat16 output.
    s->wholeBf16 = whole && allBf16;
    s->outPixels = params.batch * params.outH * params.outW;
    s->outC = computedC;
    // The kernel always computes in bfloat16 and reads bfloat16, joined or stored. It writes the
    // type of the tensor it writes directly: the whole tensor, or the single output.
    try {
        s->conv = std::make_unique<FastConv>(
            computed, build.engine, build.onednnWeights,
            ConvPrecision{true, true, whole ? allBf16 : plan.tensors[op.outputs[0]].bf16}, nullptr,
            build.onednnScratchpad);
    } catch (const dnnl::error&) {
        // A layer shape oneDNN does not take in bfloat16: the plain kernel, same formats.
        return makeBf16ReferenceConvStep(build, op);
    }
    return s;
}

// Stride-1 3x3 dense convolutions on the Winograd kernel (when enabled), others on oneDNN when it
// takes the shape, else the reference kernel.
std::unique_ptr<Step> makeConvStep(const StepBuild& build, const PlanOp& op) {
    // bfloat16 layers take makeBf16ConvStep, which may return null.
    if (build.fast && op.bf16) return makeBf16ConvStep(build, op);
    const Plan& plan = build.plan;
    float* out = plan.data(op.outputs[0]);
    auto s = std::make_unique<ConvStep>();
    // The weights are copied only for the plain kernel: the others hold their own layouts.
    s->params = op.conv.withoutWeights();
    // Written only by the oneDNN and reference kernels. The Winograd kernel writes through
    // outParts.
    s->dst = out;
    // More than one output, or more inputs than one image plus the adds, means the layer reads a
    // concatenation or writes a split in place.
    const bool parts =
        op.outputs.size() > 1 || op.inputs.size() > 1 + static_cast<size_t>(op.conv.addInputs());
    // The Winograd kernel takes every operand as a part, with no adds split off, and holds its own
    // weights.
    if (build.fast && build.winograd && WinogradConv::supports(op.conv)) {
        // Sized here, once per plan, for the plan's shape and the current thread count.
        s->winograd =
            std::make_unique<WinogradConv>(op.conv, bestWinogradIsa(), WinogradTile::automatic,
                                           build.winogradScratch, build.winogradWeights);
        // A projected layer also carries secondConv, which the Winograd kernel applies as its
        // projection.
        if (op.projected) s->winograd->setProjection(op.secondConv);
        for (const Operand& in : op.inputs) {
            s->partRefs.push_back(operandRef(plan, in));
            // Each slice starts with a null base, which run sets, and the operand's channel count
            // as its width.
            s->inParts.push_back({{nullptr, in.shape.back(), 0}, in.shape.back()});
        }
        for (int o : op.outputs) {
            const int64_t channels = plan.tensors[o].shape.back();
            s->outParts.push_back({{plan.data(o), channels, 0}, channels});
        }
        return s;
    }
    // Returns null: other kernels read one whole input and write one whole output.
    if (parts) return nullptr;  // only the Winograd kernel reads and writes parts
    s->src = operandRef(plan, op.inputs[0]);
    // Every input after the image is an add operand, in post-op order.
    for (size_t k = 1; k < op.inputs.size(); ++k) s->adds.push_back(operandRef(plan, op.inputs[k]));
    s->addPointers.resize(s->adds.size());
    // Any dnnl::error from FastConv leaves the step on the reference kernel.
    if (build.fast) {
        try {
            s->fast = std::make_unique<FastConv>(op.conv, build.engine, build.onednnWeights,
                                                 ConvPrecision{}, nullptr, build.onednnScratchpad);
        } catch (const dnnl::error&) {
            s->fast.reset();  // an unusual shape: the reference kernel runs it
        }
    }
    // Only the reference kernel reads params.weights.
    if (!s->fast) s->params.weights = op.conv.weights;
    return s;
}

// Conv2D, _FusedConv2D, the depthwise pair and Conv2DBackpropInput: one ConvSpec each.
bool lowerConv(Lowering& l, std::string& error) {
    // Lowers a checked node to one conv PlanOp with a single image input and a single NHWC output.
    // It fails, with a message, on shapes or operands it does not take.
    const GraphNode& node = l.node;
    std::vector<Slot>& out = l.out;
    const std::string& op = node.op;
    const bool transposed = op == "Conv2DBackpropInput";
    // Conv2DBackpropInput takes (output size, filter, input), so its image is input 2. The other
    // operations take it first.
    const Slot& x = l.in(transposed ? 2 : 0);
    const Slot& filter = l.in(1);
    if (x.state != Slot::State::frame) return l.fail("constant input not supported", error);
    // The filter is [kh, kw, a, b]: inC and outC for dense layers, inC and the multiplier for
    // depthwise ones, outC and inC for transposed ones.
    if (filter.state != Slot::State::constant || !filter.value->isFloat() ||
        filter.shape.size() != 4)
        return l.fail("the filter must be a constant float tensor of rank 4", error);
    if (x.shape.size() != 4) return l.fail("input " + shapeText(x.shape) + " is not NHWC", error);
    ConvSpec s;
    // The fused depthwise operation is depthwise too. Every other operation, fused or not, is
    // dense unless it is transposed.
    s.kind = transposed ? ConvSpec::Kind::transposed
             : (op == "DepthwiseConv2dNative" || op == "FusedDepthwiseConv2dNative")
                 ? ConvSpec::Kind::depthwise
                 : ConvSpec::Kind::dense;
    const std::vector<int64_t> strides = attrInts(node, "strides");
    std::vector<int64_t> dilations = attrInts(node, "dilations");
    if (dilations.empty()) dilations = {1, 1, 1, 1};
    // Strides and dilations are NHWC four-vectors, so H and W sit at positions 1 and 2.
    s.strideH = strides[1];
    s.strideW = strides[2];
    s.dilationH = dilations[1];
    s.dilationW = dilations[2];
    s.kernelH = filter.shape[0];
    s.kernelW = filter.shape[1];
    s.batch = x.shape[0];
    s.inH = x.shape[1];
    s.inW = x.shape[2];
    s.inC = x.shape[3];
    // The model's own weight is shown, not copied, while the plan is built.
    const std::vector<Value>& modelWeights = l.model.weights;
    // A filter whose value lies inside the model's weight array is referenced by its index instead
    // of copied. Any other filter, built while lowering, is copied.
    if (filter.value >= modelWeights.data() &&
        filter.value < modelWeights.data() + modelWeights.size()) {
        s.weights = ConvWeights::view(filter.value->floats,
                                      static_cast<int>(filter.value - modelWeights.data()));
    } else {
        s.weights = filter.value->floats;
    }
    const std::string padding = attrString(node, "padding", "VALID");
    // A transposed layer's output size is a constant input. The pads are those of the forward
    // convolution that maps this output back onto the input.
    if (transposed) {
        const Slot& sizes = l.in(0);
        std::vector<int64_t> size;
        if (sizes.state != Slot::State::constant || !valueInts(*sizes.value, size) ||
            size.size() != 4)
            return l.fail("the output size must be a constant of 4 values", error);
        // The filter's last axis must be the input's channels.
        if (filter.shape[3] != s.inC)
            return l.fail(
                "filter " + shapeText(filter.shape) + " does not match input " + shapeText(x.shape),
                error);
        s.outH = size[1];
        s.outW = size[2];
        s.outC = filter.shape[2];
        // The output size's batch and channels must match the input and the filter.
        if (size[0] != s.batch || size[3] != s.outC || s.outH < 1 || s.outW < 1)
            return l.fail("output size " + shapeText(size) + " does not match", error);
        // The pads of the forward convolution that maps the output back to the input.
        int64_t expected = 0;
        // samePadding computes SAME pads over the output size, along with the size they produce.
        // That size must equal the input's, or the layer is refused.
        if (padding == "SAME") {
            samePadding(s.outH, s.kernelH, s.strideH, s.dilationH, expected, s.padTop, s.padBottom);
            if (expected != s.inH) return l.fail("output height does not match the input", error);
            samePadding(s.outW, s.kernelW, s.strideW, s.dilationW, expected, s.padLeft, s.padRight);
            if (expected != s.inW) return l.fail("output width does not match the input", error);
        } else if (padding == "EXPLICIT") {
            // Explicit paddings come in NHWC pairs, so H's are at 2 and 3 and W's at 4 and 5.
            // VALID keeps the pads as ConvSpec starts them.
            const std::vector<int64_t> p = attrInts(node, "explicit_paddings");
            s.padTop = p[2];
            s.padBottom = p[3];
            s.padLeft = p[4];
            s.padRight = p[5];
        }
    } else {
        if (s.kind == ConvSpec::Kind::dense && filter.shape[2] != s.inC)
            return l.fail(
                "filter " + shapeText(filter.shape) + " does not match input " + shapeText(x.shape),
                error);
        if (s.kind == ConvSpec::Kind::depthwise && filter.shape[2] != s.inC)
            return l.fail(
                "filter " + shapeText(filter.shape) + " does not match input " + shapeText(x.shape),
                error);
        // Example: a depthwise filter of 3x3x32x2 gives outC 64.
        s.outC =
            s.kind == ConvSpec::Kind::dense ? filter.shape[3] : filter.shape[2] * filter.shape[3];
        // With SAME, samePadding sets the output size as well as the pads. The other modes derive
        // the size from the pads with convOutSize.
        if (padding == "SAME") {
            samePadding(s.inH, s.kernelH, s.strideH, s.dilationH, s.outH, s.padTop, s.padBottom);
            samePadding(s.inW, s.kernelW, s.strideW, s.dilationW, s.outW, s.padLeft, s.padRight);
        } else {
            if (padding == "EXPLICIT") {
                const std::vector<int64_t> p = attrInts(node, "explicit_paddings");
                s.padTop = p[2];
                s.padBottom = p[3];
                s.padLeft = p[4];
                s.padRight = p[5];
            }
            s.outH = ConvSpec::convOutSize(s.inH, s.kernelH, s.strideH, s.dilationH, s.padTop,
                                           s.padBottom);
            s.outW = ConvSpec::convOutSize(s.inW, s.kernelW, s.strideW, s.dilationW, s.padLeft,
                                           s.padRight);
        }
        if (s.outH < 1 || s.outW < 1)
            return l.fail("input " + shapeText(x.shape) + " is smaller than the filter", error);
    }
    // Fused operations add a bias and at most one activation, which become the bias and a single
    // post-op.
    if (op == "_FusedConv2D" || op == "FusedDepthwiseConv2dNative") {
        const Slot& bias = l.in(2);
        if (bias.state != Slot::State::constant || !bias.value->isFloat() ||
            bias.value->count() != s.outC)
            return l.fail("the bias must be a constant of " + std::to_string(s.outC) + " floats",
                          error);
        s.bias = bias.value->floats;
        const AttrValue* fused = node.attr("fused_ops");
        if (fused->strings.size() == 2) {
            const std::string& a = fused->strings[1];
            PostOp p;
            // The post-op's kind keeps its default of activation. Tanh falls to the last branch,
            // the only name left among the four that checkConv allows.
            p.activation = a == "Relu"      ? Activation::relu
                           : a == "Relu6"   ? Activation::relu6
                           : a == "Sigmoid" ? Activation::sigmoid
                                            : Activation::tanh;
            s.postOps.push_back(p);
        }
    }
    const std::string base = transposed                            ? "Conv2DBackpropInput"
                             : s.kind == ConvSpec::Kind::depthwise ? "DepthwiseConv2dNative"
                                                                   : "Conv2D";
    // The op is named after its base operation and kernel size, for example "Conv2D 3x3".
    // makeConvStep builds its step.
    PlanOp& p = l.emit(makeConvStep, PlanOp::Kind::conv,
                       base + " " + std::to_string(s.kernelH) + "x" + std::to_string(s.kernelW));
    p.inputs.push_back(l.operand(x));
    // The output is a new NHWC frame tensor of batch, outH, outW and outC.
    out[0] = l.frame({s.batch, s.outH, s.outW, s.outC});
    p.outputs.push_back(out[0].tensor);
    p.conv = std::move(s);
    return true;
}

// Checks a node before lowering: the window attributes through checkWindow, dilations of the form
// [1, h, w, 1] with h and w of at least 1, fused operations of BiasAdd plus at most one supported
// activation, and the input count.
bool checkConv(const GraphNode& node, std::string& what) {
    if (!checkWindow(node, what)) return false;
    auto fail = [&](const std::string& text) {
        what = text;
        return false;
    };
    const std::string& op = node.op;
    std::vector<int64_t> dilations = attrInts(node, "dilations");
    if (dilations.empty()) dilations = {1, 1, 1, 1};
    // A missing dilations attribute counts as no dilation.
    if (dilations.size() != 4 || dilations[0] != 1 || dilations[3] != 1 || dilations[1] < 1 ||
        dilations[2] < 1)
        return fail("dilations must be [1, h, w, 1]");
    const bool fusedOp = op == "_FusedConv2D" || op == "FusedDepthwiseConv2dNative";
    if (fusedOp) {
        const AttrValue* fused = node.attr("fused_ops");
        if (fused == nullptr || fused->strings.empty() || fused->strings[0] != "BiasAdd")
            return fail("fused operations must start with BiasAdd");
        if (fused->strings.size() > 2) return fail("more than one fused activation");
        if (fused->strings.size() == 2) {
            const std::string& a = fused->strings[1];
            if (a != "Relu" && a != "Relu6" && a != "Sigmoid" && a != "Tanh")
                return fail("fused activation " + a + " not supported");
        }
        if (attrInt(node, "num_args", 1) != 1) return fail("num_args must be 1");
    }
    // Fused operations add a bias input, and the transposed operation adds its output size. Every
    // other operation takes the image and the filter.
    const size_t inputs = fusedOp || op == "Conv2DBackpropInput" ? 3 : 2;
    if (node.inputs.size() != inputs) return fail("expects " + std::to_string(inputs) + " inputs");
    return true;
}

}  // namespace

// The handlers through which the registry reaches this operator: checkConv, then lowerConv.
extern const OperatorHandlers kConvolution = {.check = checkConv, .lower = lowerConv};

}  // namespace figsplit::engine
