// Layout folding on a graph written the way channels-first conversions write theirs (NCHW input,
// a transpose to NHWC before each convolution and back after it, activations, padding, pooling
// and concatenation on NCHW tensors in between): it must compute what the same network written
// in NHWC computes, and run no transposes but the one of its input; in the fused plan its
// activations run inside the convolutions, and it matches the plain reference kernels. Also the
// engine's option that names the outputs: a graph whose unread tail uses an operation the engine
// lacks loads.
#include <cmath>
#include <random>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "model_builder.h"
#include "platform/engine/engine.h"

namespace figsplit::engine {
namespace {

using testing::attrF;
using testing::attrInts;
using testing::attrS;
using testing::attrType;
using testing::ModelBuilder;
using Shape = std::vector<int64_t>;

std::vector<float> randomValues(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = value(random);
    return v;
}

// The network: conv 3x3 (3 -> 4) + bias, LeakyRelu, max pool 3x3 stride 2 behind a -inf
// padding, conv 3x3 (4 -> 4) behind a zero padding, LeakyRelu, concatenation with the pooled
// tensor, a sum with itself, conv 1x1 (8 -> 5). `nchw` writes it as a conversion would; else in
// NHWC with no transpose.
ModelBuilder network(bool nchw) {
    ModelBuilder b;
    const std::vector<int32_t> toNhwc = {0, 2, 3, 1}, toNchw = {0, 3, 1, 2};
    b.constInt("to_nhwc", {4}, toNhwc);
    b.constInt("to_nchw", {4}, toNchw);
    // Paddings of H and W by 1, in the layout of the tensor they pad.
    b.constInt("pad_hw", {4, 2},
               nchw ? std::vector<int32_t>{0, 0, 0, 0, 1, 1, 1, 1}
                    : std::vector<int32_t>{0, 0, 1, 1, 1, 1, 0, 0});
    b.constFloat("lowest", {}, {-INFINITY});
    b.constInt("channel_axis", {}, {nchw ? 1 : 3});
    const auto conv = [&](const std::string& name, const std::string& input, int64_t k, int64_t in,
                          int64_t out, uint32_t seed) {
        std::string x = input;
        if (nchw) {
            b.node(name + "/in", "Transpose", {x, "to_nhwc"});
            x = name + "/in";
        }
        b.constFloat(name + "/w", {k, k, in, out},
                     randomValues(static_cast<size_t>(k * k * in * out), seed));
        b.constFloat(name + "/b", {out}, randomValues(static_cast<size_t>(out), seed + 1));
        b.node(name + "/conv", "Conv2D", {x, name + "/w"},
               {{"padding", attrS("VALID")},
                {"strides", attrInts({1, 1, 1, 1})},
                {"dilations", attrInts({1, 1, 1, 1})},
                {"data_format", attrS("NHWC")}});
        b.node(nchw ? name + "/biased" : name, "Add", {name + "/conv", name + "/b"});
        if (nchw) b.node(name, "Transpose", {name + "/biased", "to_nchw"});
    };
    b.placeholder("x");
    b.node("x_padded", "Pad", {"x", "pad_hw"});
    conv("c1", "x_padded", 3, 3, 4, 1);
    b.node("a1", "LeakyRelu", {"c1"}, {{"alpha", attrF(0.1)}});
    b.node("a1_padded", "PadV2", {"a1", "pad_hw", "lowest"});
    std::string poolIn = "a1_padded";
    if (nchw) {
        b.node("pool/in", "Transpose", {poolIn, "to_nhwc"});
        poolIn = "pool/in";
    }
    b.node(nchw ? "pool/nhwc" : "pool", "MaxPool", {poolIn},
           {{"ksize", attrInts({1, 3, 3, 1})},
            {"strides", attrInts({1, 2, 2, 1})},
            {"padding", attrS("VALID")},
            {"data_format", attrS("NHWC")}});
    if (nchw) b.node("pool", "Transpose", {"pool/nhwc", "to_nchw"});
    b.node("pool_padded", "Pad", {"pool", "pad_hw"});
    conv("c2", "pool_padded", 3, 4, 4, 3);
    b.node("a2", "LeakyRelu", {"c2"}, {{"alpha", attrF(0.1)}});
    b.node("joined", "ConcatV2", {"a2", "pool", "channel_axis"}, {{"N", testing::attrI(2)}});
    b.node("doubled", "AddV2", {"joined", "joined"});
    conv("c3", "doubled", 1, 8, 5, 5);
    return b;
}

std::unique_ptr<Model> load(const ModelBuilder& b, EngineOptions options = {}) {
    std::string error;
    auto model = Model::loadFromBytes(b.json(), b.weights(), error, options);
    EXPECT_TRUE(model) << error;
    return model;
}

TEST(EngineLayout, TransposePairsFoldAway) {
    Tensor nhwc;
    nhwc.shape = {1, 13, 11, 3};
    nhwc.data = randomValues(13 * 11 * 3, 7);
    Tensor nchw;
    nchw.shape = {1, 3, 13, 11};
    nchw.data.resize(nhwc.data.size());
    for (int64_t y = 0; y < 13; ++y)
        for (int64_t x = 0; x < 11; ++x)
            for (int64_t c = 0; c < 3; ++c)
                nchw.data[(c * 13 + y) * 11 + x] = nhwc.data[(y * 11 + x) * 3 + c];
    std::string error;
    std::vector<Tensor> fastResult;
    for (const Kernels kernels : {Kernels::fast, Kernels::reference}) {
        SCOPED_TRACE(kernels == Kernels::fast ? "fast" : "reference");
        EngineOptions options;
        options.kernels = kernels;
        options.profile = true;
        auto converted = load(network(true), options);
        auto plain = load(network(false), options);
        ASSERT_TRUE(converted && plain);
        std::vector<Tensor> got, expected;
        // c3 in NHWC (before its transpose back) and in NCHW; c1's NCHW output midway.
        ASSERT_TRUE(converted->run({{"x", &nchw}}, {"c3/biased", "c3", "a1"}, got, error)) << error;
        ASSERT_TRUE(plain->run({{"x", &nhwc}}, {"c3", "a1"}, expected, error)) << error;
        ASSERT_EQ(got[0].shape, (Shape{1, 7, 6, 5}));
        ASSERT_EQ(got[0].shape, expected[0].shape);
        for (size_t i = 0; i < got[0].data.size(); ++i)
            ASSERT_NEAR(got[0].data[i], expected[0].data[i], 1e-4f) << i;
        ASSERT_EQ(got[1].shape, (Shape{1, 5, 7, 6}));
        for (int64_t c = 0; c < 5; ++c)
            for (int64_t p = 0; p < 42; ++p)
                ASSERT_NEAR(got[1].data[c * 42 + p], expected[0].data[p * 5 + c], 1e-4f);
        ASSERT_EQ(got[2].shape, (Shape{1, 4, 13, 11}));
        for (int64_t c = 0; c < 4; ++c)
            for (int64_t p = 0; p < 143; ++p)
                ASSERT_NEAR(got[2].data[c * 143 + p], expected[1].data[p * 4 + c], 1e-4f);
        // The fused fast plan (activations inside the convolutions) against the plain one.
        if (kernels == Kernels::fast) {
            fastResult = got;
        } else {
            for (size_t i = 0; i < got[0].data.size(); ++i)
                ASSERT_NEAR(fastResult[0].data[i], got[0].data[i], 1e-4f) << i;
        }
        // Only the fed picture is transposed; in the fast plan no activation or padding runs on
        // its own (the pool pads itself, the convolutions too).
        converted->resetProfile();
        ASSERT_TRUE(converted->run({{"x", &nchw}}, {"c3/biased"}, got, error)) << error;
        int64_t transposes = 0, others = 0;
        for (const OpTime& t : converted->profile()) {
            if (t.op == "Transpose") transposes += t.calls;
            if (t.op == "LeakyRelu" || t.op == "Pad") others += t.calls;
        }
        EXPECT_EQ(transposes, 1);
        if (kernels == Kernels::fast) {
            EXPECT_EQ(others, 0);
        }
    }
}

TEST(EngineLayout, NamedOutputsLoadAGraphWhoseTailIsUnsupported) {
    ModelBuilder b;
    b.placeholder("x");
    b.node("head", "Relu", {"x"});
    b.node("tail", "Unique", {"head"}, {{"T", attrType("DT_FLOAT")}});
    std::string error;
    EXPECT_FALSE(Model::loadFromBytes(b.json(), b.weights(), error));
    EXPECT_THAT(error, ::testing::HasSubstr("Unique"));
    EngineOptions options;
    options.outputs = {"head"};
    auto model = load(b, options);
    ASSERT_TRUE(model);
    Tensor x;
    x.shape = {1, 2};
    x.data = {-1.0f, 2.0f};
    std::vector<Tensor> out;
    ASSERT_TRUE(model->run({{"x", &x}}, {"head"}, out, error)) << error;
    EXPECT_EQ(out[0].data, (std::vector<float>{0.0f, 2.0f}));
    EXPECT_FALSE(model->run({{"x", &x}}, {"tail"}, out, error));
    EXPECT_THAT(error, ::testing::HasSubstr("not supported"));
    options.outputs = {"nothing"};
    EXPECT_FALSE(Model::loadFromBytes(b.json(), b.weights(), error, options));
}

}  // namespace
}  // namespace figsplit::engine
