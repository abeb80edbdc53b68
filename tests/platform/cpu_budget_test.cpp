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

TEST(CpuBudget, BusyTimeOfTheProcessorsInTheMask) {
    // The summary line "cpu" is not a processor; steal counts, idle and iowait do not, nice only
    // when asked; a line too short to read is skipped.
    const char* const stat =
        "cpu  900 90 300 5000 10 0 0 0 0 0\n"
        "cpu0 100 50 100 2000 5 3 2 40 0 0\n"
        "cpu1 800 40 200 3000 5 0 0 0 0 0\n"
        "cpu2 7\n"
        "intr 12345 0 0\n";
    cpu_set_t onlyFirst;
    CPU_ZERO(&onlyFirst);
    CPU_SET(0, &onlyFirst);
    EXPECT_DOUBLE_EQ(busySecondsOfProcStat(stat, false, nullptr, 100), 12.45);
    EXPECT_DOUBLE_EQ(busySecondsOfProcStat(stat, true, nullptr, 100), 13.35);
    EXPECT_DOUBLE_EQ(busySecondsOfProcStat(stat, false, &onlyFirst, 100), 2.45);
    EXPECT_DOUBLE_EQ(busySecondsOfProcStat(stat, true, &onlyFirst, 100), 2.95);
    EXPECT_DOUBLE_EQ(busySecondsOfProcStat("", false, nullptr, 100), 0.0);
    // On this machine: the counters read, and the others' share is a number of CPUs.
    OthersBusy others;
    const std::optional<double> busy = others.sample(0.0);
    if (busy) {
        EXPECT_GE(*busy, 0.0);
        EXPECT_LE(*busy, static_cast<double>(CPU_SETSIZE));
    }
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
