// The model loader: weights decoded from every storage type, and malformed, truncated or
// mismatched models refused before anything runs, with the node or weight named.
#include <cmath>
#include <functional>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "model_builder.h"
#include "platform/engine/engine.h"
#include "platform/segmentation/embedded_models.h"

namespace figsplit::engine {
namespace {

using ::testing::HasSubstr;
using testing::Json;
using testing::ModelBuilder;

// Wraps Model::loadFromBytes with the builder's JSON and weight bytes; on refusal it returns null
// and leaves the reason in error.
std::unique_ptr<Model> load(const ModelBuilder& b, std::string& error) {
    return Model::loadFromBytes(b.json(), b.weights(), error);
}

// Fetches one constant output of a model without inputs.
std::vector<float> fetch(Model& model, const std::string& output) {
    std::vector<Tensor> results;
    std::string error;
    EXPECT_TRUE(model.run({}, {output}, results, error)) << error;
    // A failed run leaves results empty, so this returns an empty vector rather than reading
    // results[0]; the EXPECT above has already reported the failure.
    return results.empty() ? std::vector<float>{} : results[0].data;
}

// Each constant has its own weight storage type, and every one is fetched back as float, so this
// checks that each decoder turns raw bytes into the right values.
TEST(EngineLoader, DecodesEveryWeightStorage) {
    ModelBuilder b;
    b.constFloat("f32", {2}, {1.5f, -0.25f});
    b.constUint8("u8", {3}, {0, 1, 255}, -1.0, 0.5);  // q * 0.5 - 1
    // float16: 1, -2.5, the largest finite half, the smallest subnormal, negative zero
    b.constHalf("f16", {5}, {0x3C00, 0xC100, 0x7BFF, 0x0001, 0x8000});
    b.constInt("i32", {2}, {-7, 123456});
    // The bytes 0, 1 and 2 go through the Cast below and come out as 0, 1 and 1, so any nonzero
    // byte counts as true.
    b.constBool("flags", {3}, {0, 1, 2});
    b.node("flags_f", "Cast", {"flags"},
           {{"SrcT", testing::attrType("DT_BOOL")}, {"DstT", testing::attrType("DT_FLOAT")}});
    // Tensors of no elements (no bytes in the weight data), and a 64-bit integer constant, which
    // the converter stores as int32.
    b.constFloat("empty_f32", {0, 3}, {});
    b.constInt("empty_i32", {0, 1}, {});
    b.constInt("i64", {2}, {5, -6});
    // Only the node's declared dtype becomes DT_INT64, while its weight stays stored as int32. The
    // loader has to accept that pairing and still give back 5 and -6.
    b.lastNode()["attr"]["dtype"] = testing::attrType("DT_INT64");
    std::string error;
    auto model = load(b, error);
    ASSERT_TRUE(model) << error;
    EXPECT_TRUE(fetch(*model, "empty_f32").empty());
    EXPECT_EQ(fetch(*model, "i64"), (std::vector<float>{5.0f, -6.0f}));
    EXPECT_EQ(fetch(*model, "f32"), (std::vector<float>{1.5f, -0.25f}));
    // Worked through q * 0.5 - 1: 0 gives -1, 1 gives -0.5 and 255 gives 126.5.
    EXPECT_EQ(fetch(*model, "u8"), (std::vector<float>{-1.0f, -0.5f, 126.5f}));
    const std::vector<float> half = fetch(*model, "f16");
    ASSERT_EQ(half.size(), 5u);
    EXPECT_EQ(half[0], 1.0f);
    EXPECT_EQ(half[1], -2.5f);
    EXPECT_EQ(half[2], 65504.0f);
    EXPECT_EQ(half[3], std::ldexp(1.0f, -24));
    // Negative zero compares equal to zero, so signbit is the only way to see that half 0x8000
    // kept its sign.
    EXPECT_TRUE(half[4] == 0.0f && std::signbit(half[4]));
    EXPECT_EQ(fetch(*model, "i32"), (std::vector<float>{-7.0f, 123456.0f}));
    EXPECT_EQ(fetch(*model, "flags_f"), (std::vector<float>{0.0f, 1.0f, 1.0f}));
}

// A valid little model: y = x * w + b, then each case spoils it in one way.
ModelBuilder goodModel() {
    // Node order is x, w, b, xw, y, so the cases below use node index 3 for xw and 4 for y. The
    // manifest lists w at index 0 (16 bytes at offset 0) and b at index 1 (8 bytes at offset 16),
    // 24 bytes in all.
    ModelBuilder b;
    b.placeholder("x");
    b.constFloat("w", {2, 2}, {1, 2, 3, 4});
    b.constFloat("b", {2}, {0.5f, -0.5f});
    b.node("xw", "Mul", {"x", "w"});
    b.node("y", "AddV2", {"xw", "b"});
    return b;
}

// A spoil edits the serialised JSON and the weight bytes in place, and every string in expected
// must appear in the loader's error.
struct Mutilation {
    const char* what;
    std::function<void(std::string& json, std::vector<uint8_t>& weights)> spoil;
    std::vector<std::string> expected;  // substrings of the error
};

Json parse(const std::string& s) {
    return Json::parse(s);
}

TEST(EngineLoader, RefusesBrokenModelsNamingTheCulprit) {
    // Adapts a JSON edit into a spoil: it parses the text, applies the edit and writes it back,
    // leaving the weights untouched.
    auto edit = [](std::function<void(Json&)> f) {
        return [f](std::string& json, std::vector<uint8_t>&) {
            Json j = parse(json);
            f(j);
            json = j.dump();
        };
    };
    auto nodes = [](Json& j) -> Json& { return j["modelTopology"]["node"]; };
    auto manifest = [](Json& j) -> Json& { return j["weightsManifest"][0]["weights"]; };
    // Byte counts follow the layout in goodModel. With one byte dropped there are 23 bytes, so b
    // needs 8 bytes at offset 16 but has only 7 left.
    const std::vector<Mutilation> cases = {
        {"weight data one byte short",
         [](std::string&, std::vector<uint8_t>& w) { w.pop_back(); },
         {"weight 'b'", "float32 [2]", "needs 8 bytes at offset 16", "has 7 bytes left",
          "23 in all"}},
        {"weight data cut in the first weight",
         [](std::string&, std::vector<uint8_t>& w) { w.resize(10); },
         {"weight 'w'", "needs 16 bytes at offset 0", "has 10 bytes left"}},
        {"bytes beyond the manifest",
         [](std::string&, std::vector<uint8_t>& w) { w.push_back(0); },
         {"has 25 bytes but the manifest describes 24"}},
        {"manifest names a weight the graph lacks",
         edit([&](Json& j) { manifest(j)[1]["name"] = "nobody"; }),
         {"weight 'nobody' belongs to no Const node"}},
        {"Const node without a weight",
         [&](std::string& json, std::vector<uint8_t>& w) {
             Json j = parse(json);
             manifest(j).erase(1);
             json = j.dump();
             // Cutting the weights to w's 16 bytes removes b's data as well, so a "bytes beyond
             // the manifest" error cannot hide the missing weight.
             w.resize(16);
         },
         {"Const node 'b' has no weight in the manifest"}},
        {"weight type differs from its node",
         edit([&](Json& j) { manifest(j)[0]["dtype"] = "int32"; }),
         {"weight 'w' is int32 but its Const node declares DT_FLOAT"}},
        {"weight shape differs from its node",
         edit([&](Json& j) { manifest(j)[0]["shape"] = {4}; }),
         {"weight 'w' has shape [4] but its Const node declares [2,2]"}},
        {"shape whose size overflows",
         edit([&](Json& j) {
             // The element count is 2^31 cubed times 4, which is far beyond 64 bits. The test only
             // requires a refusal about bytes left, so the size must not wrap to one that fits.
             manifest(j)[0]["shape"] = {2147483648LL, 2147483648LL, 2147483648LL, 4};
         }),
         {"weight 'w'", "bytes left"}},
        {"unsupported weight type",
         edit([&](Json& j) { manifest(j)[0]["dtype"] = "string"; }),
         {"weight 'w' has type string"}},
        {"unsupported quantization",
         edit([&](Json& j) {
             manifest(j)[0]["quantization"] = {{"dtype", "int4"}};
         }),
         {"weight 'w' uses quantization int4"}},
        {"uint8 quantization without scale",
         edit([&](Json& j) {
             // Only min is given here, which is not enough: the expected error asks for both min
             // and scale.
             manifest(j)[0]["quantization"] = {{"dtype", "uint8"}, {"min", 0}};
         }),
         {"weight 'w' is uint8-quantized without min and scale"}},
        {"operation the engine lacks",
         edit([&](Json& j) { nodes(j)[3]["op"] = "Erf"; }),
         {"node 'xw' (Erf): operation not supported"}},
        {"input naming no node",
         edit([&](Json& j) { nodes(j)[4]["input"][0] = "nope:0"; }),
         {"node 'y' names input 'nope:0'"}},
        {"input reading an output the node lacks",
         edit([&](Json& j) { nodes(j)[4]["input"][0] = "xw:2"; }),
         {"node 'y' reads output 2 of 'xw'"}},
        {"cycle", edit([&](Json& j) { nodes(j)[3]["input"][0] = "y"; }), {"cycle through node"}},
        {"duplicate node",
         edit([&](Json& j) { nodes(j)[4]["name"] = "xw"; }),
         {"node 'xw' appears twice"}},
        {"not JSON",
         [](std::string& json, std::vector<uint8_t>&) { json.resize(json.size() / 2); },
         {"not valid JSON"}},
        {"not a graph model",
         edit([](Json& j) { j["format"] = "layers-model"; }),
         {"not a TF.js graph model"}},
        {"no topology", edit([](Json& j) { j.erase("modelTopology"); }), {"no modelTopology"}},
        {"node without a name", edit([&](Json& j) { nodes(j)[3].erase("name"); }), {"malformed"}},
        {"attribute of the wrong kind",
         edit([&](Json& j) {
             // padding is given as the integer kind "i", but its value is a string, so the
             // attribute is of the wrong kind.
             nodes(j)[3]["attr"]["padding"] = {{"i", "not a number"}};
         }),
         {"node 'xw': attribute 'padding'"}},
    };
    // Each case spoils a fresh copy of goodModel, so no spoil carries over into the next case.
    for (const Mutilation& c : cases) {
        SCOPED_TRACE(c.what);
        ModelBuilder b = goodModel();
        std::string json = b.json();
        std::vector<uint8_t> weights = b.weights();
        c.spoil(json, weights);
        std::string error;
        // loadFromBytes returns a null unique_ptr on refusal, which EXPECT_FALSE tests directly.
        EXPECT_FALSE(Model::loadFromBytes(json, weights, error));
        for (const std::string& s : c.expected) EXPECT_THAT(error, HasSubstr(s));
    }
    // ...and the unspoilt model loads and runs.
    std::string error;
    auto model = load(goodModel(), error);
    ASSERT_TRUE(model) << error;
    // Mul is elementwise and b broadcasts along the rows. That gives 1*1+0.5=1.5, 1*2-0.5=1.5,
    // 2*3+0.5=6.5 and 2*4-0.5=7.5.
    Tensor x{{2, 2}, {1, 1, 2, 2}};
    std::vector<Tensor> results;
    ASSERT_TRUE(model->run({{"x", &x}}, {"y"}, results, error)) << error;
    EXPECT_EQ(results[0].data, (std::vector<float>{1.5f, 1.5f, 6.5f, 7.5f}));
}

// Each attribute set is valid everywhere except in one key. The loader must refuse it while
// loading, naming both the node and its operation.
TEST(EngineLoader, RefusesUnsupportedAttributesAtLoad) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"padding", testing::attrS("SAME")},
          {"strides", testing::attrInts({1, 1, 1, 1})},
          {"data_format", testing::attrS("NCHW")}},
         "data format NCHW not supported"},
        {{{"padding", testing::attrS("REFLECT")}, {"strides", testing::attrInts({1, 1, 1, 1})}},
         "padding 'REFLECT' not supported"},
        {{{"padding", testing::attrS("SAME")}, {"strides", testing::attrInts({2, 1, 1, 1})}},
         "strides must be [1, h, w, 1]"},
        {{{"padding", testing::attrS("SAME")},
          {"strides", testing::attrInts({1, 1, 1, 1})},
          {"dilations", testing::attrInts({1, 0, 1, 1})}},
         "dilations must be [1, h, w, 1]"},
    };
    for (const auto& [attrs, expected] : cases) {
        SCOPED_TRACE(expected);
        ModelBuilder b;
        b.placeholder("x");
        // The 1x1x1x1 filter keeps the graph as small as possible, so the only thing that can fail
        // is the attribute under test.
        b.constFloat("f", {1, 1, 1, 1}, {1});
        b.node("c", "Conv2D", {"x", "f"}, attrs);
        std::string error;
        EXPECT_FALSE(load(b, error));
        EXPECT_THAT(error, HasSubstr("node 'c' (Conv2D): " + expected));
    }
}

TEST(EngineLoader, EmbeddedModelsLoadAndTruncatedOnesAreRefused) {
    // Both shipped models must load. Then a copy cut short in its weights, and another cut short
    // in its JSON, must each be refused with the matching error.
    for (ModelKind kind : {ModelKind::rvm, ModelKind::selfie}) {
        std::string error;
        EXPECT_TRUE(loadEmbeddedModel(kind, error)) << error;
        const ModelBytes bytes = embeddedModel(kind);
        // Dropping the last 100 bytes leaves the final weights without their data, which gives a
        // "needs ... bytes left" error.
        const std::span<const uint8_t> cut = bytes.weights.first(bytes.weights.size() - 100);
        EXPECT_FALSE(Model::loadFromBytes(bytes.json, cut, error));
        EXPECT_THAT(error, HasSubstr("needs"));
        EXPECT_THAT(error, HasSubstr("bytes left"));
        // Removing the JSON's last character breaks the parse while the weights stay whole, so the
        // only error left is the JSON one.
        EXPECT_FALSE(Model::loadFromBytes(bytes.json.substr(0, bytes.json.size() - 1),
                                          bytes.weights, error));
        EXPECT_THAT(error, HasSubstr("not valid JSON"));
    }
}

}  // namespace
}  // namespace figsplit::engine
