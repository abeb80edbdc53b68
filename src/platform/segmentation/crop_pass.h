#pragma once
// The pieces of a second segmentation pass on one person: a square window around the person's
// box, the window sampled into the model's input at a fixed side, and the alpha that comes back
// merged into the whole picture's matte by per-pixel maximum.
//
// The window is square and the model's input side fixed, so that every crop of a run has the
// same shape: one execution plan serves them all, and a person followed through a movie keeps
// one recurrent state for as long as its window keeps its side.
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/image.h"

namespace figsplit {

// A square in picture pixels: the top-left corner and the side. It may reach past the picture's
// edges; what lies outside is sampled from the nearest edge pixel and never merged back.
struct CropWindow {
    double x0 = 0;
    double y0 = 0;
    double side = 0;
};

// The window centred on the box (cx, cy, longer side), its side `factor` times the box's longer
// side, moved inside the picture where it fits.
CropWindow cropWindowAround(double cx, double cy, double boxSide, double factor, int64_t width,
                            int64_t height);

// How much larger a crop of `window` run at `inputSide` shows the person than the whole-picture
// pass (which shows it at `wholeScale` = network side / picture long side).
double cropGain(const CropWindow& window, int64_t inputSide, double wholeScale);

// How one kind of run spends crop passes: the model input sides it may use (ascending; 0:
// unused) and how many times larger than the whole-picture pass a crop aims to show a person that
// pass misses.
struct CropPlan {
    std::array<int64_t, 3> sides{};
    double magnify = 0;
    // At or above this share of the person's box held by the whole matte, no crop (see below).
    double heldWell = 0;
    size_t cap = 0;  // crops per picture or frame at most; 0: no limit
};

// A crop pass pays only for a person the whole-picture matte holds poorly: `held` is the share of
// the person's box that matte holds (even a person held whole leaves part of its box empty). At or
// above the plan's heldWell the person gets no crop; at or below kHeldPoorly a crop aims at the
// plan's magnification; in between, the person is partly held and gets the smallest side that shows
// it kMinCropGain times larger. No crop either when no side gains that much.
inline constexpr double kHeldPoorly = 0.25;
inline constexpr double kMinCropGain = 2.0;

// The crop input side for a person held `held` by the whole matte, in a window of `windowSide`
// picture pixels, the whole-picture pass seeing the picture at `wholeScale`; 0: no crop.
int64_t cropInputSide(const CropPlan& plan, double held, double windowSide, double wholeScale);

// Samples the window of `picture` into `out`: [1, side, side, 3] float RGB in 0..1, bilinear,
// half-pixel centres, edges clamped.
void cropToInput(const RgbImage& picture, const CropWindow& window, int64_t side, float* out);

// Merges `alpha` ([side x side] in 0..1, the crop's result) into `matte` over the window's part
// inside the matte: matte = max(matte, round(alpha * 255)), alpha resampled bilinearly. The
// matte covers the same picture as the window's coordinates (it has the picture's size).
void mergeCropAlpha(const float* alpha, int64_t side, const CropWindow& window, GreyImage& matte);

}  // namespace figsplit
