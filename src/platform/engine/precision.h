#pragma once
// Which convolutions of a plan run in bfloat16, and which tensors between them are stored in it.
//
// On CPUs with matrix units (AMX) oneDNN's bfloat16 convolutions are several times faster than
// fp32 ones, but only when the activations stay bfloat16 from one convolution to the next: a
// separate fp32 -> bfloat16 conversion of every input costs most of the gain. So the plan keeps
// chains: a tensor is stored in bfloat16 when the operation that writes it (a bfloat16
// convolution, or a resize) and every convolution that reads it run in bfloat16 (the producer
// writes it converted, the readers read it as it is); every other tensor, every recurrent state
// and every output stays fp32.
//
// Which layers may run in bfloat16 follows a fixed rule per CPU kind and layer shape, measured
// offline (bench/conv_precision_bench), never timed at run time: one machine always computes the
// same results. CPUs without bfloat16 convolutions keep the fp32 plan unchanged.
#include <string>

#include "platform/engine/ops/conv.h"

namespace figsplit::engine {

struct Plan;

// What the CPU offers for bfloat16 convolutions, as oneDNN reports it.
enum class Bf16Isa : int {
    none,        // no bfloat16 convolution kernels (AVX2 and older, other architectures)
    avx512Bf16,  // AVX-512 with bfloat16 dot products, no matrix units
    amx,         // AMX tiles
};

// The ISA oneDNN runs on in this process (after any cap set with dnnl::set_max_cpu_isa).
Bf16Isa bf16Isa();
const char* bf16IsaName(Bf16Isa isa);
// oneDNN's name for the effective ISA ("avx512_core_amx", "avx2", ...), for benchmarks.
std::string cpuIsaName();

// Whether any convolution may run in bfloat16 on `isa` (bf16Use is `never` for every shape
// otherwise).
bool runsBf16(Bf16Isa isa);

// How a convolution of this shape may run on `isa`, as measured.
enum class Bf16Use : int {
    never,      // fp32 always (our Winograd kernel, few input channels, transposed, or no gain)
    inChain,    // bfloat16 only when both its input and its output stay bfloat16
    fromChain,  // bfloat16 only when its input stays bfloat16 (it may write fp32)
    wherever,   // bfloat16 even when it converts its fp32 input or writes fp32
};
// `winograd`: stride-1 3x3 dense convolutions run on our Winograd kernel in the fp32 plan.
Bf16Use bf16Use(Bf16Isa isa, const ConvSpec& params, bool winograd);

// Marks the plan's bfloat16 convolutions (PlanOp::bf16) and tensors (TensorDesc::bf16) for `isa`.
// Called on a fused plan before its tensors are placed; with Bf16Isa::none it changes nothing.
void assignPrecisions(Plan& plan, Bf16Isa isa, bool winograd);

}  // namespace figsplit::engine
