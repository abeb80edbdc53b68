#pragma once
// Stride-1 3x3 dense convolution with one pixel of zero padding (TensorFlow SAME), bias and an
// activation, by Winograd's minimal filtering F(m x m, 3x3): each 4x4 block of output pixels costs
// 36 multiplications per input/output channel pair instead of 144, each 6x6 block 64 instead of
// 324. The products form 36 or 64 small matrix products over the channels, run by our own
// AVX2+FMA micro-kernel (chosen at run time, so the binary still runs on baseline x86-64, where a
// portable copy of the same algorithm runs; on AVX-512 machines the same intrinsics compiled for
// that target run).
//
// Input and output may be channel slices of larger NHWC tensors (`ChannelSlice`): a producer can
// write straight into its part of a concatenated tensor and a consumer read its part of one.
//
// Ownership and threading: a WinogradConv owns its transformed weights; its scratch
// (`WinogradScratch`) is its own or shared with other convolutions, and `prepare` grows it for one
// batch/height/width and a number of OpenMP workers; `run` allocates nothing and runs on the
// process's OpenMP pool (the one oneDNN uses). One run at a time among the objects that share a
// scratch.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/engine/ops/activation.h"
#include "platform/engine/ops/conv.h"
#include "platform/engine/ops/weight_key.h"

namespace figsplit::engine {

// A run of channels inside an NHWC tensor: pixel p's channel c of the slice is at
// base[p * pixelStride + channelOffset + c]. A whole tensor of C channels is {base, C, 0}.
struct ChannelSlice {
    float* base = nullptr;
    int64_t pixelStride = 0;    // floats from one pixel to the next (the tensor's channel count)
    int64_t channelOffset = 0;  // first channel of the slice
};

struct ConstChannelSlice {
    const float* base = nullptr;
    int64_t pixelStride = 0;
    int64_t channelOffset = 0;
};

// One piece of a convolution's input when the input is the channel concatenation of several
// tensors, in channel order; or one piece of its output when the output channels go to several
// tensors (a split). The convolution reads and writes the pieces in place: the concatenated or
// unsplit tensor never exists.
struct InputPart {
    ConstChannelSlice slice;
    int64_t channels = 0;
};

struct OutputPart {
    ChannelSlice slice;
    int64_t channels = 0;
};

enum class WinogradIsa {
    portable,  // plain C++ for the x86-64 baseline (slow; for machines without AVX2 and tests)
    avx2,      // AVX2 + FMA intrinsics; on a machine without them, portable runs instead
    avx512,    // the same intrinsics compiled for AVX-512 machines (more registers, masked moves);
               // elsewhere the best of the two others runs
};

// The output block side m. 6x6 blocks need a fifth fewer multiplications per output than 4x4
// ones and fewer loads per output in the transforms; their transforms' coefficients reach 32
// rather than 8, yet their rounding error measures about the same. On small images they waste
// more work at the right and bottom edges.
enum class WinogradTile {
    automatic,  // 6x6 unless the image is so small that edge blocks eat the saving
    f4x4,
    f6x6,
};

// 64-byte aligned float storage (zeroed when allocated).
struct AlignedFree {
    void operator()(float* p) const { std::free(p); }
};
using AlignedFloats = std::unique_ptr<float, AlignedFree>;
AlignedFloats allocateAligned(int64_t floats);

// Working memory of WinogradConv runs. Convolutions that never run at the same time (the steps of
// one plan) share one: each grows it to its own need when it is prepared, so that it holds the
// largest need rather than the sum. Growing discards the contents.
class WinogradScratch {
  public:
    void reserve(int64_t floats);
    float* data() const { return buffer_.get(); }
    int64_t floats() const { return floats_; }

  private:
    AlignedFloats buffer_;
    int64_t floats_ = 0;
};

// Transformed weights of Winograd convolutions, kept for the plans of one model: a convolution
// planned again for another input size finds its weights transformed already, and the plans hold
// one copy between them. Entries are matched on the weights (`WeightKey`: the model's weight
// they are, or their values), not on names. Use from one thread at a time.
class WinogradWeights {
  public:
    using Transform = std::function<void(float*)>;
    // The transform of `weights` ([3, 3, inC, outC]; the model's weight `source` unchanged, or
    // -1) for output blocks of side `block`, `floats` long, made by `transform` when there is none
    // yet.
    std::shared_ptr<const float> find(std::span<const float> weights, int source, int64_t inC,
                                      int block, int64_t floats, const Transform& transform);

  private:
    struct Entry {
        WeightKey key;
        int64_t inC = 0;
        int block = 0;
        std::shared_ptr<const float> transformed;
    };
    std::vector<Entry> entries_;
};

// The fastest variant this machine runs.
WinogradIsa bestWinogradIsa();
const char* winogradIsaName(WinogradIsa isa);

class WinogradConv {
  public:
    // Whether the kernel computes `params`: dense, 3x3, stride 1, no dilation, padding 1 on every
    // side (so the output has the input's size), and post-ops that are at most one activation.
    static bool supports(const ConvSpec& params);

    // Transforms the weights once and prepares for params' batch/height/width on
    // omp_get_max_threads() workers. Works in `scratch` when given (shared with other
    // convolutions that never run at the same time as this one), else in its own. Throws
    // std::invalid_argument when !supports(params).
    // Transformed weights come from `cache` when given (shared with the model's other plans).
    explicit WinogradConv(const ConvSpec& params, WinogradIsa isa = bestWinogradIsa(),
                          WinogradTile tile = WinogradTile::automatic,
                          std::shared_ptr<WinogradScratch> scratch = nullptr,
                          WinogradWeights* cache = nullptr);

    // Applies a 1x1 convolution (`projection`: dense, stride 1, no padding, inC = this one's
    // outC, post-ops at most activations) to each output pixel in the same pass: the output is
    // then the projection's outC channels and the convolution's own output is never stored.
    // Throws std::invalid_argument for a projection it cannot apply.
    void setProjection(const ConvSpec& projection);

    // Sizes the scratch for another input size or worker count; does nothing when unchanged.
    void prepare(int64_t batch, int64_t height, int64_t width, int threads);

    // dst = activation(conv(src) + bias) over the prepared batch/height/width. src holds inC
    // channels per pixel, dst receives outC; channels of dst outside the slice are not touched.
    // Pixel strides must be at least the slice's channel count plus its offset; the written
    // channels of dst must not overlap src's channels in memory. Runs on
    // min(prepared workers, omp_get_max_threads()) threads. Throws std::invalid_argument for a
    // slice that does not fit its pixel stride.
    void run(ConstChannelSlice src, ChannelSlice dst);
    // The same with the input joined from `src` (their channels add up to inC) and the output
    // split over `dst` (their channels add up to outC). Throws std::invalid_argument when they do
    // not add up or a slice does not fit its pixel stride.
    void run(std::span<const InputPart> src, std::span<const OutputPart> dst);

    int64_t inChannels() const { return inC_; }
    // Channels of the output: the projection's when there is one.
    int64_t outChannels() const { return projected_ ? projection_.outC : outC_; }
    WinogradIsa isa() const { return isa_; }
    // The output block size in use: f4x4 or f6x6.
    WinogradTile tile() const { return out_ == 6 ? WinogradTile::f6x6 : WinogradTile::f4x4; }
    // Floats of scratch the prepared size and workers need.
    int64_t scratchFloats() const { return scratchFloats_; }
    // Whether several workers split the transform positions between them rather than the tiles
    // (deep layers on small images, where reading the weights costs more than the tiles).
    bool splitsPositions() const { return byPositions_; }

  private:
    // The last output part's last vector may read up to 7 floats past the products.
    static constexpr int64_t kScratchSlack = 8;

    // The three stages over tiles [firstTile, firstTile + tileCount): input transforms into V,
    // one position's matrix product V -> M, output transforms from M (through `tileOut`, one
    // tile's outputs, when there is a projection). Positions lie vPosition / mPosition floats
    // apart.
    template <int Alpha>
    void transformInputs(int64_t firstTile, int64_t tileCount, float* v, int64_t vPosition,
                         std::span<const InputPart> src) const;
    void multiply(int position, const float* v, int64_t vPosition, float* m, int64_t mPosition,
                  int64_t tileCount) const;
    template <int Alpha>
    void transformOutputs(int64_t firstTile, int64_t tileCount, const float* m, int64_t mPosition,
                          float* tileOut, std::span<const OutputPart> dst) const;
    // Each worker runs all three stages on blocks of tiles, or all workers run each stage in
    // turn, splitting the positions for the products.
    template <int Alpha>
    void runBlocks(std::span<const InputPart> src, std::span<const OutputPart> dst,
                   int workers) const;
    template <int Alpha>
    void runByPositions(std::span<const InputPart> src, std::span<const OutputPart> dst,
                        int workers) const;

    WinogradIsa isa_;
    int out_ = 4;         // output block side; the input tile's is out_ + 2
    int positions_ = 36;  // (out_ + 2)^2: one matrix product per position
    Activation activation_ = Activation::none;
    int64_t inC_ = 0, outC_ = 0;
    int64_t inCPadded_ = 0, outCPadded_ = 0;  // rounded up to 8 (one AVX2 vector)
    // [positions][inC][outCPadded]: G g G^T per transform position
    std::shared_ptr<const float> weights_;
    AlignedFloats bias_;   // [outCPadded + 8]: an output part's last vector may read past outC
    AlignedFloats zeros_;  // [inCPadded]: what the padding around the image reads

    int64_t batch_ = -1, height_ = -1, width_ = -1;
    int threads_ = 0;
    int64_t tilesH_ = 0, tilesW_ = 0, tiles_ = 0;
    int64_t blockTiles_ = 0;
    // Floats per worker: V [positions][blockTiles][inCPadded], M [..][outCPadded] and, with a
    // projection, one tile's outputs [m*m][outCPadded].
    int64_t scratchPerThread_ = 0;
    // Split by positions: V [positions][tiles][inCPadded], M [..][outCPadded], then one tile's
    // outputs per worker with a projection.
    bool byPositions_ = false;
    int64_t scratchFloats_ = 0;
    bool projected_ = false;
    ConvSpec projection_;
    AlignedFloats projectionWeights_;  // [projection outC][outCPadded]: one row per output channel
    std::shared_ptr<WinogradScratch> scratch_;
};

// The plain definition for the convolutions WinogradConv supports: a direct convolution
// accumulated in double, on slices as `run` takes them. When `magnitude` is not null it receives,
// per output value, |bias| + sum |w * x| (the scale that rounding errors of any summation order
// are proportional to), as a dense [pixels][outC] array.
void conv3x3Reference(const ConvSpec& params, ConstChannelSlice src, ChannelSlice dst,
                      float* magnitude = nullptr);

}  // namespace figsplit::engine
