// The figsplit binary in video mode against the ways a run could lose or damage a file, hang or
// misreport: inputs read through a FIFO, outputs that are devices or FIFOs, interrupts, a full
// disk, a file-size limit, closed standard descriptors, a directory we may not add to, paths
// near and beyond PATH_MAX, and movies whose first frames lie before time zero or carry no time.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "e2e_support.h"

extern char** environ;

namespace figsplit {
namespace {

namespace fs = std::filesystem;
using testing::directoryEntries;
using testing::figsplit;
using testing::probeMovie;
using testing::ProgramRun;

// How a background run is started: a command that execs figsplit (setpriv, sh -c ulimit ...),
// directories to change into one after another (relative ones reach beyond PATH_MAX), and
// standard descriptors to close.
struct Launch {
    std::vector<std::string> prefix;
    std::vector<std::string> directories;
    std::vector<int> closed;
};

// figsplit started in the background, its standard error collected, killed if it outlives
// `limit` (a hang fails the test instead of stalling the suite).
class Background {
  public:
    explicit Background(const std::vector<std::string>& arguments, const Launch& launch = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        for (const std::string& directory : launch.directories) {
            posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
        }
        for (const int fd : launch.closed) posix_spawn_file_actions_addclose(&actions, fd);
        std::vector<std::string> all = launch.prefix;
        all.push_back(FIGSPLIT_BINARY);
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        stderr_ = fds[0];
    }
    ~Background() {
        if (pid_ > 0) finish(std::chrono::seconds(0));
    }

    pid_t pid() const { return pid_; }

    // Waits for the end (killing the process after `limit`); the status as a shell shows it.
    int finish(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            pollfd fd{stderr_, POLLIN, 0};
            if (::poll(&fd, 1, 50) > 0) {
                char chunk[4096];
                const ssize_t n = ::read(stderr_, chunk, sizeof chunk);
                if (n > 0) {
                    text_.append(chunk, static_cast<size_t>(n));
                    continue;
                }
                break;  // end of file: the process has gone
            }
            if (std::chrono::steady_clock::now() > deadline) {
                hung_ = true;
                ::kill(pid_, SIGKILL);
            }
        }
        ::close(stderr_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return WEXITSTATUS(status);
    }
    const std::string& stderrText() const { return text_; }
    bool hung() const { return hung_; }

  private:
    pid_t pid_ = -1;
    int stderr_ = -1;
    std::string text_;
    bool hung_ = false;
};

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until `ready` holds (polling for up to 12 s); whether it did.
bool waitFor(const std::function<bool()>& ready) {
    for (int i = 0; i < 600; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Whether `directory` holds a name beginning with `prefix` (a hidden temporary file).
bool holdsName(const std::string& directory, const std::string& prefix) {
    for (const std::string& name : directoryEntries(directory)) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

// Whether process `pid` has a file open whose path begins with `prefix` (an unnamed temporary
// file shows as "DIR/#N (deleted)").
bool holdsOpen(pid_t pid, const std::string& prefix) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fds, error)) {
        std::error_code linkError;
        if (fs::read_symlink(entry.path(), linkError).string().starts_with(prefix)) return true;
    }
    return false;
}

// The stat of `path` (zeroed when absent).
struct stat statOf(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info;
}

// A chain of directories, each name 250 characters, deeper than one path may name: made and
// removed with the *at calls, relative to each level's descriptor.
class DeepDirectory {
  public:
    DeepDirectory(const std::string& top, size_t levels) {
        levels_.push_back(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (size_t i = 0; i < levels; ++i) {
            const std::string name = std::string(249, 'a' + static_cast<char>(i % 26)) + "d";
            ::mkdirat(levels_.back(), name.c_str(), 0755);
            names_.push_back(name);
            levels_.push_back(::openat(levels_.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
        }
    }
    ~DeepDirectory() {
        for (size_t i = levels_.size(); i-- > 1;) {
            removeFiles(levels_[i]);
            ::close(levels_[i]);
            ::unlinkat(levels_[i - 1], names_[i - 1].c_str(), AT_REMOVEDIR);
        }
        ::close(levels_[0]);
    }
    DeepDirectory(const DeepDirectory&) = delete;
    DeepDirectory& operator=(const DeepDirectory&) = delete;

    int bottom() const { return levels_.back(); }
    int top() const { return levels_.front(); }
    const std::vector<std::string>& names() const { return names_; }

  private:
    static void removeFiles(int directory) {
        DIR* listing = ::fdopendir(::dup(directory));
        if (listing == nullptr) return;
        while (const dirent* entry = ::readdir(listing)) {
            if (entry->d_type != DT_DIR) ::unlinkat(directory, entry->d_name, 0);
        }
        ::closedir(listing);
    }
    std::vector<int> levels_;
    std::vector<std::string> names_;
};

class FileSafety : public testing::MovieFixture {
  protected:
    // A small MPEG-TS clip (streamable: it can come through a pipe).
    std::string clip(const std::string& name, double seconds) {
        return testPattern(name, "160x120", seconds, "-c:v libx264 -bf 0 -f mpegts");
    }
    std::string directory() const { return dir_.path(); }
};

// MPEG-TS times are 33-bit and wrap; a clip that starts 1.5 s before the wrap is read with its
// first 15 frames at -1.5 s ... -0.1 s. Every one of them is written and visible in the movie.
TEST_F(FileSafety, FramesBeforeTimeZeroAreAllVisible) {
    const std::string plain =
        make("plain.mp4", "-f lavfi -i testsrc=size=160x120:rate=10 -t 3 -c:v libx264 -bf 0");
    const std::string early = make("early.ts", "-i " + testing::q(plain) +
                                                   " -c copy -muxdelay 0 -muxpreload 0"
                                                   " -output_ts_offset 95442.217688 -f mpegts");
    const testing::MovieFacts source = probeMovie(early);
    ASSERT_EQ(source.frames.size(), 30u);
    ASSERT_NEAR(source.frames.front().time.seconds(), -1.5, 1e-6) << "the fixture starts early";

    const std::string output = dir_.file("out.mov");
    const ProgramRun run = figsplit({early, output, "--quality", "balanced"});
    ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
    EXPECT_TRUE(run.stderrText.ends_with("\ntime 1.4\nframes 30\n")) << run.stderrText;
    const testing::MovieFacts movie = probeMovie(output);
    ASSERT_EQ(movie.frames.size(), 30u) << "what a player decodes";
    // One common shift: the first frame at zero, every frame keeping its distance.
    for (size_t i = 0; i < movie.frames.size(); ++i) {
        EXPECT_NEAR(movie.frames[i].time.seconds(), 0.1 * static_cast<double>(i), 1e-6) << i;
    }
}

// The movie is opened once and read through: a FIFO fed by another process works (MPEG-TS, and
// a short MP4 whose index comes last), and what is not a movie fails at once with one line.
TEST_F(FileSafety, AFifoInputIsReadThroughWithoutASecondOpen) {
    const std::string ts = clip("clip.ts", 1);
    const std::string mp4 = testPattern("clip.mp4", "160x120", 1, "-c:v libx264");
    const std::string junk = dir_.file("junk.bin");
    std::ofstream(junk) << std::string(100000, 'j');
    struct Case {
        std::string source;
        bool works;
    };
    for (const Case& c : {Case{ts, true}, Case{mp4, true}, Case{junk, false}}) {
        SCOPED_TRACE(c.source);
        const std::string fifo = dir_.file("input.fifo");
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        Background run({fifo, dir_.file("out.mov"), "--quality", "balanced"});
        std::thread feeder([&] {
            const int out = ::open(fifo.c_str(), O_WRONLY);
            const std::string bytes = readText(c.source);
            // A reader that stops early closes its end: the rest is refused, not waited on.
            std::signal(SIGPIPE, SIG_IGN);
            if (out >= 0) (void)!::write(out, bytes.data(), bytes.size());
            if (out >= 0) ::close(out);
        });
        const int status = run.finish(std::chrono::seconds(60));
        feeder.join();
        EXPECT_FALSE(run.hung()) << run.stderrText();
        if (c.works) {
            EXPECT_EQ(status, 0) << run.stderrText();
            EXPECT_TRUE(run.stderrText().ends_with("\nframes 25\n")) << run.stderrText();
            EXPECT_EQ(probeMovie(dir_.file("out.mov")).frames.size(), 25u);
        } else {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(run.stderrText(), "error no video track in " + fifo + "\n");
        }
    }
}

// Cut-outs go through the same temporary file: an interrupt or a file-size limit leaves the old
// output and nothing else, in both containers; a FIFO input (which cannot be opened a second
// time for its sound or its frame times) is read through once, without waiting on a second open.
TEST_F(FileSafety, CutoutsAreReplacedAsSafely) {
    const std::string input = clip("long.ts", 8);
    const std::string small = clip("small.ts", 1);
    for (const std::string name : {"out.mov", "out.webm"}) {
        SCOPED_TRACE(name);
        const std::string output = dir_.file(name);
        std::ofstream(output) << "an old movie";
        const std::vector<std::string> before = directoryEntries(directory());

        Background interrupted({input, output, "--quality", "balanced", "--cutout"});
        ASSERT_TRUE(waitFor([&] { return holdsName(directory(), "." + name + "."); }))
            << "no temporary file seen";
        ::kill(interrupted.pid(), SIGTERM);
        EXPECT_EQ(interrupted.finish(std::chrono::seconds(60)), 128 + SIGTERM)
            << interrupted.stderrText();
        EXPECT_EQ(readText(output), "an old movie");
        EXPECT_EQ(directoryEntries(directory()), before);

        Background limited({input, output, "--quality", "balanced", "--cutout"},
                           Launch{{"/bin/sh", "-c", "ulimit -f 2; exec \"$0\" \"$@\""}, {}, {}});
        EXPECT_EQ(limited.finish(std::chrono::seconds(60)), 1) << limited.stderrText();
        EXPECT_TRUE(limited.stderrText().ends_with("\nerror writer: File too large\n"))
            << limited.stderrText();
        EXPECT_EQ(readText(output), "an old movie");
        EXPECT_EQ(directoryEntries(directory()), before);

        const std::string fifo = dir_.file("input.fifo");
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        Background piped({fifo, output, "--quality", "balanced", "--cutout"});
        std::thread feeder([&] {
            const int out = ::open(fifo.c_str(), O_WRONLY);
            const std::string bytes = readText(small);
            std::signal(SIGPIPE, SIG_IGN);
            if (out >= 0) (void)!::write(out, bytes.data(), bytes.size());
            if (out >= 0) ::close(out);
        });
        const int status = piped.finish(std::chrono::seconds(60));
        feeder.join();
        EXPECT_FALSE(piped.hung()) << piped.stderrText();
        EXPECT_EQ(status, 0) << piped.stderrText();
        EXPECT_TRUE(piped.stderrText().ends_with("\nframes 25\n")) << piped.stderrText();
        EXPECT_EQ(probeMovie(output).frames.size(), 25u);
        fs::remove(fifo);
    }
}

// Only a regular file is replaced: a character device is written to as it is, a FIFO refused
// at set-up (its reader is not left waiting for a movie), a symbolic link written through.
TEST_F(FileSafety, OutputsThatAreDevicesFifosOrLinks) {
    const std::string input = clip("clip.ts", 0.4);
    const std::string header = "duration 0.4\nsize 160 120\n";

    const std::string fifo = dir_.file("out.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Background refused({input, fifo, "--quality", "balanced"});
    EXPECT_EQ(refused.finish(std::chrono::seconds(60)), 1);
    EXPECT_EQ(refused.stderrText(),
              header + "error output is a FIFO, not a regular file: " + fifo + "\n");
    EXPECT_TRUE(fs::is_fifo(fifo));

    fs::create_directory(dir_.file("real"));
    std::ofstream(dir_.file("real/out.mov")) << "old";
    fs::create_symlink("real/out.mov", dir_.file("link.mov"));
    ProgramRun run = figsplit({input, dir_.file("link.mov"), "--quality", "balanced"});
    EXPECT_EQ(run.exitStatus, 0) << run.stderrText;
    EXPECT_TRUE(fs::is_symlink(dir_.file("link.mov")));
    EXPECT_EQ(probeMovie(dir_.file("real/out.mov")).frames.size(), 10u);
    EXPECT_EQ(directoryEntries(dir_.file("real")), std::vector<std::string>{"out.mov"});

    // Standard output named as the output while it is a pipe (the test's): a FIFO, refused under
    // the name given, not mistaken for a file named after the link text "pipe:[N]".
    for (const std::string path : {"/dev/stdout", "/proc/self/fd/1"}) {
        run = figsplit({input, path, "--quality", "balanced"});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.stderrText,
                  header + "error output is a FIFO, not a regular file: " + path + "\n");
    }

    const std::string null = dir_.file("null");
    if (::mknod(null.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
        GTEST_SKIP() << "device nodes cannot be made here (not root?)";
    }
    run = figsplit({input, null, "--quality", "balanced"});
    EXPECT_EQ(run.exitStatus, 0) << run.stderrText;
    EXPECT_TRUE(run.stderrText.ends_with("frames 10\n")) << run.stderrText;
    EXPECT_TRUE(fs::is_character_file(null)) << "still the device";
}

// Every signal whose default action ends the process, sent while the movie is being written:
// the process ends by the signal, the old output is whole, and no temporary file is left.
TEST_F(FileSafety, InterruptedRunsLeaveTheOldOutputAndNothingElse) {
    const struct rlimit noCore { 0, 0 };
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCore), 0);  // SIGQUIT and SIGXCPU dump core
    const std::string input = clip("long.ts", 8);
    const std::string output = dir_.file("out.mov");
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGXCPU, SIGUSR1, SIGUSR2,
                             SIGVTALRM, SIGPROF}) {
        SCOPED_TRACE(signal);
        std::ofstream(output) << "an old movie";
        const std::vector<std::string> before = directoryEntries(directory());
        Background run({input, output, "--quality", "balanced"});
        // Wait for the temporary movie to appear, then interrupt.
        ASSERT_TRUE(waitFor([&] { return holdsName(directory(), ".out.mov."); }))
            << "no temporary file seen";
        ::kill(run.pid(), signal);
        EXPECT_EQ(run.finish(std::chrono::seconds(60)), 128 + signal) << run.stderrText();
        EXPECT_EQ(readText(output), "an old movie");
        EXPECT_EQ(directoryEntries(directory()), before);
    }
}

// A disk that fills up part-way: the failure line, the old output whole, no temporary file, and
// the space given back.
TEST_F(FileSafety, AFullDiskKeepsTheOldOutputAndFreesTheSpace) {
    const std::string input = clip("clip.ts", 4);
    const std::string mountPoint = dir_.file("small");
    fs::create_directory(mountPoint);
    if (::mount("figsplit-test", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                     << "): the full-disk case is not tested";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint};

    const std::string output = mountPoint + "/out.mov";
    std::ofstream(output) << "an old movie";
    // Fill the disk but for a few kilobytes.
    {
        std::ofstream filler(mountPoint + "/filler", std::ios::binary);
        struct statvfs info {};
        ASSERT_EQ(::statvfs(mountPoint.c_str(), &info), 0);
        const uint64_t free = info.f_bavail * info.f_frsize;
        filler << std::string(free > 8192 ? free - 8192 : 0, 'x');
    }
    struct statvfs before {};
    ASSERT_EQ(::statvfs(mountPoint.c_str(), &before), 0);

    const ProgramRun run = figsplit({input, output, "--quality", "balanced"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(run.stderrText.ends_with("\nerror writer: No space left on device\n"))
        << run.stderrText;
    EXPECT_EQ(readText(output), "an old movie");
    EXPECT_EQ(directoryEntries(mountPoint), (std::vector<std::string>{"filler", "out.mov"}));
    struct statvfs after {};
    ASSERT_EQ(::statvfs(mountPoint.c_str(), &after), 0);
    EXPECT_EQ(after.f_bavail, before.f_bavail) << "the space is given back";
}

// Started with standard input, output or error closed, the process opens them on /dev/null
// first: the movie never takes descriptor 2 and receives no status line.
TEST_F(FileSafety, ClosedStandardDescriptorsNeverReceiveTheMovie) {
    const std::string input = clip("clip.ts", 0.4);
    const std::string output = dir_.file("out.mov");
    for (const std::vector<int>& closed :
         {std::vector<int>{0, 2}, std::vector<int>{2}, std::vector<int>{0, 1, 2}}) {
        SCOPED_TRACE(closed.size());
        fs::remove(output);
        Background run({input, output, "--quality", "balanced"}, Launch{{}, {}, closed});
        EXPECT_EQ(run.finish(std::chrono::seconds(60)), 0);
        const testing::MovieFacts movie = probeMovie(output);
        EXPECT_EQ(movie.frames.size(), 10u) << "a sound movie";
        EXPECT_EQ(readText(output).find("frames 10"), std::string::npos);
    }
}

// An old output the user may write, in a directory the user may not add to: the result goes
// through the temporary directory and is copied over the old file (the same file, its mode
// kept) only once complete. An interrupted run leaves it whole; with no usable temporary
// directory the run is refused before any work.
TEST_F(FileSafety, AReadOnlyDirectoryKeepsTheOldOutputUntilTheMovieIsComplete) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    ASSERT_EQ(::chmod(directory().c_str(), 0755), 0);  // reachable by the other user
    const std::string input = clip("long.ts", 8);
    const std::string readOnly = dir_.file("ro");
    const std::string temporary = dir_.file("tmp");
    ASSERT_EQ(::mkdir(readOnly.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(temporary.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(temporary.c_str(), 0777), 0);
    const std::string output = readOnly + "/out.mov";
    const auto reset = [&] {
        ASSERT_EQ(::chmod(readOnly.c_str(), 0755), 0);
        std::ofstream(output) << "an old movie";
        ASSERT_EQ(::chmod(output.c_str(), 0666), 0);
        ASSERT_EQ(::chmod(readOnly.c_str(), 0555), 0);
    };
    const auto asNobody = [&](const std::string& tmpdir) {
        return Launch{{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                       "/usr/bin/env", "TMPDIR=" + tmpdir},
                      {},
                      {}};
    };

    // A checkout under a directory only root may enter (root's home, say) leaves the binary out
    // of the other user's reach: nothing to test there.
    const std::string reach =
        "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups "
        "/usr/bin/test -x " FIGSPLIT_BINARY " -a -r " +
        input;
    if (std::system(reach.c_str()) != 0)
        GTEST_SKIP() << "the binary or the clip is out of another user's reach";

    reset();
    const ino_t inode = statOf(output).st_ino;
    {
        Background run({input, output, "--quality", "balanced"}, asNobody(temporary));
        ASSERT_TRUE(waitFor([&] { return holdsOpen(run.pid(), temporary + "/"); }))
            << "no temporary file seen";
        EXPECT_EQ(readText(output), "an old movie") << "untouched while the movie is made";
        ::kill(run.pid(), SIGTERM);
        EXPECT_EQ(run.finish(std::chrono::seconds(60)), 128 + SIGTERM) << run.stderrText();
        EXPECT_EQ(readText(output), "an old movie");
    }
    {
        Background run({input, output, "--quality", "balanced"}, asNobody(temporary));
        EXPECT_EQ(run.finish(std::chrono::seconds(120)), 0) << run.stderrText();
        EXPECT_TRUE(run.stderrText().ends_with("\nframes 200\n")) << run.stderrText();
        EXPECT_EQ(probeMovie(output).frames.size(), 200u);
        EXPECT_EQ(statOf(output).st_ino, inode) << "the same file, written over";
        EXPECT_EQ(statOf(output).st_mode & 07777, 0666u);
    }
    reset();
    {
        const std::string missing = dir_.file("missing");
        Background run({input, output, "--quality", "balanced"}, asNobody(missing));
        EXPECT_EQ(run.finish(std::chrono::seconds(60)), 1);
        EXPECT_EQ(run.stderrText(), "duration 8.0\nsize 160 120\nerror writer: cannot replace " +
                                        output + " safely: No such file or directory\n");
        EXPECT_EQ(readText(output), "an old movie");
    }
    EXPECT_EQ(directoryEntries(readOnly), std::vector<std::string>{"out.mov"});
    EXPECT_TRUE(directoryEntries(temporary).empty());
    ASSERT_EQ(::chmod(readOnly.c_str(), 0755), 0);
}

// Past a file-size limit the write fails like any other: the library's reason, status 1, the
// old output whole, no temporary file; not death by SIGXFSZ.
TEST_F(FileSafety, AFileSizeLimitIsAWriterFailure) {
    const std::string input = clip("long.ts", 8);
    const std::string output = dir_.file("out.mov");
    std::ofstream(output) << "an old movie";
    const std::vector<std::string> before = directoryEntries(directory());
    Background run({input, output, "--quality", "balanced"},
                   Launch{{"/bin/sh", "-c", "ulimit -f 2; exec \"$0\" \"$@\""}, {}, {}});
    EXPECT_EQ(run.finish(std::chrono::seconds(60)), 1) << run.stderrText();
    EXPECT_TRUE(run.stderrText().ends_with("\nerror writer: File too large\n")) << run.stderrText();
    EXPECT_EQ(readText(output), "an old movie");
    EXPECT_EQ(directoryEntries(directory()), before);
}

// An output path a few characters short of PATH_MAX, new or replacing an old file, is written
// through a temporary file beside it like any other; a working directory deeper than PATH_MAX
// takes relative paths as given, and failure lines still name the absolute path.
TEST_F(FileSafety, PathsNearAndBeyondPathMax) {
    const std::string input = clip("clip.ts", 0.4);
    std::string deep = directory();
    while (deep.size() + 201 + 8 < PATH_MAX - 5) deep += "/" + std::string(200, 'd');
    deep += "/" + std::string(PATH_MAX - 5 - deep.size() - 9, 'e');
    fs::create_directories(deep);
    const std::string output = deep + "/out.mov";
    ASSERT_EQ(output.size(), static_cast<size_t>(PATH_MAX - 5));
    for (const bool old : {false, true}) {
        SCOPED_TRACE(old);
        if (old) std::ofstream(output) << "an old movie";
        const ProgramRun run = figsplit({input, output, "--quality", "balanced"});
        EXPECT_EQ(run.exitStatus, 0) << run.stderrText;
        EXPECT_EQ(probeMovie(output).frames.size(), 10u);
        EXPECT_EQ(directoryEntries(deep), std::vector<std::string>{"out.mov"});
    }

    // 18 levels of 250 characters: about 4,500 characters below the scratch directory.
    DeepDirectory tree(directory(), 18);
    {
        const std::string bytes = readText(input);
        const int copy = ::openat(tree.bottom(), "in.ts", O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(copy, 0);
        ASSERT_EQ(::write(copy, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(copy);
    }
    Launch inside{{}, {directory()}, {}};
    std::string absolute = directory();
    for (const std::string& name : tree.names()) {
        inside.directories.push_back(name);
        absolute += "/" + name;
    }
    ASSERT_GT(absolute.size(), static_cast<size_t>(PATH_MAX));
    {
        Background run({"in.ts", "out.mov", "--quality", "balanced"}, inside);
        EXPECT_EQ(run.finish(std::chrono::seconds(60)), 0) << run.stderrText();
        EXPECT_TRUE(run.stderrText().ends_with("\nframes 10\n")) << run.stderrText();
        ASSERT_EQ(::renameat(tree.bottom(), "out.mov", tree.top(), "moved.mov"), 0);
        EXPECT_EQ(probeMovie(dir_.file("moved.mov")).frames.size(), 10u);
    }
    {
        Background run({"absent.ts", "out.mov", "--quality", "balanced"}, inside);
        EXPECT_EQ(run.finish(std::chrono::seconds(60)), 1);
        EXPECT_EQ(run.stderrText(), "error no video track in " + absolute + "/absent.ts\n");
    }
}

// A Matroska file whose first blocks lie before zero: its first frames come without a time.
// They are placed one frame apart just before the first timed frame, so the movie holds every
// frame, evenly, from zero. More than the reader holds back (250 frames) can only be given times
// from zero, which the timed frames then contradict: the run fails with a reader line that says
// why, leaving the old output and no temporary file.
TEST_F(FileSafety, FramesWithoutTimesBeforeTheFirstTimedOne) {
    // Matroska blocks before zero, as the ffmpeg tool writes them when told not to shift them.
    const auto early = [&](const std::string& name, double seconds, const std::string& offset) {
        const std::string plain =
            make(name + ".mp4", "-f lavfi -i testsrc=size=160x120:rate=10 -t " +
                                    std::to_string(seconds) + " -c:v libx264 -bf 0");
        return make(name + ".mkv", "-i " + testing::q(plain) + " -c copy -output_ts_offset " +
                                       offset + " -avoid_negative_ts disabled");
    };
    const std::string output = dir_.file("out.mov");

    const std::string some = early("some", 3, "-1.4");
    const std::string firstTime = testing::commandOutput(
        "ffprobe -v error -select_streams v -show_entries frame=pts "
        "-of csv=p=0 " +
        testing::q(some) + " | head -1");
    ASSERT_TRUE(firstTime.starts_with("N/A"))
        << firstTime << "the fixture's first frame has no time";
    ProgramRun run = figsplit({some, output, "--quality", "balanced"});
    ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
    const testing::MovieFacts movie = probeMovie(output);
    ASSERT_EQ(movie.frames.size(), 30u);
    for (size_t i = 0; i < movie.frames.size(); ++i) {
        EXPECT_NEAR(movie.frames[i].time.seconds(), 0.1 * static_cast<double>(i), 1e-6) << i;
    }

    const std::string many = early("many", 26, "-25.5");  // 255 frames without a time
    std::ofstream(output) << "an old movie";
    const std::vector<std::string> before = directoryEntries(directory());
    run = figsplit({many, output, "--quality", "balanced"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(run.stderrText.ends_with(
        "\nerror reader: frames without presentation times before the first timed frame\n"))
        << run.stderrText;
    EXPECT_EQ(readText(output), "an old movie");
    EXPECT_EQ(directoryEntries(directory()), before);
}

// A write failure reads the same in both modes: "writer: " and the system's reason.
TEST_F(FileSafety, WriterFailuresReadTheSameInBothModes) {
    const std::string movie = clip("clip.ts", 0.4);
    const std::string picture = make("picture.png", "-f lavfi -i testsrc=size=64x48 -frames:v 1");
    for (const std::string& input : {movie, picture}) {
        SCOPED_TRACE(input);
        const ProgramRun run = figsplit({input, "/dev/full", "--quality", "balanced"});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_TRUE(run.stderrText.ends_with("error writer: No space left on device\n"))
            << run.stderrText;
    }
}

}  // namespace
}  // namespace figsplit
