#pragma once
// The execution plan of a graph for one set of input shapes: the frame operations left after
// constant folding, dead-branch removal and fusion, their tensors placed in one arena, and the
// kernels (steps) that run them. Built once per input shape by `buildPlan` and reused for every
// frame of that shape; running it allocates nothing.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <oneapi/dnnl/dnnl.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/engine/model_file.h"
#include "platform/engine/ops/activation.h"
#include "platform/engine/ops/conv.h"
#include "platform/engine/ops/data_movement.h"
#include "platform/engine/ops/elementwise.h"
#include "platform/engine/ops/guided_upsample.h"
#include "platform/engine/ops/pointwise.h"
#include "platform/engine/ops/pooling.h"
#include "platform/engine/ops/resize_bilinear.h"
#include "platform/engine/ops/space_batch.h"
#include "platform/engine/ops/winograd_conv.h"
#include "platform/engine/value.h"

namespace figsplit::engine {

// Per-run bindings: the caller's input buffers (fed placeholders) and their shapes.
struct RunContext {
    std::vector<const float*> inputs;
    std::vector<Shape> inputShapes;
    dnnl::stream* stream = nullptr;
};

// Where a step finds one operand at run time: an arena tensor, a fed input or a constant.
struct Ref {
    float* arena = nullptr;
    const float* constant = nullptr;
    int input = -1;

    const float* get(const RunContext& c) const {
        return input >= 0 ? c.inputs[input] : (arena != nullptr ? arena : constant);
    }
};

class Step {
  public:
    virtual ~Step() = default;
    virtual bool run(RunContext& context, std::string& error) = 0;
    std::string label;  // operator type, for the profile
    std::string node;   // the graph node it came from, for messages
};

struct Plan;
struct PlanOp;

// Everything needed to turn a planned operation into its kernel.
struct StepBuild {
    const Plan& plan;
    bool fast = true;  // false: every step runs its plain C++ reference
    const dnnl::engine& engine;
    bool winograd = true;  // stride-1 3x3 dense convolutions on WinogradConv (when fast)
    // The working memory the plan's Winograd convolutions share: its steps run one at a time.
    std::shared_ptr<WinogradScratch> winogradScratch;
    // Weights in the kernels' layouts, kept for the model's plans (may be null: each step its
    // own).
    WinogradWeights* winogradWeights = nullptr;
    OnednnWeights* onednnWeights = nullptr;
    OnednnScratchpad* onednnScratchpad = nullptr;  // bfloat16 convolutions' working memory
    bool bf16Reference = false;  // bfloat16 convolutions on the emulating reference kernel
};

// Builds the kernel of one planned operation (each operator file has its own); null when it
// cannot.
using MakeStep = std::unique_ptr<Step> (*)(const StepBuild& build, const PlanOp& op);

// An operand of a planned operation: a frame tensor or a constant.
struct Operand {
    Shape shape;
    const Value* value = nullptr;  // constant
    int tensor = -1;               // frame tensor id
    bool isConst() const { return value != nullptr; }
};

// One operation of the plan. `kind` is what the fusion passes recognise; `makeStep` builds its
// kernel; the parameters below are filled by the operator that emitted it.
struct PlanOp {
    enum class Kind {
        other,  // an operation the fusion passes leave alone
        conv,
        pool,
        resize,
        binary,
        unary,
        addN,
        pad,
        concat,
        split,
        slice,
        stridedSlice,
        broadcastTo,
        spaceToBatch,
        batchToSpace,
        channelMean,
        guidedUpsample,
        pointwise,
        leakyRelu,
    } kind = Kind::binary;
    std::string label;
    std::string node;
    std::vector<Operand> inputs;
    std::vector<int> outputs;
    bool removed = false;
    MakeStep makeStep = nullptr;

    ConvSpec conv;
    PoolSpec pool;
    ResizeSpec resize;
    SpaceBatchSpec spaceBatch;
    BinaryOp binary = BinaryOp::add;
    UnaryOp unary = UnaryOp::relu;
    int axis = 0;
    Shape start;                  // slice start / pad before
    Shape extent;                 // slice: the box copied (before shrinking axes)
    std::vector<int64_t> stride;  // strided slice
    float padValue = 0.0f;
    float alpha = 0.0f;         // LeakyRelu: the slope below zero
    std::vector<int64_t> perm;  // Transpose: output axis i is input axis perm[i]
    // The second convolution of a fused pair: a separable depthwise pair's horizontal pass (conv:
    // the vertical), or the 1x1 projection a Winograd convolution applies to its output.
    ConvSpec secondConv;
    bool projected = false;  // conv: secondConv applied to each output pixel in the same pass
    int projection = -1;     // projected: the 1x1 operation it absorbed (removed, kept to undo)
    bool bf16 = false;       // conv: runs in bfloat16 (see precision.h)
    // bfloat16 conv: for each input, the resize it applies to it while joining its parts (the
    // input is then the resize's source); empty or none where the part is read as it is.
    std::vector<std::optional<ResizeSpec>> partResizes;
    // bfloat16 conv: tensors of the arena it works in while it runs (-1: none): its input
    // joined from parts, and its output whole before it is copied out into its outputs.
    int joinedInput = -1, wholeOutput = -1;
    GuidedUpsampleSpec guided;
    PointwiseProgram pointwise;  // inputs are its leaves, in order
};

struct TensorDesc {
    Shape shape;
    int root = -1;          // the tensor whose storage this one shares (itself when not an alias)
    int input = -1;         // for a fed input: its index in RunContext::inputs
    bool flexible = false;  // fed input whose shape may vary (only broadcast from)
    int first = -1, last = -1;  // steps that write it first / read it last
    bool pinned = false;        // a requested output: lives to the end
    int64_t offset = -1;        // in floats, into the arena
    bool bf16 = false;          // stored as bfloat16 (two per float of the arena; precision.h)
    bool bf16Rounded = false;   // Precision::bf16Reference: fp32 holding bfloat16-rounded values
};

struct FreeDeleter {
    void operator()(float* p) const { std::free(p); }
};

struct PlanOutput {
    const Value* value = nullptr;  // constant output
    int tensor = -1;
    Shape shape;
};

struct Plan {
    std::vector<TensorDesc> tensors;
    std::vector<PlanOp> ops;
    std::vector<std::unique_ptr<Step>> steps;
    std::deque<Value> values;      // constants computed while planning (stable addresses)
    std::shared_ptr<float> arena;  // may be shared with other plans of the model
    int64_t arenaFloats = 0;
    std::vector<PlanOutput> outputs;

    int newTensor(Shape shape) {
        TensorDesc t;
        t.shape = std::move(shape);
        t.root = static_cast<int>(tensors.size());
        tensors.push_back(std::move(t));
        return tensors.back().root;
    }
    float* data(int tensor) const { return arena.get() + tensors[tensors[tensor].root].offset; }
};

// Where a step finds an operand at run time.
inline Ref operandRef(const Plan& plan, const Operand& o) {
    Ref r;
    if (o.value != nullptr) {
        r.constant = o.value->floats.data();
        return r;
    }
    const TensorDesc& root = plan.tensors[plan.tensors[o.tensor].root];
    if (root.input >= 0) {
        r.input = root.input;
    } else {
        r.arena = plan.data(o.tensor);
    }
    return r;
}

// A fed placeholder as the planner sees it.
struct FeedInfo {
    std::string name;
    Shape shape;
    bool flexible = false;         // only its broadcastability matters (rvm's recurrent states)
    const Value* value = nullptr;  // scalar feeds are constants of the plan
};

// What the plans of one model share, as they never run at the same time: the tensor arena (the
// largest so far), the Winograd convolutions' working memory, and the weights in the kernels'
// layouts.
struct PlanShared {
    std::shared_ptr<float> arena;
    int64_t arenaFloats = 0;
    std::shared_ptr<WinogradScratch> winogradScratch = std::make_shared<WinogradScratch>();
    WinogradWeights winogradWeights;
    OnednnWeights onednnWeights;
    OnednnScratchpad onednnScratchpad;
};

// Plans the model for these feeds and outputs. `constantsRead` receives every constant the
// plan's kernels read in place (rather than in copies of their own): those must outlive it.
// The planned operations are dropped once their kernels are built, unless `keepOps` (for tools
// that look at each operation beside its kernel).
bool buildPlan(const ModelFile& model, const std::vector<FeedInfo>& feeds,
               const std::vector<std::string>& outputs, const EngineOptions& options,
               const dnnl::engine& engine, PlanShared& shared, Plan& plan,
               std::vector<const Value*>& constantsRead, std::string& error, bool keepOps = false);

// The arena floats a tensor of this shape takes.
inline int64_t storageFloats(const TensorDesc& t) {
    const int64_t n = elementCount(t.shape);
    return t.bf16 ? (n + 1) / 2 : n;
}

// Fusion passes over the planned operations (fusion.cpp). `winograd`: stride-1 3x3 dense
// convolutions will run on WinogradConv, so they may read joined inputs and write split outputs;
// concatenations and splits are removed where they can be, and separable depthwise pairs joined;
// false keeps the older plan.
void fusePlan(Plan& plan, bool winograd);

// The kernels of the operations fusion creates (ops/pointwise.cpp, ops/guided_upsample.cpp,
// ops/separable_depthwise.cpp).
std::unique_ptr<Step> makePointwiseStep(const StepBuild& build, const PlanOp& op);
std::unique_ptr<Step> makeGuidedUpsampleStep(const StepBuild& build, const PlanOp& op);
std::unique_ptr<Step> makeSeparableDepthwiseStep(const StepBuild& build, const PlanOp& op);

// Checks, at load time, that the engine supports every node of the graph (with `only`, the nodes
// it marks).
bool checkSupported(const ModelFile& model, std::string& error,
                    const std::vector<char>* only = nullptr);

}  // namespace figsplit::engine
