// The engine against the reference implementation of the models (TensorFlow.js 4.22, WASM
// backend). tests/data/engine/ holds 8-bit PNG inputs and the reference mattes as 16-bit grey PNGs
// (value = round(matte * 65535)); scripts/make_engine_goldens.sh regenerates them. The engine is
// fed byte / 255 in float32, exactly what the reference was fed, and pha (rvm) or the person
// probability (selfie) must be within 1e-3 of the reference.
//
// Up to one pixel in 10,000 may differ by up to 4e-3: where rvm's guided filter divides a
// covariance by a near-zero variance, float32 rounding is amplified, and TF.js's own two backends
// (WASM and plain JS) differ by up to 1.2e-3 at one or two pixels of the 960x540 street frames
// (elsewhere by up to 5.2e-4; at ratio 1 and for selfie by less than 2e-4). A real fault moves
// far more pixels than that.
//
// rvm runs three frames per case with its recurrent state fed back: the same photo three times or
// three frames of a clip, at ratio 1 (no downsampling) and 0.4, at odd portrait and landscape
// sizes, and at 960x540 with ratios 0.4 and 512/960 (video mode's accurate quality). One model
// object runs every case in turn, so shape and ratio changes between runs are covered too.
//
// The person detector's heads are compared the same way, cell by cell (see the last test).
//
// The same source builds three tests: the fast kernels on the small cases and selfie; the fast
// kernels on the 960x540 case (FIGSPLIT_GOLDEN_LARGE, too slow for the sanitizer run); and every
// case on the plain C++ reference kernels (FIGSPLIT_GOLDEN_REFERENCE_KERNELS), which the
// engine's differential tests use as their oracle.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/engine/engine.h"
#include "platform/engine/precision.h"
#include "platform/segmentation/person_detector.h"
#include "platform/segmentation/rvm_model.h"
#include "platform/segmentation/selfie_model.h"
#include "platform/segmentation/working_size.h"

namespace figsplit::engine {
namespace {

// The suite's name tells the three builds apart in ctest.
#if defined(FIGSPLIT_GOLDEN_REFERENCE_KERNELS)
constexpr Kernels kKernels = Kernels::reference;
constexpr bool kSmallCases = true;
constexpr bool kLargeCases = true;
#define GOLDEN_SUITE EngineGoldenReferenceKernels
#elif defined(FIGSPLIT_GOLDEN_LARGE)
constexpr Kernels kKernels = Kernels::fast;
constexpr bool kSmallCases = false;
constexpr bool kLargeCases = true;
#define GOLDEN_SUITE EngineGoldenLarge
#else
constexpr Kernels kKernels = Kernels::fast;
constexpr bool kSmallCases = true;
constexpr bool kLargeCases = false;
#define GOLDEN_SUITE EngineGolden
#endif

// Largest difference allowed between the engine's matte and the reference's...
constexpr double kTolerance = 1e-3;
// ...except at this fraction of the pixels (rounded down), which may reach kOutlierTolerance.
constexpr double kOutlierFraction = 1e-4;
constexpr double kOutlierTolerance = 4e-3;

const std::string kDataDir = std::string(FIGSPLIT_TEST_DATA) + "/engine/";

// A decoded PNG: 8-bit RGB (3 samples per pixel) or 16-bit grey (1 sample per pixel).
struct PngRaster {
    int width = 0;
    int height = 0;
    std::vector<uint16_t> samples;
};

struct PngImageFree {
    void operator()(png_image* image) const {
        png_image_free(image);
        delete image;
    }
};

// Reads a PNG as 8-bit sRGB RGB (`grey16` false) or as 16-bit grey (`grey16` true). Both fixture
// kinds are stored in exactly those formats and carry no gamma chunks, so libpng converts nothing.
bool readPng(const std::string& path, bool grey16, PngRaster& raster, std::string& error) {
    std::unique_ptr<png_image, PngImageFree> image(new png_image{});
    image->version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(image.get(), path.c_str())) {
        error = path + ": " + image->message;
        return false;
    }
    const png_uint_32 expected = grey16 ? PNG_FORMAT_LINEAR_Y : PNG_FORMAT_RGB;
    if (image->format != expected) {
        error = path + ": unexpected pixel format " + std::to_string(image->format);
        return false;
    }
    raster.width = static_cast<int>(image->width);
    raster.height = static_cast<int>(image->height);
    const size_t count = PNG_IMAGE_SIZE(*image) / (grey16 ? 2 : 1);
    if (grey16) {
        raster.samples.resize(count);
        if (!png_image_finish_read(image.get(), nullptr, raster.samples.data(), 0, nullptr)) {
            error = path + ": " + image->message;
            return false;
        }
    } else {
        std::vector<uint8_t> bytes(count);
        if (!png_image_finish_read(image.get(), nullptr, bytes.data(), 0, nullptr)) {
            error = path + ": " + image->message;
            return false;
        }
        raster.samples.assign(bytes.begin(), bytes.end());
    }
    return true;
}

// Reads a fixture and checks its size.
bool readFixture(const std::string& name, bool grey16, int height, int width, PngRaster& raster,
                 std::string& error) {
    if (!readPng(kDataDir + name, grey16, raster, error)) return false;
    if (raster.height != height || raster.width != width) {
        error = name + ": " + std::to_string(raster.width) + "x" + std::to_string(raster.height) +
                ", expected " + std::to_string(width) + "x" + std::to_string(height);
        return false;
    }
    return true;
}

// The model's input: RGB bytes / 255 in float32, NHWC.
bool loadInput(const std::string& name, int height, int width, std::vector<float>& rgb,
               std::string& error) {
    PngRaster raster;
    if (!readFixture(name, false, height, width, raster, error)) return false;
    rgb.resize(raster.samples.size());
    for (size_t i = 0; i < rgb.size(); ++i) {
        rgb[i] = static_cast<float>(raster.samples[i]) / 255.0f;
    }
    return true;
}

// Compares a [1,h,w,1] output with the golden matte; reports the worst pixel on failure.
void expectMatchesGolden(const Tensor& output, const std::string& goldenName, int height,
                         int width) {
    ASSERT_EQ(output.shape, (std::vector<int64_t>{1, height, width, 1}));
    ASSERT_EQ(output.data.size(), static_cast<size_t>(height) * width);
    PngRaster raster;
    std::string error;
    ASSERT_TRUE(readFixture(goldenName, true, height, width, raster, error)) << error;
    std::vector<double> golden(raster.samples.size());
    for (size_t i = 0; i < golden.size(); ++i) golden[i] = raster.samples[i] / 65535.0;
    double worst = 0.0;
    size_t worstAt = 0;
    size_t over = 0;
    for (size_t i = 0; i < golden.size(); ++i) {
        double diff = std::fabs(static_cast<double>(output.data[i]) - golden[i]);
        if (std::isnan(diff)) diff = INFINITY;
        if (diff > kTolerance) ++over;
        if (diff > worst) {
            worst = diff;
            worstAt = i;
        }
    }
    const auto allowed = static_cast<size_t>(kOutlierFraction * static_cast<double>(golden.size()));
    const bool ok = over == 0 || (over <= allowed && worst <= kOutlierTolerance);
    EXPECT_TRUE(ok) << goldenName << ": " << over << " pixels differ by more than " << kTolerance
                    << " (" << allowed << " may, by up to " << kOutlierTolerance << "); worst "
                    << worst << " at (y " << worstAt / width << ", x " << worstAt % width
                    << "): engine " << output.data[worstAt] << ", reference " << golden[worstAt];
    std::printf("%-40s max abs diff %.2e, %zu pixels over %.0e\n", goldenName.c_str(), worst, over,
                kTolerance);
}

struct RvmCase {
    std::string golden;  // golden files are <golden>_f<k>.png, k = frame
    std::vector<std::string> frames;
    int height;
    int width;
    float ratio;
    bool large = false;
};

std::vector<RvmCase> rvmCases() {
    const std::vector<std::string> astronaut(3, "astronaut_h257w193.png");
    const std::vector<std::string> messi(3, "messi_h193w257.png");
    return {
        {"rvm_astronaut_h257w193_r1", astronaut, 257, 193, 1.0f},
        {"rvm_astronaut_h257w193_r0.4", astronaut, 257, 193, 0.4f},
        {"rvm_messi_h193w257_r1", messi, 193, 257, 1.0f},
        {"rvm_messi_h193w257_r0.4", messi, 193, 257, 0.4f},
        {"rvm_street_h540w960_r0.4",
         {"street_h540w960_0.png", "street_h540w960_1.png", "street_h540w960_2.png"},
         540,
         960,
         0.4f,
         true},
        // Network long side 512.
        {"rvm_street_h540w960_r0.533",
         {"street_h540w960_0.png", "street_h540w960_1.png", "street_h540w960_2.png"},
         540,
         960,
         rvmDownsampleRatio(960, 512),
         true},
        // Video mode's accurate quality: network long side 640.
        {"rvm_street_h540w960_r0.667",
         {"street_h540w960_0.png", "street_h540w960_1.png", "street_h540w960_2.png"},
         540,
         960,
         rvmDownsampleRatio(960, 640),
         true},
        // Back to an earlier shape and ratio after the others: a stale plan would show here.
        {"rvm_astronaut_h257w193_r1", astronaut, 257, 193, 1.0f},
    };
}

TEST(GOLDEN_SUITE, RvmMatchesReferenceOverThreeRecurrentFrames) {
    std::string error;
    const EngineOptions options{.kernels = kKernels, .precision = Precision::fp32};
    std::unique_ptr<RvmModel> model = RvmModel::load(error, options);
    ASSERT_TRUE(model) << error;
    Tensor pha;
    std::vector<float> rgb;
    for (const RvmCase& c : rvmCases()) {
        if (!(c.large ? kLargeCases : kSmallCases)) continue;
        SCOPED_TRACE(c.golden);
        RvmState state;  // a new sequence starts from zero states
        for (size_t k = 0; k < c.frames.size(); ++k) {
            // A failed case ends its own sequence only: the other cases still report.
            if (!loadInput(c.frames[k], c.height, c.width, rgb, error) ||
                !model->run(rgb.data(), c.height, c.width, c.ratio, state, pha, nullptr, error)) {
                ADD_FAILURE() << "frame " << k << ": " << error;
                break;
            }
            expectMatchesGolden(pha, c.golden + "_f" + std::to_string(k) + ".png", c.height,
                                c.width);
        }
    }
}

#if !defined(FIGSPLIT_GOLDEN_REFERENCE_KERNELS)
// How far apart two mattes are.
struct MatteDifference {
    double worst = 0, mean = 0, fractionOver = 0;  // over kTolerance
};

MatteDifference difference(const std::vector<float>& a, const std::vector<double>& b) {
    MatteDifference d;
    size_t over = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        double e = std::fabs(static_cast<double>(a[i]) - b[i]);
        if (std::isnan(e)) e = INFINITY;
        d.worst = std::max(d.worst, e);
        d.mean += e;
        over += e > kTolerance ? 1 : 0;
    }
    d.mean /= static_cast<double>(a.size());
    d.fractionOver = static_cast<double>(over) / static_cast<double>(a.size());
    return d;
}

// The default plan, which on CPUs with matrix units runs chains of convolutions in bfloat16,
// against the same plan emulated (bfloat16-rounded weights and convolution inputs, fp32
// accumulation, the plain C++ kernel) and against TF.js's fp32 results. The two bfloat16 runs
// agree to within kTolerance at nearly every pixel; where a value's rounding to bfloat16 falls
// the other way (the kernels add in another order) rvm's recurrent state and guided filter carry
// the step of 2^-9 into alpha, so a few pixels in a hundred differ by more (up to about 0.04 at
// soft edges). A fault in the plan (a wrong layout, part or format) moves the mean by far more.
// On CPUs without bfloat16 convolutions the default plan is the fp32 one and all of this holds
// trivially.
constexpr double kBf16EmulatedMean = 2e-4;
constexpr double kBf16EmulatedFractionOver = 0.05;
constexpr double kBf16EmulatedWorst = 0.08;
// Against TF.js: the mean shift and the worst pixel bfloat16 costs on these pictures (measured
// up to 1.8e-3 and 0.063 on the small cases, at the downsampled ratio).
constexpr double kBf16ReferenceMean = 3e-3;
constexpr double kBf16ReferenceWorst = 0.1;

TEST(GOLDEN_SUITE, RvmBf16PlanMatchesItsEmulationAndStaysNearReference) {
    std::string error;
    std::unique_ptr<RvmModel> model = RvmModel::load(error);
    std::unique_ptr<RvmModel> emulated =
        RvmModel::load(error, EngineOptions{.precision = Precision::bf16Reference});
    ASSERT_TRUE(model && emulated) << error;
    std::printf("bfloat16 plan on this CPU: %s\n", bf16IsaName(bf16Isa()));
    Tensor pha, emulatedPha;
    std::vector<float> rgb;
    for (const RvmCase& c : rvmCases()) {
        if (!(c.large ? kLargeCases : kSmallCases)) continue;
        // The emulation runs its bfloat16 layers on the plain kernel: two small cases (both
        // ratios, both orientations) keep the quick build quick.
        if (!c.large && c.golden != "rvm_astronaut_h257w193_r1" &&
            c.golden != "rvm_messi_h193w257_r0.4")
            continue;
        SCOPED_TRACE(c.golden);
        RvmState state, emulatedState;
        for (size_t k = 0; k < c.frames.size(); ++k) {
            if (!loadInput(c.frames[k], c.height, c.width, rgb, error) ||
                !model->run(rgb.data(), c.height, c.width, c.ratio, state, pha, nullptr, error) ||
                !emulated->run(rgb.data(), c.height, c.width, c.ratio, emulatedState, emulatedPha,
                               nullptr, error)) {
                ADD_FAILURE() << "frame " << k << ": " << error;
                break;
            }
            ASSERT_EQ(pha.shape, emulatedPha.shape);
            const std::string name = c.golden + "_f" + std::to_string(k);
            const MatteDifference e = difference(
                pha.data, std::vector<double>(emulatedPha.data.begin(), emulatedPha.data.end()));
            EXPECT_LE(e.mean, kBf16EmulatedMean) << name;
            EXPECT_LE(e.fractionOver, kBf16EmulatedFractionOver) << name;
            EXPECT_LE(e.worst, kBf16EmulatedWorst) << name;
            PngRaster raster;
            ASSERT_TRUE(readFixture(name + ".png", true, c.height, c.width, raster, error))
                << error;
            std::vector<double> golden(raster.samples.size());
            for (size_t i = 0; i < golden.size(); ++i) golden[i] = raster.samples[i] / 65535.0;
            const MatteDifference r = difference(pha.data, golden);
            EXPECT_LE(r.mean, kBf16ReferenceMean) << name;
            EXPECT_LE(r.worst, kBf16ReferenceWorst) << name;
            std::printf(
                "%-32s bf16 plan: against its emulation max %.2e mean %.2e over %.2f %%; against "
                "TF.js max %.2e mean %.2e\n",
                name.c_str(), e.worst, e.mean, 100 * e.fractionOver, r.worst, r.mean);
        }
    }
}
#endif

#if !defined(FIGSPLIT_GOLDEN_LARGE)
TEST(GOLDEN_SUITE, SelfieMatchesReference) {
    std::string error;
    const EngineOptions options{.kernels = kKernels, .precision = Precision::fp32};
    std::unique_ptr<SelfieModel> model = SelfieModel::load(error, options);
    ASSERT_TRUE(model) << error;
    Tensor probability;
    std::vector<float> rgb;
    for (const std::string name : {"astronaut", "messi"}) {
        SCOPED_TRACE(name);
        if (!loadInput(name + "_h256w256.png", 256, 256, rgb, error) ||
            !model->run(rgb.data(), probability, error)) {
            ADD_FAILURE() << error;
            continue;
        }
        expectMatchesGolden(probability, "selfie_" + name + "_h256w256.png", 256, 256);
    }
}

// The detector's heads on two 416x416 pictures (a street with several small people, a portrait):
// per cell the person score and each side's distance distribution, against the reference's own
// outputs (through the graph's tail, which the engine does not run); then the boxes decoded from
// both, which must agree to a fraction of a pixel. In bfloat16 (CPUs with AMX) the values move by
// up to a few hundredths, and the same people must be found: as many boxes, each on its
// reference box.
struct DetectorPrecision {
    Precision precision;
    double valueTolerance, scoreTolerance;
    float boxIou;
};

TEST(GOLDEN_SUITE, NanodetHeadsMatchReference) {
    std::vector<DetectorPrecision> precisions = {{Precision::fp32, kTolerance, kTolerance, 0.99f}};
    if (runsBf16(bf16Isa())) precisions.push_back({Precision::automatic, 0.03, 0.02, 0.9f});
    for (const DetectorPrecision& p : precisions) {
        SCOPED_TRACE(p.precision == Precision::fp32 ? "fp32" : "bfloat16");
        std::string error;
        const EngineOptions options{.kernels = kKernels, .precision = p.precision};
        std::unique_ptr<PersonDetector> detector = PersonDetector::load(error, options);
        ASSERT_TRUE(detector) << error;
        constexpr int kSide = 416;
        constexpr int kCells = 52 * 52 + 26 * 26 + 13 * 13;
        constexpr int kValues = nanodet::kCellValues;
        for (const std::string name : {"street", "astronaut"}) {
            SCOPED_TRACE(name);
            PngRaster input, golden;
            const std::string size = "_h416w416.png";
            ASSERT_TRUE(readFixture(name + size, false, kSide, kSide, input, error)) << error;
            ASSERT_TRUE(readFixture("nanodet_" + name + size, true, kCells, kValues, golden, error))
                << error;
            RgbImage picture;
            picture.width = picture.height = kSide;
            picture.pixels.assign(input.samples.begin(), input.samples.end());
            ASSERT_TRUE(detector->runHeads(picture, 0, 0, kSide, kSide, error)) << error;
            std::vector<float> cells(static_cast<size_t>(kCells) * kValues);
            std::vector<float> reference(cells.size());
            for (size_t i = 0; i < reference.size(); ++i)
                reference[i] = golden.samples[i] / 65535.0f;
            int64_t row = 0;
            std::vector<PersonBox> ours, theirs;
            for (int level = 0; level < nanodet::kLevels; ++level) {
                const Tensor& head = detector->head(level);
                const int stride = nanodet::kStrides[level];
                const int64_t grid = kSide / stride;
                ASSERT_EQ(head.shape, (std::vector<int64_t>{1, grid, grid, 124}));
                for (int64_t c = 0; c < grid * grid; ++c, ++row) {
                    float* cell = cells.data() + row * kValues;
                    nanodet::cellFromLogits(head.data.data() + c * 124, cell);
                    const float* ref = reference.data() + row * kValues;
                    if (cell[0] >= 0.3f)
                        ours.push_back(nanodet::cellBox(cell, c % grid, c / grid, stride));
                    if (ref[0] >= 0.3f)
                        theirs.push_back(nanodet::cellBox(ref, c % grid, c / grid, stride));
                }
            }
            double worst = 0.0;
            size_t worstAt = 0;
            for (size_t i = 0; i < cells.size(); ++i) {
                const double diff = std::fabs(static_cast<double>(cells[i]) - reference[i]);
                if (!(diff <= worst)) {
                    worst = diff;
                    worstAt = i;
                }
            }
            EXPECT_LE(worst, p.valueTolerance)
                << "cell " << worstAt / kValues << ", value " << worstAt % kValues << ": engine "
                << cells[worstAt] << ", reference " << reference[worstAt];
            std::printf("nanodet %-10s %s max abs diff %.2e\n", name.c_str(),
                        p.precision == Precision::fp32 ? "fp32" : "bf16", worst);
            std::vector<char> scratch;
            nanodet::suppressOverlaps(ours, PersonDetector::kNmsIou, scratch);
            nanodet::suppressOverlaps(theirs, PersonDetector::kNmsIou, scratch);
            EXPECT_FALSE(theirs.empty());
            ASSERT_EQ(ours.size(), theirs.size());
            // Matched by overlap: two boxes of nearly equal scores may come in either order.
            for (const PersonBox& t : theirs) {
                const PersonBox* best = &ours[0];
                for (const PersonBox& o : ours)
                    if (nanodet::iou(o, t) > nanodet::iou(*best, t)) best = &o;
                EXPECT_GT(nanodet::iou(*best, t), p.boxIou)
                    << "reference box at " << t.x0 << "," << t.y0;
                EXPECT_NEAR(best->score, t.score, p.scoreTolerance);
            }
        }
    }
}
#endif

}  // namespace
}  // namespace figsplit::engine
