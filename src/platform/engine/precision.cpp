#include "platform/engine/precision.h"

#include <oneapi/dnnl/dnnl.hpp>

#include "platform/engine/ops/resize_bilinear.h"
#include "platform/engine/ops/winograd_conv.h"
#include "platform/engine/plan.h"

namespace figsplit::engine {

Bf16Isa bf16Isa() {
    using dnnl::cpu_isa;
    switch (dnnl::get_effective_cpu_isa()) {
        case cpu_isa::avx512_core_amx:
            return Bf16Isa::amx;
        case cpu_isa::avx512_core_bf16:
            return Bf16Isa::avx512Bf16;
        default:
            return Bf16Isa::none;
    }
}

const char* bf16IsaName(Bf16Isa isa) {
    switch (isa) {
        case Bf16Isa::amx:
            return "amx";
        case Bf16Isa::avx512Bf16:
            return "avx512_bf16";
        case Bf16Isa::none:
            break;
    }
    return "none";
}

std::string cpuIsaName() {
    using dnnl::cpu_isa;
    switch (dnnl::get_effective_cpu_isa()) {
        case cpu_isa::avx512_core_amx:
            return "avx512_core_amx";
        case cpu_isa::avx512_core_bf16:
            return "avx512_core_bf16";
        case cpu_isa::avx512_core_vnni:
            return "avx512_core_vnni";
        case cpu_isa::avx512_core:
            return "avx512_core";
        case cpu_isa::avx2_vnni:
            return "avx2_vnni";
        case cpu_isa::avx2:
            return "avx2";
        case cpu_isa::avx:
            return "avx";
        case cpu_isa::sse41:
            return "sse41";
        default:
            return "other";
    }
}

bool runsBf16(Bf16Isa isa) {
    // AVX-512 bfloat16 without matrix units: oneDNN's bfloat16 convolutions measured slower than
    // its fp32 ones on every layer shape of rvm, in a chain or not.
    return isa == Bf16Isa::amx;
}

Bf16Use bf16Use(Bf16Isa isa, const ConvSpec& s, bool winograd) {
    if (!runsBf16(isa)) return Bf16Use::never;
    // A 3-channel input (the picture) gains nothing; transposed convolutions have no kernel of
    // the kind; layers on a few pixels (a squeeze-excitation's on the channel means) cost the
    // same either way.
    if (s.kind == ConvSpec::Kind::transposed || s.inC < 8 || s.outH * s.outW < 64)
        return Bf16Use::never;
    // No AMX kernel for depthwise: slower than fp32 alone, still cheaper than converting around
    // it inside a chain.
    if (s.kind == ConvSpec::Kind::depthwise) return Bf16Use::inChain;
    if (winograd && WinogradConv::supports(s)) {
        // Against our Winograd kernel, measured on rvm's decoder at network side 640 (output
        // channels padded to whole tiles of 16 by the bfloat16 step): the matrix units win on
        // every layer from 16 output channels, even converting an fp32 input, except those
        // reading 40 channels (90x160, 40 -> 40 and 40 -> 20: 2.1 and 1.9 ms against 1.1 and
        // 0.8 ms on Winograd).
        return s.outC >= 16 && s.inC != 40 ? Bf16Use::wherever : Bf16Use::never;
    }
    // Tiny 1x1 layers gain only when their input needs no conversion (rvm's last, 16 -> 4 at
    // 360x640: 0.8 ms in fp32 reading fp32, 0.4 ms reading bfloat16).
    return s.inC * s.outC <= 256 ? Bf16Use::fromChain : Bf16Use::wherever;
}

namespace {

// A convolution the bfloat16 step runs (ops/conv.cpp): any input parts, several output parts
// only for a dense one without residual adds, no second convolution fused into it.
bool runsOnBf16Step(const PlanOp& op) {
    if (op.removed || op.kind != PlanOp::Kind::conv || op.projected ||
        op.conv.kind == ConvSpec::Kind::transposed)
        return false;
    return op.outputs.size() == 1 ||
           (op.conv.kind == ConvSpec::Kind::dense && op.conv.addInputs() == 0);
}

// Input `input` of a convolution is one of the parts its image is joined from (not a residual
// add's operand, which is read in fp32).
bool imagePart(const PlanOp& op, size_t input) {
    return input + static_cast<size_t>(op.conv.addInputs()) < op.inputs.size();
}

// A resize whose kernel writes bfloat16 as readily as fp32 (oneDNN's resampling).
bool resizeWritesBf16(const PlanOp& op) {
    return !op.removed && op.kind == PlanOp::Kind::resize && FastResize::supports(op.resize);
}

}  // namespace

void assignPrecisions(Plan& plan, Bf16Isa isa, bool winograd) {
    if (isa == Bf16Isa::none) return;
    // A 3x3 convolution that absorbed the 1x1 after it (our Winograd kernel projects each output
    // pixel) and gains from bfloat16 runs alone again, the 1x1 after it.
    for (PlanOp& op : plan.ops) {
        if (op.removed || !op.projected || op.projection < 0 ||
            bf16Use(isa, op.conv, winograd) != Bf16Use::wherever)
            continue;
        PlanOp& projection = plan.ops[static_cast<size_t>(op.projection)];
        op.outputs = {projection.inputs[0].tensor};
        op.projected = false;
        op.secondConv = ConvSpec();
        op.label.erase(op.label.rfind(" + 1x1"));
        projection.removed = false;
    }
    const size_t tensorCount = plan.tensors.size();
    std::vector<Bf16Use> use(plan.ops.size(), Bf16Use::never);
    for (size_t k = 0; k < plan.ops.size(); ++k)
        if (runsOnBf16Step(plan.ops[k])) use[k] = bf16Use(isa, plan.ops[k].conv, winograd);

    // Storage a tensor shares with no other (no views, not fed, not requested), its producer and
    // its readers.
    std::vector<char> own(tensorCount, 1);
    for (size_t t = 0; t < tensorCount; ++t) {
        const TensorDesc& d = plan.tensors[t];
        if (d.root != static_cast<int>(t)) own[t] = own[d.root] = 0;
        if (d.input >= 0) own[t] = 0;
    }
    for (const PlanOutput& o : plan.outputs)
        if (o.tensor >= 0) own[plan.tensors[o.tensor].root] = 0;
    std::vector<int> producer(tensorCount, -1);
    std::vector<std::vector<std::pair<int, int>>> readers(tensorCount);
    for (size_t k = 0; k < plan.ops.size(); ++k) {
        const PlanOp& op = plan.ops[k];
        if (op.removed) continue;
        for (int o : op.outputs) producer[o] = static_cast<int>(k);
        for (size_t i = 0; i < op.inputs.size(); ++i)
            if (op.inputs[i].tensor >= 0)
                readers[op.inputs[i].tensor].emplace_back(static_cast<int>(k), static_cast<int>(i));
    }

    // Tensors between bfloat16 convolutions, then convolutions that may only run in a chain but
    // lost one of their ends; repeated until nothing changes (each round only removes).
    std::vector<char> bf16(tensorCount, 0);
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t t = 0; t < tensorCount; ++t) {
            bool chain =
                own[t] && producer[t] >= 0 && !readers[t].empty() &&
                (use[producer[t]] != Bf16Use::never || resizeWritesBf16(plan.ops[producer[t]]));
            for (const auto& [op, input] : readers[t])
                chain = chain && use[op] != Bf16Use::never &&
                        imagePart(plan.ops[op], static_cast<size_t>(input));
            bf16[t] = chain ? 1 : 0;
        }
        for (size_t k = 0; k < plan.ops.size(); ++k) {
            if (use[k] != Bf16Use::inChain && use[k] != Bf16Use::fromChain) continue;
            const PlanOp& op = plan.ops[k];
            bool in = true;
            for (size_t i = 0; i < op.inputs.size(); ++i)
                if (imagePart(op, i))
                    in = in && op.inputs[i].tensor >= 0 && bf16[op.inputs[i].tensor];
            if (!in || (use[k] == Bf16Use::inChain && !bf16[op.outputs[0]])) {
                use[k] = Bf16Use::never;
                changed = true;
            }
        }
    }
    for (size_t k = 0; k < plan.ops.size(); ++k) plan.ops[k].bf16 = use[k] != Bf16Use::never;
    for (size_t t = 0; t < tensorCount; ++t) plan.tensors[t].bf16 = bf16[t] != 0;

    // A bfloat16 convolution that joins its input from parts resizes a part itself, straight
    // into the joined image, when that part is a resize's output read by nothing else: the
    // resized image is neither written nor read again.
    for (size_t k = 0; k < plan.ops.size(); ++k) {
        PlanOp& op = plan.ops[k];
        const size_t parts = op.inputs.size() - static_cast<size_t>(op.conv.addInputs());
        if (!op.bf16 || parts < 2) continue;
        for (size_t i = 0; i < parts; ++i) {
            const int t = op.inputs[i].tensor;
            if (t < 0 || !bf16[t] || readers[t].size() != 1) continue;
            PlanOp& resize = plan.ops[static_cast<size_t>(producer[t])];
            if (resize.kind != PlanOp::Kind::resize || resize.resize.batch != 1 ||
                resize.inputs[0].tensor < 0)
                continue;
            op.partResizes.resize(op.inputs.size());
            op.partResizes[i] = resize.resize;
            op.inputs[i] = resize.inputs[0];
            resize.removed = true;
            plan.tensors[t].bf16 = false;  // no longer written or read
        }
    }

    // The working tensors of each bfloat16 convolution, placed in the arena with the others: the
    // input it joins or converts (unless it reads one bfloat16 tensor as it is), and its whole
    // output where it is copied out into parts.
    for (PlanOp& op : plan.ops) {
        if (!op.bf16 || op.removed) continue;
        const ConvSpec& c = op.conv;
        const size_t parts = op.inputs.size() - static_cast<size_t>(c.addInputs());
        const bool readsAsItIs =
            parts == 1 && op.inputs[0].tensor >= 0 && plan.tensors[op.inputs[0].tensor].bf16;
        if (!readsAsItIs) {
            op.joinedInput = plan.newTensor({c.batch, c.inH, c.inW, c.inC});
            plan.tensors[op.joinedInput].bf16 = true;
        }
        const int64_t computed = bf16ComputedChannels(c);
        if (op.outputs.size() > 1 || computed != c.outC)
            op.wholeOutput = plan.newTensor({c.batch, c.outH, c.outW, computed});
    }
}

}  // namespace figsplit::engine
