// OutputFile and the pending-output record: what prepare() decides, what commit() puts in place,
// and what fail() and the interrupt handlers clear up (in child processes, which they end).
#include "report/output_file.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "report/report.h"
#include "support/scratch_dir.h"

namespace figsplit {
namespace {

namespace fs = std::filesystem;

void begin(OutputFile& out) {
    std::string error;
    ASSERT_TRUE(out.begin(error)) << error;
}

class OutputFileTest : public ::testing::Test {
  protected:
    std::string file(const std::string& name) const { return (dir_ / name).string(); }
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path) << text;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> entries() const { return testing::directoryEntries(dir_); }

    // Runs `body` in a child process that reports on `ready` (write end of a pipe) once it has
    // reached the point to test; returns the child's wait status after `then` has run.
    static int inChild(const std::function<void(int ready)>& body,
                       const std::function<void(pid_t)>& then) {
        int fds[2];
        if (::pipe(fds) != 0) return -1;
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            body(fds[1]);
            std::_Exit(0);
        }
        ::close(fds[1]);
        char byte = 0;
        if (::read(fds[0], &byte, 1) == 1) then(child);
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        return status;
    }

    testing::ScratchDir scratch_;
    const fs::path dir_ = scratch_.path();
};

TEST_F(OutputFileTest, ReplacesAFileOnlyOnCommitAndKeepsItsPermissions) {
    const std::string output = file("out.mov");
    write(output, "old");
    ASSERT_EQ(::chmod(output.c_str(), 0604), 0);
    OutputFile out;
    ASSERT_EQ(out.prepare(file("in.mov"), output), "");
    begin(out);
    ASSERT_TRUE(out.replacing());
    EXPECT_EQ(out.writePath().rfind(file(".out.mov."), 0), 0u) << out.writePath();
    EXPECT_EQ(file(pendingOutputName()), out.writePath());
    write(out.writePath(), "new");
    EXPECT_EQ(read(output), "old") << "untouched until the commit";
    std::string error;
    ASSERT_TRUE(out.commit(error)) << error;
    EXPECT_EQ(read(output), "new");
    EXPECT_EQ(pendingOutputName(), "");
    struct stat info {};
    ASSERT_EQ(::stat(output.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0604u);
    EXPECT_EQ(entries(), std::vector<std::string>{"out.mov"});
}

TEST_F(OutputFileTest, AnUncommittedOutputIsRemovedAndTheOldFileKept) {
    const std::string output = file("out.mov");
    write(output, "old");
    {
        OutputFile out;
        ASSERT_EQ(out.prepare(file("in.mov"), output), "");
        begin(out);
        write(out.writePath(), "half");
    }
    EXPECT_EQ(read(output), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"out.mov"});
    EXPECT_EQ(pendingOutputName(), "");
}

// Where no temporary file can be made, or the writer's own open is to say what is wrong, the
// output is written direct.
TEST_F(OutputFileTest, WhatIsWrittenDirect) {
    ASSERT_EQ(::mkdir(file("dir").c_str(), 0755), 0);
    struct Case {
        std::string output;
        std::string writePath;
    };
    const Case cases[] = {
        {file("missing/out.mov"), file("missing/out.mov")},
        {file("dir"), file("dir")},
        {"/dev/null", "/dev/null"},
    };
    for (const Case& c : cases) {
        OutputFile out;
        ASSERT_EQ(out.prepare(file("in.mov"), c.output), "") << c.output;
        begin(out);
        EXPECT_FALSE(out.replacing()) << c.output;
        EXPECT_EQ(out.writePath(), c.writePath);
        std::string error;
        EXPECT_TRUE(out.commit(error)) << "nothing to rename";
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"dir"});
    EXPECT_TRUE(fs::is_empty(file("dir")));
}

TEST_F(OutputFileTest, ALongNameStillGetsATemporaryFileBesideIt) {
    const std::string output = file(std::string(255, 'n'));
    OutputFile out;
    ASSERT_EQ(out.prepare(file("in.mov"), output), "");
    begin(out);
    EXPECT_TRUE(out.replacing());
    std::string error;
    ASSERT_TRUE(out.commit(error)) << error;
    EXPECT_TRUE(fs::exists(output));
}

// No room for a temporary file (here: no inode left) with an old file in place: refused with
// the reason, never written in place where a failure would destroy it.
TEST_F(OutputFileTest, NoRoomForATemporaryFileKeepsTheOldFile) {
    const std::string mountPoint = file("small");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    if (::mount("figsplit-test", mountPoint.c_str(), "tmpfs", 0, "size=64k,nr_inodes=2") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here: not tested";
    }
    const std::string output = mountPoint + "/out.mov";
    write(output, "old");
    OutputFile out;
    ASSERT_EQ(out.prepare(file("in.mov"), output), "");
    std::string error;
    EXPECT_FALSE(out.begin(error));
    EXPECT_EQ(error, "No space left on device");
    EXPECT_EQ(read(output), "old");
    ::umount2(mountPoint.c_str(), MNT_DETACH);
}

TEST_F(OutputFileTest, RootKeepsTheOldOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
    const std::string output = file("out.mov");
    write(output, "old");
    ASSERT_EQ(::chown(output.c_str(), 65534, 65534), 0);
    OutputFile out;
    ASSERT_EQ(out.prepare(file("in.mov"), output), "");
    begin(out);
    std::string error;
    ASSERT_TRUE(out.commit(error)) << error;
    struct stat info {};
    ASSERT_EQ(::stat(output.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
}

TEST_F(OutputFileTest, FailRemovesThePendingOutput) {
    const std::string output = file("out.mov");
    write(output, "old");
    const int status = inChild(
        [&](int ready) {
            OutputFile out;
            out.prepare(file("in.mov"), output);
            begin(out);
            write(out.writePath(), "half");
            ::close(2);  // the failure line is report_test's business
            (void)::write(ready, "r", 1);
            fail("disk full");
        },
        [](pid_t) {});
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read(output), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"out.mov"});
}

// Each signal whose default action ends the process, sent to the whole process from outside:
// the temporary files go (two outputs being written at once, as a batch's photos are) and the
// process ends by that signal.
TEST_F(OutputFileTest, InterruptsRemoveThePendingOutputAndEndTheProcessByTheSignal) {
    const std::string output = file("out.mov");
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGXCPU, SIGUSR1, SIGUSR2,
                             SIGVTALRM, SIGPROF, SIGABRT, SIGRTMIN, SIGRTMAX}) {
        SCOPED_TRACE(signal);
        write(output, "old");
        const int status = inChild(
            [&](int ready) {
                const struct rlimit noCore { 0, 0 };
                ::setrlimit(RLIMIT_CORE, &noCore);  // SIGQUIT, SIGXCPU, SIGABRT dump core
                installInterruptCleanup();
                OutputFile out, beside;
                out.prepare(file("in.mov"), output);
                begin(out);
                write(out.writePath(), "half");
                beside.prepare(file("in.png"), file("new.png"));
                begin(beside);
                write(beside.writePath(), "half");
                (void)::write(ready, "r", 1);
                for (;;) ::pause();
            },
            [&](pid_t child) { ::kill(child, signal); });
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signal);
        EXPECT_EQ(read(output), "old");
        EXPECT_EQ(entries(), std::vector<std::string>{"out.mov"});
    }
}

// An output path a few characters short of PATH_MAX: the temporary file's path would be longer,
// so everything is done relative to the directory. A new file and an old one are both written
// through a temporary file; a discarded or interrupted one leaves nothing.
TEST_F(OutputFileTest, APathNearPathMaxIsAsSafeAsAShortOne) {
    std::string deep = dir_.string();
    while (deep.size() + 201 + 8 < PATH_MAX - 5) deep += "/" + std::string(200, 'd');
    deep += "/" + std::string(PATH_MAX - 5 - deep.size() - 9, 'e');
    fs::create_directories(deep);
    const std::string output = deep + "/out.mov";
    ASSERT_EQ(output.size(), static_cast<size_t>(PATH_MAX - 5));
    for (const bool old : {false, true}) {
        SCOPED_TRACE(old);
        if (old) write(output, "old");
        {
            OutputFile out;
            ASSERT_EQ(out.prepare(file("in.mov"), output), "");
            begin(out);
            ASSERT_TRUE(out.replacing());
            ASSERT_GE(out.descriptor(), 0);
            EXPECT_EQ(pendingOutputName().rfind(".out.mov.", 0), 0u);
            ASSERT_EQ(::write(out.descriptor(), "half", 4), 4);
        }
        EXPECT_EQ(testing::directoryEntries(deep),
                  old ? std::vector<std::string>{"out.mov"} : std::vector<std::string>{});

        OutputFile out;
        ASSERT_EQ(out.prepare(file("in.mov"), output), "");
        begin(out);
        write(out.writePath(), "new");  // /proc/self/fd/N: the path itself is too long
        std::string error;
        ASSERT_TRUE(out.commit(error)) << error;
        EXPECT_EQ(read(output), "new");
        EXPECT_EQ(testing::directoryEntries(deep), std::vector<std::string>{"out.mov"});
        fs::remove(output);
    }

    const int status = inChild(
        [&](int ready) {
            installInterruptCleanup();
            OutputFile out;
            out.prepare(file("in.mov"), output);
            begin(out);
            (void)::write(ready, "r", 1);
            for (;;) ::pause();
        },
        [&](pid_t child) { ::kill(child, SIGTERM); });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(testing::directoryEntries(deep).empty());
}

// An old file we may write in a directory we may not add to (as an ordinary user: root may add
// to any directory). The result goes to the temporary directory and is copied over the old file
// at the commit, which keeps its inode; the old file is untouched before, and after a run that
// ends without a commit. With no usable temporary directory the output is refused at once.
TEST_F(OutputFileTest, AReadOnlyDirectoryGetsTheResultCopiedOverTheOldFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // reachable by the other user
    const std::string readOnly = file("ro");
    const std::string temporary = file("tmp");
    ASSERT_EQ(::mkdir(readOnly.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(temporary.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(temporary.c_str(), 0777), 0);
    const std::string output = readOnly + "/out.mov";
    struct Case {
        std::string tmpdir;
        bool commit;
        std::string expected;
        std::string beginError;
    };
    const Case cases[] = {
        {temporary, true, "new", ""},
        {temporary, false, "old", ""},
        {file("missing"), true, "old",
         "cannot replace " + output + " safely: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpdir + (c.commit ? " commit" : " no commit"));
        write(output, "old");
        ASSERT_EQ(::chmod(output.c_str(), 0666), 0);
        ASSERT_EQ(::chmod(readOnly.c_str(), 0555), 0);
        struct stat before {};
        ASSERT_EQ(::stat(output.c_str(), &before), 0);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0) {
                std::_Exit(3);
            }
            ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
            OutputFile out;
            if (!out.prepare(file("in.mov"), output).empty()) std::_Exit(4);
            std::string error;
            if (!out.begin(error)) {
                (void)!::write(fds[1], error.data(), error.size());
                std::_Exit(0);
            }
            if (!out.copying()) std::_Exit(5);
            if (read(output) != "old") std::_Exit(6);
            write(out.writePath(), "new");
            if (read(output) != "old") std::_Exit(6);
            if (c.commit && !out.commit(error)) std::_Exit(7);
            std::_Exit(0);
        }
        ::close(fds[1]);
        std::string beginError;
        char chunk[512];
        for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
            beginError.append(chunk, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(beginError, c.beginError);
        EXPECT_EQ(read(output), c.expected);
        struct stat after {};
        ASSERT_EQ(::stat(output.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, written over";
        EXPECT_EQ(after.st_mode & 07777, 0666u);
        EXPECT_EQ(testing::directoryEntries(readOnly), std::vector<std::string>{"out.mov"});
        EXPECT_TRUE(testing::directoryEntries(temporary).empty());
        ASSERT_EQ(::chmod(readOnly.c_str(), 0755), 0);
    }
}

// Whatever the path leads to decides: /dev/stdout and /proc/self/fd/1 on a pipe are FIFOs (the
// last link reads "pipe:[N]", no path), refused under the name given; on a file, the file.
TEST_F(OutputFileTest, StandardOutputAsTheOutputIsJudgedByWhatItIs) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int saved = ::dup(1);
    ASSERT_EQ(::dup2(fds[1], 1), 1);
    for (const std::string path : {"/dev/stdout", "/proc/self/fd/1"}) {
        OutputFile out;
        EXPECT_EQ(out.prepare(file("in.mov"), path),
                  "output is a FIFO, not a regular file: " + path);
    }
    const std::string output = file("out.mov");
    write(output, "old");
    const int fd = ::open(output.c_str(), O_WRONLY);
    ASSERT_EQ(::dup2(fd, 1), 1);
    ::close(fd);
    {
        OutputFile out;
        EXPECT_EQ(out.prepare(file("in.mov"), "/dev/stdout"), "");
        begin(out);
        EXPECT_TRUE(out.replacing());
        write(out.writePath(), "new");
        std::string error;
        EXPECT_TRUE(out.commit(error)) << error;
    }
    ::dup2(saved, 1);
    ::close(saved);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(read(output), "new");
    EXPECT_EQ(entries(), std::vector<std::string>{"out.mov"});
}

TEST_F(OutputFileTest, ASignalIgnoredAtStartStaysIgnored) {
    const int status = inChild(
        [&](int ready) {
            std::signal(SIGHUP, SIG_IGN);  // as nohup leaves it
            installInterruptCleanup();
            OutputFile out;
            out.prepare(file("in.mov"), file("out.mov"));
            begin(out);
            ::raise(SIGHUP);
            std::string error;
            (void)::write(ready, "r", 1);
            std::_Exit(out.commit(error) ? 0 : 2);
        },
        [](pid_t) {});
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(file("out.mov")));
}

}  // namespace
}  // namespace figsplit
