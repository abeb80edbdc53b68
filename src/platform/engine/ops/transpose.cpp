/*
 * Implements the Transpose operator in three ways: a general element-by-element reference, a fast
 * path that first reduces the permutation to a copy or a batched matrix transpose, and a lowering
 * that folds identity and constant cases before it emits a step. TransposeLayout::make runs once
 * per shape when the step is built, and transposeFast then dispatches on the layout's kind,
 * falling back to transposeReference. lowerTranspose checks the permutation and computes the
 * output shape. It then either forwards the input, builds a new constant with the reference, or
 * emits a TransposeStep that reads through a Ref and writes into the plan's buffer.
 */
#include "platform/engine/ops/transpose.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "platform/engine/ops/registry.h"

namespace figsplit::engine {

// Walks the output in row-major order and keeps the source offset like an odometer: index[] counts
// output coordinates, and srcStride[d] is the input stride of the axis that output axis d takes.
// For inShape {2,3} and perm {1,0}, inStride is {3,1}, outShape {3,2} and srcStride {1,3}, so src
// is read at 0, 3, 1, 4, 2, 5.
template <class T>
void transposeReference(const T* src, const Shape& inShape, const std::vector<int64_t>& perm,
                        T* dst) {
    constexpr size_t kMaxRank = 8;
    // Fixed arrays of kMaxRank entries keep the loop free of allocation.
    const size_t rank = std::min(perm.size(), kMaxRank);
    std::array<int64_t, kMaxRank> outShape{}, srcStride{}, inStride{}, index{};
    int64_t stride = 1;
    for (size_t d = rank; d-- > 0;) {
        inStride[d] = stride;
        stride *= inShape[d];
    }
    int64_t count = 1;
    for (size_t d = 0; d < rank; ++d) {
        outShape[d] = inShape[perm[d]];
        srcStride[d] = inStride[perm[d]];
        count *= outShape[d];
    }
    int64_t from = 0;
    // A zero-sized axis makes count 0, so nothing is written. Rank 0 makes count 1, so one element
    // is copied.
    for (int64_t n = 0; n < count; ++n) {
        dst[n] = src[from];
        // Steps the last output axis; on a wrap it takes back that axis's whole span (srcStride *
        // outShape) and carries into the axis before it.
        for (size_t d = rank; d-- > 0;) {
            from += srcStride[d];
            if (++index[d] < outShape[d]) break;
            from -= srcStride[d] * outShape[d];
            index[d] = 0;
        }
    }
}

// float serves tensors at run time; int32_t serves the integer constants that lowerTranspose
// folds.
template void transposeReference<float>(const float*, const Shape&, const std::vector<int64_t>&,
                                        float*);
template void transposeReference<int32_t>(const int32_t*, const Shape&, const std::vector<int64_t>&,
                                          int32_t*);

namespace {

// src [batch][rows][cols] -> dst [batch][cols][rows], in tiles that stay in the cache.
void blockTranspose(const float* src, float* dst, int64_t batch, int64_t rows, int64_t cols,
                    bool parallel) {
    // Tiles of 32x32 floats, so a tile's source rows and destination rows are both few and short.
    constexpr int64_t kTile = 32;
    const int64_t rowTiles = (rows + kTile - 1) / kTile, colTiles = (cols + kTile - 1) / kTile;
    const int64_t tiles = batch * rowTiles * colTiles;
#pragma omp parallel for if (parallel && batch * rows * cols > 32768)
    // Tile t splits into batch, row tile and column tile, with column tiles varying fastest. For
    // rows 70 and cols 40, rowTiles is 3 and colTiles is 2, and t = 5 gives b = 0, r0 = 64, c0 =
    // 32, r1 = 70, c1 = 40.
    for (int64_t t = 0; t < tiles; ++t) {
        const int64_t b = t / (rowTiles * colTiles);
        const int64_t r0 = (t / colTiles) % rowTiles * kTile;
        const int64_t c0 = t % colTiles * kTile;
        const int64_t r1 = std::min(r0 + kTile, rows), c1 = std::min(c0 + kTile, cols);
        const float* s = src + b * rows * cols;
        float* d = dst + b * rows * cols;
        // The inner loop over r writes contiguous destination floats and reads the source down a
        // column.
        for (int64_t c = c0; c < c1; ++c)
            for (int64_t r = r0; r < r1; ++r) d[c * rows + r] = s[r * cols + c];
    }
}

}  // namespace

// Size-1 axes and runs of output axes that are consecutive in the input do not change memory
// order. For NCHW {1,3,4,5} with perm {0,2,3,1}, kept is {2,3,1}, and axis 3 follows 2, so the
// groups are (start 2, size 20) and (start 1, size 3). This gives reduced {1,0}: a matrix with
// rows 3 and cols 20, which is NCHW to NHWC.
TransposeLayout TransposeLayout::make(const Shape& inShape, const std::vector<int64_t>& perm) {
    TransposeLayout t;
    t.inShape = inShape;
    t.perm = perm;
    // Drop axes of size 1, then merge output axes that are consecutive input axes.
    std::vector<int64_t> kept;
    for (int64_t p : perm)
        if (inShape[p] != 1) kept.push_back(p);
    std::vector<int64_t> groupStart, groupSize;  // per merged output axis: first input axis, size
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) {
            // A size-1 input axis between two kept axes has no extent, so it does not keep them
            // from merging.
            int64_t next = kept[i - 1] + 1;  // the next input axis that is not of size 1
            while (next < static_cast<int64_t>(inShape.size()) && inShape[next] == 1) ++next;
            if (next == kept[i]) {
                groupSize.back() *= inShape[kept[i]];
                continue;
            }
        }
        groupStart.push_back(kept[i]);
        groupSize.push_back(inShape[kept[i]]);
    }
    // The output's merged axes as positions in input order.
    std::vector<size_t> byInput(groupStart.size());
    for (size_t i = 0; i < byInput.size(); ++i) byInput[i] = i;
    // byInput orders the groups by their first input axis. reduced[g] is then group g's rank in
    // input order, which is the permutation over merged axes.
    std::sort(byInput.begin(), byInput.end(),
              [&](size_t a, size_t b) { return groupStart[a] < groupStart[b]; });
    std::vector<int64_t> reduced(groupStart.size());
    for (size_t i = 0; i < byInput.size(); ++i) reduced[byInput[i]] = static_cast<int64_t>(i);
    // One group or none (every axis of size 1) leaves memory order unchanged, so every element is
    // copied as is.
    if (reduced.size() <= 1) {
        t.kind = Kind::copy;
        t.cols = elementCount(inShape);
    } else if (reduced == std::vector<int64_t>{1, 0}) {
        t.kind = Kind::matrix;
        t.rows = groupSize[1];
        t.cols = groupSize[0];
    } else if (reduced == std::vector<int64_t>{0, 2, 1}) {
        t.kind = Kind::matrix;
        t.batch = groupSize[0];
        t.rows = groupSize[2];
        t.cols = groupSize[1];
    }
    return t;
}

void transposeFast(const TransposeLayout& t, const float* src, float* dst, bool parallel) {
    switch (t.kind) {
        case TransposeLayout::Kind::copy:
            // For a copy, cols holds the total element count.
            std::memcpy(dst, src, static_cast<size_t>(t.cols) * sizeof(float));
            return;
        case TransposeLayout::Kind::matrix:
            blockTranspose(src, dst, t.batch, t.rows, t.cols, parallel);
            return;
        case TransposeLayout::Kind::general:
            transposeReference(src, t.inShape, t.perm, dst);
            return;
    }
}

void transposeFast(const float* src, const Shape& inShape, const std::vector<int64_t>& perm,
                   float* dst, bool parallel) {
    transposeFast(TransposeLayout::make(inShape, perm), src, dst, parallel);
}

// The operator: its check, lowering and step.

namespace {

class TransposeStep : public Step {
  public:
    Ref src;
    float* dst = nullptr;
    TransposeLayout layout;
    bool fast = true;

    bool run(RunContext& c, std::string&) override {
        if (fast) {
            transposeFast(layout, src.get(c), dst, true);
        } else {
            transposeReference(src.get(c), layout.inShape, layout.perm, dst);
        }
        return true;
    }
};

std::unique_ptr<Step> makeTransposeStep(const StepBuild& build, const PlanOp& op) {
    auto s = std::make_unique<TransposeStep>();
    s->src = operandRef(build.plan, op.inputs[0]);
    s->dst = build.plan.data(op.outputs[0]);
    // The layout is computed once at build time from the input's static shape.
    s->layout = TransposeLayout::make(op.inputs[0].shape, op.perm);
    s->fast = build.fast;
    return s;
}

bool lowerTranspose(Lowering& l, std::string& error) {
    const Slot& x = l.in(0);
    std::vector<int64_t> perm;
    // Input 1 must be a constant list of integers; its length must equal the rank of input 0.
    if (!l.needConstInts(1, "the permutation", perm, error)) return false;
    if (perm.size() != x.shape.size())
        return l.fail("permutation of " + std::to_string(perm.size()) + " axes for a tensor " +
                          shapeText(x.shape),
                      error);
    std::vector<char> seen(perm.size(), 0);
    Shape shape(perm.size());
    bool identity = true;
    for (size_t d = 0; d < perm.size(); ++d) {
        // Each entry must be accepted by normaliseAxis and used only once; seen catches repeats
        // such as {0, 0}.
        if (!normaliseAxis(perm[d], perm.size()) || seen[perm[d]])
            return l.fail("the permutation is not one", error);
        seen[perm[d]] = 1;
        shape[d] = x.shape[perm[d]];
        identity = identity && perm[d] == static_cast<int64_t>(d);
    }
    // An identity permutation forwards the input slot and emits no step.
    if (identity) {
        l.out[0] = x;
        return true;
    }
    // A constant input is transposed now with the reference. Values that are not f32 are read from
    // the ints array.
    if (x.state == Slot::State::constant) {
        Value r;
        r.type = x.value->type;
        r.shape = shape;
        if (r.type == DType::f32) {
            r.floats.resize(static_cast<size_t>(elementCount(shape)));
            transposeReference(x.value->floats.data(), x.shape, perm, r.floats.data());
        } else {
            r.ints.resize(static_cast<size_t>(elementCount(shape)));
            transposeReference(x.value->ints.data(), x.shape, perm, r.ints.data());
        }
        l.out[0] = l.constant(std::move(r));
        return true;
    }
    // Anything else becomes a TransposeStep writing a new frame tensor of the permuted shape.
    PlanOp& p = l.emit(makeTransposeStep, PlanOp::Kind::other, "Transpose");
    p.inputs.push_back(l.operand(x));
    p.perm = perm;
    l.out[0] = l.frame(shape);
    p.outputs.push_back(l.out[0].tensor);
    return true;
}

bool checkTranspose(const GraphNode& node, std::string& what) {
    // The check only counts inputs; lowerTranspose validates the permutation itself.
    if (node.inputs.size() != 2) {
        what = "expects 2 inputs";
        return false;
    }
    return true;
}

}  // namespace

extern const OperatorHandlers kTranspose = {.check = checkTranspose, .lower = lowerTranspose};

}  // namespace figsplit::engine
