// The graph engine on the models: rvm at 960x540 with the network's long side at 640, 512 and 320
// (video mode's accurate quality, the photo size, balanced quality), selfie at 256x256, and the
// person detector (nanodet, 416x416 per run; and one detection, whole picture plus two tiles, on
// a 960x540 picture), on 1 and 2 threads. The first line names oneDNN's ISA and the row of the
// bfloat16 rule it selects.
//
// Each configuration runs three plans side by side, frame about frame: the engine's default
// ("auto": bfloat16 convolutions where this CPU gains from them), the fp32 plan (stride-1 3x3
// convolutions on our Winograd kernel) and every convolution on oneDNN's direct fp32 kernel (the
// older path). Rotating frames exposes all to the same load from other processes; the ratios of
// their medians, and of their median CPU time per frame, are the figures to read. Per plan: min /
// median / max ms per frame over the timed frames (after a warm-up), frames per second, and the
// time per operator type from a separate profiled run. rvm's peak memory is measured in a child
// process that does nothing else.
//
// A second baseline, run in the same invocation, is the reference implementation of the models
// (TensorFlow.js, WASM backend) timed by bench/engine_baseline.sh; each line of the form
//   tfjs <model> <H>x<W> ratio <r|-> threads <n> median_ms <ms> min_ms <ms>
// that the baseline command prints is matched to the engine's configuration and the speed-up
// printed. Options:
//   --frames N          timed frames per configuration (default 30, at least 20)
//   --threads "1 2"     thread counts
//   --baseline-cmd CMD  the baseline command (default: bench/engine_baseline.sh of the source tree)
//   --no-baseline       engine figures only
//   --only MODEL        one model's configurations only (rvm, selfie or nanodet)
//   --rvm-side N        rvm at network side N only (no baseline, no memory figure)
//   --max-isa ISA       caps oneDNN's ISA first (avx2, avx512_core, avx512_core_bf16,
//                       avx512_core_amx): an AMX machine measures the AVX-512 bfloat16 row
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/engine/precision.h"
#include "platform/engine/wait_policy.h"
#include "platform/segmentation/embedded_models.h"
#include "platform/segmentation/person_detector.h"
#include "platform/segmentation/rvm_model.h"
#include "platform/segmentation/selfie_model.h"
#include "platform/segmentation/working_size.h"

namespace {

using namespace figsplit::engine;
using figsplit::ModelKind;
using figsplit::PersonBox;
using figsplit::PersonDetector;
using figsplit::RgbImage;
using figsplit::RvmModel;
using figsplit::RvmState;
using figsplit::SelfieModel;

constexpr int kWarmUp = 3;

struct Config {
    ModelKind kind;
    const char* name;
    int64_t height, width;
    int64_t networkSide;  // rvm: the downsampled long side (0: selfie, nanodet)
    float ratio() const {
        return kind == ModelKind::rvm ? figsplit::rvmDownsampleRatio(width, networkSide) : 1.0f;
    }
};

const Config kConfigs[] = {{ModelKind::rvm, "rvm", 540, 960, 640},
                           {ModelKind::rvm, "rvm", 540, 960, 512},
                           {ModelKind::rvm, "rvm", 540, 960, 320},
                           {ModelKind::selfie, "selfie", 256, 256, 0},
                           {ModelKind::nanodet, "nanodet", 416, 416, 0}};

// A picture-like input: smooth gradients with a bright blob and a little deterministic noise.
std::vector<float> makeInput(int64_t height, int64_t width) {
    std::vector<float> rgb(static_cast<size_t>(height * width * 3));
    uint32_t seed = 12345;
    for (int64_t y = 0; y < height; ++y)
        for (int64_t x = 0; x < width; ++x) {
            const double dx = (x - width * 0.45) / (width * 0.15),
                         dy = (y - height * 0.5) / (height * 0.35);
            const double blob = std::exp(-(dx * dx + dy * dy));
            for (int c = 0; c < 3; ++c) {
                seed = seed * 1664525u + 1013904223u;
                const double noise = ((seed >> 8) & 0xFF) / 255.0 * 0.05;
                const double v = 0.25 + 0.4 * blob +
                                 0.2 * (c == 0 ? double(x) / width : double(y) / height) + noise;
                rgb[(y * width + x) * 3 + c] = static_cast<float>(std::min(v, 1.0));
            }
        }
    return rgb;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// The same picture as 8-bit RGB, for the detector.
RgbImage makePicture(int64_t height, int64_t width) {
    const std::vector<float> rgb = makeInput(height, width);
    RgbImage picture;
    picture.width = width;
    picture.height = height;
    picture.pixels.resize(rgb.size());
    for (size_t k = 0; k < rgb.size(); ++k)
        picture.pixels[k] = static_cast<uint8_t>(std::lround(rgb[k] * 255.0f));
    return picture;
}

struct Timing {
    double min = 0, median = 0, max = 0;
};

Timing summarise(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const size_t n = ms.size();
    return {ms.front(), n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2, ms.back()};
}

// One of the models with its run helper.
struct Network {
    std::unique_ptr<RvmModel> rvm;
    std::unique_ptr<SelfieModel> selfie;
    std::unique_ptr<PersonDetector> detector;
    RgbImage picture;  // the detector's input

    bool load(const Config& c, std::string& error, EngineOptions options = {}) {
        if (c.kind == ModelKind::rvm) {
            rvm = RvmModel::load(error, options);
            return rvm != nullptr;
        }
        if (c.kind == ModelKind::nanodet) {
            picture = makePicture(c.height, c.width);
            detector = PersonDetector::load(error, options);
            return detector != nullptr;
        }
        selfie = SelfieModel::load(error, options);
        return selfie != nullptr;
    }
    Model& model() { return rvm ? rvm->model() : detector ? detector->model() : selfie->model(); }
};

// One run of the network (for the detector: its input conversion and network, no decoding).
bool runOnce(Network& network, const Config& c, const std::vector<float>& input, RvmState& state,
             Tensor& out, std::string& error) {
    if (c.kind == ModelKind::rvm)
        return network.rvm->run(input.data(), c.height, c.width, c.ratio(), state, out, nullptr,
                                error);
    if (c.kind == ModelKind::nanodet)
        return network.detector->runHeads(network.picture, 0, 0, c.width, c.height, error);
    return network.selfie->run(input.data(), out, error);
}

// The detector against rvm at network side 640 on a 960x540 frame (video mode's accurate
// quality), frame about frame so that both see the same load: one run of the network (416x416),
// one whole detection on a 960x540 picture (the whole picture and two square tiles: three runs,
// decoding and suppression), one rvm frame. Prints min / median / max ms of each and the ratios
// to rvm's median and per-frame.
bool measureDetection(int frames) {
    std::string error;
    std::unique_ptr<PersonDetector> detector = PersonDetector::load(error);
    std::unique_ptr<RvmModel> rvm = detector ? RvmModel::load(error) : nullptr;
    if (!rvm) {
        std::fprintf(stderr, "engine_bench: %s\n", error.c_str());
        return false;
    }
    const RgbImage picture = makePicture(540, 960);
    const RgbImage square = makePicture(416, 416);
    const std::vector<float> frame = makeInput(540, 960);
    const float ratio = figsplit::rvmDownsampleRatio(960, 640);
    RvmState state;
    Tensor pha;
    std::vector<PersonBox> boxes;
    std::vector<double> ms[3];
    for (int k = 0; k < kWarmUp + frames; ++k) {
        double spent[3];
        for (int step = 0; step < 3; ++step) {
            const int which = (k + step) % 3;  // who goes first rotates
            const auto start = std::chrono::steady_clock::now();
            const bool ok =
                which == 0   ? detector->runHeads(square, 0, 0, 416, 416, error)
                : which == 1 ? detector->detect(picture, 0.4f, boxes, error)
                             : rvm->run(frame.data(), 540, 960, ratio, state, pha, nullptr, error);
            if (!ok) {
                std::fprintf(stderr, "engine_bench: %s\n", error.c_str());
                return false;
            }
            spent[which] = millisecondsSince(start);
        }
        if (k >= kWarmUp)
            for (int w = 0; w < 3; ++w) ms[w].push_back(spent[w]);
    }
    const char* names[3] = {"nanodet run 416x416", "detect 960x540 (whole + 2 tiles)",
                            "rvm 960x540 network side 640"};
    Timing t[3];
    for (int w = 0; w < 3; ++w) {
        t[w] = summarise(ms[w]);
        std::printf("  %-34s min %.1f median %.1f max %.1f ms\n", names[w], t[w].min, t[w].median,
                    t[w].max);
    }
    for (int w = 0; w < 2; ++w) {
        std::vector<double> pairs;
        for (size_t k = 0; k < ms[w].size(); ++k) pairs.push_back(ms[w][k] / ms[2][k]);
        std::printf("  %s / rvm at 640: medians %.2f, per-frame median %.2f\n", names[w],
                    t[w].median / t[2].median, summarise(pairs).median);
    }
    return true;
}

double processCpuMilliseconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Prints the time per operator type of one plan, from a profiled model (it waits after every
// operator, so it runs a little slower than the timed one).
bool printBreakdown(const Config& c, const EngineOptions& options, int frames,
                    const std::vector<float>& input) {
    std::string error;
    EngineOptions profiled = options;
    profiled.profile = true;
    Network probe;
    if (!probe.load(c, error, profiled)) {
        std::fprintf(stderr, "engine_bench: %s\n", error.c_str());
        return false;
    }
    RvmState state;
    Tensor out;
    for (int k = 0; k < kWarmUp; ++k) runOnce(probe, c, input, state, out, error);
    probe.model().resetProfile();
    const int profiledFrames = std::max(5, frames / 4);
    for (int k = 0; k < profiledFrames; ++k) runOnce(probe, c, input, state, out, error);
    std::vector<OpTime> ops = probe.model().profile();
    std::sort(ops.begin(), ops.end(),
              [](const OpTime& a, const OpTime& b) { return a.milliseconds > b.milliseconds; });
    double total = 0;
    for (const OpTime& t : ops) total += t.milliseconds;
    std::printf("    by operator (profiled, %.1f ms per frame):\n", total / profiledFrames);
    for (const OpTime& t : ops) {
        if (t.calls == 0) continue;
        std::printf("      %-34s %4lld per frame %8.2f ms %5.1f %%\n", t.op.c_str(),
                    static_cast<long long>(t.calls / profiledFrames),
                    t.milliseconds / profiledFrames, 100.0 * t.milliseconds / total);
    }
    std::printf("    tensor arena %.1f MB\n",
                static_cast<double>(probe.model().workingBytes()) / (1 << 20));
    return true;
}

// The plans of a configuration: the engine's default (bfloat16 convolutions where this CPU gains
// from them, fp32 elsewhere), the fp32 plan (3x3 convolutions on Winograd), and every
// convolution on oneDNN's direct fp32 kernel.
struct Variant {
    const char* name;
    EngineOptions options;
};
const Variant kVariants[] = {
    {"auto", EngineOptions{}},
    {"fp32", EngineOptions{.precision = Precision::fp32}},
    {"direct", EngineOptions{.winograd = false, .precision = Precision::fp32}}};
constexpr int kVariantCount = 3;

// Times the plans of one configuration on the current thread count, frame about frame; fills
// `timing` (one per variant) and prints each plan's breakdown.
bool measure(const Config& c, int frames, Timing (&timing)[kVariantCount]) {
    std::string error;
    const std::vector<float> input = makeInput(c.height, c.width);
    Network models[kVariantCount];
    RvmState states[kVariantCount];
    Tensor out;
    std::vector<double> ms[kVariantCount], cpu[kVariantCount];
    for (int v = 0; v < kVariantCount; ++v) {
        if (!models[v].load(c, error, kVariants[v].options)) {
            std::fprintf(stderr, "engine_bench: %s\n", error.c_str());
            return false;
        }
        for (int k = 0; k < kWarmUp; ++k)
            if (!runOnce(models[v], c, input, states[v], out, error)) {
                std::fprintf(stderr, "engine_bench: %s\n", error.c_str());
                return false;
            }
    }
    for (int k = 0; k < frames; ++k)
        for (int step = 0; step < kVariantCount; ++step) {
            const int v = (k + step) % kVariantCount;  // who goes first rotates too
            const auto start = std::chrono::steady_clock::now();
            const double cpuStart = processCpuMilliseconds();
            runOnce(models[v], c, input, states[v], out, error);
            ms[v].push_back(millisecondsSince(start));
            cpu[v].push_back(processCpuMilliseconds() - cpuStart);
        }
    for (int v = 0; v < kVariantCount; ++v) {
        timing[v] = summarise(ms[v]);
        std::printf("  %-8s %d frames: min %.1f median %.1f max %.1f ms, %.1f fps\n",
                    kVariants[v].name, frames, timing[v].min, timing[v].median, timing[v].max,
                    1000.0 / timing[v].median);
    }
    // Per-frame ratios, paired (each pair ran back to back under the same load).
    auto ratio = [&](int a, int b) {
        std::vector<double> ratios;
        for (int k = 0; k < frames; ++k) ratios.push_back(ms[a][k] / ms[b][k]);
        std::printf("  %s / %s: medians %.3f, mins %.3f, per-frame pairs median %.3f\n",
                    kVariants[a].name, kVariants[b].name, timing[a].median / timing[b].median,
                    timing[a].min / timing[b].min, summarise(ratios).median);
    };
    ratio(0, 1);
    ratio(1, 2);
    // CPU time (all threads, idle spinning included) is less disturbed by other processes on a
    // shared machine than the wall clock.
    std::printf("  CPU ms per frame, median:");
    for (int v = 0; v < kVariantCount; ++v)
        std::printf(" %s %.1f", kVariants[v].name, summarise(cpu[v]).median);
    std::printf("; auto / fp32 %.3f\n", summarise(cpu[0]).median / summarise(cpu[1]).median);
    std::fflush(stdout);
    for (int v = 0; v < kVariantCount; ++v) {
        std::printf("  %s plan\n", kVariants[v].name);
        if (!printBreakdown(c, kVariants[v].options, frames, input)) return false;
    }
    return true;
}

bool capIsa(const std::string& name) {
    using dnnl::cpu_isa;
    const std::pair<const char*, cpu_isa> names[] = {
        {"avx2", cpu_isa::avx2},
        {"avx512_core", cpu_isa::avx512_core},
        {"avx512_core_bf16", cpu_isa::avx512_core_bf16},
        {"avx512_core_amx", cpu_isa::avx512_core_amx}};
    for (const auto& [n, isa] : names)
        if (name == n) return dnnl::set_max_cpu_isa(isa) == dnnl::status::success;
    return false;
}

long peakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Child mode: load rvm, run a few frames at 960x540 (network side 512), print the peak resident
// size.
int memoryChild() {
    const long before = peakKilobytes();
    std::string error;
    const Config& c = kConfigs[0];
    const std::vector<float> input = makeInput(c.height, c.width);
    std::unique_ptr<RvmModel> model = RvmModel::load(error);
    if (!model) return 1;
    RvmState state;
    Tensor pha;
    for (int k = 0; k < 5; ++k)
        if (!model->run(input.data(), c.height, c.width, c.ratio(), state, pha, nullptr, error))
            return 1;
    std::printf("%ld %ld\n", before, peakKilobytes());
    return 0;
}

struct Baseline {
    std::string model;
    int threads = 0;
    double median = 0, min = 0;
};

std::vector<Baseline> runBaseline(const std::string& command) {
    std::vector<Baseline> lines;
    std::printf("baseline: %s\n", command.c_str());
    std::fflush(stdout);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return lines;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::fputs(buffer, stdout);
        std::istringstream in(buffer);
        std::string tag, size, ratioWord, ratio, threadsWord, medianWord, minWord;
        Baseline b;
        if (in >> tag >> b.model >> size >> ratioWord >> ratio >> threadsWord >> b.threads >>
                medianWord >> b.median >> minWord >> b.min &&
            tag == "tfjs")
            lines.push_back(b);
    }
    pclose(pipe);
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    // Idle workers wait as they do in figsplit itself.
    figsplit::chooseOpenMpWaiting(argv);
    int frames = 30;
    std::vector<int> threadCounts = {1, 2};
    std::string baselineCommand = std::string(FIGSPLIT_SOURCE_DIR) + "/bench/engine_baseline.sh";
    bool baseline = true;
    std::string only;
    int64_t onlySide = 0;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--memory-child") return memoryChild();
        if (a == "--max-isa" && k + 1 < argc) {
            // Before any other oneDNN call, or it has no effect.
            if (!capIsa(argv[++k])) {
                std::fprintf(stderr, "engine_bench: unknown ISA %s\n", argv[k]);
                return 1;
            }
        } else if (a == "--rvm-side" && k + 1 < argc) {
            onlySide = std::atoi(argv[++k]);
            baseline = false;
        } else if (a == "--frames" && k + 1 < argc) {
            frames = std::max(20, std::atoi(argv[++k]));
        } else if (a == "--threads" && k + 1 < argc) {
            threadCounts.clear();
            std::istringstream in(argv[++k]);
            for (int n; in >> n;) threadCounts.push_back(n);
        } else if (a == "--baseline-cmd" && k + 1 < argc) {
            baselineCommand = argv[++k];
        } else if (a == "--no-baseline") {
            baseline = false;
        } else if (a == "--only" && k + 1 < argc) {
            only = argv[++k];
        } else {
            std::fprintf(stderr,
                         "usage: engine_bench [--frames N] [--threads \"1 2\"] [--baseline-cmd "
                         "CMD] [--no-baseline] [--only rvm|selfie|nanodet] [--rvm-side N] "
                         "[--max-isa ISA]\n");
            return 2;
        }
    }
    std::printf("oneDNN ISA %s; bfloat16 rule row: %s\n", cpuIsaName().c_str(),
                bf16IsaName(bf16Isa()));

    // Peak memory first, in a process of its own.
    const std::string child = std::string(argv[0]) + " --memory-child";
    if (FILE* pipe = onlySide > 0 ? nullptr : popen(child.c_str(), "r")) {
        long before = 0, peak = 0;
        if (std::fscanf(pipe, "%ld %ld", &before, &peak) == 2)
            std::printf(
                "rvm 960x540 network side 512: peak resident %.1f MB (%.1f MB before loading the "
                "model)\n",
                peak / 1024.0, before / 1024.0);
        pclose(pipe);
    }

    struct Result {
        std::string model;
        int threads;
        Timing timing;  // the default (Winograd) plan
    };
    std::vector<Result> results;
    for (int n : threadCounts) {
        setThreadCount(n);
        for (const Config& c : kConfigs) {
            if (!only.empty() && only != c.name) continue;
            if (onlySide > 0 && (c.kind != ModelKind::rvm || c.networkSide != onlySide)) continue;
            if (c.kind == ModelKind::rvm)
                std::printf("engine rvm %lldx%lld network side %lld (ratio %.6f) threads %d\n",
                            static_cast<long long>(c.height), static_cast<long long>(c.width),
                            static_cast<long long>(c.networkSide), c.ratio(), n);
            else
                std::printf("engine %s %lldx%lld threads %d\n", c.name,
                            static_cast<long long>(c.height), static_cast<long long>(c.width), n);
            Timing t[kVariantCount];
            if (!measure(c, frames, t)) return 1;
            if (c.kind == ModelKind::nanodet && !measureDetection(frames)) return 1;
            // The TF.js baseline measures rvm at one ratio only: network side 512.
            if (c.kind != ModelKind::rvm || c.networkSide == 512)
                results.push_back({c.name, n, t[0]});
        }
    }
    if (!baseline) return 0;
    const std::vector<Baseline> lines = runBaseline(baselineCommand);
    if (lines.empty()) {
        std::printf("no baseline figures: speed-ups not computed\n");
        return 0;
    }
    std::printf("speed-up over the baseline (its time / the engine's):\n");
    for (const Result& r : results)
        for (const Baseline& b : lines)
            if (b.model == r.model && b.threads == r.threads)
                std::printf(
                    "  %-6s threads %d: median %.1f vs %.1f ms = %.1fx, min %.1f vs %.1f ms = "
                    "%.1fx\n",
                    r.model.c_str(), r.threads, r.timing.median, b.median,
                    b.median / r.timing.median, r.timing.min, b.min, b.min / r.timing.min);
    return 0;
}
