// The AVX-512 bfloat16 path without matrix units, on a machine that has them: this process caps
// oneDNN at avx512_core_bf16 before its first oneDNN call (its own main), so everything runs as on
// such a CPU. There the rule keeps the fp32 plan: the default plan must give exactly the fp32
// plan's results. Skips on CPUs without AVX-512 bfloat16.
#include <oneapi/dnnl/dnnl.hpp>
#include <vector>

#include "gtest/gtest.h"
#include "platform/engine/precision.h"
#include "platform/segmentation/rvm_model.h"

namespace figsplit::engine {
namespace {

TEST(Bf16Capped, Avx512Bf16KeepsTheFp32Plan) {
    if (dnnl::get_effective_cpu_isa() != dnnl::cpu_isa::avx512_core_bf16)
        GTEST_SKIP() << "this CPU does not run oneDNN's avx512_core_bf16 kernels";
    EXPECT_EQ(bf16Isa(), Bf16Isa::avx512Bf16);
    std::string error;
    std::unique_ptr<RvmModel> automatic = RvmModel::load(error);
    std::unique_ptr<RvmModel> fp32 = RvmModel::load(error, {.precision = Precision::fp32});
    ASSERT_TRUE(automatic && fp32) << error;
    const int64_t height = 72, width = 128;
    std::vector<float> rgb(static_cast<size_t>(height * width * 3));
    for (size_t k = 0; k < rgb.size(); ++k) rgb[k] = static_cast<float>((k * 37) % 101) / 100.0f;
    RvmState a, b;
    Tensor phaA, phaB;
    for (int frame = 0; frame < 2; ++frame) {
        ASSERT_TRUE(automatic->run(rgb.data(), height, width, 1.0f, a, phaA, nullptr, error))
            << error;
        ASSERT_TRUE(fp32->run(rgb.data(), height, width, 1.0f, b, phaB, nullptr, error)) << error;
        EXPECT_EQ(phaA.data, phaB.data) << "frame " << frame;
    }
}

}  // namespace
}  // namespace figsplit::engine

int main(int argc, char** argv) {
    // Before any other oneDNN call, or the cap has no effect.
    dnnl::set_max_cpu_isa(dnnl::cpu_isa::avx512_core_bf16);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
