// bfloat16 convolutions: the rounding helper, oneDNN's bfloat16 kernels in every combination of
// input and output format against the plain kernel on rounded values (on CPUs that have them),
// and which layers and tensors of a plan the rule puts in bfloat16 (pure planning: any CPU).
#include "platform/engine/precision.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "differential.h"
#include "gtest/gtest.h"
#include "platform/engine/plan.h"

namespace figsplit::engine {
namespace {

using namespace testing;

uint32_t bitsOf(float x) {
    uint32_t b = 0;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

float ofBits(uint32_t b) {
    float x = 0;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

TEST(Bf16, RoundsToNearestEvenAndKeepsSpecialValues) {
    struct Case {
        float in;
        float out;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {1.0f, 1.0f},
        {-2.5f, -2.5f},
        {0.0f, 0.0f},
        {ofBits(0x3f808000u), ofBits(0x3f800000u)},  // tie, even below: down
        {ofBits(0x3f818000u), ofBits(0x3f820000u)},  // tie, odd below: up
        {ofBits(0x3f808001u), ofBits(0x3f810000u)},  // above the tie: up
        {ofBits(0x3f807fffu), ofBits(0x3f800000u)},  // below the tie: down
        {inf, inf},
        {-inf, -inf},
        {ofBits(0x7f7fffffu), inf},  // the largest float rounds up to infinity
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bitsOf(roundToBf16(c.in)), bitsOf(c.out)) << std::hex << bitsOf(c.in);
        EXPECT_EQ(toBf16(c.in), bitsOf(c.out) >> 16);
    }
    EXPECT_TRUE(std::isnan(roundToBf16(NAN)));
    // A NaN whose payload sits in the dropped bits only stays a NaN.
    EXPECT_TRUE(std::isnan(roundToBf16(ofBits(0x7f800001u))));
}

// The vector conversion (on CPUs that have one) against the scalar rounding at every length from
// 0 to 100, special values included.
TEST(Bf16, VectorConversionMatchesScalarAtEveryLength) {
    std::vector<float> values = randomData(100, 3, -1e3f, 1e3f);
    values[5] = INFINITY;
    values[17] = -INFINITY;
    values[33] = ofBits(0x3f808000u);  // a tie
    values[64] = 0.0f;
    for (size_t n = 0; n <= values.size(); ++n) {
        std::vector<uint16_t> got(n + 1, 0xabcd);
        convertToBf16(values.data(), got.data(), static_cast<int64_t>(n));
        for (size_t k = 0; k < n; ++k) ASSERT_EQ(got[k], toBf16(values[k])) << n << " " << k;
        EXPECT_EQ(got[n], 0xabcd) << "wrote past " << n;
    }
    // NaN stays NaN.
    const float nan = NAN;
    uint16_t half = 0;
    convertToBf16(&nan, &half, 1);
    EXPECT_TRUE(std::isnan(fromBf16(half)));
}

// Channel runs between strided pixels, as the joined inputs and split outputs move them: every
// run length up to 40 (whole vectors, a masked tail, both), each format pair, nothing written
// between the runs.
TEST(Bf16, ChannelCopiesMoveEachPixelsRunOnly) {
    constexpr int64_t kPixels = 7, kFromStride = 45, kToStride = 43;
    const std::vector<float> from = randomData(static_cast<size_t>(kPixels * kFromStride), 4);
    std::vector<uint16_t> fromHalf(from.size());
    for (size_t k = 0; k < from.size(); ++k) fromHalf[k] = toBf16(from[k]);
    for (int64_t n = 1; n <= 40; ++n) {
        for (const auto& [fromBf16, intoBf16] :
             {std::pair{false, false}, std::pair{false, true}, std::pair{true, true}}) {
            SCOPED_TRACE(std::to_string(n) + (fromBf16 ? " bf16" : " fp32") + " -> " +
                         (intoBf16 ? "bf16" : "fp32"));
            std::vector<float> to(static_cast<size_t>(kPixels * kToStride), -7.0f);
            std::vector<uint16_t> toHalf(to.size(), 0xabcd);
            copyChannels(fromBf16 ? static_cast<const void*>(fromHalf.data() + 1)
                                  : static_cast<const void*>(from.data() + 1),
                         fromBf16, kFromStride,
                         intoBf16 ? static_cast<void*>(toHalf.data() + 2)
                                  : static_cast<void*>(to.data() + 2),
                         intoBf16, kToStride, n, kPixels);
            for (int64_t p = 0; p < kPixels; ++p)
                for (int64_t c = 0; c < kToStride; ++c) {
                    const auto at = static_cast<size_t>(p * kToStride + c);
                    const bool inRun = c >= 2 && c < 2 + n;
                    const auto source = static_cast<size_t>(p * kFromStride + 1 + (c - 2));
                    if (intoBf16)
                        ASSERT_EQ(toHalf[at], inRun ? fromHalf[source] : 0xabcd) << p << " " << c;
                    else
                        ASSERT_EQ(to[at], inRun ? from[source] : -7.0f) << p << " " << c;
                }
        }
    }
}

struct Bf16Case {
    const char* name;
    ConvSpec::Kind kind;
    int64_t inH, inW, inC, outC, kernel, stride, pad;
    std::vector<PostOp> postOps;
};

ConvSpec makeSpec(const Bf16Case& c, uint32_t seed) {
    ConvSpec s;
    s.kind = c.kind;
    s.inH = c.inH;
    s.inW = c.inW;
    s.inC = c.inC;
    s.outC = c.outC;
    s.kernelH = s.kernelW = c.kernel;
    s.strideH = s.strideW = c.stride;
    s.padTop = s.padLeft = s.padBottom = s.padRight = c.pad;
    s.outH = ConvSpec::convOutSize(c.inH, c.kernel, c.stride, 1, c.pad, c.pad);
    s.outW = ConvSpec::convOutSize(c.inW, c.kernel, c.stride, 1, c.pad, c.pad);
    const int64_t perTap = c.kind == ConvSpec::Kind::depthwise ? c.outC : c.inC * c.outC;
    s.weights = randomData(static_cast<size_t>(c.kernel * c.kernel * perTap), seed);
    s.bias = randomData(static_cast<size_t>(c.outC), seed + 1);
    s.postOps = c.postOps;
    return s;
}

// oneDNN in bfloat16, input and output each in fp32 or bfloat16, against the plain kernel on the
// bfloat16-rounded input and weights (fp32 accumulation), its output rounded where it is stored
// in bfloat16. The residual add reads fp32 in every case.
TEST(Bf16, OnednnKernelsMatchRoundedReference) {
    if (bf16Isa() == Bf16Isa::none) GTEST_SKIP() << "no bfloat16 convolutions on this CPU";
    using K = ConvSpec::Kind;
    PostOp relu;
    relu.activation = Activation::relu;
    PostOp add;
    add.kind = PostOp::Kind::add;
    const std::vector<Bf16Case> cases = {
        {"dense 1x1, residual add", K::dense, 13, 7, 24, 40, 1, 1, 0, {add}},
        {"dense 1x1, one pixel", K::dense, 1, 1, 17, 3, 1, 1, 0, {}},
        {"dense 3x3 stride 2, relu", K::dense, 13, 11, 16, 32, 3, 2, 1, {relu}},
        {"dense 3x3 stride 1, odd channels", K::dense, 9, 14, 35, 16, 3, 1, 1, {relu}},
        {"depthwise 5x5", K::depthwise, 13, 13, 72, 72, 5, 1, 2, {relu}},
        {"depthwise 3x3 stride 2", K::depthwise, 3, 127, 16, 16, 3, 2, 1, {}},
    };
    const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    for (const Bf16Case& c : cases) {
        for (const bool srcBf16 : {false, true})
            for (const bool dstBf16 : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (srcBf16 ? ", bf16 in" : ", fp32 in") +
                             (dstBf16 ? ", bf16 out" : ", fp32 out"));
                const ConvSpec s = makeSpec(c, 5);
                const size_t inCount = static_cast<size_t>(s.inH * s.inW * s.inC);
                const size_t outCount = static_cast<size_t>(s.outH * s.outW * s.outC);
                const std::vector<float> src = randomData(inCount, 9);
                const std::vector<float> residual = randomData(outCount, 10);
                const float* adds[] = {residual.data()};
                std::vector<uint16_t> srcHalf(inCount);
                for (size_t k = 0; k < inCount; ++k) srcHalf[k] = toBf16(src[k]);

                ConvSpec rounded = s;
                for (float& w : rounded.weights.edit()) w = roundToBf16(w);
                std::vector<float> roundedSrc(src);
                for (float& v : roundedSrc) v = roundToBf16(v);
                std::vector<float> expected(outCount);
                convReference(rounded, roundedSrc.data(), adds, expected.data());
                if (dstBf16)
                    for (float& v : expected) v = roundToBf16(v);

                FastConv fast(s, engine, nullptr, ConvPrecision{true, srcBf16, dstBf16});
                // On AMX a dense layer runs on oneDNN's direct AMX kernel: the brgemm one
                // offered first takes tens of milliseconds to create a layer's kernel.
                if (bf16Isa() == Bf16Isa::amx && c.kind == K::dense) {
                    EXPECT_EQ(fast.implementation().rfind("jit", 0), 0u) << fast.implementation();
                }
                std::vector<float> got(outCount, NAN);
                std::vector<uint16_t> gotHalf(outCount, 0x7fc0);
                fast.run(
                    srcBf16 ? static_cast<const void*>(srcHalf.data())
                            : static_cast<const void*>(src.data()),
                    adds,
                    dstBf16 ? static_cast<void*>(gotHalf.data()) : static_cast<void*>(got.data()),
                    stream);
                stream.wait();
                if (dstBf16)
                    for (size_t k = 0; k < outCount; ++k) got[k] = fromBf16(gotHalf[k]);
                // Summation order differs; a bfloat16 output may then round the other way.
                expectClose(got, expected, dstBf16 ? 8e-3f : 1e-4f);
            }
    }
}

// A hand-made fused plan: the picture (3 channels) -> A conv 3x3 -> B 1x1 -> C depthwise ->
// D 1x1 -> output; plus whatever a case adds.
struct ChainPlan {
    Plan plan;
    int picture, a, b, c, d;

    static ConvSpec layer(ConvSpec::Kind kind, int64_t inC, int64_t outC, int64_t kernel) {
        ConvSpec s;
        s.kind = kind;
        s.inH = s.inW = s.outH = s.outW = 16;
        s.inC = inC;
        s.outC = outC;
        s.kernelH = s.kernelW = kernel;
        s.padTop = s.padLeft = s.padBottom = s.padRight = kernel / 2;
        return s;
    }
    void conv(const ConvSpec& s, std::vector<int> inputs, std::vector<int> outputs) {
        PlanOp op;
        op.kind = PlanOp::Kind::conv;
        op.conv = s;
        for (int t : inputs) op.inputs.push_back({plan.tensors[t].shape, nullptr, t});
        op.outputs = std::move(outputs);
        plan.ops.push_back(std::move(op));
    }
    int tensor(int64_t channels) { return plan.newTensor({1, 16, 16, channels}); }

    ChainPlan() {
        using K = ConvSpec::Kind;
        picture = tensor(3);
        plan.tensors[picture].input = 0;
        a = tensor(32);
        b = tensor(64);
        c = tensor(64);
        d = tensor(32);
        conv(layer(K::dense, 3, 32, 3), {picture}, {a});
        conv(layer(K::dense, 32, 64, 1), {a}, {b});
        conv(layer(K::depthwise, 64, 64, 3), {b}, {c});
        conv(layer(K::dense, 64, 32, 1), {c}, {d});
        plan.outputs.push_back({nullptr, d, plan.tensors[d].shape});
    }
    bool opBf16(int k) const { return plan.ops[k].bf16; }
    bool tensorBf16(int t) const { return plan.tensors[t].bf16; }
};

TEST(Bf16, ChainsStayBetweenBf16ConvolutionsOnly) {
    {
        SCOPED_TRACE("plain chain");
        ChainPlan p;
        assignPrecisions(p.plan, Bf16Isa::amx, true);
        // The picture's convolution stays fp32; B, C and D form a chain; the output is fp32.
        EXPECT_FALSE(p.opBf16(0));
        EXPECT_TRUE(p.opBf16(1) && p.opBf16(2) && p.opBf16(3));
        EXPECT_FALSE(p.tensorBf16(p.picture) || p.tensorBf16(p.a) || p.tensorBf16(p.d));
        EXPECT_TRUE(p.tensorBf16(p.b) && p.tensorBf16(p.c));
    }
    {
        SCOPED_TRACE("another reader of B's output");
        ChainPlan p;
        PlanOp mean;
        mean.kind = PlanOp::Kind::channelMean;
        mean.inputs.push_back({p.plan.tensors[p.b].shape, nullptr, p.b});
        mean.outputs.push_back(p.plan.newTensor({1, 1, 1, 64}));
        p.plan.ops.push_back(mean);
        assignPrecisions(p.plan, Bf16Isa::amx, true);
        // B's output is read in fp32, so the depthwise convolution has no bfloat16 input and
        // falls back to fp32, and so does its output; B and D still run in bfloat16 alone.
        EXPECT_FALSE(p.tensorBf16(p.b) || p.tensorBf16(p.c));
        EXPECT_FALSE(p.opBf16(2));
        EXPECT_TRUE(p.opBf16(1) && p.opBf16(3));
    }
    {
        SCOPED_TRACE("read as a residual add");
        ChainPlan p;
        ConvSpec e = ChainPlan::layer(ConvSpec::Kind::dense, 32, 64, 1);
        PostOp add;
        add.kind = PostOp::Kind::add;
        e.postOps.push_back(add);
        const int out = p.tensor(64);
        p.conv(e, {p.d, p.c}, {out});  // c is the add's operand
        p.plan.outputs.push_back({nullptr, out, p.plan.tensors[out].shape});
        assignPrecisions(p.plan, Bf16Isa::amx, true);
        EXPECT_FALSE(p.tensorBf16(p.c));
    }
    {
        SCOPED_TRACE("read as one of several parts");
        ChainPlan p;
        const int out = p.tensor(64);
        p.conv(ChainPlan::layer(ConvSpec::Kind::dense, 96, 64, 3), {p.b, p.d}, {out});
        p.plan.outputs.push_back({nullptr, out, p.plan.tensors[out].shape});
        assignPrecisions(p.plan, Bf16Isa::amx, true);
        // B's output is read only by bfloat16 convolutions, one of them as a part of its joined
        // input: stored in bfloat16. D's is a plan output: fp32, converted by the reader.
        EXPECT_TRUE(p.opBf16(4));
        EXPECT_TRUE(p.tensorBf16(p.b));
        EXPECT_FALSE(p.tensorBf16(p.d));
    }
    for (const bool alsoReadInFp32 : {false, true}) {
        SCOPED_TRACE(alsoReadInFp32 ? "a resize read by a mean too" : "a resize read as a part");
        ChainPlan p;
        PlanOp resize;
        resize.kind = PlanOp::Kind::resize;
        resize.resize.inH = resize.resize.inW = 8;
        resize.resize.outH = resize.resize.outW = 16;
        resize.resize.channels = 32;
        const int small = p.plan.newTensor({1, 8, 8, 32});
        p.plan.tensors[small].input = 1;
        const int up = p.tensor(32);
        resize.inputs.push_back({p.plan.tensors[small].shape, nullptr, small});
        resize.outputs.push_back(up);
        p.plan.ops.push_back(resize);
        const int out = p.tensor(64);
        p.conv(ChainPlan::layer(ConvSpec::Kind::dense, 64, 64, 3), {up, p.c}, {out});
        p.plan.outputs.push_back({nullptr, out, p.plan.tensors[out].shape});
        if (alsoReadInFp32) {
            PlanOp mean;
            mean.kind = PlanOp::Kind::channelMean;
            mean.inputs.push_back({p.plan.tensors[up].shape, nullptr, up});
            mean.outputs.push_back(p.plan.newTensor({1, 1, 1, 32}));
            p.plan.ops.push_back(mean);
        }
        const size_t resizeAt = 4, convAt = 5;
        assignPrecisions(p.plan, Bf16Isa::amx, true);
        const PlanOp& conv = p.plan.ops[convAt];
        EXPECT_TRUE(conv.bf16);
        EXPECT_FALSE(p.tensorBf16(up));
        if (alsoReadInFp32) {
            // The resize writes fp32 for the mean; the convolution converts it as a part.
            EXPECT_FALSE(p.plan.ops[resizeAt].removed);
            EXPECT_EQ(conv.inputs[0].tensor, up);
        } else {
            // The convolution resizes the small image itself, into its joined input.
            EXPECT_TRUE(p.plan.ops[resizeAt].removed);
            EXPECT_EQ(conv.inputs[0].tensor, small);
            ASSERT_GE(conv.partResizes.size(), 1u);
            ASSERT_TRUE(conv.partResizes[0].has_value());
            EXPECT_EQ(conv.partResizes[0]->outH, 16);
            EXPECT_EQ(conv.inputs[1].tensor, p.c);
        }
    }
    for (const Bf16Isa isa : {Bf16Isa::avx512Bf16, Bf16Isa::none}) {
        SCOPED_TRACE(bf16IsaName(isa));
        ChainPlan p;
        assignPrecisions(p.plan, isa, true);
        for (size_t k = 0; k < p.plan.ops.size(); ++k) EXPECT_FALSE(p.opBf16(static_cast<int>(k)));
        for (const TensorDesc& t : p.plan.tensors) EXPECT_FALSE(t.bf16);
    }
}

TEST(Bf16, ArenaHoldsBf16TensorsInHalfTheSpace) {
    TensorDesc t;
    t.shape = {1, 3, 5, 7};
    EXPECT_EQ(storageFloats(t), 105);
    t.bf16 = true;
    EXPECT_EQ(storageFloats(t), 53);
}

}  // namespace
}  // namespace figsplit::engine
