// Per-layer measurement behind the bfloat16 rule (src/platform/engine/precision.cpp): every
// convolution of rvm's plan at 960x540 (network long side 640 by default), on 1 and 2 threads,
// timed in the same run, interleaved repetition by repetition:
//   fp32     the fp32 plan's kernel for the layer (our Winograd kernel or oneDNN, as planned)
//   chain    oneDNN in bfloat16, bfloat16 input and output (the layer inside a bf16 chain)
//   in       bfloat16 input, fp32 output (the last layer of a chain)
//   out      fp32 input converted first, bfloat16 output (the first layer of a chain)
//   alone    fp32 input converted first, fp32 output (a layer on its own)
// Per layer the median ms of fp32 and each variant's ratio to it; then the totals. The ISA is
// oneDNN's effective one; --max-isa caps it (set before any other oneDNN call), e.g.
//   conv_precision_bench --max-isa avx512_core_bf16
// to measure the AVX-512 bfloat16 kernels on a machine that also has AMX. Options:
//   --side N        network long side (default 640)
//   --frames N      timed repetitions per layer (default 15, at least 5)
//   --threads "1 2"
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <oneapi/dnnl/dnnl.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/engine/model_file.h"
#include "platform/engine/plan.h"
#include "platform/engine/precision.h"
#include "platform/engine/wait_policy.h"
#include "platform/segmentation/embedded_models.h"
#include "platform/segmentation/working_size.h"

namespace {

using namespace figsplit::engine;

constexpr int kWarmUp = 3;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool capIsa(const std::string& name) {
    using dnnl::cpu_isa;
    const std::pair<const char*, cpu_isa> names[] = {
        {"avx2", cpu_isa::avx2},
        {"avx512_core", cpu_isa::avx512_core},
        {"avx512_core_vnni", cpu_isa::avx512_core_vnni},
        {"avx512_core_bf16", cpu_isa::avx512_core_bf16},
        {"avx512_core_amx", cpu_isa::avx512_core_amx}};
    for (const auto& [n, isa] : names)
        if (name == n) {
            dnnl::set_max_cpu_isa(isa);
            return true;
        }
    return false;
}

// Small random values (no denormals, no NaN) in every float of `data`.
void fill(float* data, int64_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (int64_t k = 0; k < count; ++k) data[k] = value(random);
}

struct Layer {
    std::string text;
    double fp32 = 0, chain = 0, in = 0, out = 0, alone = 0;
};

}  // namespace

int main(int argc, char** argv) {
    figsplit::chooseOpenMpWaiting(argv);
    int side = 640, frames = 15;
    std::vector<int> threads = {1, 2};
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--max-isa" && k + 1 < argc) {
            if (!capIsa(argv[++k])) {
                std::fprintf(stderr, "conv_precision_bench: unknown ISA %s\n", argv[k]);
                return 1;
            }
        } else if (a == "--side" && k + 1 < argc) {
            side = std::max(32, std::atoi(argv[++k]));
        } else if (a == "--frames" && k + 1 < argc) {
            frames = std::max(5, std::atoi(argv[++k]));
        } else if (a == "--threads" && k + 1 < argc) {
            threads.clear();
            std::istringstream in(argv[++k]);
            for (int t = 0; in >> t;) threads.push_back(t);
        } else {
            std::fprintf(stderr,
                         "usage: conv_precision_bench [--max-isa ISA] [--side N] [--frames N] "
                         "[--threads \"1 2\"]\n");
            return 1;
        }
    }
    std::printf("oneDNN ISA %s (bfloat16 rule row: %s)\n", cpuIsaName().c_str(),
                bf16IsaName(bf16Isa()));
    const figsplit::ModelBytes bytes = figsplit::embeddedModel(figsplit::ModelKind::rvm);
    ModelFile model;
    std::string error;
    if (!readModelFile(bytes.json, bytes.weights, model, error)) {
        std::fprintf(stderr, "conv_precision_bench: %s\n", error.c_str());
        return 1;
    }
    const int64_t height = 540, width = 960;
    Value ratio = Value::scalarFloat(figsplit::rvmDownsampleRatio(width, side));
    std::vector<FeedInfo> feeds = {{"src", {1, height, width, 3}, false, nullptr}};
    for (const char* name : {"r1i", "r2i", "r3i", "r4i"})
        feeds.push_back({name, {1, 1, 1, 1}, true});
    feeds.push_back({"downsample_ratio", {}, false, &ratio});
    const std::vector<std::string> outputs = {"Identity_1:0", "Identity_2:0", "Identity_3:0",
                                              "Identity_4:0", "Identity_5:0"};
    dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);

    for (int t : threads) {
        omp_set_num_threads(t);
        EngineOptions options;
        options.precision = Precision::fp32;
        Plan plan;
        PlanShared shared;
        std::vector<const Value*> constantsRead;
        if (!buildPlan(model, feeds, outputs, options, engine, shared, plan, constantsRead, error,
                       /*keepOps=*/true)) {
            std::fprintf(stderr, "conv_precision_bench: %s\n", error.c_str());
            return 1;
        }
        fill(plan.arena.get(), plan.arenaFloats, 7);
        std::vector<float> input(static_cast<size_t>(height * width * 3));
        fill(input.data(), static_cast<int64_t>(input.size()), 11);
        std::vector<float> state(1, 0.0f);
        RunContext context;
        context.inputs = {input.data(), state.data(), state.data(), state.data(), state.data()};
        context.inputShapes = {
            feeds[0].shape, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}};
        context.stream = &stream;
        auto scratch = std::make_shared<Bf16Scratch>();
        std::vector<Layer> layers;
        size_t step = 0;
        for (const PlanOp& op : plan.ops) {
            if (op.removed) continue;
            Step& fp32 = *plan.steps[step++];
            if (op.kind != PlanOp::Kind::conv) continue;
            const ConvSpec& s = op.conv;
            Layer layer;
            char text[160];
            std::snprintf(text, sizeof text, "%-24s %3lldx%-3lld %4lld->%-4lld k%lldx%lld s%lld%s",
                          op.label.substr(0, 24).c_str(), static_cast<long long>(s.inH),
                          static_cast<long long>(s.inW), static_cast<long long>(s.inC),
                          static_cast<long long>(s.outC), static_cast<long long>(s.kernelH),
                          static_cast<long long>(s.kernelW), static_cast<long long>(s.strideH),
                          s.kind == ConvSpec::Kind::depthwise ? " dw" : "");
            layer.text = text;
            // The bfloat16 variants run on whole tensors of their own.
            const int64_t inCount = s.batch * s.inH * s.inW * s.inC;
            const int64_t outCount = s.batch * s.outH * s.outW * s.outC;
            std::vector<float> src(static_cast<size_t>(inCount)),
                dst(static_cast<size_t>(outCount));
            fill(src.data(), inCount, 3);
            std::vector<std::vector<float>> adds(static_cast<size_t>(s.addInputs()),
                                                 std::vector<float>(dst.size(), 0.5f));
            std::vector<const float*> addPointers;
            for (const auto& a : adds) addPointers.push_back(a.data());
            std::vector<std::unique_ptr<FastConv>> variants;
            bool bf16 = s.kind != ConvSpec::Kind::transposed;
            try {
                if (bf16)
                    for (const ConvPrecision p :
                         {ConvPrecision{true, true, true}, ConvPrecision{true, true, false},
                          ConvPrecision{true, false, true}, ConvPrecision{true, false, false}})
                        variants.push_back(
                            std::make_unique<FastConv>(s, engine, nullptr, p, scratch));
            } catch (const dnnl::error&) {
                bf16 = false;
            }
            // Bfloat16 inputs: the fp32 input's bits reused (values of similar range).
            std::vector<uint16_t> srcBf16(src.size());
            for (size_t k = 0; k < src.size(); ++k) srcBf16[k] = toBf16(src[k]);
            std::vector<std::function<void()>> runs = {[&] {
                std::string e;
                fp32.run(context, e);
                stream.wait();
            }};
            if (bf16)
                for (size_t v = 0; v < variants.size(); ++v)
                    runs.push_back([&, v] {
                        const void* in = v < 2 ? static_cast<const void*>(srcBf16.data())
                                               : static_cast<const void*>(src.data());
                        variants[v]->run(in, addPointers.data(), dst.data(), stream);
                        stream.wait();
                    });
            std::vector<std::vector<double>> ms(runs.size());
            for (int r = 0; r < kWarmUp + frames; ++r)
                for (size_t v = 0; v < runs.size(); ++v) {
                    const auto start = std::chrono::steady_clock::now();
                    runs[v]();
                    const double spent = std::chrono::duration<double, std::milli>(
                                             std::chrono::steady_clock::now() - start)
                                             .count();
                    if (r >= kWarmUp) ms[v].push_back(spent);
                }
            layer.fp32 = median(ms[0]);
            if (bf16) {
                layer.chain = median(ms[1]);
                layer.in = median(ms[2]);
                layer.out = median(ms[3]);
                layer.alone = median(ms[4]);
            }
            layers.push_back(layer);
        }
        std::printf(
            "\n%d thread%s, network side %d: ms fp32, then ratio to it: chain in out alone\n", t,
            t == 1 ? "" : "s", side);
        Layer total;
        for (const Layer& l : layers) {
            if (l.chain > 0)
                std::printf("  %-58s %7.3f  %5.2f %5.2f %5.2f %5.2f\n", l.text.c_str(), l.fp32,
                            l.chain / l.fp32, l.in / l.fp32, l.out / l.fp32, l.alone / l.fp32);
            else
                std::printf("  %-58s %7.3f  (fp32 only)\n", l.text.c_str(), l.fp32);
            total.fp32 += l.fp32;
            total.chain += l.chain > 0 ? l.chain : l.fp32;
            total.alone += l.alone > 0 ? l.alone : l.fp32;
        }
        std::printf(
            "  total %.2f ms fp32; every layer in a chain %.2f (%.2fx), every layer alone "
            "%.2f (%.2fx)\n",
            total.fp32, total.chain, total.chain / total.fp32, total.alone,
            total.alone / total.fp32);
    }
    return 0;
}
