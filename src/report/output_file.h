#pragma once
// The run's output file, replaced safely: a file that existed before the run is either replaced
// whole by a finished output or left exactly as it was, and nothing else is ever left behind.
//
//   prepare()  looks at the output path before any work: refuses an output that is the input
//              (under any name) and anything that is neither a regular file nor a character
//              device (judged by what the path leads to, so /dev/stdout on a pipe is a FIFO);
//              follows symbolic links to the file they name.
//   begin()    creates a hidden temporary file beside the target (".NAME.XXXXXXXX"), which the
//              writer then fills, and records it as the pending output.
//   commit()   gives it the old file's owner and permission bits, flushes it to disk and renames
//              it over the target.
//
// Everything is done relative to an open descriptor of the target's directory (openat,
// renameat, unlinkat) and the writer writes through the temporary file's descriptor, so a path
// near or beyond PATH_MAX is as safe as a short one.
//
// A file we may write in a directory where we may not create one cannot be replaced by a
// rename. Its result is written to a temporary file in the system's temporary directory ($TMPDIR,
// else /tmp; an unnamed file where the file system allows) and copied over the old file by
// commit(), with signals held off during the copy; the old file is untouched until then. When
// that cannot be set up, begin() refuses ("cannot replace PATH safely: REASON").
//
// A pending output is removed by fail() (report.h), by every signal whose default action ends
// the process once installInterruptCleanup() has run, and by the destructor of an OutputFile
// that was never committed. Only SIGKILL (or a power cut) can leave it behind.
//
// Written direct, with no temporary file: a character device (/dev/null), and the cases where
// the writer's own open is to report the failure in the system's words (a directory, a missing
// directory, a file we may not write, a new file where none can be created).
//
// Threading: an OutputFile is used by one thread, the flow of control of its run; several may be
// written at once by the runs of a batch. The pending-output records they keep are read by
// signal handlers on any thread.
#include <sys/types.h>

#include <string>

#include "platform/path_at.h"

namespace figsplit {

class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Decides how `outputPath` is to be written. Returns the failure text when the run must not
    // go on ("output would overwrite the input " + inputPath, "output is a FIFO, not a regular
    // file: " + outputPath, ...), else an empty string. Nothing is created or changed.
    std::string prepare(const std::string& inputPath, const std::string& outputPath);

    // Creates the temporary file when the target is to be replaced. When none can be made
    // beside the target the output is written direct if that risks nothing (no old file: the
    // writer's own open reports whatever stands in its way) or through the system's temporary
    // directory (a directory we may not add to); otherwise (a full disk, a read-only file
    // system) false with the system's reason.
    bool begin(std::string& error);

    // Where the writer writes: the temporary file after begin(), else the target itself. For a
    // temporary file whose path cannot be spelt in one call (too long, or unnamed) this is
    // /proc/self/fd/N, the same file as descriptor().
    const std::string& writePath() const { return writePath_; }

    // The open temporary file for a writer that writes through a descriptor (read, write and
    // seek; not to be closed), or -1 when writing direct to writePath().
    int descriptor() const { return temp_.get(); }

    // Puts the finished temporary file in the target's place. False with the system's reason;
    // the temporary file is then removed. Nothing to do when writing direct.
    bool commit(std::string& error);

    // Removes the temporary file, if any (also done by the destructor before a commit).
    void discard();

    // Whether the output goes through a temporary file (after begin()).
    bool replacing() const { return temp_.valid(); }

    // Whether the finished output is to be copied over the old file rather than renamed.
    bool copying() const { return temp_.valid() && plan_ == Plan::copy; }

  private:
    enum class Plan { direct, rename, copy };

    bool beginRename(int& reason);
    bool beginCopy(std::string& error);
    bool copyOver(std::string& error);

    std::string outputPath_;  // as the caller gave it, for messages
    std::string target_;      // the output path with symbolic links followed
    std::string writePath_;   // the temporary file, or the target when writing direct
    Plan plan_ = Plan::direct;
    bool existed_ = false;
    mode_t mode_ = 0;  // permission bits for the new file
    uid_t owner_ = 0;
    gid_t group_ = 0;
    UniqueFd directory_;    // the directory holding the temporary file (none when unnamed)
    std::string tempName_;  // its name in there ("" when unnamed)
    UniqueFd temp_;         // open on the temporary file until commit or discard
    UniqueFd old_;          // the old file, open for writing, when the result is copied over it
    int slot_ = -1;         // its record for the signal handlers, while there is a named one
};

// Installs handlers for every catchable signal whose default action ends the process (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGXCPU, SIGUSR1, ... the real-time signals) that remove the
// pending output, then end the process by the same signal. A signal that is not at its default
// action (ignored by whoever started us, or handled by a sanitizer) is left as it is. Call once,
// early, from the entry, after choosing which signals to ignore.
void installInterruptCleanup();

// Removes every pending output file. Async-signal-safe; used by fail() and by the handlers.
void removePendingOutput() noexcept;

// A pending output's name in its directory ("" when none); for tests.
std::string pendingOutputName();

}  // namespace figsplit
