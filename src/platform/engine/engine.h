#pragma once
// The graph engine: runs TF.js graph models natively, on oneDNN kernels with a plain C++
// reference for every operator. It knows no model by name: what a model's inputs and outputs
// mean, and the state a model carries between frames, belong to its caller
// (src/platform/segmentation/ for rvm, selfie and nanodet).
//
// Start here: `Model::loadFromBytes` reads a model.json text plus its weight shard; `Model::run`
// feeds named placeholders and fetches named node outputs. `setThreadCount` sizes the kernels'
// thread pool; `EngineOptions::profile` with `Model::profile` gives the time per operator type.
//
// Ownership and lifetime: a Model owns its weights, its graph and its execution plans. A plan
// (kernel primitives and tensor buffers) is built on the first run with a given input shape and
// reused for every later run with that shape, so a steady stream of same-sized frames allocates
// nothing after the first. A few plans are kept at once (a caller alternating between a whole
// picture and crops of a few sizes plans each once); they share one tensor arena and the weights
// in the kernels' layouts. Output tensors passed in by the caller are resized only when their
// shape changes.
//
// Threading: a Model is used from one thread at a time. Its kernels run on the calling thread's
// OpenMP pool; `setThreadCount` sizes that pool (per calling thread; default: the run's CPU
// budget). A plan is built for the pool size in use when it is made and kept beside plans for
// other sizes, so the count may change between runs; the results are the same at every count.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace figsplit::engine {

// A dense float tensor, NHWC for images. Tensors of other types inside the graph (int32 shapes,
// bools) never leave the engine.
struct Tensor {
    std::vector<int64_t> shape;
    std::vector<float> data;

    int64_t elementCount() const;
    // Sets the shape and sizes `data` to match (keeps the allocation when it is large enough).
    void reshape(std::vector<int64_t> newShape);
};

// Which kernels run the heavy operators. `reference` runs every operator in plain C++ (slow; for
// differential tests and as an oracle).
enum class Kernels : int { fast = 0, reference = 1 };

// `bf16Reference` is for tests: the plan `automatic` gives, with its bfloat16 convolutions run by
// the plain C++ kernel on bfloat16-rounded weights and inputs (fp32 accumulation) and their
// outputs rounded where the plan stores them in bfloat16; tensors stay fp32.
enum class Precision : int { automatic = 0, fp32 = 1, bf16Reference = 2 };

struct EngineOptions {
    Kernels kernels = Kernels::fast;
    bool profile = false;  // collect per-op-type times (small overhead per op)
    // Stride-1 3x3 dense convolutions on our Winograd kernel (F(6x6,3x3) or F(4x4,3x3): fewer
    // multiplications), reading concatenated inputs and writing split outputs in place, with a
    // 1x1 convolution of its output in the same pass; concatenations of a whole split skipped; a
    // kh x 1 depthwise convolution and the 1 x kw one after it in one pass.
    // false runs every convolution on oneDNN, one by one, and copies every concatenation and
    // split (the older path: a baseline for benchmarks and tests). Ignored with
    // Kernels::reference.
    bool winograd = true;
    // The tensors runs will fetch ("node" or "node:k"). When given, only the nodes they need are
    // checked when the model loads, so a graph whose tail the caller replaces (a detector's
    // post-processing, say) loads even where that tail uses operations the engine lacks; a run
    // that asks for such a node fails. Empty: every node is checked.
    std::vector<std::string> outputs = {};
    // Number formats: `automatic` runs chains of convolutions in bfloat16 on CPUs where that is
    // faster (AMX matrix units), following a fixed per-layer rule; `fp32` runs everything in
    // fp32. CPUs without bfloat16 convolutions run the fp32 plan either way. Ignored with
    // Kernels::reference.
    Precision precision = Precision::automatic;
    // The weight bytes given to loadFromBytes stay readable and unchanged for the model's whole
    // life (bytes built into the program): compactly stored weights are decoded again from them
    // for a new plan, where otherwise the model keeps a copy of their bytes.
    bool weightBytesKept = false;
};

// One named input of a run: a placeholder's name (without ":0"), its data (row-major, as many
// floats as the shape holds; owned by the caller, read during the run) and its shape. An input of
// shape {} is a scalar that becomes a constant of the plan: changing its value builds a new plan.
struct Input {
    std::string name;
    const float* data = nullptr;
    std::vector<int64_t> shape;
};

// Time spent per operator type over the runs since the last `resetProfile` (when profiling).
struct OpTime {
    std::string op;     // e.g. "Conv2D", "DepthwiseConv2dNative", "ResizeBilinear", "Mul"
    int64_t calls = 0;  // summed over runs
    double milliseconds = 0.0;
};

class Graph;  // internal: the parsed graph, weights and execution plan

class Model {
  public:
    // Loads a model from its model.json text and weight shard. Every weight's name, type and
    // byte size is checked against the manifest, and every node's inputs and attributes against
    // what the engine supports, before anything runs. On failure returns null and sets `error`
    // to a message naming the node or weight (and the expected and actual sizes).
    static std::unique_ptr<Model> loadFromBytes(std::string_view json,
                                                std::span<const uint8_t> weights,
                                                std::string& error, EngineOptions options = {});
    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Feeds the named placeholders and fetches the named tensors ("node" or "node:k") into
    // `*results[k]` (reshaped only when its shape changes). Allocates nothing once a plan exists
    // for these input shapes, names and outputs, when the caller keeps its vectors from run to
    // run. Returns false with a reason on failure.
    bool run(const std::vector<Input>& inputs, const std::vector<std::string>& outputs,
             const std::vector<Tensor*>& results, std::string& error);
    // The same with tensors: `results` is resized to outputs.size(). A placeholder may be fed a
    // scalar as a tensor of shape {}. Convenient for tests and one-off runs.
    bool run(const std::vector<std::pair<std::string, const Tensor*>>& inputs,
             const std::vector<std::string>& outputs, std::vector<Tensor>& results,
             std::string& error);

    // Builds the plan `run` would build for inputs of these names and shapes and these outputs,
    // without running it, so that the first run starts at once. Frame inputs need no data here;
    // a scalar input (shape {}) needs its value. It may be called from a thread of its own while
    // nothing else uses this Model (set the thread count there first: the pool's size is per
    // thread). Returns false with a reason on failure.
    bool prepare(const std::vector<Input>& inputs, const std::vector<std::string>& outputs,
                 std::string& error);

    std::vector<OpTime> profile() const;
    void resetProfile();
    const EngineOptions& options() const;
    // Bytes of frame tensors the kept plans hold (their arenas; 0 before the first run).
    int64_t workingBytes() const;

  private:
    explicit Model(std::unique_ptr<Graph> graph);
    std::unique_ptr<Graph> graph_;
};

// Sizes the calling thread's OpenMP pool for the runs it makes next (n <= 0: the run's CPU
// budget, see platform/cpu_budget.h).
void setThreadCount(int n);
int threadCount();

}  // namespace figsplit::engine
