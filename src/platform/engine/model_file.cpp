/*
 * Turns a TF.js graph model's JSON and its concatenated weight bytes into a ModelFile.
 * readModelFile drives the load: nodes are parsed and indexed by name, their inputs resolved in a
 * second pass, the graph sorted so each node follows its inputs and controls, and then the
 * manifest is walked in order, each entry consuming the next run of weight bytes and being decoded
 * onto its Const node. Large compactly stored float weights also keep their stored bytes, so
 * releaseStoredWeight can drop the decoded floats and restoreStoredWeights can decode them again
 * from the same bytes.
 */
#include "platform/engine/model_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <queue>

namespace figsplit::engine {

namespace {

using Json = nlohmann::json;

// Accepts both the standard and the URL-safe alphabet and stops at the first '='. Each character
// adds six bits and a byte is emitted whenever eight are pending: four characters give 24 bits and
// three bytes, while two characters before "==" give 12 bits, one byte, and the last four bits are
// dropped. Any other character returns false with out partly filled.
bool decodeBase64(const std::string& in, std::string& out) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+' || c == '-') return 62;
        if (c == '/' || c == '_') return 63;
        return -1;
    };
    out.clear();
    uint32_t bits = 0;
    int count = 0;
    for (char c : in) {
        if (c == '=') break;
        const int v = value(c);
        if (v < 0) return false;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return true;
}

// proto3 JSON writes 64-bit integers as strings; accept numbers too.
int64_t jsonInteger(const Json& j) {
    // A string such as "12abc" stops std::stoll after two characters, so used (2) differs from the
    // length (5) and it is rejected; stoll's own invalid_argument or out_of_range, for text with
    // no number or too large a number, reaches the caller like the errors thrown here.
    if (j.is_string()) {
        const std::string& s = j.get_ref<const std::string&>();
        size_t used = 0;
        const long long v = std::stoll(s, &used);
        if (used != s.size()) throw std::invalid_argument("not an integer: " + s);
        return v;
    }
    if (j.is_number_integer()) return j.get<int64_t>();
    // A floating-point JSON number is truncated toward zero by the cast, so 3.9 reads as 3.
    if (j.is_number()) return static_cast<int64_t>(j.get<double>());
    throw std::invalid_argument("expected an integer, found " + j.dump());
}

double jsonFloat(const Json& j) {
    if (j.is_number()) return j.get<double>();
    // Non-finite values arrive as the words "NaN", "Infinity" and "-Infinity"; any other string
    // goes through std::stod, which throws on text with no number.
    if (j.is_string()) {
        const std::string& s = j.get_ref<const std::string&>();
        if (s == "NaN") return std::nan("");
        if (s == "Infinity") return INFINITY;
        if (s == "-Infinity") return -INFINITY;
        return std::stod(s);
    }
    throw std::invalid_argument("expected a number, found " + j.dump());
}

bool dtypeFromTf(const std::string& name, DType& type) {
    if (name == "DT_FLOAT") {
        type = DType::f32;
    } else if (name == "DT_INT32") {
        type = DType::i32;
    } else if (name == "DT_BOOL") {
        type = DType::boolean;
    } else {
        return false;
    }
    return true;
}

// Exactly one branch is taken, tested in the order s, i, f, b, type, list, so an object holding
// several keys is read by the first. A list attribute, by contrast, may fill ints, floats and
// strings together. An unknown type name still yields a type attribute, with typeKnown false and
// typeName kept for error messages.
AttrValue parseAttr(const Json& j) {
    AttrValue a;
    if (!j.is_object()) throw std::invalid_argument("attribute is not an object");
    if (j.contains("s")) {
        a.kind = AttrValue::Kind::s;
        if (!decodeBase64(j["s"].get<std::string>(), a.s))
            throw std::invalid_argument("bad base64 string attribute");
    } else if (j.contains("i")) {
        a.kind = AttrValue::Kind::i;
        a.i = jsonInteger(j["i"]);
    } else if (j.contains("f")) {
        a.kind = AttrValue::Kind::f;
        a.f = jsonFloat(j["f"]);
    } else if (j.contains("b")) {
        a.kind = AttrValue::Kind::b;
        a.b = j["b"].get<bool>();
    } else if (j.contains("type")) {
        a.kind = AttrValue::Kind::type;
        a.typeName = j["type"].get<std::string>();
        a.typeKnown = dtypeFromTf(a.typeName, a.type);
    } else if (j.contains("list")) {
        a.kind = AttrValue::Kind::list;
        const Json& l = j["list"];
        if (l.contains("i"))
            for (const Json& x : l["i"]) a.ints.push_back(jsonInteger(x));
        if (l.contains("f"))
            for (const Json& x : l["f"]) a.floats.push_back(jsonFloat(x));
        if (l.contains("s")) {
            for (const Json& x : l["s"]) {
                std::string decoded;
                if (!decodeBase64(x.get<std::string>(), decoded))
                    throw std::invalid_argument("bad base64 string in a list attribute");
                a.strings.push_back(decoded);
            }
        }
    }
    return a;  // shapes, tensors and functions: kind none (the engine does not read them)
}

// Shape of a Const node's "value" tensor attribute, when present.
bool constShape(const Json& node, Shape& shape) {
    // Returns false, leaving shape untouched, when the node has no tensor value; a tensor with no
    // tensorShape is a scalar and yields true with an empty shape. A dimension without "size"
    // counts as 0.
    if (!node.contains("attr")) return false;
    const Json& attr = node["attr"];
    if (!attr.contains("value") || !attr["value"].contains("tensor")) return false;
    const Json& tensor = attr["value"]["tensor"];
    shape.clear();
    if (!tensor.contains("tensorShape")) return true;
    const Json& ts = tensor["tensorShape"];
    if (ts.contains("dim"))
        for (const Json& d : ts["dim"])
            shape.push_back(d.contains("size") ? jsonInteger(d["size"]) : 0);
    return true;
}

// One manifest entry as the loader needs it: type is the decoded element type, storage the form
// its bytes take, and min and scale the affine map for uint8 and uint16 storage (value = q * scale
// + min). bytesPerElement is the stored width, used to size each weight and step through the data.
struct WeightSpec {
    std::string name;
    Shape shape;
    DType type = DType::f32;
    std::string storage;  // "float32", "int32", "bool", "uint8", "uint16", "float16"
    double min = 0.0, scale = 1.0;
    int64_t bytesPerElement = 4;
};

std::string describe(const WeightSpec& w) {
    std::string text = std::string(dtypeName(w.type)) + " " + shapeText(w.shape);
    if (w.storage != dtypeName(w.type)) text += ", stored as " + w.storage;
    return text;
}

// Dimensions must lie in 0..2^31. Quantization is accepted only on float32 weights and sets the
// stored width: uint8 is 1 byte, uint16 and float16 2, against 4 for plain float32 and int32 and 1
// for bool; uint8 and uint16 also need both min and scale. A rejection sets error naming the
// weight, while at() on a missing name, shape or dtype throws, which readModelFile reports as
// malformed JSON.
bool parseWeightSpec(const Json& j, WeightSpec& w, std::string& error) {
    w.name = j.at("name").get<std::string>();
    for (const Json& d : j.at("shape")) {
        const int64_t n = jsonInteger(d);
        if (n < 0 || n > (int64_t{1} << 31)) {
            error = "weight '" + w.name + "' has an impossible dimension " + std::to_string(n);
            return false;
        }
        w.shape.push_back(n);
    }
    const std::string dtype = j.at("dtype").get<std::string>();
    if (dtype == "float32") {
        w.type = DType::f32;
    } else if (dtype == "int32") {
        w.type = DType::i32;
    } else if (dtype == "bool") {
        w.type = DType::boolean;
    } else {
        error = "weight '" + w.name + "' has type " + dtype + ", which the engine does not read";
        return false;
    }
    w.storage = dtype;
    w.bytesPerElement = w.type == DType::boolean ? 1 : 4;
    if (j.contains("quantization") && !j["quantization"].is_null()) {
        const Json& q = j["quantization"];
        const std::string qtype = q.at("dtype").get<std::string>();
        if (w.type != DType::f32) {
            error = "weight '" + w.name + "' is a quantized " + dtype +
                    " tensor, which the engine does not read";
            return false;
        }
        if (qtype == "uint8" || qtype == "uint16") {
            if (!q.contains("min") || !q.contains("scale")) {
                error = "weight '" + w.name + "' is " + qtype + "-quantized without min and scale";
                return false;
            }
            w.min = jsonFloat(q["min"]);
            w.scale = jsonFloat(q["scale"]);
            w.bytesPerElement = qtype == "uint8" ? 1 : 2;
        } else if (qtype == "float16") {
            w.bytesPerElement = 2;
        } else {
            error = "weight '" + w.name + "' uses quantization " + qtype +
                    ", which the engine does not read";
            return false;
        }
        // storage is replaced only once the quantization is accepted, so it names the stored form
        // while type stays f32.
        w.storage = qtype;
    }
    return true;
}

// Every half-precision value as a float, made once.
const std::vector<float>& halfTable() {
    // Built on the first call (a function-local static is initialised once, thread-safely) and
    // then shared by every float16 weight: 65536 floats, 256 KB.
    static const std::vector<float> table = [] {
        std::vector<float> t(65536);
        for (uint32_t h = 0; h < 65536; ++h) t[h] = halfToFloat(static_cast<uint16_t>(h));
        return t;
    }();
    return table;
}

// bytes must hold elementCount(shape) * bytesPerElement bytes; readWeights checks that before
// every call.
Value decodeWeight(const WeightSpec& w, const uint8_t* bytes) {
    const int64_t n = elementCount(w.shape);
    if (w.type == DType::f32) {
        // Decoded a block at a time onto the end of the vector: the values are written once,
        // with no zeroing of the whole weight before (a model's millions of weights are decoded
        // at every load).
        std::vector<float> data;
        data.reserve(static_cast<size_t>(n));
        constexpr int64_t kBlock = 1024;
        float block[kBlock];
        // Quantised and half-precision values decode through a table of every stored value
        // (the same arithmetic, once per value rather than once per element).
        float table[256];
        // With scale 0.01 and min -1, stored byte 150 decodes to 150 * 0.01 - 1 = 0.5; the
        // arithmetic is done in double and rounded to float once, so a table entry equals what
        // per-element decoding would give.
        if (w.storage == "uint8") {
            for (int q = 0; q < 256; ++q) table[q] = static_cast<float>(q * w.scale + w.min);
        }
        const std::vector<float>* halves = w.storage == "float16" ? &halfTable() : nullptr;
        for (int64_t start = 0; start < n; start += kBlock) {
            const int64_t count = std::min(kBlock, n - start);
            if (w.storage == "uint8") {
                for (int64_t k = 0; k < count; ++k) block[k] = table[bytes[start + k]];
            } else if (w.storage == "uint16") {
                for (int64_t k = 0; k < count; ++k) {
                    uint16_t q;
                    // memcpy reads the two bytes whatever their alignment, in the host's byte
                    // order.
                    std::memcpy(&q, bytes + 2 * (start + k), 2);
                    block[k] = static_cast<float>(q * w.scale + w.min);
                }
            } else if (halves != nullptr) {
                for (int64_t k = 0; k < count; ++k) {
                    uint16_t h;
                    std::memcpy(&h, bytes + 2 * (start + k), 2);
                    block[k] = (*halves)[h];
                }
            } else {
                // Plain float32 bytes are copied unchanged, also in host byte order.
                std::memcpy(block, bytes + 4 * start, static_cast<size_t>(count) * 4);
            }
            data.insert(data.end(), block, block + count);
        }
        return Value::ofFloats(w.shape, std::move(data));
    }
    // Integer and boolean weights are zero-filled then overwritten; a bool byte becomes 1 when
    // non-zero and 0 otherwise.
    std::vector<int32_t> data(static_cast<size_t>(n));
    if (w.type == DType::boolean) {
        for (int64_t k = 0; k < n; ++k) data[k] = bytes[k] != 0 ? 1 : 0;
    } else if (n > 0) {
        std::memcpy(data.data(), bytes, static_cast<size_t>(n) * 4);
    }
    return Value::ofInts(w.shape, std::move(data), w.type);
}

// Two passes: the first creates every node and fills model.index, so the second can resolve inputs
// that name nodes appearing later in the list. A duplicate name, an unreadable attribute or Const
// shape, or an input naming no node fails with an error naming the node; attribute errors are
// caught here so the message can name the attribute as well.
bool parseNodes(const Json& topology, ModelFile& model, std::string& error) {
    if (!topology.contains("node") || !topology["node"].is_array()) {
        error = "model.json has no modelTopology.node list";
        return false;
    }
    const Json& nodes = topology["node"];
    model.nodes.reserve(nodes.size());
    for (const Json& jn : nodes) {
        GraphNode node;
        node.name = jn.at("name").get<std::string>();
        node.op = jn.at("op").get<std::string>();
        if (model.index.count(node.name) != 0) {
            error = "node '" + node.name + "' appears twice in the graph";
            return false;
        }
        if (jn.contains("attr")) {
            for (auto it = jn["attr"].begin(); it != jn["attr"].end(); ++it) {
                try {
                    node.attrs[it.key()] = parseAttr(it.value());
                } catch (const std::exception& e) {
                    error = "node '" + node.name + "': attribute '" + it.key() + "': " + e.what();
                    return false;
                }
            }
        }
        if (node.op == "Const") {
            try {
                node.declaresShape = constShape(jn, node.declaredShape);
            } catch (const std::exception& e) {
                error = "Const node '" + node.name + "' declares an unreadable shape: " + e.what();
                return false;
            }
        }
        // The index is the node's position in model.nodes, which is what NodeInput.node and
        // controls hold.
        model.index[node.name] = static_cast<int>(model.nodes.size());
        model.nodes.push_back(std::move(node));
    }
    // Resolve inputs once every name is known.
    for (size_t k = 0; k < nodes.size(); ++k) {
        GraphNode& node = model.nodes[k];
        if (!nodes[k].contains("input")) continue;
        for (const Json& ji : nodes[k]["input"]) {
            std::string name;
            int port = 0;
            const std::string text = ji.get<std::string>();
            splitInputName(text, name, port);
            auto it = model.index.find(name);
            if (it == model.index.end()) {
                error = "node '" + node.name + "' names input '" + text +
                        "', which is not a node of the graph";
                return false;
            }
            // "^name" comes back with port -1 and becomes a control dependency; every other input
            // keeps its place among the data inputs.
            if (port < 0) {
                node.controls.push_back(it->second);
            } else {
                node.inputs.push_back({it->second, port});
            }
        }
    }
    return true;
}

// Kahn's algorithm: pending counts each node's unplaced inputs and controls, and users lists the
// nodes to release when one is placed. A node that uses the same producer twice is counted and
// released twice, so the counts stay balanced. The FIFO queue is seeded in file order, so among
// nodes ready together the earlier one in the file comes first.
bool sortNodes(ModelFile& model, std::string& error) {
    const size_t n = model.nodes.size();
    std::vector<int> pending(n, 0);
    std::vector<std::vector<int>> users(n);
    for (size_t k = 0; k < n; ++k) {
        for (const NodeInput& in : model.nodes[k].inputs)
            users[in.node].push_back(static_cast<int>(k));
        for (int c : model.nodes[k].controls) users[c].push_back(static_cast<int>(k));
        pending[k] =
            static_cast<int>(model.nodes[k].inputs.size() + model.nodes[k].controls.size());
    }
    std::queue<int> ready;
    for (size_t k = 0; k < n; ++k)
        if (pending[k] == 0) ready.push(static_cast<int>(k));
    model.order.clear();
    while (!ready.empty()) {
        const int k = ready.front();
        ready.pop();
        model.order.push_back(k);
        for (int u : users[k])
            if (--pending[u] == 0) ready.push(u);
    }
    // Nodes still waiting never reached the queue; the error names the first of them in file
    // order.
    if (model.order.size() != n) {
        for (size_t k = 0; k < n; ++k) {
            if (pending[k] > 0) {
                error = "the graph has a cycle through node '" + model.nodes[k].name + "'";
                return false;
            }
        }
    }
    return true;
}

// Float weights stored compactly from this many elements up are kept as stored (StoredWeight).
constexpr uint64_t kStoredWeightElements = 4096;

// Weights lie back to back in manifest order, across all groups, so offset is the running total of
// the bytes before each entry. Each entry is checked in turn for fitting in the remaining data,
// naming a Const node, not repeating, and agreeing with that node's declared dtype and shape;
// after the loop the data must be used up exactly and every Const node must have received a
// weight.
bool readWeights(const Json& root, std::span<const uint8_t> data, ModelFile& model,
                 std::string& error, bool dataKept) {
    if (!root.contains("weightsManifest") || !root["weightsManifest"].is_array()) {
        error = "model.json has no weightsManifest";
        return false;
    }
    size_t offset = 0;
    std::map<std::string, int> seen;
    for (const Json& group : root["weightsManifest"]) {
        for (const Json& jw : group.at("weights")) {
            WeightSpec w;
            if (!parseWeightSpec(jw, w, error)) return false;
            // Element count, saturating: a hostile manifest must not overflow the size check.
            uint64_t n = 1;
            for (int64_t d : w.shape) {
                const uint64_t dim = static_cast<uint64_t>(d);
                // Saturates at 2^41 whenever the next product would pass 2^40, so with at most 4
                // bytes per element the byte count below cannot wrap, and a dimension of 0 makes
                // the count 0 whatever follows. A shape [3,3,16,32] gives 4608 elements.
                n = dim == 0 ? 0 : (n > (uint64_t{1} << 40) / dim ? uint64_t{1} << 41 : n * dim);
            }
            const uint64_t bytes = n * static_cast<uint64_t>(w.bytesPerElement);
            // offset never exceeds data.size() here, since each accepted weight fits, so the
            // subtraction cannot wrap.
            if (bytes > data.size() - offset) {
                error = "weight '" + w.name + "' (" + describe(w) + ") needs " +
                        std::to_string(bytes) + " bytes at offset " + std::to_string(offset) +
                        " but the weight data has " + std::to_string(data.size() - offset) +
                        " bytes left (" + std::to_string(data.size()) + " in all)";
                return false;
            }
            auto it = model.index.find(w.name);
            if (it == model.index.end() || model.nodes[it->second].op != "Const") {
                error = "weight '" + w.name + "' belongs to no Const node of the graph";
                return false;
            }
            if (!seen.emplace(w.name, 1).second) {
                error = "weight '" + w.name + "' appears twice in the manifest";
                return false;
            }
            GraphNode& node = model.nodes[it->second];
            const AttrValue* dtype = node.attr("dtype");
            // The converter stores 64-bit integer constants as int32.
            const bool narrowed =
                dtype != nullptr && dtype->typeName == "DT_INT64" && w.type == DType::i32;
            if (dtype != nullptr && dtype->kind == AttrValue::Kind::type && !narrowed &&
                (!dtype->typeKnown || dtype->type != w.type)) {
                error = "weight '" + w.name + "' is " + dtypeName(w.type) +
                        " but its Const node declares " + dtype->typeName;
                return false;
            }
            if (node.declaresShape && node.declaredShape != w.shape) {
                error = "weight '" + w.name + "' has shape " + shapeText(w.shape) +
                        " but its Const node declares " + shapeText(node.declaredShape);
                return false;
            }
            // Taken before the push, so it equals the position of the value about to be appended.
            node.weight = static_cast<int>(model.weights.size());
            model.weights.push_back(decodeWeight(w, data.data() + offset));
            // Only compactly stored floats (any storage other than float32) of 4096 elements or
            // more are kept: the [3,3,16,32] weight above (4608) is, a 64-element bias is not.
            if (w.storage != "float32" && n >= kStoredWeightElements) {
                StoredWeight kept;
                kept.weight = node.weight;
                // With dataKept the offset points into the caller's data; otherwise into
                // storedCopy, where kept weights are appended one after another, so the first
                // starts at 0 and the second at the first's byte count.
                kept.offset = dataKept ? offset : model.storedCopy.size();
                kept.storage = w.storage;
                kept.min = w.min;
                kept.scale = w.scale;
                model.stored.push_back(std::move(kept));
                if (!dataKept) {
                    model.storedCopy.insert(model.storedCopy.end(), data.begin() + offset,
                                            data.begin() + offset + bytes);
                }
            }
            offset += bytes;
        }
    }
    // Leftover bytes fail just as missing ones do.
    if (offset != data.size()) {
        error = "the weight data has " + std::to_string(data.size()) +
                " bytes but the manifest describes " + std::to_string(offset);
        return false;
    }
    for (const GraphNode& node : model.nodes) {
        if (node.op == "Const" && node.weight < 0) {
            error = "Const node '" + node.name + "' has no weight in the manifest";
            return false;
        }
    }
    return true;
}

}  // namespace

// Reruns the same sort for callers that add or rewire nodes after loading.
bool orderNodes(ModelFile& model, std::string& error) {
    return sortNodes(model, error);
}

const AttrValue* GraphNode::attr(const std::string& key) const {
    auto it = attrs.find(key);
    return it == attrs.end() ? nullptr : &it->second;
}

// The last colon is used, so a name containing colons keeps them, and the suffix counts as a port
// only if it is all digits. "conv:1" gives conv and port 1, while "a:b", "x:" and a suffix whose
// value passes 100000 leave the whole text as the name with port 0. A leading '^' marks a control
// input, returned with port -1 and not split further.
void splitInputName(std::string_view text, std::string& name, int& port) {
    port = 0;
    if (!text.empty() && text[0] == '^') {
        name = std::string(text.substr(1));
        port = -1;
        return;
    }
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos && colon + 1 < text.size()) {
        bool digits = true;
        int value = 0;
        for (size_t k = colon + 1; k < text.size(); ++k) {
            if (text[k] < '0' || text[k] > '9' || value > 100000) {
                digits = false;
                break;
            }
            value = value * 10 + (text[k] - '0');
        }
        if (digits) {
            name = std::string(text.substr(0, colon));
            port = value;
            return;
        }
    }
    name = std::string(text);
}

// Rebuilds the float's bits: the sign moves from bit 15 to bit 31, the 5-bit exponent is rebiased
// from 15 to 127, and the 10-bit mantissa moves up 13 bits. For 0x3C00, exponent 15 and mantissa 0
// give (15 + 112) << 23, which is 1.0.
float halfToFloat(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
    const uint32_t exponent = (h >> 10) & 0x1F;
    const uint32_t mantissa = h & 0x3FF;
    uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {  // subnormal: normalise
            // A subnormal is shifted left until its leading 1 reaches bit 10, e counting the extra
            // shifts; that bit is then dropped as the implicit one. Mantissa 1 needs ten shifts (e
            // = 9), giving exponent 127 - 15 - 9 = 103, that is 2^-24.
            int e = -1;
            uint32_t m = mantissa;
            do {
                ++e;
                m <<= 1;
            } while ((m & 0x400) == 0);
            bits = sign | static_cast<uint32_t>(127 - 15 - e) << 23 | (m & 0x3FF) << 13;
        }
    } else if (exponent == 31) {
        // Exponent 31 maps to the float's all-ones exponent, so infinities stay infinite and NaNs
        // keep their payload bits.
        bits = sign | 0x7F800000 | mantissa << 13;
    } else {
        bits = sign | (exponent + 127 - 15) << 23 | mantissa << 13;
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// model is reset first, so a failed load leaves only what was built before the failure. JSON
// parsing runs without exceptions and reports a discarded value; everything after runs inside one
// try block, so a missing required key or a wrongly typed value becomes a "malformed" error.
bool readModelFile(std::string_view json, std::span<const uint8_t> weightData, ModelFile& model,
                   std::string& error, bool dataKept) {
    model = ModelFile{};
    const Json root = Json::parse(json.begin(), json.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        error = "model.json is not valid JSON";
        return false;
    }
    try {
        if (root.value("format", std::string()) != "graph-model") {
            error = "model.json is not a TF.js graph model (format \"" +
                    root.value("format", std::string()) + "\")";
            return false;
        }
        if (!root.contains("modelTopology")) {
            error = "model.json has no modelTopology";
            return false;
        }
        // The order matters: readWeights finds weights' nodes through model.index and reads their
        // attributes, both filled by parseNodes.
        if (!parseNodes(root["modelTopology"], model, error)) return false;
        if (!sortNodes(model, error)) return false;
        if (!readWeights(root, weightData, model, error, dataKept)) return false;
        // keptData is set only when some stored weight refers to it; otherwise storedBytes falls
        // back to storedCopy.
        if (dataKept && !model.stored.empty()) model.keptData = weightData;
        if (root.contains("signature") && root["signature"].contains("outputs")) {
            for (auto it = root["signature"]["outputs"].begin();
                 it != root["signature"]["outputs"].end(); ++it)
                model.outputs[it.key()] = it.value().value("name", std::string());
        }
    } catch (const std::exception& e) {
        error = std::string("model.json is malformed: ") + e.what();
        return false;
    }
    return true;
}

// Swapping with an empty vector frees the floats' capacity, which clear would keep. A second call
// does nothing; the value's shape stays so restoreStoredWeights can size the decode.
void releaseStoredWeight(ModelFile& model, size_t k) {
    StoredWeight& stored = model.stored[k];
    if (stored.released) return;
    std::vector<float>().swap(model.weights[stored.weight].floats);
    stored.released = true;
}

// Rebuilds the WeightSpec from what StoredWeight kept and decodes the same bytes with the same
// arithmetic, so the values come back bit for bit equal to those of the first load. The bytes
// storedBytes points to must still be there, which with dataKept means the caller's data.
void restoreStoredWeights(ModelFile& model) {
    for (StoredWeight& stored : model.stored) {
        if (!stored.released) continue;
        Value& value = model.weights[stored.weight];
        WeightSpec w;
        w.shape = value.shape;
        w.type = DType::f32;
        w.storage = stored.storage;
        w.min = stored.min;
        w.scale = stored.scale;
        value = decodeWeight(w, model.storedBytes() + stored.offset);
        stored.released = false;
    }
}

}  // namespace figsplit::engine
