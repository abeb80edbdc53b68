/*
 * Loads a model graph and runs it through oneDNN, keeping up to kPlansKept execution plans keyed
 * by feed names, shapes, scalar values, outputs and thread count. load reads the model, folds
 * transposes, checks that the needed nodes are supported and marks placeholders whose shape may
 * change without replanning. run and prepare check the feeds, then planFor either reuses a
 * matching plan or builds one with plan, evicting the least recently used. run binds the caller's
 * frame buffers into the plan's context, executes each step with denormals flushed, and copies the
 * outputs into the caller's tensors.
 */
#include "platform/engine/graph.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/engine/layout.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace figsplit::engine {

std::unique_ptr<Graph> Graph::load(std::string_view json, std::span<const uint8_t> weights,
                                   const EngineOptions& options, std::string& error) {
    std::unique_ptr<Graph> graph;
    try {
        // Creating the CPU engine and stream in the constructor can throw, so construction is
        // guarded separately from the model checks below.
        graph.reset(new Graph(options));
    } catch (const dnnl::error& e) {
        error = std::string("cannot start the kernel library: ") + e.what();
        return nullptr;
    }
    if (!readModelFile(json, weights, graph->model_, error, options.weightBytesKept))
        return nullptr;
    // Transposes are folded before the support check, so the check sees the rewritten graph.
    foldTransposes(graph->model_);
    if (options.outputs.empty()) {
        if (!checkSupported(graph->model_, error)) return nullptr;
    } else {
        // The nodes the named outputs need, through data and control edges.
        const ModelFile& m = graph->model_;
        // Marks the nodes reachable backwards from the requested outputs with an explicit stack,
        // so that only those must be supported.
        std::vector<char> needed(m.nodes.size(), 0);
        std::vector<int> stack;
        for (const std::string& name : options.outputs) {
            std::string base;
            int port = 0;
            splitInputName(name, base, port);
            auto it = m.index.find(base);
            // An unknown node name or a negative port rejects the whole load.
            if (it == m.index.end() || port < 0) {
                error = "the graph has no output '" + name + "'";
                return nullptr;
            }
            stack.push_back(it->second);
        }
        while (!stack.empty()) {
            const int k = stack.back();
            stack.pop_back();
            // Nodes reached along several paths are expanded once.
            if (needed[k]) continue;
            needed[k] = 1;
            for (const NodeInput& i : m.nodes[k].inputs) stack.push_back(i.node);
            for (int c : m.nodes[k].controls) stack.push_back(c);
        }
        if (!checkSupported(graph->model_, error, &needed)) return nullptr;
    }
    // Placeholders read only as the first input of BroadcastTo may change shape between runs
    // without a new plan (rvm's recurrent states start as [1,1,1,1] zeros).
    const ModelFile& m = graph->model_;
    graph->flexible_.assign(m.nodes.size(), 0);
    // A placeholder is flexible only if it has at least one reader and every data read is as input
    // 0 of a BroadcastTo. For example, a placeholder read by one BroadcastTo and one Add has 2
    // uses and 1 broadcast use, so it is not flexible.
    std::vector<int> uses(m.nodes.size(), 0), broadcastUses(m.nodes.size(), 0);
    for (const GraphNode& node : m.nodes) {
        for (size_t k = 0; k < node.inputs.size(); ++k) {
            ++uses[node.inputs[k].node];
            if (node.op == "BroadcastTo" && k == 0) ++broadcastUses[node.inputs[k].node];
        }
    }
    for (size_t k = 0; k < m.nodes.size(); ++k)
        graph->flexible_[k] =
            m.nodes[k].op == "Placeholder" && uses[k] > 0 && uses[k] == broadcastUses[k];
    return graph;
}

void Graph::resetProfile() {
    for (OpTime& t : profile_) {
        t.calls = 0;
        t.milliseconds = 0.0;
    }
}

int64_t Graph::arenaBytes() const {
    // An arena shared between plans counts once, at the largest of their needs.
    std::vector<std::pair<const float*, int64_t>> arenas;
    for (const Kept& k : kept_) {
        auto it = std::find_if(arenas.begin(), arenas.end(),
                               [&](const auto& a) { return a.first == k.plan->arena.get(); });
        // Plans can point at the same arena, so arenas are deduplicated by pointer with a linear
        // search over at most kPlansKept entries.
        if (it == arenas.end())
            arenas.emplace_back(k.plan->arena.get(), k.plan->arenaFloats);
        else
            it->second = std::max(it->second, k.plan->arenaFloats);
    }
    int64_t bytes = 0;
    // Arena sizes are counted in floats, 4 bytes each.
    for (const auto& a : arenas) bytes += a.second * 4;
    return bytes;
}

bool Graph::matches(const Kept& kept, const std::vector<Feed>& feeds,
                    const std::vector<std::string>& outputs, int threads) {
    // Feeds are compared by position, so the same feeds given in another order select or build
    // another plan.
    if (kept.threads != threads || feeds.size() != kept.feeds.size() || outputs != kept.outputs)
        return false;
    for (size_t k = 0; k < feeds.size(); ++k) {
        const KeyFeed& key = kept.feeds[k];
        if (feeds[k].name != key.name) return false;
        // A scalar feed matches only a scalar key with exactly the same value; checkFeeds has
        // ensured its data pointer is set.
        if (feeds[k].shape.empty()) {
            if (!key.shape.empty() || feeds[k].data[0] != key.value) return false;
        } else if (!key.flexible && feeds[k].shape != key.shape) {
            return false;
        }
    }
    return true;
}

Graph::Kept* Graph::planFor(const std::vector<Feed>& feeds, const std::vector<std::string>& outputs,
                            std::string& error) {
    // uses_ only grows, so lastUse orders the kept plans by their last use.
    ++uses_;
    // oneDNN's kernels divide their work among as many threads as the pool had when they were
    // made, and start that many whatever the pool's size later: a plan serves one count.
    const int threads = omp_get_max_threads();
    for (Kept& k : kept_) {
        if (matches(k, feeds, outputs, threads)) {
            k.lastUse = uses_;
            return &k;
        }
    }
    Kept fresh;
    if (!plan(feeds, outputs, fresh, error)) return nullptr;
    fresh.lastUse = uses_;
    fresh.threads = threads;
    // When the cache is full, the plan with the smallest lastUse is overwritten in place by the
    // new one.
    if (kept_.size() < kPlansKept) {
        kept_.push_back(std::move(fresh));
        return &kept_.back();
    }
    auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const Kept& a, const Kept& b) {
        return a.lastUse < b.lastUse;
    });
    *oldest = std::move(fresh);
    return &*oldest;
}

bool Graph::plan(const std::vector<Feed>& feeds, const std::vector<std::string>& outputs,
                 Kept& kept, std::string& error) {
    auto plan = std::make_unique<Plan>();
    std::vector<FeedInfo> infos;
    for (size_t k = 0; k < feeds.size(); ++k) {
        const Feed& f = feeds[k];
        auto it = model_.index.find(f.name);
        if (it == model_.index.end() || model_.nodes[it->second].op != "Placeholder") {
            error = "the model has no input '" + f.name + "'";
            return false;
        }
        KeyFeed key;
        key.name = f.name;
        key.shape = f.shape;
        FeedInfo info;
        info.name = f.name;
        info.shape = f.shape;
        // A scalar becomes a constant Value owned by the plan and is recorded in the key by value.
        if (f.shape.empty()) {
            key.value = f.data[0];
            plan->values.push_back(Value::scalarFloat(f.data[0]));
            info.value = &plan->values.back();
        } else {
            // Flexibility comes from the placeholder flags computed in load. feedSlot maps the
            // plan's frame input index to the caller's feed position.
            key.flexible = info.flexible = flexible_[it->second] != 0;
            kept.feedSlot.push_back(static_cast<int>(k));
        }
        kept.feeds.push_back(std::move(key));
        infos.push_back(std::move(info));
    }
    // Frame inputs are numbered in feed order, skipping the scalar ones.
    std::vector<FeedInfo> ordered;
    // Frame feeds go first so that their positions match the indices in feedSlot. For feeds [src
    // (frame), ratio (scalar), r1 (frame)], ordered is [src, r1, ratio] and feedSlot is [0, 2].
    for (const FeedInfo& i : infos)
        if (i.value == nullptr) ordered.push_back(i);
    for (const FeedInfo& i : infos)
        if (i.value != nullptr) ordered.push_back(i);
    // Stored weights come back for planning and go again once the plan is built, but for
    // those some plan's kernels read in place: the kernels hold the rest in layouts of their own.
    restoreStoredWeights(model_);
    // The destructor releases unread weights on every exit from plan, including the early return
    // and each catch below.
    struct ReleaseAfter {
        Graph& graph;
        ~ReleaseAfter() { graph.releaseUnreadWeights(); }
    } releaseAfter{*this};
    try {
        std::vector<const Value*> read;
        const bool built =
            buildPlan(model_, ordered, outputs, options_, engine_, shared_, *plan, read, error);
        // Only pointers into model_.weights are recorded, as weight indices. This is done even
        // when the build failed, so weights read by other plans stay kept.
        for (const Value* value : read) {
            if (value < model_.weights.data() ||
                value >= model_.weights.data() + model_.weights.size())
                continue;
            readInPlace_.insert(static_cast<int>(value - model_.weights.data()));
        }
        if (!built) return false;
    } catch (const dnnl::error& e) {
        error = std::string("the kernel library failed: ") + e.what();
        return false;
    } catch (const std::bad_alloc&) {
        error = "not enough memory for the model at this input size";
        return false;
    } catch (const std::exception& e) {
        error = std::string("planning failed: ") + e.what();
        return false;
    }
    kept.plan = std::move(plan);
    kept.outputs = outputs;
    // The context gets one input pointer and shape per frame feed; run fills them before each
    // execution.
    kept.context.inputs.assign(kept.feedSlot.size(), nullptr);
    kept.context.inputShapes.assign(kept.feedSlot.size(), Shape{});
    kept.context.stream = &stream_;
    // Steps with the same label share one profile entry, found by a linear search of profile_.
    for (const auto& step : kept.plan->steps) {
        int index = -1;
        for (size_t k = 0; k < profile_.size(); ++k)
            if (profile_[k].op == step->label) index = static_cast<int>(k);
        if (index < 0) {
            profile_.push_back({step->label, 0, 0.0});
            index = static_cast<int>(profile_.size()) - 1;
        }
        kept.stepProfile.push_back(index);
    }
    return true;
}

// A stored weight is released only if no plan built so far reads it in place.
void Graph::releaseUnreadWeights() {
    for (size_t k = 0; k < model_.stored.size(); ++k)
        if (!readInPlace_.contains(model_.stored[k].weight)) releaseStoredWeight(model_, k);
}

namespace {

// Tiny values in the recurrent state and in flat regions of a picture decay into denormal floats,
// which x86 processors handle about a hundred times slower (rvm went from 90 ms to 1.5 s per
// frame on a flat grey clip). While a model runs, every thread of the pool treats them as zero;
// the effect on the results is below 1e-37.
class DenormalsAreZero {
  public:
    // Saves the calling thread's control register, sets both flags in every thread of the pool,
    // then sets them on the calling thread from the saved value.
    DenormalsAreZero() {
#if defined(__SSE__)
        saved_ = _mm_getcsr();
        const unsigned int flags = kFlushToZero | kDenormalsAreZero;
#pragma omp parallel
        _mm_setcsr(_mm_getcsr() | flags);
        _mm_setcsr(saved_ | flags);
#endif
    }
    // Clears both flags in the pool threads, then restores the calling thread's saved register
    // last, so its earlier state survives the parallel region.
    ~DenormalsAreZero() {
#if defined(__SSE__)
        const unsigned int flags = kFlushToZero | kDenormalsAreZero;
#pragma omp parallel
        _mm_setcsr(_mm_getcsr() & ~flags);
        _mm_setcsr(saved_);
#endif
    }
    DenormalsAreZero(const DenormalsAreZero&) = delete;
    DenormalsAreZero& operator=(const DenormalsAreZero&) = delete;

  private:
    // The two control-register bits that the constructor sets and the destructor clears.
    static constexpr unsigned int kFlushToZero = 0x8000;
    static constexpr unsigned int kDenormalsAreZero = 0x0040;
    unsigned int saved_ = 0;
};

}  // namespace

bool Graph::checkFeeds(const std::vector<Feed>& feeds, bool needData, std::string& error) {
    for (const Feed& f : feeds) {
        for (int64_t d : f.shape) {
            // Every dimension must lie in 1..1048576 (2^20). A zero or negative dimension fails.
            if (d < 1 || d > (int64_t{1} << 20)) {
                error = "input '" + f.name + "' has an impossible shape " + shapeText(f.shape);
                return false;
            }
        }
        // A scalar feed is a constant of the plan: its value is needed even to plan.
        if (f.data == nullptr && (needData || f.shape.empty())) {
            // Only reached without data, either when needData is set or for a scalar feed.
            error = "input '" + f.name + "' has no data";
            return false;
        }
    }
    return true;
}

bool Graph::prepare(const std::vector<Feed>& feeds, const std::vector<std::string>& outputs,
                    std::string& error) {
    return checkFeeds(feeds, /*needData=*/false, error) && planFor(feeds, outputs, error);
}

bool Graph::run(const std::vector<Feed>& feeds, const std::vector<std::string>& outputs,
                const std::vector<Tensor*>& results, std::string& error) {
    if (!checkFeeds(feeds, /*needData=*/true, error)) return false;
    Kept* kept = planFor(feeds, outputs, error);
    if (kept == nullptr) return false;
    Plan& plan = *kept->plan;
    RunContext& context = kept->context;
    // Binds each frame input of the plan to the caller's buffer by way of feedSlot. The buffers
    // are read in place, not copied.
    for (size_t k = 0; k < kept->feedSlot.size(); ++k) {
        const Feed& f = feeds[kept->feedSlot[k]];
        context.inputs[k] = f.data;
        // The shape is assigned only when it differs, which avoids reallocating on every frame.
        if (context.inputShapes[k] != f.shape) context.inputShapes[k] = f.shape;
    }
    // Flushing covers only the steps below and is undone on every return path by the destructor.
    const DenormalsAreZero flushing;
    try {
        if (options_.profile) {
            for (size_t s = 0; s < plan.steps.size(); ++s) {
                const auto start = std::chrono::steady_clock::now();
                if (!plan.steps[s]->run(context, error)) return false;
                // The wait after each step makes the measured time include work still pending on
                // the stream. Without profiling there is a single wait at the end.
                stream_.wait();
                const std::chrono::duration<double, std::milli> spent =
                    std::chrono::steady_clock::now() - start;
                OpTime& t = profile_[kept->stepProfile[s]];
                t.milliseconds += spent.count();
                ++t.calls;
            }
        } else {
            for (const auto& step : plan.steps)
                if (!step->run(context, error)) return false;
            stream_.wait();
        }
    } catch (const dnnl::error& e) {
        error = std::string("the kernel library failed: ") + e.what();
        return false;
    }
    // Only min(outputs, results) tensors are filled, and the order follows outputs. Output tensors
    // are reshaped and resized only when they differ.
    for (size_t k = 0; k < outputs.size() && k < results.size(); ++k) {
        const PlanOutput& o = plan.outputs[k];
        Tensor& t = *results[k];
        if (t.shape != o.shape) t.shape = o.shape;
        const int64_t n = elementCount(o.shape);
        if (static_cast<int64_t>(t.data.size()) != n) t.data.resize(static_cast<size_t>(n));
        // A constant output is converted element by element from its Value.
        if (o.value != nullptr) {
            for (int64_t i = 0; i < n; ++i) t.data[i] = static_cast<float>(o.value->number(i));
            continue;
        }
        // An output whose root tensor is a plan input is a view of the caller's feed, so it is
        // copied from that buffer instead of from the plan's own storage.
        const TensorDesc& root = plan.tensors[plan.tensors[o.tensor].root];
        const float* src = root.input >= 0 ? context.inputs[root.input] : plan.data(o.tensor);
        std::memcpy(t.data.data(), src, static_cast<size_t>(n) * sizeof(float));
    }
    return true;
}

}  // namespace figsplit::engine
