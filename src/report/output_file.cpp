// Safe replacement of the output file, and the pending-output record that fail() and the
// interrupt handlers clear up.
#include "report/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

namespace figsplit {

namespace {

// The temporary outputs of the process: one per output being written, a few at once when a batch
// runs inputs side by side. A signal handler can reach nothing but process-wide state, so this
// table is the single exception to run state living in structs passed around: each slot holds
// the descriptor of its file's directory and a copy of the file's name in a fixed buffer, and
// the handler only reads them and unlinks. A slot is claimed by one output file for its life;
// `armed` is set after the record is complete and cleared before it changes, so a handler on
// any thread sees either a whole record or none.
//
// While an old file is being overwritten by a copy of the result (a few moments at the end of a
// run) a handler must not end the process half-way: `phase` goes from idle to copying for the
// copy, and a handler that finds it copying leaves the signal in `deferred` for the copying
// thread to raise once the copy is whole. A handler that finds it idle marks it ending first, so
// a copy never starts once a handler is on its way to ending the process. Copies are made one at
// a time (copyTurn), so one phase covers them.
enum Phase : int { kIdle = 0, kCopying = 1, kEnding = 2 };

struct PendingOutput {
    std::atomic<bool> claimed = false;
    std::atomic<bool> armed = false;
    int directory = AT_FDCWD;
    char name[NAME_MAX + 1] = {};
};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// More outputs at once than a run ever writes.
constexpr int kPendingSlots = 8;
PendingOutput pendingOutputs[kPendingSlots];
std::atomic<int> copyPhase = kIdle;
std::atomic<int> deferredSignal = 0;
std::mutex copyTurn;

// A free slot, now the caller's; -1 with errno set when every slot is taken.
int claimSlot() {
    for (int k = 0; k < kPendingSlots; ++k) {
        bool free = false;
        if (pendingOutputs[k].claimed.compare_exchange_strong(free, true)) return k;
    }
    errno = EAGAIN;
    return -1;
}

void recordPending(int slot, int directory, const std::string& name) {
    PendingOutput& pending = pendingOutputs[slot];
    pending.armed.store(false);
    const size_t length = std::min(name.size(), sizeof pending.name - 1);
    std::memcpy(pending.name, name.data(), length);
    pending.name[length] = '\0';
    pending.directory = directory;
    pending.armed.store(true);
}

void forgetPending(int slot) {
    if (slot >= 0) pendingOutputs[slot].armed.store(false);
}

void releaseSlot(int& slot) {
    if (slot < 0) return;
    forgetPending(slot);
    pendingOutputs[slot].claimed.store(false);
    slot = -1;
}

extern "C" void removeOutputAndRaise(int signal) {
    // SA_RESETHAND has put back the default action and SA_NODEFER leaves the signal unblocked,
    // so raising it again ends the process by it, as the shell expects (status 128 + signal).
    int phase = kIdle;
    if (!copyPhase.compare_exchange_strong(phase, kEnding) && phase == kCopying) {
        deferredSignal.store(signal);
        return;
    }
    removePendingOutput();
    ::raise(signal);
}

// Every catchable signal whose default action ends the process (signal(7)), SIGKILL and
// SIGSTOP aside; the real-time ones are added at run time (the C library keeps the first few).
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                                  SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                                  SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                                  SIGPROF, SIGIO,   SIGPWR,    SIGSYS};

void installCleanupFor(int signal) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) != 0) return;
    // Ignored by whoever started us (nohup, a background job), ignored by the entry on purpose
    // (SIGPIPE, SIGXFSZ), or handled already (a sanitizer's fault handlers): left as it is.
    if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) return;
    struct sigaction action {};
    action.sa_handler = removeOutputAndRaise;
    // Other signals wait while one is handled: the record is read by one handler at a time.
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(signal, &action, nullptr);
}

mode_t currentUmask() {
    // Read, not set: umask(2) would change process-wide state even for a moment.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
        }
    }
    return 022;
}

// The path a write to `path` lands on: symbolic links followed to the end (a dangling link
// names the file it will create).
std::string finalTarget(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        PathAt at;
        struct stat info {};
        if (!splitPath(path, at) ||
            ::fstatat(at.dirfd(), at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(info.st_mode)) {
            return path;
        }
        std::string link(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        const ssize_t length = ::readlinkat(at.dirfd(), at.name.c_str(), link.data(), link.size());
        if (length <= 0 || static_cast<size_t>(length) >= link.size()) return path;
        link.resize(static_cast<size_t>(length));
        if (link.front() == '/') {
            path = link;
        } else {
            const size_t slash = path.rfind('/');
            path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + link;
        }
    }
    return path;  // a loop: let the writer's open report it
}

// True when both paths exist and name the same file, whatever links lead there.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    if (!statPath(a, sa) || !statPath(b, sb)) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

const char* kindName(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

// Eight random letters and digits for a temporary name.
std::string randomSuffix() {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // Unlikely; the exclusive create below still refuses a name that is taken.
        uint64_t seed = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&seed));
        for (unsigned char& byte : bytes) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            byte = static_cast<unsigned char>(seed >> 56);
        }
    }
    std::string suffix;
    for (unsigned char byte : bytes) suffix.push_back(kAlphabet[byte % (sizeof kAlphabet - 1)]);
    return suffix;
}

// Creates ".NAME.XXXXXXXX" in `directory` (recorded as a pending output, in a slot claimed into
// `slot`, before it exists, so that no moment passes in which an interrupt would find the file
// made but not recorded). -1 with errno set when no name can be had; the slot is then released.
int createHidden(int directory, const std::string& name, std::string& created, int& slot) {
    if (slot < 0) slot = claimSlot();
    if (slot < 0) return -1;
    // Room for the dot and the suffix within the longest name a directory holds.
    const std::string base = "." + name.substr(0, NAME_MAX - 16) + ".";
    int reason = EEXIST;
    for (int attempt = 0; attempt < 100 && reason == EEXIST; ++attempt) {
        const std::string candidate = base + randomSuffix();
        recordPending(slot, directory, candidate);
        const int fd = ::openat(directory, candidate.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) {
            created = candidate;
            return fd;
        }
        reason = errno;  // EEXIST: not our file; try another name
        forgetPending(slot);
    }
    releaseSlot(slot);
    errno = reason;
    return -1;
}

// The directory part of a path ("." for a bare name, "/" for a name in the root).
std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The system's temporary directory: $TMPDIR when it is an absolute path, else /tmp.
std::string temporaryDirectory() {
    const char* variable = std::getenv("TMPDIR");
    if (variable != nullptr && variable[0] == '/') return variable;
    return "/tmp";
}

std::string descriptorPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

bool writeAll(int fd, const char* data, size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, data, size, offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
        offset += written;
    }
    return true;
}

}  // namespace

OutputFile::~OutputFile() {
    discard();
}

std::string OutputFile::prepare(const std::string& inputPath, const std::string& outputPath) {
    discard();
    outputPath_ = outputPath;
    target_ = outputPath;
    writePath_ = outputPath;
    plan_ = Plan::direct;
    existed_ = false;
    // Writing the output would destroy the input when both are one file, under this name or
    // another (hard or symbolic link).
    if (sameFile(inputPath, outputPath)) return "output would overwrite the input " + inputPath;

    // What the path leads to, as the kernel follows it: /dev/stdout or /proc/self/fd/1 on a pipe
    // is a FIFO, though the text of its last link ("pipe:[N]") is no path at all.
    struct stat info {};
    if (!statPath(outputPath, info)) {
        // Nothing there yet: a new file, created through a temporary one. Any other reason
        // (a missing or forbidden directory, a link loop) is the writer's open to report.
        if (errno == ENOENT) {
            target_ = writePath_ = finalTarget(outputPath);
            plan_ = Plan::rename;
            mode_ = 0666 & ~currentUmask();
        }
        return {};
    }
    if (S_ISREG(info.st_mode)) {
        // A file we may not write is not replaced behind its back: the writer's open is refused
        // with the system's reason and the file stays as it is.
        PathAt at;
        if (!splitPath(outputPath, at) || ::faccessat(at.dirfd(), at.name.c_str(), W_OK, 0) != 0) {
            return {};
        }
        existed_ = true;
        mode_ = info.st_mode & 07777;
        owner_ = info.st_uid;
        group_ = info.st_gid;
        plan_ = Plan::rename;
        // The name the links lead to must be the file itself to be renamed over. Where it is
        // not (a /proc/self/fd link to a file since removed or in another mount namespace), the
        // result is copied over the file the path opens.
        const std::string followed = finalTarget(outputPath);
        struct stat there {};
        if (statPath(followed, there) && there.st_dev == info.st_dev &&
            there.st_ino == info.st_ino) {
            target_ = writePath_ = followed;
        } else {
            plan_ = Plan::copy;
        }
        return {};
    }
    // A character device takes the output as it comes; a directory is refused by the writer's
    // open as it always was. Nothing else can hold the output, and replacing it would destroy
    // what the user put there (a FIFO someone reads, a socket, a disk).
    if (S_ISCHR(info.st_mode) || S_ISDIR(info.st_mode)) return {};
    return std::string("output is ") + kindName(info.st_mode) +
           ", not a regular file: " + outputPath;
}

bool OutputFile::begin(std::string& error) {
    discard();
    writePath_ = target_;
    if (plan_ == Plan::direct) return true;
    if (plan_ == Plan::rename) {
        int reason = 0;
        if (beginRename(reason)) return true;
        // No temporary file beside the target. With no old file there is nothing to lose: the
        // writer's own open creates the output or says why it cannot. An old file in a
        // directory we may not add to goes through the temporary directory. Anything else (a
        // full disk, a quota, a read-only file system) would destroy the old file for nothing.
        if (!existed_) return true;
        if (reason != EACCES && reason != EPERM) {
            error = std::strerror(reason);
            return false;
        }
    }
    return beginCopy(error);
}

bool OutputFile::beginRename(int& reason) {
    directory_.reset(openPath(directoryOf(target_), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory_.valid()) {
        reason = errno;
        return false;
    }
    std::string name;
    temp_.reset(createHidden(directory_.get(), nameOf(target_), name, slot_));
    if (!temp_.valid()) {
        reason = errno;
        directory_.reset();
        return false;
    }
    tempName_ = name;
    const std::string path =
        (target_.find('/') == std::string::npos ? std::string() : directoryOf(target_) + "/") +
        name;
    writePath_ = path.size() < PATH_MAX ? path : descriptorPath(temp_.get());
    return true;
}

bool OutputFile::beginCopy(std::string& error) {
    plan_ = Plan::copy;
    const auto refuse = [&](int reason) {
        error = "cannot replace " + outputPath_ + " safely: " + std::strerror(reason);
        discard();
        return false;
    };
    // The old file is opened now, not truncated: it must stay writable until the end, and no
    // work is done for a result that could not be put in place.
    old_.reset(openPath(target_, O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!old_.valid()) return refuse(errno);
    const std::string directory = temporaryDirectory();
    // An unnamed file vanishes with the process, however it ends.
    temp_.reset(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!temp_.valid() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a hidden named one, recorded like any other.
        directory_.reset(openPath(directory, O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!directory_.valid()) return refuse(errno);
        temp_.reset(createHidden(directory_.get(), nameOf(target_), tempName_, slot_));
    }
    if (!temp_.valid()) return refuse(errno);
    writePath_ = descriptorPath(temp_.get());
    return true;
}

bool OutputFile::commit(std::string& error) {
    if (!temp_.valid()) return true;
    if (plan_ == Plan::copy) {
        const bool ok = copyOver(error);
        discard();
        return ok;
    }
    bool ok = true;
    // The owner first: changing it clears set-user-ID bits, which the mode then restores. Only
    // root may give the file away; for anyone else the file is theirs already or stays so.
    if (existed_ && ::fchown(temp_.get(), owner_, group_) != 0) {
        // Not ours to give away: the new file stays the writer's own.
    }
    if (::fchmod(temp_.get(), mode_) != 0 || ::fsync(temp_.get()) != 0) ok = false;
    if (ok && ::renameat(directory_.get(), tempName_.c_str(), directory_.get(),
                         nameOf(target_).c_str()) != 0) {
        ok = false;
    }
    if (!ok) {
        error = std::strerror(errno);
        discard();
        return false;
    }
    releaseSlot(slot_);
    temp_.reset();
    directory_.reset();
    tempName_.clear();
    writePath_ = target_;
    return true;
}

// Copies the finished result over the old file. Until the first byte is written the old file
// is as it was: the space is reserved and the size limit checked first, so that a full disk or
// a quota is met before, not during, the copy. A signal during the copy waits for its end.
bool OutputFile::copyOver(std::string& error) {
    const auto failure = [&](int reason) {
        error = std::strerror(reason);
        return false;
    };
    struct stat info {};
    if (::fstat(temp_.get(), &info) != 0) return failure(errno);
    const off_t size = info.st_size;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(size) > limit.rlim_cur) {
        return failure(EFBIG);
    }
    if (size > 0 && ::fallocate(old_.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        return failure(errno);
    }

    const std::lock_guard<std::mutex> turn(copyTurn);
    int phase = kIdle;
    if (!copyPhase.compare_exchange_strong(phase, kCopying)) {
        return failure(EINTR);  // a signal is ending the process; the old file stays
    }
    std::vector<char> buffer(1 << 20);
    int reason = 0;
    for (off_t offset = 0; offset < size && reason == 0;) {
        const ssize_t got = ::pread(temp_.get(), buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            reason = got < 0 ? errno : EIO;
        } else if (!writeAll(old_.get(), buffer.data(), static_cast<size_t>(got), offset)) {
            reason = errno;
        } else {
            offset += got;
        }
    }
    if (reason == 0 && ::ftruncate(old_.get(), size) != 0) reason = errno;
    if (reason == 0 && ::fsync(old_.get()) != 0) reason = errno;
    copyPhase.store(kIdle);
    if (const int signal = deferredSignal.exchange(0); signal != 0) {
        removePendingOutput();
        ::raise(signal);  // its handler has gone back to the default: the process ends by it
    }
    return reason == 0 ? true : failure(reason);
}

void OutputFile::discard() {
    if (temp_.valid() && directory_.valid() && !tempName_.empty()) {
        forgetPending(slot_);
        ::unlinkat(directory_.get(), tempName_.c_str(), 0);
    }
    releaseSlot(slot_);
    temp_.reset();
    old_.reset();
    directory_.reset();
    tempName_.clear();
    writePath_ = target_;
}

void installInterruptCleanup() {
    for (const int signal : kEndingSignals) installCleanupFor(signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) installCleanupFor(signal);
}

void removePendingOutput() noexcept {
    for (PendingOutput& pending : pendingOutputs) {
        if (pending.armed.exchange(false)) ::unlinkat(pending.directory, pending.name, 0);
    }
}

std::string pendingOutputName() {
    for (const PendingOutput& pending : pendingOutputs) {
        if (pending.armed.load()) return std::string(pending.name);
    }
    return std::string();
}

}  // namespace figsplit
