/*
 * Works out how many threads a run may use and how busy the machine's other work keeps its CPUs.
 * usableCpus takes the smaller of the affinity mask's CPU count and the tightest cgroup CPU quota
 * (v1 or v2) found from the process's groups up to the root. cpuBudget picks, in order, a
 * ThreadShare of the calling thread, the process-wide budget from setCpuBudget, OMP_NUM_THREADS,
 * then usableCpus. OthersBusy keeps /proc/stat counters from one sample to the next and turns
 * their difference, less the process's own CPU time, into CPUs' worth of other work.
 */
#include "platform/cpu_budget.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace figsplit {

namespace {

// Trailing newlines and spaces are trimmed because cgroup files end in a newline; anything else,
// including "max", a leading space or a "+", gives null.
std::optional<int64_t> wholeNumber(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Whole CPUs, rounded down and clamped to 1..65536: a quota of 150000 over a period of 100000
// gives 1, and 50000 over 100000 also gives 1 rather than 0.
std::optional<int> cpusOfQuota(int64_t quota, int64_t period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    return static_cast<int>(std::clamp<int64_t>(quota / period, 1, 1 << 16));
}

std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lowest quota from `leaf` up to the root of a hierarchy mounted at `mount`, read by
// `quotaAt` for one group's directory.
template <typename QuotaAt>
std::optional<int> lowestQuota(const std::string& mount, std::string leaf, QuotaAt quotaAt) {
    std::optional<int> lowest;
    // For leaf "/a/b" under mount M this reads M/a/b, M/a and then M (leaf ""); a directory that
    // is missing simply yields null and is skipped.
    for (;;) {
        if (const std::optional<int> here = quotaAt(mount + leaf))
            lowest = lowest ? std::min(*lowest, *here) : *here;
        if (leaf.empty() || leaf == "/") break;
        const size_t slash = leaf.rfind('/');
        leaf = slash == std::string::npos || slash == 0 ? std::string() : leaf.substr(0, slash);
    }
    return lowest;
}

// The CPUs every cgroup quota on this process's way to the root grants, at most.
std::optional<int> quotaCpus() {
    const std::optional<std::string> groups = readSmallFile("/proc/self/cgroup");
    if (!groups) return std::nullopt;
    std::optional<int> lowest;
    const auto take = [&](std::optional<int> cpus) {
        if (cpus) lowest = lowest ? std::min(*lowest, *cpus) : *cpus;
    };
    std::istringstream lines(*groups);
    std::string line;
    while (std::getline(lines, line)) {
        // "ID:CONTROLLERS:PATH"; cgroup v2's line is "0::PATH".
        const size_t first = line.find(':');
        // A line with fewer than two colons is skipped; the path after the second colon may itself
        // contain colons.
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        // Empty controllers mark the cgroup v2 line, whose limit is in cpu.max; both usual v2
        // mount points are tried.
        if (controllers.empty()) {
            for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
                take(lowestQuota(mount, path, [](const std::string& dir) {
                    const auto text = readSmallFile(dir + "/cpu.max");
                    return text ? cpusOfCgroupMax(*text) : std::nullopt;
                }));
            }
            continue;
        }
        std::istringstream names(controllers);
        std::string name;
        bool cpu = false;
        while (std::getline(names, name, ',')) cpu = cpu || name == "cpu";
        if (!cpu) continue;
        // v1 mounts the cpu controller under different directory names, so all three candidates
        // are tried; the lowest result wins.
        const std::string mounts[] = {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct",
                                      "/sys/fs/cgroup/" + controllers};
        for (const std::string& mount : mounts) {
            take(lowestQuota(mount, path, [](const std::string& dir) {
                const auto quota = readSmallFile(dir + "/cpu.cfs_quota_us");
                const auto period = readSmallFile(dir + "/cpu.cfs_period_us");
                return quota && period ? cpusOfCfsQuota(*quota, *period) : std::nullopt;
            }));
        }
    }
    return lowest;
}

int affinityCpus() {
    // Large enough for any machine: the kernel refuses a mask smaller than its own.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 4) {
        // Sizes tried are 1024, 4096, 16384, 65536, 262144 and 1048576 CPUs; only EINVAL (mask too
        // small) moves on to the next size.
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        const int result = ::sched_getaffinity(0, bytes, set);
        const int count = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (result == 0) return std::max(count, 1);
        if (errno != EINVAL) break;
    }
    return 1;
}

// The process-wide thread count set by setCpuBudget; 0 means none was set.
std::atomic<int> budget{0};
// A share of the budget given to the calling thread (ThreadShare); 0: none.
thread_local int threadShare = 0;

double seconds(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

// Only per-CPU lines ("cpu" then a digit) are summed, so the aggregate "cpu " line is never
// counted twice. With a mask, CPUs outside it are left out. Example: 250 busy ticks at 100 ticks
// per second give 2.5 seconds; a non-positive tick rate falls back to 100.
double busySecondsOfProcStat(std::string_view text, bool countNice, const cpu_set_t* mask,
                             long ticksPerSecond) {
    double ticks = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // "cpuN user nice system idle iowait irq softirq steal guest guest_nice"
        if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9')
            continue;
        line.remove_prefix(3);
        int64_t fields[9] = {};  // cpu, user, nice, system, idle, iowait, irq, softirq, steal
        int read = 0;
        for (; read < 9; ++read) {
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            const auto [next, ec] =
                std::from_chars(line.data(), line.data() + line.size(), fields[read]);
            if (ec != std::errc()) break;
            line.remove_prefix(static_cast<size_t>(next - line.data()));
        }
        // With eight fields read, fields[8] stays 0, so steal adds nothing.
        if (read < 8) continue;  // steal (the ninth) is missing from old kernels only
        const int64_t cpu = fields[0];
        if (mask != nullptr &&
            (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(static_cast<int>(cpu), mask)))
            continue;
        ticks += static_cast<double>(fields[1] + fields[3] + fields[6] + fields[7] + fields[8] +
                                     (countNice ? fields[2] : 0));
    }
    return ticks / static_cast<double>(ticksPerSecond > 0 ? ticksPerSecond : 100);
}

// Each call overwrites text_, so Counters holds only numbers and no view into the buffer.
OthersBusy::Counters OthersBusy::read() {
    Counters c;
    c.wallSeconds = seconds(CLOCK_MONOTONIC);
    c.ownSeconds = seconds(CLOCK_PROCESS_CPUTIME_ID);
    // Read into the buffer kept from sample to sample: a frame's sample allocates nothing.
    const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    // Without /proc/stat busySeconds keeps its default, and sample returns null when either
    // reading is negative.
    if (fd < 0) return c;
    size_t used = 0;
    for (;;) {
        // The buffer doubles whenever it fills (at least 16384 bytes), so a large /proc/stat is
        // read whole.
        if (used == text_.size()) text_.resize(std::max<size_t>(text_.size() * 2, 16384));
        const ssize_t got = ::read(fd, text_.data() + used, text_.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        used += static_cast<size_t>(got);
    }
    ::close(fd);
    cpu_set_t set;
    CPU_ZERO(&set);
    const bool masked = ::sched_getaffinity(0, sizeof set, &set) == 0;
    // Time at a nice value above ours gives way to us; at ours or below it competes. Our own
    // time is in the "nice" column when we run niced ourselves.
    errno = 0;
    // getpriority may legitimately return -1, so errno is cleared first and checked afterwards to
    // tell a failure from that value. The nice column counts only when we run niced ourselves.
    const int ownNice = ::getpriority(PRIO_PROCESS, 0);
    c.busySeconds =
        busySecondsOfProcStat(std::string_view(text_.data(), used), errno == 0 && ownNice > 0,
                              masked ? &set : nullptr, ::sysconf(_SC_CLK_TCK));
    return c;
}

// read() writes into text_, so text_ must be constructed first; members initialise in their
// declaration order in the class, not the order written here.
OthersBusy::OthersBusy() : text_(16384), last_(read()) {}

namespace {
// Built during static initialisation, so its baseline counters are taken close to when the program
// starts; sinceProgramStart hands out copies of it.
const OthersBusy programStart;
}

OthersBusy OthersBusy::sinceProgramStart() {
    return programStart;
}

std::optional<double> OthersBusy::sample(double minimumSeconds) {
    const double now = seconds(CLOCK_MONOTONIC);
    // Too soon after the last sample returns null without reading /proc/stat or moving the
    // baseline.
    if (now - last_.wallSeconds < minimumSeconds) return std::nullopt;
    const Counters c = read();
    const Counters before = last_;
    last_ = c;
    if (c.busySeconds < 0 || before.busySeconds < 0) return std::nullopt;
    const double wall = c.wallSeconds - before.wallSeconds;
    if (wall <= 0) return std::nullopt;
    // Example: 6 busy seconds over 2 wall seconds, of which 3 were our own, give (6 - 3) / 2 = 1.5
    // CPUs of other work; a negative result is clamped to 0.
    const double others = (c.busySeconds - before.busySeconds) - (c.ownSeconds - before.ownSeconds);
    return std::max(others / wall, 0.0);
}

// Expects "QUOTA PERIOD", as in "200000 100000", which gives 2.
std::optional<int> cpusOfCgroupMax(std::string_view text) {
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::optional<int64_t> quota = wholeNumber(text.substr(0, space));
    const std::optional<int64_t> period = wholeNumber(text.substr(space + 1));
    if (!quota || !period) return std::nullopt;  // "max": no limit
    return cpusOfQuota(*quota, *period);
}

std::optional<int> cpusOfCfsQuota(std::string_view quota, std::string_view period) {
    const std::optional<int64_t> q = wholeNumber(quota), p = wholeNumber(period);
    if (!q || !p) return std::nullopt;
    return cpusOfQuota(*q, *p);
}

// Never less than 1, even when the affinity count or the quota comes out as 0.
int usableCpus() {
    int cpus = affinityCpus();
    if (const std::optional<int> quota = quotaCpus()) cpus = std::min(cpus, *quota);
    return std::max(cpus, 1);
}

// A negative count is stored as 0, which leaves the budget unset.
void setCpuBudget(int threads) {
    budget.store(std::max(threads, 0));
}

// Saves the thread's previous share so that nested shares restore it in turn; a count below 1
// becomes 1.
ThreadShare::ThreadShare(int threads) : previous_(threadShare) {
    threadShare = std::max(threads, 1);
}

ThreadShare::~ThreadShare() {
    threadShare = previous_;
}

int cpuBudget() {
    if (threadShare > 0) return threadShare;
    const int set = budget.load();
    if (set > 0) return set;
    // Without a budget of its own, a run follows OMP_NUM_THREADS where the user set one.
    if (const char* text = std::getenv("OMP_NUM_THREADS")) {
        const std::optional<int64_t> threads = wholeNumber(text);
        // Only a positive whole number counts, capped at 65536; "0", "-2" or "4 threads" fall
        // through to usableCpus.
        if (threads && *threads > 0) return static_cast<int>(std::min<int64_t>(*threads, 1 << 16));
    }
    return usableCpus();
}

}  // namespace figsplit
