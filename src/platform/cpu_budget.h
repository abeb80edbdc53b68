#pragma once
// How many CPUs a run may keep busy, and the one budget every part of a run sizes its threads
// from: the engine's kernel pool, FFmpeg's decoder and encoder, the person detector's work.
//
// A process may not own the machine: its affinity mask (taskset, Slurm, a container's cpuset)
// may hold fewer CPUs than the machine has, and a CPU quota (a Kubernetes limit, a systemd
// slice: cgroup v2 `cpu.max`, v1 `cpu.cfs_quota_us` over `cpu.cfs_period_us`) may let it run
// on all of them for only part of the time. Threads beyond what it may use wait for one another
// at every step of a frame, so the budget counts the CPUs of the mask, capped by the quota
// rounded down, and never less than one.
//
// Threading: `setCpuBudget` is called once, before any worker thread starts; `cpuBudget` may be
// read from any thread afterwards. A ThreadShare is the calling thread's own.
#include <sched.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace figsplit {

// The CPUs this process may use now: the affinity mask's count, capped by every cgroup CPU quota
// on the way from its own group to the root, rounded down; at least 1.
int usableCpus();

// How many CPUs other processes keep busy on the CPUs this process may use, from the kernel's
// per-CPU counters (/proc/stat) less this process's own CPU time, between one sample and the
// next. Time of processes running at a lower priority (a larger nice value) than this one is
// not counted: they give way. Steal time (a hypervisor running other machines) is.
class OthersBusy {
  public:
    OthersBusy();  // takes the first sample
    // A sampler whose first sample was taken as the program was loaded: its first figure covers
    // the whole of the run's start (the models loading, the movie opening).
    static OthersBusy sinceProgramStart();
    // CPUs the others kept busy since the last sample that returned a figure; nothing when less
    // than `minimumSeconds` have passed or the counters cannot be read.
    std::optional<double> sample(double minimumSeconds = 0.2);

  private:
    struct Counters {
        double busySeconds = -1;  // on this process's CPUs, by everyone; -1: unreadable
        double ownSeconds = 0;
        double wallSeconds = 0;
    };
    Counters read();
    std::vector<char> text_;  // /proc/stat's text, kept for the next sample
    Counters last_;
};
// Busy seconds from the /proc/stat text, over the "cpuN" lines of the CPUs in `mask` (all when
// null); nice time counted when `countNice`. For tests.
double busySecondsOfProcStat(std::string_view text, bool countNice, const cpu_set_t* mask,
                             long ticksPerSecond);

// Whole CPUs granted by a cgroup v2 `cpu.max` text ("QUOTA PERIOD" or "max PERIOD"), rounded
// down and at least 1; nothing when it sets no limit or cannot be read.
std::optional<int> cpusOfCgroupMax(std::string_view text);
// The same for cgroup v1's `cpu.cfs_quota_us` and `cpu.cfs_period_us` (a quota of -1: no limit).
std::optional<int> cpusOfCfsQuota(std::string_view quota, std::string_view period);

// The run's budget: `threads` > 0 is taken as given (even above the CPUs there are); 0 leaves it
// automatic.
void setCpuBudget(int threads);
// The budget set last; when none was set (or it was 0), OMP_NUM_THREADS where it is a positive
// whole number, else `usableCpus()`. On a thread inside a ThreadShare, that share.
int cpuBudget();

// While it lives, the calling thread's runs size their threads from `threads` (at least 1) rather
// than the process's budget: each of several runs side by side in one process (a batch's
// photos) gets its share. Threads a run starts take the share with them (startPeopleFinder).
class ThreadShare {
  public:
    explicit ThreadShare(int threads);
    ~ThreadShare();
    ThreadShare(const ThreadShare&) = delete;
    ThreadShare& operator=(const ThreadShare&) = delete;

  private:
    int previous_;
};

}  // namespace figsplit
