#pragma once
// The engine's model object behind `Model`: the checked graph and weights, the oneDNN engine and
// stream, and the plan for the current input shapes (rebuilt only when they change).
#include <memory>
#include <oneapi/dnnl/dnnl.hpp>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/engine/model_file.h"
#include "platform/engine/plan.h"

namespace figsplit::engine {

class Graph {
  public:
    using Feed = Input;

    // Plans kept at once, the least recently used going first: a caller alternating between a
    // few input sizes (a whole picture and crops of a few sides) plans each once, at each of two
    // thread counts (the kernels split their work for the count they were made with).
    static constexpr size_t kPlansKept = 8;

    static std::unique_ptr<Graph> load(std::string_view json, std::span<const uint8_t> weights,
                                       const EngineOptions& options, std::string& error);

    // Runs the graph. `results[k]` receives outputs[k]. A feed of rank 0 is a constant of the
    // plan (changing it selects or builds another plan); other feeds are frame data.
    bool run(const std::vector<Feed>& feeds, const std::vector<std::string>& outputs,
             const std::vector<Tensor*>& results, std::string& error);
    // Builds the plan for these feeds and outputs unless it is kept already; frame feeds need no
    // data.
    bool prepare(const std::vector<Feed>& feeds, const std::vector<std::string>& outputs,
                 std::string& error);

    std::vector<OpTime> profile() const { return profile_; }
    void resetProfile();
    const EngineOptions& options() const { return options_; }
    const ModelFile& model() const { return model_; }
    // Bytes of the kept plans' tensor arenas, shared ones once (0 before the first run).
    int64_t arenaBytes() const;

  private:
    // One execution plan and what it was built for.
    struct KeyFeed {
        std::string name;
        Shape shape;
        bool flexible = false;
        float value = 0.0f;
    };
    struct Kept {
        std::unique_ptr<Plan> plan;
        std::vector<KeyFeed> feeds;
        std::vector<std::string> outputs;
        std::vector<int> feedSlot;  // plan input k -> position in the caller's feeds
        RunContext context;
        std::vector<int> stepProfile;  // step -> index in profile_
        uint64_t lastUse = 0;
        int threads = 0;  // the pool size the plan's kernels were made for
    };

    Graph(const EngineOptions& options)
        : options_(options), engine_(dnnl::engine::kind::cpu, 0), stream_(engine_) {}
    // Every feed's shape is possible, and frame feeds have data when `needData`.
    static bool checkFeeds(const std::vector<Feed>& feeds, bool needData, std::string& error);
    static bool matches(const Kept& kept, const std::vector<Feed>& feeds,
                        const std::vector<std::string>& outputs, int threads);
    // The kept plan for these feeds and outputs, built when there is none (null on failure).
    Kept* planFor(const std::vector<Feed>& feeds, const std::vector<std::string>& outputs,
                  std::string& error);
    bool plan(const std::vector<Feed>& feeds, const std::vector<std::string>& outputs, Kept& kept,
              std::string& error);

    // Lets go of the stored weights no plan reads in place (model_file.h).
    void releaseUnreadWeights();

    ModelFile model_;
    std::unordered_set<int> readInPlace_;  // weights some plan's kernels read in place
    EngineOptions options_;
    std::vector<char> flexible_;  // per node: a placeholder only ever broadcast from
    dnnl::engine engine_;
    dnnl::stream stream_;
    std::vector<Kept> kept_;
    uint64_t uses_ = 0;
    PlanShared shared_;  // between the kept plans, and with the plans to come
    std::vector<OpTime> profile_;
};

}  // namespace figsplit::engine
