#pragma once
// Bilinear resizing with TensorFlow's coordinate rules (half-pixel centres or align-corners).
#include <cstdint>
#include <oneapi/dnnl/dnnl.hpp>
#include <vector>

#include "platform/engine/ops/onednn_util.h"

namespace figsplit::engine {

struct ResizeSpec {
    int64_t batch = 1, inH = 0, inW = 0, channels = 0;
    int64_t outH = 0, outW = 0;
    bool halfPixelCenters = true;
    bool alignCorners = false;
};

// The source coordinate of output index `out` along an axis (TensorFlow's scaler).
float resizeSourceCoordinate(const ResizeSpec& params, bool vertical, int64_t out);

// The two source rows (or columns) an output one blends, clamped to the image, and the weight
// of the second.
struct ResizeTap {
    int64_t first = 0, second = 0;
    float weight = 0.0f;
};
ResizeTap resizeTap(const ResizeSpec& params, bool vertical, int64_t out);

void resizeBilinearReference(const ResizeSpec& params, const float* src, float* dst);

// Bilinear resizing of a one-picture fp32 image into bfloat16 channels of a wider image: the
// output pixels [first, first + count) (row-major), each pixel's channels written at
// `to + pixel * stride`. A bfloat16 convolution's joined input takes a resized part this way,
// without the resized image in between. Same arithmetic as resizeBilinearReference, rounded.
class ResizeIntoBf16 {
  public:
    explicit ResizeIntoBf16(const ResizeSpec& params);
    void run(const float* src, uint16_t* to, int64_t stride, int64_t first, int64_t count) const;

  private:
    ResizeSpec params_;
    std::vector<ResizeTap> rows_, columns_;  // of each output row and column
};

// oneDNN's linear resampling; matches only half-pixel centres without align-corners.
class FastResize {
  public:
    static bool supports(const ResizeSpec& params);
    // `dstBf16`: the output is written as bfloat16 (rounded to nearest even).
    FastResize(const ResizeSpec& params, const dnnl::engine& engine, bool dstBf16 = false);
    void run(const float* src, void* dst, dnnl::stream& stream);

  private:
    PreparedPrimitive primitive_;  // arguments: src, dst
};

}  // namespace figsplit::engine
