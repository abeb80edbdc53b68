#pragma once
// The weights of a convolution as it is planned. Lowering a model's convolution shows the
// model's own weight rather than copying it (rvm's are 15 MB, for every plan); the values are
// copied only when something changes them (a scale folded in, channels narrowed, a rounding) or
// when a copy is made, since a copy may outlive what it showed.
//
// A view names the model's weight it shows (`source`): kernels that bring weights into layouts of
// their own keep those layouts per model, and find them again by that name instead of by reading
// millions of values. Values that were changed, or that came from anywhere else, have no source.
//
// Lifetime: a view is valid while the model's weight is, which the engine guarantees for as long
// as a plan is being built; the planned operations holding views are dropped once the kernels are
// built (a kernel that reads these weights later keeps a copy).
#include <cstddef>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

namespace figsplit::engine {

class ConvWeights {
  public:
    ConvWeights() = default;
    ConvWeights(std::vector<float> values) : own_(std::move(values)) {}
    ConvWeights(std::initializer_list<float> values) : own_(values) {}
    // A view of `values`, which are the model's weight `source`, unchanged.
    static ConvWeights view(std::span<const float> values, int source) {
        ConvWeights w;
        w.view_ = values;
        w.viewing_ = true;
        w.source_ = source;
        return w;
    }

    // Copies hold values of their own (the same values: the source stays).
    ConvWeights(const ConvWeights& other)
        : own_(other.begin(), other.end()), source_(other.source_) {}
    ConvWeights& operator=(const ConvWeights& other) {
        if (this != &other) {
            own_.assign(other.begin(), other.end());
            view_ = {};
            viewing_ = false;
            source_ = other.source_;
        }
        return *this;
    }
    ConvWeights(ConvWeights&&) noexcept = default;
    ConvWeights& operator=(ConvWeights&&) noexcept = default;
    ConvWeights& operator=(std::vector<float> values) {
        own_ = std::move(values);
        view_ = {};
        viewing_ = false;
        source_ = -1;
        return *this;
    }

    const float* data() const { return viewing_ ? view_.data() : own_.data(); }
    size_t size() const { return viewing_ ? view_.size() : own_.size(); }
    bool empty() const { return size() == 0; }
    float operator[](size_t k) const { return data()[k]; }
    const float* begin() const { return data(); }
    const float* end() const { return data() + size(); }
    std::span<const float> values() const { return {data(), size()}; }

    // The values, to change in place: a view is copied first, and the weights no longer name a
    // source.
    std::vector<float>& edit() {
        if (viewing_) {
            own_.assign(view_.begin(), view_.end());
            view_ = {};
            viewing_ = false;
        }
        source_ = -1;
        return own_;
    }

    // The model's weight these values are, unchanged; -1 when they have none.
    int source() const { return source_; }

  private:
    std::vector<float> own_;
    std::span<const float> view_;
    bool viewing_ = false;
    int source_ = -1;
};

}  // namespace figsplit::engine
