/*
 * Computes LeakyRelu on float tensors and registers it as an operator. checkLeakyRelu accepts a
 * node with one input and an absent or numeric alpha. lowerLeakyRelu then either folds a constant
 * input at once with the reference loop, or emits a plan op that carries alpha. makeLeakyReluStep
 * turns that plan op into a LeakyReluStep, which picks the chunked kernel or the reference loop
 * from the build's fast flag.
 */
#include "platform/engine/ops/leaky_relu.h"

#include <algorithm>
#include <memory>
#include <string>

#include "platform/engine/ops/registry.h"

namespace figsplit::engine {

void leakyReluReference(const float* in, float* out, int64_t count, float alpha) {
    // Lowering also uses this loop for constant folding, so folded results and run-time reference
    // results come from the same expression.
    for (int64_t k = 0; k < count; ++k) out[k] = in[k] > 0.0f ? in[k] : alpha * in[k];
}

void leakyReluFast(const float* in, float* out, int64_t count, float alpha, bool parallel) {
    // The work is cut into chunks of 16384 elements, one per outer iteration. For example, count
    // 40000 gives chunks = (40000 + 16383) / 16384 = 3, and the last chunk covers 32768 to 39999.
    // With a single chunk (count up to 16384) the loop stays on the calling thread even when
    // `parallel` is set.
    constexpr int64_t kChunk = 16384;
    const int64_t chunks = (count + kChunk - 1) / kChunk;
#pragma omp parallel for if (parallel && chunks > 1)
    for (int64_t c = 0; c < chunks; ++c) {
        // Clamps the last chunk to `count`, so a partial final chunk never reads or writes past
        // the buffers.
        const int64_t end = std::min(count, (c + 1) * kChunk);
        for (int64_t k = c * kChunk; k < end; ++k) {
            const float x = in[k];
            out[k] = x > 0.0f ? x : alpha * x;
        }
    }
}

// The operator: its check, lowering and step.

namespace {

class LeakyReluStep : public Step {
  public:
    Ref src;
    float* dst = nullptr;
    int64_t count = 0;
    float alpha = 0.2f;
    bool fast = true;

    bool run(RunContext& c, std::string&) override {
        if (fast) {
            // The step always asks for the parallel form; the chunk count alone decides whether
            // threads are used.
            leakyReluFast(src.get(c), dst, count, alpha, true);
        } else {
            leakyReluReference(src.get(c), dst, count, alpha);
        }
        return true;
    }
};

std::unique_ptr<Step> makeLeakyReluStep(const StepBuild& build, const PlanOp& op) {
    auto s = std::make_unique<LeakyReluStep>();
    s->src = operandRef(build.plan, op.inputs[0]);
    s->dst = build.plan.data(op.outputs[0]);
    s->count = elementCount(op.inputs[0].shape);
    s->alpha = op.alpha;
    s->fast = build.fast;
    return s;
}

// TensorFlow's default slope.
float alphaOf(const GraphNode& node) {
    const AttrValue* a = node.attr("alpha");
    // Falls back to 0.2 when the attribute is absent. checkLeakyRelu has already rejected a
    // non-float alpha, so here the fallback only covers the missing case.
    return a != nullptr && a->kind == AttrValue::Kind::f ? static_cast<float>(a->f) : 0.2f;
}

bool lowerLeakyRelu(Lowering& l, std::string& error) {
    const Slot& x = l.in(0);
    const float alpha = alphaOf(l.node);
    // A constant input is computed now and its result stored as a new constant, so no step is
    // emitted for it.
    if (x.state == Slot::State::constant) {
        if (!x.value->isFloat()) return l.fail("input is not float", error);
        // r starts as a copy of the input so that it has the same shape and buffer size; the loop
        // then overwrites its floats.
        Value r = *x.value;
        leakyReluReference(x.value->floats.data(), r.floats.data(), r.count(), alpha);
        l.out[0] = l.constant(std::move(r));
        return true;
    }
    PlanOp& p = l.emit(makeLeakyReluStep, PlanOp::Kind::leakyRelu, "LeakyRelu");
    p.inputs.push_back(l.operand(x));
    p.alpha = alpha;
    // The output frame keeps the input's shape, because the operation is element-wise.
    l.out[0] = l.frame(x.shape);
    p.outputs.push_back(l.out[0].tensor);
    return true;
}

bool checkLeakyRelu(const GraphNode& node, std::string& what) {
    if (node.inputs.size() != 1) {
        what = "expects 1 input";
        return false;
    }
    const AttrValue* a = node.attr("alpha");
    if (a != nullptr && a->kind != AttrValue::Kind::f) {
        what = "alpha must be a number";
        return false;
    }
    return true;
}

}  // namespace

extern const OperatorHandlers kLeakyRelu = {.check = checkLeakyRelu, .lower = lowerLeakyRelu};

}  // namespace figsplit::engine
