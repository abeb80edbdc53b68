// Crop windows, crop sampling and the max-merge of a crop's alpha into the picture's matte.
#include "platform/segmentation/crop_pass.h"

#include <algorithm>
#include <cmath>

namespace figsplit {

namespace {

// Bilinear weights of one output axis sample at source coordinate `f`, clamped to [0, n - 1].
struct Tap {
    // lo and hi are neighbouring source indices; at the last index both are n - 1, so that sample
    // is taken alone.
    int64_t lo = 0;
    int64_t hi = 0;
    float weight = 0;  // of hi
};

Tap tapAt(double f, int64_t n) {
    const double clamped = std::clamp(f, 0.0, static_cast<double>(n - 1));
    Tap tap;
    tap.lo = static_cast<int64_t>(std::floor(clamped));
    tap.hi = std::min(tap.lo + 1, n - 1);
    tap.weight = static_cast<float>(clamped - static_cast<double>(tap.lo));
    return tap;
}

}  // namespace

// For example, a box side of 100 with factor 1.5 gives a side of 150. With cx = 50 in a picture
// 640 wide, x0 = -25 clamps to 0. In a picture 100 wide, room is -50 and x0 becomes -25, centred.
CropWindow cropWindowAround(double cx, double cy, double boxSide, double factor, int64_t width,
                            int64_t height) {
    CropWindow window;
    window.side = std::max(1.0, boxSide * factor);
    window.x0 = cx - window.side / 2;
    window.y0 = cy - window.side / 2;
    // Inside the picture where the side fits; centred on the picture where it does not.
    const auto place = [&](double start, int64_t extent) {
        const double room = static_cast<double>(extent) - window.side;
        // A negative room halved leaves the window overhanging both edges equally.
        if (room <= 0) return room / 2;
        return std::clamp(start, 0.0, room);
    };
    window.x0 = place(window.x0, width);
    window.y0 = place(window.y0, height);
    return window;
}

double cropGain(const CropWindow& window, int64_t inputSide, double wholeScale) {
    if (window.side <= 0 || wholeScale <= 0) return 0;
    // For example, an input of 512 over a window of 256 at a wholeScale of 0.5 gives 512 / 256 /
    // 0.5 = 4.
    return static_cast<double>(inputSide) / window.side / wholeScale;
}

int64_t cropInputSide(const CropPlan& plan, double held, double windowSide, double wholeScale) {
    // Written as a negation so that a NaN held also gets no crop.
    if (!(held < plan.heldWell)) return 0;
    const double magnify = held <= kHeldPoorly ? plan.magnify : kMinCropGain;
    const double wanted = magnify * wholeScale * windowSide;
    // Takes the first positive side at least as large as wanted, or else the largest positive one.
    // With sides {256, 384, 512}, a wanted of 300 picks 384 and a wanted of 600 picks 512.
    int64_t chosen = 0;
    for (const int64_t side : plan.sides) {
        if (side <= 0) continue;
        chosen = side;
        if (static_cast<double>(side) >= wanted) break;
    }
    // Only the side matters to cropGain, so the corner is left at zero.
    const CropWindow window{0, 0, windowSide};
    return chosen > 0 && cropGain(window, chosen, wholeScale) >= kMinCropGain ? chosen : 0;
}

void cropToInput(const RgbImage& picture, const CropWindow& window, int64_t side, float* out) {
    // The window's picture pixels per input pixel; sample centres sit at x0 + (x + 0.5) * step -
    // 0.5.
    const double step = window.side / static_cast<double>(side);
    constexpr float kScale = 1.0f / 255.0f;
    // The picture's rows are read as packed, width * 3 bytes apart.
    const int64_t rowBytes = picture.width * 3;
    for (int64_t y = 0; y < side; ++y) {
        const Tap ty =
            tapAt(window.y0 + (static_cast<double>(y) + 0.5) * step - 0.5, picture.height);
        const uint8_t* top = picture.pixels.data() + ty.lo * rowBytes;
        const uint8_t* bottom = picture.pixels.data() + ty.hi * rowBytes;
        float* row = out + y * side * 3;
        for (int64_t x = 0; x < side; ++x) {
            const Tap tx =
                tapAt(window.x0 + (static_cast<double>(x) + 0.5) * step - 0.5, picture.width);
            const int64_t l = tx.lo * 3;
            const int64_t r = tx.hi * 3;
            for (int c = 0; c < 3; ++c) {
                const float t = top[l + c] + (top[r + c] - top[l + c]) * tx.weight;
                const float b = bottom[l + c] + (bottom[r + c] - bottom[l + c]) * tx.weight;
                row[x * 3 + c] = (t + (b - t) * ty.weight) * kScale;
            }
        }
    }
}

void mergeCropAlpha(const float* alpha, int64_t side, const CropWindow& window, GreyImage& matte) {
    if (side < 1 || window.side <= 0) return;
    // The floor and ceil cover every matte pixel the window touches, clipped to the matte.
    const int64_t xBegin = std::max<int64_t>(0, static_cast<int64_t>(std::floor(window.x0)));
    const int64_t yBegin = std::max<int64_t>(0, static_cast<int64_t>(std::floor(window.y0)));
    const int64_t xEnd =
        std::min(matte.width, static_cast<int64_t>(std::ceil(window.x0 + window.side)));
    const int64_t yEnd =
        std::min(matte.height, static_cast<int64_t>(std::ceil(window.y0 + window.side)));
    const double scale = static_cast<double>(side) / window.side;
    for (int64_t y = yBegin; y < yEnd; ++y) {
        // The matte pixel's centre in crop coordinates; centres outside 0..side are skipped.
        const double cy = (static_cast<double>(y) + 0.5 - window.y0) * scale;
        if (cy < 0 || cy > static_cast<double>(side)) continue;
        const Tap ty = tapAt(cy - 0.5, side);
        const float* top = alpha + ty.lo * side;
        const float* bottom = alpha + ty.hi * side;
        uint8_t* row = matte.bytes.data() + y * matte.stride;
        for (int64_t x = xBegin; x < xEnd; ++x) {
            const double cx = (static_cast<double>(x) + 0.5 - window.x0) * scale;
            if (cx < 0 || cx > static_cast<double>(side)) continue;
            const Tap tx = tapAt(cx - 0.5, side);
            const float t = top[tx.lo] + (top[tx.hi] - top[tx.lo]) * tx.weight;
            const float b = bottom[tx.lo] + (bottom[tx.hi] - bottom[tx.lo]) * tx.weight;
            const float a = t + (b - t) * ty.weight;
            // NaN counts as background
            const float clamped = a > 0.0f ? std::min(a, 1.0f) : 0.0f;
            // For example, 0.5 gives 127.5, which lround makes 128.
            const auto value = static_cast<uint8_t>(std::lround(clamped * 255.0f));
            // By maximum, a crop can only add foreground, and the order in which crops merge does
            // not change the result.
            row[x] = std::max(row[x], value);
        }
    }
}

}  // namespace figsplit
