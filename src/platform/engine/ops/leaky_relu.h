#pragma once
// LeakyRelu: x where x >= 0, alpha * x below (TensorFlow's definition: x > 0 ? x : alpha * x).
#include <cstdint>

namespace figsplit::engine {

void leakyReluReference(const float* in, float* out, int64_t count, float alpha);
// The same in a loop the compiler vectorises, spread over the OpenMP pool when `parallel`.
void leakyReluFast(const float* in, float* out, int64_t count, float alpha, bool parallel);

}  // namespace figsplit::engine
