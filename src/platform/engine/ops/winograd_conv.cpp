/*
 * Computes dense 3x3, stride-1, pad-1 convolutions on channel-last data with Winograd's F(4x4,3x3)
 * or F(6x6,3x3), in portable C++ or in AVX2 and AVX-512 builds of winograd_simd.inc chosen at run
 * time. The constructor transforms the weights (shared through WinogradWeights when a cache is
 * given). prepare then sizes tiles, blocks and a shared scratch buffer for one image size and
 * thread count, and must run again whenever these change; setProjection runs it again too. run
 * validates the channel slices and picks one of two paths. In runBlocks each worker pushes blocks
 * of tiles through input transform, per-position products and output transform; in runByPositions
 * all workers share each of those phases over the whole image. conv3x3Reference is a direct
 * convolution in double that can also report each output's sum of absolute terms.
 */
#include "platform/engine/ops/winograd_conv.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace figsplit::engine {

namespace {

// F(m x m, 3x3): an (m+2)x(m+2) input tile d gives the m x m output
// A^T [(G g G^T) .* (B^T d B)] A, for m = 4 (interpolation points 0, +-1, +-2) and m = 6 (0, +-1,
// +-2, +-1/2). Alpha is the input tile's side, m + 2.
constexpr int64_t kLanes = 8;  // floats per AVX2 vector

// G for m = 4: six rows, one per transformed position, each mixing the kernel's three taps. It is
// kept in double because transformWeights works in double and rounds to float only once.
constexpr double kG4[6][3] = {{1.0 / 4, 0, 0},
                              {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                              {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                              {1.0 / 24, 1.0 / 12, 1.0 / 6},
                              {1.0 / 24, -1.0 / 12, 1.0 / 6},
                              {0, 0, 1}};

constexpr double kG6[8][3] = {{1, 0, 0},
                              {-2.0 / 9, -2.0 / 9, -2.0 / 9},
                              {-2.0 / 9, 2.0 / 9, -2.0 / 9},
                              {1.0 / 90, 1.0 / 45, 2.0 / 45},
                              {1.0 / 90, -1.0 / 45, 2.0 / 45},
                              {32.0 / 45, 16.0 / 45, 8.0 / 45},
                              {32.0 / 45, -16.0 / 45, 8.0 / 45},
                              {0, 0, 1}};

// Rounds v up to a multiple of `to`: roundUp(13, 8) is 16.
int64_t roundUp(int64_t v, int64_t to) {
    return (v + to - 1) / to * to;
}

// The Alpha x Alpha input pixels of one tile: pointers to their channel 0, with the pixels outside
// the image (the zero padding) pointing at a row of zeros as long as the channels.
template <int Alpha>
struct TileWindow {
    const float* pixels[Alpha * Alpha];

    TileWindow(const ConstChannelSlice& src, const float* zeros, int64_t height, int64_t width,
               int64_t tile, int64_t tilesH, int64_t tilesW) {
        constexpr int64_t out = Alpha - 2;
        // The tile index splits into image, tile row and tile column; the window starts one pixel
        // up and left because of the padding. With out 4, tilesH 3, tilesW 5 and tile 17: n = 1,
        // tile row 0, so y0 = -1 (that row reads zeros); tile column 2, so x0 = 7.
        const int64_t n = tile / (tilesH * tilesW);
        const int64_t y0 = (tile / tilesW) % tilesH * out - 1;
        const int64_t x0 = tile % tilesW * out - 1;
        for (int k = 0; k < Alpha; ++k) {
            const int64_t y = y0 + k;
            for (int j = 0; j < Alpha; ++j) {
                const int64_t x = x0 + j;
                // Out-of-image pixels point at `zeros`, which the constructor sizes to inCPadded_
                // floats, so reading any input channel there stays inside it.
                pixels[k * Alpha + j] = y >= 0 && y < height && x >= 0 && x < width
                                            ? src.base +
                                                  ((n * height + y) * width + x) * src.pixelStride +
                                                  src.channelOffset
                                            : zeros;
            }
        }
    }
    const float* at(int k, int j) const { return pixels[k * Alpha + j]; }
};

// The output pixels of one tile of side `out` (rows or columns past the image's edge are dropped).
struct TileTarget {
    float* origin;  // channel 0 of the tile's top-left output pixel
    int rows, columns;
    int64_t rowStride, columnStride;

    TileTarget(const ChannelSlice& dst, int64_t height, int64_t width, int64_t tile, int64_t tilesH,
               int64_t tilesW, int out) {
        const int64_t n = tile / (tilesH * tilesW);
        const int64_t y0 = (tile / tilesW) % tilesH * out;
        const int64_t x0 = tile % tilesW * out;
        // Clipped at the image's edge: with height 10, out 4 and y0 8, rows is 2.
        rows = static_cast<int>(std::min<int64_t>(out, height - y0));
        columns = static_cast<int>(std::min<int64_t>(out, width - x0));
        columnStride = dst.pixelStride;
        // Output pixels are row-major with `width` pixels per row, each pixelStride floats apart.
        rowStride = width * dst.pixelStride;
        origin = dst.base + ((n * height + y0) * width + x0) * dst.pixelStride + dst.channelOffset;
    }
};

// ---------------------------------------------------------------------------------------------
// Portable variant: the same algorithm one channel at a time.

// B^T applied to Alpha values (one column or row of the input tile).
template <int Alpha, typename T>
inline void inputRows(const T d[Alpha], T r[Alpha]) {
    if constexpr (Alpha == 6) {
        r[0] = 4 * d[0] - 5 * d[2] + d[4];
        // The pairs r1/r2 and r3/r4 share their intermediates, so each pair costs one sum and one
        // difference.
        const T a = d[4] - 4 * d[2], b = d[3] - 4 * d[1];
        r[1] = a + b;
        r[2] = a - b;
        const T c = d[4] - d[2], e = 2 * (d[3] - d[1]);
        r[3] = c + e;
        r[4] = c - e;
        r[5] = 4 * d[1] - 5 * d[3] + d[5];
    } else {
        static_assert(Alpha == 8);
        r[0] = d[0] - d[6] + T(5.25) * (d[4] - d[2]);
        r[7] = d[7] - d[1] + T(5.25) * (d[3] - d[5]);
        // As for Alpha 6: symmetric pairs of outputs are built as a + b and a - b from shared
        // terms.
        T a = d[2] + d[6] - T(4.25) * d[4], b = d[1] + d[5] - T(4.25) * d[3];
        r[1] = a + b;
        r[2] = a - b;
        a = T(0.25) * d[2] - T(1.25) * d[4] + d[6];
        b = T(0.5) * d[1] - T(2.5) * d[3] + 2 * d[5];
        r[3] = a + b;
        r[4] = a - b;
        a = 4 * d[2] - 5 * d[4] + d[6];
        b = 2 * d[1] - T(2.5) * d[3] + T(0.5) * d[5];
        r[5] = a + b;
        r[6] = a - b;
    }
}

// A^T applied to Alpha values.
template <int Alpha, typename T>
inline void outputRows(const T m[Alpha], T o[Alpha - 2]) {
    // Sums and differences of paired entries feed every output, alternating between even and odd
    // rows.
    const T s1 = m[1] + m[2], d1 = m[1] - m[2];
    const T s2 = m[3] + m[4], d2 = m[3] - m[4];
    if constexpr (Alpha == 6) {
        o[0] = m[0] + s1 + s2;
        o[1] = d1 + 2 * d2;
        o[2] = s1 + 4 * s2;
        o[3] = d1 + 8 * d2 + m[5];
    } else {
        static_assert(Alpha == 8);
        const T s3 = m[5] + m[6], d3 = m[5] - m[6];
        o[0] = m[0] + s1 + s2 + s3;
        o[1] = d1 + 2 * d2 + T(0.5) * d3;
        o[2] = s1 + 4 * s2 + T(0.25) * s3;
        o[3] = d1 + 8 * d2 + T(0.125) * d3;
        o[4] = s1 + 16 * s2 + T(0.0625) * s3;
        o[5] = d1 + 32 * d2 + T(0.03125) * d3 + m[7];
    }
}

// For each channel this gathers the Alpha x Alpha window, applies B^T down every column and then
// along every row, and stores position (i, j) at v[(i * Alpha + j) * positionStride + c]. Each
// position of a tile thus holds one contiguous channel vector for the products.
template <int Alpha>
void inputTransformPortable(const TileWindow<Alpha>& window, int64_t inC, float* v,
                            int64_t positionStride) {
    for (int64_t c = 0; c < inC; ++c) {
        float d[Alpha][Alpha], t[Alpha][Alpha];
        for (int k = 0; k < Alpha; ++k)
            for (int j = 0; j < Alpha; ++j) {
                d[k][j] = window.at(k, j)[c];
            }
        for (int j = 0; j < Alpha; ++j) {
            float column[Alpha], r[Alpha];
            for (int k = 0; k < Alpha; ++k) column[k] = d[k][j];
            inputRows<Alpha>(column, r);
            for (int i = 0; i < Alpha; ++i) t[i][j] = r[i];
        }
        for (int i = 0; i < Alpha; ++i) {
            float r[Alpha];
            inputRows<Alpha>(t[i], r);
            for (int j = 0; j < Alpha; ++j) v[(i * Alpha + j) * positionStride + c] = r[j];
        }
    }
}

// For each of `rows` tiles, m[r][o] = sum over i < inC of v[r][i] * u[i][o], across every padded
// output column. The weights' padding columns are zero (allocateAligned zero-fills them), so the
// padded outputs come out zero.
void gemmPortable(const float* v, const float* u, float* m, int64_t rows, int64_t inC,
                  int64_t vStride, int64_t outCPadded) {
    for (int64_t r = 0; r < rows; ++r) {
        float* out = m + r * outCPadded;
        std::fill(out, out + outCPadded, 0.0f);
        for (int64_t i = 0; i < inC; ++i) {
            const float x = v[r * vStride + i];
            const float* w = u + i * outCPadded;
            for (int64_t o = 0; o < outCPadded; ++o) out[o] += x * w[o];
        }
    }
}

// One projected output: a dot product over the Winograd convolution's outC channels.
float dotPortable(const float* a, const float* w, int64_t count) {
    float sum = 0.0f;
    for (int64_t c = 0; c < count; ++c) sum += a[c] * w[c];
    return sum;
}

// Applies A^T along each row of M and then down each column, adding the bias after both and then
// the activation. Only target.rows x target.columns outputs are stored, which drops the parts of
// an edge tile that lie outside the image.
template <int Alpha>
void outputTransformPortable(const float* m, int64_t positionStride, const float* bias,
                             Activation activation, int64_t outC, const TileTarget& target) {
    constexpr int kOut = Alpha - 2;
    for (int64_t c = 0; c < outC; ++c) {
        float t[Alpha][kOut];
        for (int i = 0; i < Alpha; ++i) {
            float row[Alpha];
            for (int j = 0; j < Alpha; ++j) row[j] = m[(i * Alpha + j) * positionStride + c];
            outputRows<Alpha>(row, t[i]);
        }
        for (int x = 0; x < target.columns; ++x) {
            float column[Alpha], o[kOut];
            for (int i = 0; i < Alpha; ++i) column[i] = t[i][x];
            outputRows<Alpha>(column, o);
            for (int y = 0; y < target.rows; ++y)
                target.origin[y * target.rowStride + x * target.columnStride + c] =
                    activate(activation, o[y] + bias[c]);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Vector variants: the same kernels compiled for AVX2 + FMA, and again for machines with AVX-512,
// where the compiler may also use its 32 vector registers (the transforms' 36 tile values then
// spill less) and its masked moves. Both work on 256-bit vectors.

namespace avx2 {
// The same source compiled with AVX2 and FMA enabled, inside its own namespace so that both builds
// can coexist in one binary.
#define FIGSPLIT_SIMD [[gnu::target("avx2,fma")]]
#include "platform/engine/ops/winograd_simd.inc"
#undef FIGSPLIT_SIMD
}  // namespace avx2

namespace avx512 {
#define FIGSPLIT_SIMD [[gnu::target("avx2,fma,avx512f,avx512vl")]]
#define FIGSPLIT_SIMD_AVX512
#include "platform/engine/ops/winograd_simd.inc"
#undef FIGSPLIT_SIMD_AVX512
#undef FIGSPLIT_SIMD
}  // namespace avx512

bool avx2Supported() {
    // The processor's flags; GCC's check also requires the OS to save the 256-bit registers.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// AVX-512 use requires the AVX2 features as well, since its build also targets them.
bool avx512Supported() {
    return avx2Supported() && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512vl");
}

// Portable always runs; the vector variants need the matching processor flags.
bool isaSupported(WinogradIsa isa) {
    switch (isa) {
        case WinogradIsa::portable:
            return true;
        case WinogradIsa::avx2:
            return avx2Supported();
        case WinogradIsa::avx512:
            return avx512Supported();
    }
    return false;
}

}  // namespace

// Prefers AVX-512, then AVX2, then portable.
WinogradIsa bestWinogradIsa() {
    return avx512Supported() ? WinogradIsa::avx512
           : avx2Supported() ? WinogradIsa::avx2
                             : WinogradIsa::portable;
}

const char* winogradIsaName(WinogradIsa isa) {
    switch (isa) {
        case WinogradIsa::avx512:
            return "avx512";
        case WinogradIsa::avx2:
            return "avx2";
        case WinogradIsa::portable:
            break;
    }
    return "portable";
}

// Needs SAME padding of 1 on every side with equal input and output sizes, and weights of 9 * inC
// * outC values (HWIO). At most one post-op is allowed, and it must be an activation, which the
// output transform applies.
bool WinogradConv::supports(const ConvSpec& s) {
    if (s.kind != ConvSpec::Kind::dense || s.kernelH != 3 || s.kernelW != 3 || s.strideH != 1 ||
        s.strideW != 1 || s.dilationH != 1 || s.dilationW != 1 || s.padTop != 1 || s.padLeft != 1 ||
        s.padBottom != 1 || s.padRight != 1 || s.inH != s.outH || s.inW != s.outW || s.inC < 1 ||
        s.outC < 1 || s.batch < 1 || s.inH < 1 || s.inW < 1)
        return false;
    if (s.weights.size() != static_cast<size_t>(9 * s.inC * s.outC)) return false;
    if (!s.bias.empty() && s.bias.size() != static_cast<size_t>(s.outC)) return false;
    return s.postOps.empty() ||
           (s.postOps.size() == 1 && s.postOps[0].kind == PostOp::Kind::activation);
}

AlignedFloats allocateAligned(int64_t floats) {
    // The size is rounded up to whole 64-byte lines because aligned_alloc needs a multiple of the
    // alignment, and at least one float is allocated, so 13 floats become 64 bytes. The zero fill
    // is what the weights' padding, the bias and the zeros row rely on.
    const size_t bytes = static_cast<size_t>(roundUp(std::max<int64_t>(floats, 1) * 4, 64));
    float* p = static_cast<float*>(std::aligned_alloc(64, bytes));
    if (p == nullptr) throw std::bad_alloc();
    std::memset(p, 0, bytes);
    return AlignedFloats(p);
}

void WinogradScratch::reserve(int64_t floats) {
    // Only grows. The old block is freed before the new one is allocated, so at most one is held;
    // its contents are not kept.
    if (floats <= floats_) return;
    buffer_.reset();  // the old block goes before the new one comes
    buffer_ = allocateAligned(floats);
    floats_ = floats;
}

namespace {

// U = G g G^T for every input/output channel pair of the 3x3 weights (HWIO), in double, stored as
// u[position][inC][outCPadded]. Output channels run innermost, contiguous in the weights and in
// U alike, so that the loops vectorise; each value is computed as a scalar loop would.
template <int Alpha>
void transformWeights(const double (&G)[Alpha][3], const ConvSpec& s, int64_t outCPadded,
                      float* u) {
    const int64_t n = s.outC;
    // g holds input channel i's nine taps, one row of outC doubles each. gg = G applied over the
    // kernel's rows, and then U = gg times G^T over its columns, rounded to float only at the end.
    std::vector<double> g(static_cast<size_t>(9 * n)), gg(static_cast<size_t>(Alpha * 3 * n));
    for (int64_t i = 0; i < s.inC; ++i) {
        for (int t = 0; t < 9; ++t) {
            // In HWIO order, tap t of input channel i starts at (t * inC + i) * outC, with output
            // channels contiguous.
            const float* w = s.weights.data() + (t * s.inC + i) * n;
            double* row = g.data() + t * n;
            for (int64_t o = 0; o < n; ++o) row[o] = w[o];
        }
        for (int a = 0; a < Alpha; ++a) {
            for (int kx = 0; kx < 3; ++kx) {
                const double* r0 = g.data() + (0 * 3 + kx) * n;
                const double* r1 = g.data() + (1 * 3 + kx) * n;
                const double* r2 = g.data() + (2 * 3 + kx) * n;
                double* out = gg.data() + (a * 3 + kx) * n;
                for (int64_t o = 0; o < n; ++o)
                    out[o] = G[a][0] * r0[o] + G[a][1] * r1[o] + G[a][2] * r2[o];
            }
        }
        for (int a = 0; a < Alpha; ++a) {
            const double* c0 = gg.data() + (a * 3 + 0) * n;
            const double* c1 = gg.data() + (a * 3 + 1) * n;
            const double* c2 = gg.data() + (a * 3 + 2) * n;
            for (int b = 0; b < Alpha; ++b) {
                // U's layout is [position][inC][outCPadded], which is the per-position inC x
                // outCPadded matrix that multiply reads.
                float* out = u + ((a * Alpha + b) * s.inC + i) * outCPadded;
                for (int64_t o = 0; o < n; ++o)
                    out[o] =
                        static_cast<float>(c0[o] * G[b][0] + c1[o] * G[b][1] + c2[o] * G[b][2]);
            }
        }
    }
}

}  // namespace

std::shared_ptr<const float> WinogradWeights::find(std::span<const float> weights, int source,
                                                   int64_t inC, int block, int64_t floats,
                                                   const Transform& transform) {
    // The key covers the values (or the model weight's index) and their count. Together with inC
    // that fixes outC, and `block` separates the 4x4 and 6x6 transforms of the same weights.
    const WeightKey key = weightKey(weights, source);
    // A linear scan: on a match, the stored block is shared and not transformed again.
    for (const Entry& e : entries_) {
        if (e.key == key && e.inC == inC && e.block == block) return e.transformed;
    }
    AlignedFloats made = allocateAligned(floats);
    transform(made.get());
    Entry e;
    e.key = key;
    e.inC = inC;
    e.block = block;
    // Ownership passes from the unique pointer to a shared one with the same deleter, so the block
    // lives while any convolution or the cache holds it.
    e.transformed = std::shared_ptr<const float>(made.release(), AlignedFree());
    entries_.push_back(std::move(e));
    return entries_.back().transformed;
}

WinogradConv::WinogradConv(const ConvSpec& s, WinogradIsa isa, WinogradTile tile,
                           std::shared_ptr<WinogradScratch> scratch, WinogradWeights* cache)
    : scratch_(scratch ? std::move(scratch) : std::make_shared<WinogradScratch>()) {
    if (!supports(s))
        throw std::invalid_argument(
            "Winograd convolution needs a dense 3x3 stride-1 SAME convolution with at most an "
            "activation after its bias");
    isa_ = isa;
    // An instruction set the processor lacks falls back to AVX2, and then to portable.
    if (!isaSupported(isa_)) isa_ = WinogradIsa::avx2;
    if (!isaSupported(isa_)) isa_ = WinogradIsa::portable;
    if (tile == WinogradTile::automatic) {
        // A 6x6 block costs about twice a 4x4 one (64 products per channel pair against 36, and
        // transforms to match; measured 1.9-2x on rvm's layers): it pays where it needs fewer than
        // half the blocks, which small images, cut off at the edges, may not.
        auto blocks = [&](int64_t side) {
            // The number of tiles for a given output side. For 1x20x20, blocks(6) is 16 and
            // blocks(4) is 25, and 32 < 25 fails, so 4x4 is used. For 1x64x64, 242 < 256, so 6x6
            // is used.
            return s.batch * ((s.inH + side - 1) / side) * ((s.inW + side - 1) / side);
        };
        tile = 2 * blocks(6) < blocks(4) ? WinogradTile::f6x6 : WinogradTile::f4x4;
    }
    out_ = tile == WinogradTile::f6x6 ? 6 : 4;
    // 36 transformed positions for 4x4 outputs and 64 for 6x6.
    positions_ = (out_ + 2) * (out_ + 2);
    activation_ = s.postOps.empty() ? Activation::none : s.postOps[0].activation;
    inC_ = s.inC;
    outC_ = s.outC;
    // Channel counts padded to whole 8-float vectors for V and M rows. The weights keep inC rows,
    // since the products sum only over inC.
    inCPadded_ = roundUp(inC_, kLanes);
    outCPadded_ = roundUp(outC_, kLanes);

    const auto transform = [&](float* u) {
        if (out_ == 6)
            transformWeights(kG6, s, outCPadded_, u);
        else
            transformWeights(kG4, s, outCPadded_, u);
    };
    const int64_t floats = positions_ * inC_ * outCPadded_;
    if (cache != nullptr) {
        weights_ =
            cache->find(s.weights.values(), s.weights.source(), inC_, out_, floats, transform);
    } else {
        AlignedFloats made = allocateAligned(floats);
        transform(made.get());
        weights_ = std::shared_ptr<const float>(made.release(), AlignedFree());
    }
    // Padded bias plus kLanes zero floats past the padded length; an empty bias stays all zeros.
    bias_ = allocateAligned(outCPadded_ + kLanes);
    zeros_ = allocateAligned(inCPadded_);
    if (!s.bias.empty()) std::copy(s.bias.begin(), s.bias.end(), bias_.get());
    // Sizes tiles and scratch for the specification's own shape and the current OpenMP thread
    // count.
    prepare(s.batch, s.inH, s.inW, omp_get_max_threads());
}

void WinogradConv::prepare(int64_t batch, int64_t height, int64_t width, int threads) {
    if (batch < 1 || height < 1 || width < 1)
        throw std::invalid_argument("Winograd convolution on an empty input");
    threads = std::max(threads, 1);
    // Nothing changes when shape and threads repeat, so calling prepare before each run costs
    // nothing.
    if (batch == batch_ && height == height_ && width == width_ && threads == threads_) return;
    batch_ = batch;
    height_ = height;
    width_ = width;
    threads_ = threads;
    // Tiles per axis round up: a 30x30 image with out 6 gives 5x5 tiles; with out 4 it gives 8x8.
    tilesH_ = (height + out_ - 1) / out_;
    tilesW_ = (width + out_ - 1) / out_;
    tiles_ = batch * tilesH_ * tilesW_;
    // A block's transformed input and products stay in the worker's share of the L2 cache, and
    // there are enough blocks for every worker to get several: blocks are handed out as workers
    // become free, so a worker that the system delays (the machine is shared with the decoder
    // and the encoder) does not hold the others up at the end.
    //
    // Every block reads all the transformed weights. Where they outweigh that share of the cache
    // (deep layers, which run on small images), blocks grow up to the weights' size and each
    // worker takes one, so that the weights are read as few times as possible.
    const int64_t bytesPerTile = positions_ * (inCPadded_ + outCPadded_) * 4;
    constexpr int64_t kBlockBytes = 256 * 1024;
    constexpr int64_t kByPositionsBytes = 8 << 20;
    const int64_t weightBytes = positions_ * inC_ * outCPadded_ * 4;
    const bool weightHeavy = weightBytes > kBlockBytes;
    // The block size is a multiple of 6 between 6 and 96. For out 4 with 64 input and output
    // channels, bytesPerTile is 18432 and weightBytes is 589824 (weight-heavy), so block = 589824
    // / 18432 = 32, cut to 30.
    const int64_t block =
        std::clamp<int64_t>(std::max(kBlockBytes, weightBytes) / bytesPerTile / 6 * 6, 6, 96);
    // Weight-heavy layers get one share per worker; the others get four per worker so that dynamic
    // scheduling can balance the load.
    const int64_t parts = threads > 1 ? (weightHeavy ? threads : 4 * threads) : 1;
    // Continuing the example on a 64x64 image with 8 threads: 256 tiles, 8 parts, and a share of
    // 32 rounded up to a multiple of 3 gives 33, so blockTiles_ = min(30, 33) = 30.
    const int64_t share = roundUp((tiles_ + parts - 1) / parts, weightHeavy ? 3 : 6);
    blockTiles_ = std::max<int64_t>(std::min(block, share), 1);
    // Only a projected convolution needs a buffer for one tile's out x out outputs of outCPadded
    // channels.
    const int64_t tileOutFloats = projected_ ? out_ * out_ * outCPadded_ : 0;
    // Each thread gets V and M for one block plus its tile buffer, rounded to 16 floats (64
    // bytes), so every thread's region keeps the buffer's alignment.
    scratchPerThread_ =
        roundUp(positions_ * blockTiles_ * (inCPadded_ + outCPadded_) + tileOutFloats, 16);
    // Several workers on blocks of tiles each read all the weights: where that is more than the
    // whole image's transformed data, the workers instead transform all tiles, then split the
    // positions' products between them (each reads only its positions' weights), then transform
    // all outputs back.
    const int64_t imageBytes = tiles_ * bytesPerTile;
    // In the example, imageBytes is 256 * 18432 = 4718592 and weightBytes * 8 is also 4718592.
    // That is not greater, so the blocked path is kept.
    byPositions_ =
        threads > 1 && weightBytes * threads > imageBytes && imageBytes <= kByPositionsBytes;
    // Blocks also run when fewer workers are available than prepared for.
    scratchFloats_ = scratchPerThread_ * threads + kScratchSlack;
    // The whole image's V and M plus one tile buffer per thread. The blocked size still applies,
    // because run falls back to blocks when only one worker is available.
    if (byPositions_)
        scratchFloats_ =
            std::max(scratchFloats_, imageBytes / 4 + tileOutFloats * threads + kScratchSlack);
    // The scratch may be shared, so it grows to the largest request any user has made.
    scratch_->reserve(scratchFloats_);
}

template <int Alpha>
void WinogradConv::transformInputs(int64_t firstTile, int64_t tileCount, float* v,
                                   int64_t vPosition, std::span<const InputPart> src) const {
    // Tile t's channels start at v + t * inCPadded_ at every position. Input parts are written one
    // after another, so parts of 3 and 5 channels fill channels 0-2 and then 3-7 of one vector.
    for (int64_t t = 0; t < tileCount; ++t) {
        float* vt = v + t * inCPadded_;
        for (const InputPart& part : src) {
            const TileWindow<Alpha> window(part.slice, zeros_.get(), height_, width_, firstTile + t,
                                           tilesH_, tilesW_);
            if (isa_ == WinogradIsa::avx512)
                avx512::inputTransformAvx2<Alpha>(window, part.channels, vt, vPosition);
            else if (isa_ == WinogradIsa::avx2)
                avx2::inputTransformAvx2<Alpha>(window, part.channels, vt, vPosition);
            else
                inputTransformPortable<Alpha>(window, part.channels, vt, vPosition);
            vt += part.channels;
        }
    }
}

// One position's product: tileCount tiles of inC values times that position's inC x outCPadded
// weights, giving M at the same position.
void WinogradConv::multiply(int position, const float* v, int64_t vPosition, float* m,
                            int64_t mPosition, int64_t tileCount) const {
    const float* vp = v + position * vPosition;
    const float* up = weights_.get() + position * inC_ * outCPadded_;
    float* mp = m + position * mPosition;
    if (isa_ == WinogradIsa::avx512)
        avx512::gemmAvx2(vp, up, mp, tileCount, inC_, inCPadded_, outCPadded_);
    else if (isa_ == WinogradIsa::avx2)
        avx2::gemmAvx2(vp, up, mp, tileCount, inC_, inCPadded_, outCPadded_);
    else
        gemmPortable(vp, up, mp, tileCount, inC_, inCPadded_, outCPadded_);
}

template <int Alpha>
void WinogradConv::transformOutputs(int64_t firstTile, int64_t tileCount, const float* m,
                                    int64_t mPosition, float* tileOut,
                                    std::span<const OutputPart> dst) const {
    constexpr int kOut = Alpha - 2;
    const WinogradIsa isa = isa_;
    // Picks the kernel for the chosen instruction set once per call; every tile then goes through
    // the same lambda.
    auto transformOut = [&](const float* mt, const float* bias, int64_t channels,
                            const TileTarget& target) {
        if (isa == WinogradIsa::avx512)
            avx512::outputTransformAvx2<Alpha>(mt, mPosition, bias, activation_, channels, target);
        else if (isa == WinogradIsa::avx2)
            avx2::outputTransformAvx2<Alpha>(mt, mPosition, bias, activation_, channels, target);
        else
            outputTransformPortable<Alpha>(mt, mPosition, bias, activation_, channels, target);
    };
    if (projected_) {
        // Each tile's outputs go to a small buffer, then through the 1x1 projection per pixel.
        const ConvSpec& pr = projection_;
        for (int64_t t = 0; t < tileCount; ++t) {
            // The target supplies the edge clipping for this tile; its origin and strides are then
            // pointed at tileOut, laid out as kOut x kOut pixels of outCPadded channels.
            TileTarget buffer(dst[0].slice, height_, width_, firstTile + t, tilesH_, tilesW_, kOut);
            buffer.origin = tileOut;
            buffer.columnStride = outCPadded_;
            buffer.rowStride = kOut * outCPadded_;
            transformOut(m + t * outCPadded_, bias_.get(), outC_, buffer);
            // Output parts split the projection's channels in order, so a part of 5 channels after
            // one of 3 takes channels 3-7.
            int64_t first = 0;  // the part's first channel of the projection's output
            for (const OutputPart& part : dst) {
                const TileTarget target(part.slice, height_, width_, firstTile + t, tilesH_,
                                        tilesW_, kOut);
                for (int y = 0; y < target.rows; ++y)
                    for (int x = 0; x < target.columns; ++x) {
                        const float* in = tileOut + (y * kOut + x) * outCPadded_;
                        float* out = target.origin + y * target.rowStride + x * target.columnStride;
                        for (int64_t j = 0; j < part.channels; ++j) {
                            const int64_t o = first + j;
                            // Row o of the projection weights, laid out by setProjection with
                            // outCPadded_ floats per row.
                            const float* w = projectionWeights_.get() + o * outCPadded_;
                            float v = (isa == WinogradIsa::avx512 ? avx512::dotAvx2(in, w, outC_)
                                       : isa == WinogradIsa::avx2 ? avx2::dotAvx2(in, w, outC_)
                                                                  : dotPortable(in, w, outC_)) +
                                      (pr.bias.empty() ? 0.0f : pr.bias[o]);
                            for (const PostOp& post : pr.postOps) v = applyPostOp(post, v);
                            out[j] = v;
                        }
                    }
                first += part.channels;
            }
        }
        return;
    }
    // Without a projection, the parts split M's channels and the bias in order, so both pointers
    // advance by each part's channel count.
    for (int64_t t = 0; t < tileCount; ++t) {
        const float* mt = m + t * outCPadded_;
        const float* bias = bias_.get();
        for (const OutputPart& part : dst) {
            const TileTarget target(part.slice, height_, width_, firstTile + t, tilesH_, tilesW_,
                                    kOut);
            transformOut(mt, bias, part.channels, target);
            mt += part.channels;
            bias += part.channels;
        }
    }
}

template <int Alpha>
void WinogradConv::runBlocks(std::span<const InputPart> src, std::span<const OutputPart> dst,
                             int workers) const {
    // Blocks round up, and the last one may hold fewer tiles. num_threads is capped at the block
    // count so that no thread starts with nothing to do.
    const int64_t blocks = (tiles_ + blockTiles_ - 1) / blockTiles_;
    const int64_t vPosition = blockTiles_ * inCPadded_;   // floats between positions in V
    const int64_t mPosition = blockTiles_ * outCPadded_;  // ... and in M
#pragma omp parallel num_threads(static_cast <int>(std::min <int64_t>(workers, blocks)))
    {
        // Each thread works in its own region of the scratch. The thread number stays below
        // threads_, because run caps workers at threads_, the count prepare reserved for.
        float* v = scratch_->data() + omp_get_thread_num() * scratchPerThread_;
        float* m = v + positions_ * vPosition;
        float* tileOut = m + positions_ * mPosition;
#pragma omp for schedule(dynamic, 1)
        // Blocks are handed out one at a time as threads become free.
        for (int64_t b = 0; b < blocks; ++b) {
            const int64_t first = b * blockTiles_;
            const int64_t count = std::min(blockTiles_, tiles_ - first);
            transformInputs<Alpha>(first, count, v, vPosition, src);
            for (int p = 0; p < positions_; ++p) multiply(p, v, vPosition, m, mPosition, count);
            transformOutputs<Alpha>(first, count, m, mPosition, tileOut, dst);
        }
    }
}

template <int Alpha>
void WinogradConv::runByPositions(std::span<const InputPart> src, std::span<const OutputPart> dst,
                                  int workers) const {
    // Positions now lie a whole image's tiles apart, in the single V and M that prepare reserved
    // for this path.
    const int64_t vPosition = tiles_ * inCPadded_;
    const int64_t mPosition = tiles_ * outCPadded_;
    float* v = scratch_->data();
    float* m = v + positions_ * vPosition;
#pragma omp parallel num_threads(workers)
    {
        float* tileOut =
            m + positions_ * mPosition + omp_get_thread_num() * out_ * out_ * outCPadded_;
#pragma omp for schedule(static)
        // The implicit barrier after each omp for is what lets the phases follow one another.
        // Every tile is transformed before any product reads V, and every product is done before
        // any output reads M.
        for (int64_t t = 0; t < tiles_; ++t)
            transformInputs<Alpha>(t, 1, v + t * inCPadded_, vPosition, src);
#pragma omp for schedule(static)
        // Positions are split statically, so each worker reads only the weights of its own
        // positions.
        for (int p = 0; p < positions_; ++p) multiply(p, v, vPosition, m, mPosition, tiles_);
#pragma omp for schedule(static)
        for (int64_t t = 0; t < tiles_; ++t)
            transformOutputs<Alpha>(t, 1, m + t * outCPadded_, mPosition, tileOut, dst);
    }
}

void WinogradConv::setProjection(const ConvSpec& p) {
    // The fused convolution must be a 1x1, stride-1, unpadded dense convolution whose input
    // channels equal this convolution's outC, with only activation post-ops.
    const bool fits =
        p.kind == ConvSpec::Kind::dense && p.kernelH == 1 && p.kernelW == 1 && p.strideH == 1 &&
        p.strideW == 1 && p.padTop == 0 && p.padLeft == 0 && p.padBottom == 0 && p.padRight == 0 &&
        p.inC == outC_ && p.outC >= 1 && p.weights.size() == static_cast<size_t>(p.inC * p.outC) &&
        (p.bias.empty() || p.bias.size() == static_cast<size_t>(p.outC)) &&
        std::all_of(p.postOps.begin(), p.postOps.end(),
                    [](const PostOp& o) { return o.kind == PostOp::Kind::activation; });
    if (!fits)
        throw std::invalid_argument(
            "Winograd convolution: a projection must be a 1x1 convolution of its output");
    projection_ = p;
    projected_ = true;
    // Each output channel's weights as one row, zero-padded to whole vectors.
    projectionWeights_ = allocateAligned(p.outC * outCPadded_);
    // The [in][out] weights are turned into one row per output channel, with inputs contiguous and
    // zero padding up to outCPadded_ so that dotAvx2 can read whole vectors.
    for (int64_t o = 0; o < p.outC; ++o)
        for (int64_t c = 0; c < p.inC; ++c)
            projectionWeights_.get()[o * outCPadded_ + c] =
                p.weights[static_cast<size_t>(c * p.outC + o)];
    const int64_t batch = batch_;
    // Any value that cannot match defeats prepare's early return, so the scratch is reserved again
    // with room for the tile buffers.
    batch_ = -1;  // the scratch grows by one tile's outputs
    prepare(batch, height_, width_, threads_);
}

void WinogradConv::run(ConstChannelSlice src, ChannelSlice dst) {
    const InputPart in{src, inC_};
    const OutputPart out{dst, outChannels()};
    run(std::span<const InputPart>(&in, 1), std::span<const OutputPart>(&out, 1));
}

void WinogradConv::run(std::span<const InputPart> src, std::span<const OutputPart> dst) {
    int64_t inTotal = 0, outTotal = 0;
    for (const InputPart& p : src) {
        const ConstChannelSlice& s = p.slice;
        // Each slice must be non-null and fit inside its pixels: channelOffset + channels may not
        // exceed pixelStride.
        if (s.base == nullptr || p.channels < 1 || s.channelOffset < 0 ||
            s.pixelStride < s.channelOffset + p.channels)
            throw std::invalid_argument("Winograd convolution: channel slice outside its tensor");
        inTotal += p.channels;
    }
    for (const OutputPart& p : dst) {
        const ChannelSlice& s = p.slice;
        if (s.base == nullptr || p.channels < 1 || s.channelOffset < 0 ||
            s.pixelStride < s.channelOffset + p.channels)
            throw std::invalid_argument("Winograd convolution: channel slice outside its tensor");
        outTotal += p.channels;
    }
    // The parts together must cover exactly the input and output channels.
    if (inTotal != inC_ || outTotal != outChannels())
        throw std::invalid_argument("Winograd convolution: the parts hold " +
                                    std::to_string(inTotal) + " input and " +
                                    std::to_string(outTotal) + " output channels, not " +
                                    std::to_string(inC_) + " and " + std::to_string(outChannels()));
    // Workers are capped by threads_ because the scratch holds only that many per-thread regions.
    const int workers = std::max(1, std::min(threads_, omp_get_max_threads()));
    // Alpha, the template argument, is out_ + 2. The position-wise path needs at least two workers
    // to split the positions.
    if (byPositions_ && workers > 1) {
        if (out_ == 6)
            runByPositions<8>(src, dst, workers);
        else
            runByPositions<6>(src, dst, workers);
    } else if (out_ == 6) {
        runBlocks<8>(src, dst, workers);
    } else {
        runBlocks<6>(src, dst, workers);
    }
}

// Direct convolution summed in double from the bias. When magnitude is non-null, it receives for
// each output the sum of the absolute values of the bias and of every product, a scale for judging
// a float result's rounding.
void conv3x3Reference(const ConvSpec& s, ConstChannelSlice src, ChannelSlice dst,
                      float* magnitude) {
    const Activation activation = s.postOps.empty() ? Activation::none : s.postOps[0].activation;
    const int64_t pixels = s.batch * s.outH * s.outW;
#pragma omp parallel for
    for (int64_t p = 0; p < pixels; ++p) {
        // Output pixel p splits into image, row and column in row-major order.
        const int64_t n = p / (s.outH * s.outW), oy = p / s.outW % s.outH, ox = p % s.outW;
        for (int64_t o = 0; o < s.outC; ++o) {
            const double bias = s.bias.empty() ? 0.0 : s.bias[static_cast<size_t>(o)];
            double sum = bias, scale = std::fabs(bias);
            for (int64_t ky = 0; ky < 3; ++ky) {
                const int64_t iy = oy + ky - 1;
                // Taps that fall outside the image are skipped, which gives the zero padding.
                if (iy < 0 || iy >= s.inH) continue;
                for (int64_t kx = 0; kx < 3; ++kx) {
                    const int64_t ix = ox + kx - 1;
                    if (ix < 0 || ix >= s.inW) continue;
                    const float* in = src.base + ((n * s.inH + iy) * s.inW + ix) * src.pixelStride +
                                      src.channelOffset;
                    // In HWIO order, tap (ky, kx) for output o starts at (ky * 3 + kx) * inC *
                    // outC + o, and input channel i is outC floats further on.
                    const float* w = s.weights.data() + (ky * 3 + kx) * s.inC * s.outC + o;
                    for (int64_t i = 0; i < s.inC; ++i) {
                        const double term = double(in[i]) * w[i * s.outC];
                        sum += term;
                        scale += std::fabs(term);
                    }
                }
            }
            // Output pixels are addressed directly by p, so dst holds outH x outW pixels per
            // image, pixelStride floats apart.
            dst.base[p * dst.pixelStride + dst.channelOffset + o] =
                activate(activation, static_cast<float>(sum));
            if (magnitude != nullptr) magnitude[p * s.outC + o] = static_cast<float>(scale);
        }
    }
}

}  // namespace figsplit::engine
