// The CPUs a run may use: cgroup quota texts as the kernel writes them, and the budget's
// precedence (an explicit count, then OMP_NUM_THREADS, then the CPUs there are).
#include "platform/cpu_budget.h"

#include <cstdlib>

#include "gtest/gtest.h"

namespace figsplit {
namespace {

TEST(CpuBudget, QuotaTexts) {
    struct Case {
        const char* text;
        std::optional<int> cpus;
    };
    const std::vector<Case> v2 = {
        {"max 100000\n", std::nullopt},
        {"200000 100000\n", 2},
        {"150000 100000", 1},
        {"50000 100000\n", 1},  // less than a CPU still runs one thread
        {"", std::nullopt},
        {"garbage", std::nullopt},
        {"100000 0\n", std::nullopt},
    };
    for (const Case& c : v2) EXPECT_EQ(cpusOfCgroupMax(c.text), c.cpus) << c.text;
    EXPECT_EQ(cpusOfCfsQuota("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(cpusOfCfsQuota("400000\n", "100000\n"), 4);
    EXPECT_EQ(cpusOfCfsQuota("100000", "100000"), 1);
    EXPECT_EQ(cpusOfCfsQuota("x", "100000"), std::nullopt);
}

TEST(CpuBudget, ExplicitThenEnvironmentThenCpus) {
    const int cpus = usableCpus();
    EXPECT_GE(cpus, 1);
    ::unsetenv("OMP_NUM_THREADS");
    setCpuBudget(0);
    EXPECT_EQ(cpuBudget(), cpus);
    ::setenv("OMP_NUM_THREADS", "3", 1);
    EXPECT_EQ(cpuBudget(), 3);
    setCpuBudget(7);  // taken as given, whatever the machine has
    EXPECT_EQ(cpuBudget(), 7);
    setCpuBudget(0);
    ::setenv("OMP_NUM_THREADS", "0", 1);
    EXPECT_EQ(cpuBudget(), cpus);
    ::unsetenv("OMP_NUM_THREADS");
}

}  // namespace
}  // namespace figsplit
