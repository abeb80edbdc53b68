#pragma once
// Layout folding, done once when a model loads. Graphs converted from channels-first frameworks
// wrap every convolution in a Transpose to NHWC and another back to NCHW; between the two, only
// layout-blind operations run (activations, element-wise arithmetic, padding, concatenation).
// Moving each transpose past those operations, with their paddings and axes permuted to match,
// brings the pairs together, and a pair that cancels is no work at all. A transpose whose input
// is padded is moved before the padding, so that a zero border can become the convolution's own;
// and a border of -infinity before a max pool becomes the pool's own padding (it never wins).
// The graph's results are unchanged: each rewritten node keeps its name and computes the same
// tensor; only the order of data movement and arithmetic changes.
#include "platform/engine/model_file.h"

namespace figsplit::engine {

// Rewrites `model` in place and reorders its nodes. Returns the number of rewrites made.
int foldTransposes(ModelFile& model);

}  // namespace figsplit::engine
