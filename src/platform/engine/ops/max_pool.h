#pragma once
// Max pooling (NHWC), VALID, SAME or explicit padding: cells of the padding never win.
#include <oneapi/dnnl/dnnl.hpp>

#include "platform/engine/ops/onednn_util.h"
#include "platform/engine/ops/pooling.h"

namespace figsplit::engine {

void maxPoolReference(const PoolSpec& params, const float* src, float* dst);

class FastMaxPool {
  public:
    FastMaxPool(const PoolSpec& params, const dnnl::engine& engine);
    void run(const float* src, float* dst, dnnl::stream& stream);

  private:
    PreparedPrimitive primitive_;  // arguments: src, dst
};

}  // namespace figsplit::engine
