/*
 * Model forwards loading, runs, preparation, profiling and arena size to the Graph it owns. The
 * tensor-form run checks each input and turns the tensors into pointer-based Input views. The
 * thread functions wrap the calling thread's OpenMP setting.
 */
#include "platform/engine/engine.h"

#include <omp.h>

#include "platform/cpu_budget.h"
#include "platform/engine/graph.h"

namespace figsplit::engine {

int64_t Tensor::elementCount() const {
    return figsplit::engine::elementCount(shape);
}

void Tensor::reshape(std::vector<int64_t> newShape) {
    if (shape != newShape) shape = std::move(newShape);
    data.resize(static_cast<size_t>(figsplit::engine::elementCount(shape)));
}

Model::Model(std::unique_ptr<Graph> graph) : graph_(std::move(graph)) {}
Model::~Model() = default;

std::unique_ptr<Model> Model::loadFromBytes(std::string_view json, std::span<const uint8_t> weights,
                                            std::string& error, EngineOptions options) {
    std::unique_ptr<Graph> graph = Graph::load(json, weights, options, error);
    if (!graph) return nullptr;
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<Model>(new Model(std::move(graph)));
}

bool Model::run(const std::vector<Input>& inputs, const std::vector<std::string>& outputs,
                const std::vector<Tensor*>& results, std::string& error) {
    return graph_->run(inputs, outputs, results, error);
}

bool Model::run(const std::vector<std::pair<std::string, const Tensor*>>& inputs,
                const std::vector<std::string>& outputs, std::vector<Tensor>& results,
                std::string& error) {
    std::vector<Input> feeds;
    for (const auto& [name, tensor] : inputs) {
        // A null tensor, or one whose data does not fill its shape (shape {2,3} needs 6 floats),
        // fails before the graph reads any pointer.
        if (tensor == nullptr ||
            static_cast<int64_t>(tensor->data.size()) != tensor->elementCount()) {
            error = "input '" + name + "' has " +
                    (tensor ? std::to_string(tensor->data.size()) : "no") + " values for its shape";
            return false;
        }
        feeds.push_back({name, tensor->data.data(), tensor->shape});
    }
    // Results are resized before their addresses are taken, so the pointers stay valid through the
    // run.
    results.resize(outputs.size());
    std::vector<Tensor*> pointers;
    for (Tensor& t : results) pointers.push_back(&t);
    return graph_->run(feeds, outputs, pointers, error);
}

bool Model::prepare(const std::vector<Input>& inputs, const std::vector<std::string>& outputs,
                    std::string& error) {
    return graph_->prepare(inputs, outputs, error);
}

std::vector<OpTime> Model::profile() const {
    return graph_->profile();
}
void Model::resetProfile() {
    graph_->resetProfile();
}
const EngineOptions& Model::options() const {
    return graph_->options();
}
int64_t Model::workingBytes() const {
    return graph_->arenaBytes();
}

void setThreadCount(int n) {
    // A count of zero or less falls back to the run's CPU budget.
    omp_set_num_threads(n > 0 ? n : cpuBudget());
}

int threadCount() {
    // Reports the count omp_set_num_threads last set for this thread, or OpenMP's default if it
    // was never set.
    return omp_get_max_threads();
}

}  // namespace figsplit::engine
