/*
 * Connects the engine's activations and post-ops to oneDNN and wraps oneDNN primitives for
 * repeated execution. Primitive creation is serialised on one process-wide mutex taken through
 * lockPrimitiveCreation. A PreparedPrimitive fixes its arguments once, with a scratchpad the
 * caller supplies (see callerScratchpad) that several primitives may share, and rebinds that
 * scratchpad on each run because the buffer can move when it grows. Weights are reordered into a
 * kernel's layout once and cached in OnednnWeights by content key, source and both descriptors.
 */
#include "platform/engine/ops/activation.h"

#include <new>

#include "platform/engine/ops/onednn_util.h"

namespace figsplit::engine {

const char* activationName(Activation a) {
    switch (a) {
        case Activation::none:
            return "";
        case Activation::relu:
            return "Relu";
        case Activation::relu6:
            return "Relu6";
        case Activation::sigmoid:
            return "Sigmoid";
        case Activation::tanh:
            return "Tanh";
        case Activation::hardswish:
            return "HardSwish";
    }
    return "";
}

void appendActivation(dnnl::post_ops& ops, Activation a) {
    switch (a) {
        case Activation::none:
            return;
        case Activation::relu:
            ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
            return;
        case Activation::relu6:
            // relu6 is expressed as oneDNN's clip between 0 and 6.
            ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_clip, 0.0f, 6.0f);
            return;
        case Activation::sigmoid:
            ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_logistic, 0.0f, 0.0f);
            return;
        case Activation::tanh:
            ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_tanh, 0.0f, 0.0f);
            return;
        case Activation::hardswish:
            ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_hardswish, 0.0f, 0.0f);
            return;
    }
}

// The function-local mutex is created once, thread-safely, on the first call; the returned lock
// holds it until the caller's lock object is destroyed.
std::unique_lock<std::mutex> lockPrimitiveCreation() {
    static std::mutex creating;
    return std::unique_lock<std::mutex>(creating);
}

// In user mode oneDNN allocates no scratchpad of its own, so a primitive built with this attribute
// must be given one when it runs, as prepare arranges.
dnnl::primitive_attr callerScratchpad(dnnl::primitive_attr attr) {
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    return attr;
}

void PreparedPrimitive::prepare(dnnl::primitive primitive,
                                const std::vector<std::pair<int, dnnl::memory>>& args,
                                const dnnl::memory::desc& scratchpad, const dnnl::engine* engine,
                                OnednnScratchpad* shared) {
    primitive_ = std::move(primitive);
    args_ = args;
    sharedScratchpad_ = nullptr;
    ownScratchpad_.reset();
    scratchpadArg_ = 0;
    // The scratchpad memory is created with no buffer and gets its real address in execute.
    // Without a shared buffer the primitive gets one of its own, kept alive by ownScratchpad_; a
    // shared one only grows, to the largest size any primitive asks of it.
    if (scratchpad.get_size() > 0 && engine != nullptr) {
        if (shared == nullptr) {
            ownScratchpad_ = std::make_shared<OnednnScratchpad>();
            shared = ownScratchpad_.get();
        }
        shared->reserve(scratchpad.get_size());
        sharedScratchpad_ = shared;
        scratchpadArg_ = args_.size();
        args_.emplace_back(DNNL_ARG_SCRATCHPAD,
                           dnnl::memory(scratchpad, *engine, static_cast<void*>(nullptr)));
    }
    raw_.clear();
    // raw_ holds the C handles in args_ order; args_ keeps the C++ memory objects, and with them
    // the handles, alive.
    for (const auto& [arg, memory] : args_) raw_.push_back({arg, memory.get()});
}

void PreparedPrimitive::execute(dnnl::stream& stream) {
    // Bound on every run: a shared buffer moves when it grows.
    if (scratchpadArg_ > 0) bind(scratchpadArg_, sharedScratchpad_->data());
    dnnl::error::wrap_c_api(dnnl_primitive_execute(primitive_.get(), stream.get(),
                                                   static_cast<int>(raw_.size()), raw_.data()),
                            "could not execute a primitive");
}

// Converts weights from the user layout to the kernel's and waits on the stream, so the memory
// returned, allocated by oneDNN, is complete on return. The source is only read; the const_cast
// serves the memory constructor.
dnnl::memory reorderWeights(const float* weights, const dnnl::memory::desc& user,
                            const dnnl::memory::desc& kernel, const dnnl::engine& engine) {
    dnnl::stream stream(engine);
    dnnl::memory from(user, engine, const_cast<float*>(weights));
    dnnl::memory to(kernel, engine);
    dnnl::reorder reorder;
    {
        const auto creating = lockPrimitiveCreation();
        reorder = dnnl::reorder(from, to);
    }
    reorder.execute(stream, from, to);
    stream.wait();
    return to;
}

void OnednnScratchpad::reserve(size_t bytes) {
    if (bytes <= size_) return;
    // Rounded up to a multiple of 64, as aligned_alloc requires of the size: 100 bytes becomes
    // 128. The old buffer is freed without copying, and the buffer never shrinks.
    const size_t rounded = (bytes + 63) / 64 * 64;
    void* memory = std::aligned_alloc(64, rounded);
    if (memory == nullptr) throw std::bad_alloc();
    buffer_.reset(memory);
    size_ = rounded;
}

dnnl::memory OnednnWeights::find(const float* weights, int source, const dnnl::memory::desc& user,
                                 const dnnl::memory::desc& kernel, const dnnl::engine& engine) {
    // Linear search; a hit needs the same content key and source and identical user and kernel
    // descriptors, so the same weights reordered for two kernel layouts get two entries. Each miss
    // reorders and appends.
    const size_t count = user.get_size() / sizeof(float);
    const WeightKey key = weightKey(std::span<const float>(weights, count), source);
    for (const Entry& e : entries_) {
        if (e.key == key && e.user == user && e.kernel == kernel) return e.memory;
    }
    entries_.push_back({key, user, kernel, reorderWeights(weights, user, kernel, engine)});
    return entries_.back().memory;
}

// Groups eltwise post-ops by an algorithm code and returns false when two with the same code carry
// different parameters; additions are skipped, and repeats with equal parameters are allowed.
// leakyRelu shares relu's code, so a slope of 0.1 next to a plain relu (0, 0) returns false.
bool postOpsRunOnOnednn(const std::vector<PostOp>& ops) {
    struct Eltwise {
        int algorithm;
        float alpha, beta;
    };
    std::vector<Eltwise> seen;
    for (const PostOp& p : ops) {
        Eltwise e{0, 0.0f, 0.0f};
        switch (p.kind) {
            case PostOp::Kind::add:
                continue;
            case PostOp::Kind::clip:
                e = {1, p.low, p.high};
                break;
            case PostOp::Kind::linear:
                e = {2, p.scale, p.shift};
                break;
            case PostOp::Kind::leakyRelu:  // oneDNN's relu with a slope
                e = {10 + static_cast<int>(Activation::relu), p.scale, 0.0f};
                break;
            case PostOp::Kind::activation:
                // relu6 is clip(0, 6) on oneDNN; the others take no parameters
                e = {10 + static_cast<int>(p.activation), 0.0f, 0.0f};
                break;
        }
        for (const Eltwise& s : seen)
            if (s.algorithm == e.algorithm && (s.alpha != e.alpha || s.beta != e.beta))
                return false;
        seen.push_back(e);
    }
    return true;
}

}  // namespace figsplit::engine
