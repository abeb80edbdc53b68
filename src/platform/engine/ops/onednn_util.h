#pragma once
// Small helpers shared by the oneDNN fast paths.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <oneapi/dnnl/dnnl.hpp>
#include <utility>
#include <vector>

#include "platform/engine/ops/activation.h"
#include "platform/engine/ops/weight_key.h"

namespace figsplit::engine {

// Held while a oneDNN primitive (its descriptor and its kernel) is created. oneDNN 2.6, as Debian
// builds it, now and then made a convolution kernel that computes garbage when two threads created
// primitives at the same time (a model planned on one thread while another model planned on
// another: about 1 process in 150 beside busy processes gave a different matte, none in 680 with
// creation serialised). Running primitives needs no lock.
std::unique_lock<std::mutex> lockPrimitiveCreation();

// Appends the oneDNN eltwise post-op equal to `a` (nothing for none).
void appendActivation(dnnl::post_ops& ops, Activation a);

// oneDNN 2.6's jit kernels compute wrong results when one eltwise algorithm appears twice in a
// post-op chain with different parameters (e.g. relu6 = clip(0, 6) and a later clip(0, 1)).
// False for such chains: they must not be given to oneDNN.
bool postOpsRunOnOnednn(const std::vector<PostOp>& ops);

// Working memory for oneDNN primitives that run one at a time (the plans of one model): one
// buffer, grown to the largest need, instead of one held by every primitive. Its address may
// change as it grows: bind it when running, not when building.
class OnednnScratchpad {
  public:
    void reserve(size_t bytes);
    void* data() const { return buffer_.get(); }

  private:
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };
    std::unique_ptr<void, Free> buffer_;
    size_t size_ = 0;
};

// Attributes under which a primitive takes its working memory from its caller (PreparedPrimitive)
// rather than from oneDNN. oneDNN's own, as Debian builds it, is one buffer per thread, sized by
// the primitives that thread built and found by the thread that runs one: a primitive built on one
// thread and run on another (a plan built on one thread and run on another) would work in
// a buffer sized for other primitives, and its results would depend on what lies beyond it.
dnnl::primitive_attr callerScratchpad(dnnl::primitive_attr attr = {});

// A primitive with its argument list prepared once: running it changes only the data pointers.
// (The C++ execute() builds a map and a vector on every call.)
class PreparedPrimitive {
  public:
    // `scratchpad`: the working memory the primitive (built with callerScratchpad) asks for, bound
    // on every run from `shared` when given, else from a buffer of its own.
    void prepare(dnnl::primitive primitive, const std::vector<std::pair<int, dnnl::memory>>& args,
                 const dnnl::memory::desc& scratchpad = {}, const dnnl::engine* engine = nullptr,
                 OnednnScratchpad* shared = nullptr);
    // Points argument `index` (in the order given to prepare) at `data`.
    void bind(size_t index, const void* data) {
        args_[index].second.set_data_handle(const_cast<void*>(data));
    }
    void execute(dnnl::stream& stream);

  private:
    dnnl::primitive primitive_;
    std::vector<std::pair<int, dnnl::memory>> args_;
    std::vector<dnnl_exec_arg_t> raw_;
    OnednnScratchpad* sharedScratchpad_ = nullptr;
    std::shared_ptr<OnednnScratchpad> ownScratchpad_;
    size_t scratchpadArg_ = 0;  // 0: none (the first argument is never the scratchpad)
};

// Weights in a oneDNN kernel's own layout, kept for the plans of one model: a convolution planned
// again for another input size whose kernel wants the same layout finds them reordered already,
// and the plans hold one copy between them. Matched on the weights (WeightKey) and both layouts.
// Use from one thread at a time.
class OnednnWeights {
  public:
    // `weights` (laid out as `user` describes; the model's weight `source` unchanged, or -1) in
    // the layout `kernel`, reordered when not kept.
    dnnl::memory find(const float* weights, int source, const dnnl::memory::desc& user,
                      const dnnl::memory::desc& kernel, const dnnl::engine& engine);

  private:
    struct Entry {
        WeightKey key;
        dnnl::memory::desc user, kernel;
        dnnl::memory memory;
    };
    std::vector<Entry> entries_;
};

// Reorders `weights` (as `user` describes them) into a new memory in the layout `kernel`.
dnnl::memory reorderWeights(const float* weights, const dnnl::memory::desc& user,
                            const dnnl::memory::desc& kernel, const dnnl::engine& engine);

}  // namespace figsplit::engine
