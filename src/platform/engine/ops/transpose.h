#pragma once
// Transpose: output axis i is input axis perm[i]. Graphs converted from channels-first
// frameworks are full of them; most cancel in pairs when the model loads (layout.h), and what is
// left (a fed NCHW picture, say) runs here.
#include <cstdint>
#include <vector>

#include "platform/engine/value.h"

namespace figsplit::engine {

// The plain definition, element by element (also serves the planner's constants). Rank at most
// 8; allocates nothing.
template <class T>
void transposeReference(const T* src, const Shape& inShape, const std::vector<int64_t>& perm,
                        T* dst);

// How the fast path moves a tensor, worked out once per shape: after merging the axes that stay
// together, a copy when nothing moves, a blocked matrix transpose per batch when two groups of
// axes swap (NCHW <-> NHWC), else the reference loop.
struct TransposeLayout {
    enum class Kind { copy, matrix, general } kind = Kind::general;
    int64_t batch = 1, rows = 1,
            cols = 1;  // matrix: src [batch][rows][cols] -> [batch][cols][rows]
    Shape inShape;
    std::vector<int64_t> perm;

    static TransposeLayout make(const Shape& inShape, const std::vector<int64_t>& perm);
};

// Runs a layout; allocates nothing. `parallel` spreads the work over the OpenMP pool.
void transposeFast(const TransposeLayout& layout, const float* src, float* dst, bool parallel);
// The same in one call (for tests).
void transposeFast(const float* src, const Shape& inShape, const std::vector<int64_t>& perm,
                   float* dst, bool parallel);

}  // namespace figsplit::engine
