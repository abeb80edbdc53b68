// figsplit: separates the people in a picture or a movie from everything else.
//
//   figsplit INPUT OUTPUT [--long-edge N] [--quality accurate|balanced] [--smooth 0|1|2]
//                         [--ranges S-E,S-E...] [--span S-E] [--precision fp32|auto]
//                         [--threads N] [--people all|main]
//   figsplit --join OUTPUT PART...
//   figsplit --batch DIR [OPTION...] INPUT...
//
// The entry reads the command line (options.cpp), then hands over to image mode for a png, jpg,
// jpeg or heic input (still/image_mode.cpp) and to video mode for anything else
// (video/video_mode.cpp, in a module of its own that the program loads when it meets a movie:
// cli/movie_support.cpp). Every line the program writes goes to standard error through
// report.h; the exit status is 0 on success and 1 after a line that begins "error ".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli/batch.h"
#include "cli/batch_run.h"
#include "cli/movie_support.h"
#include "cli/options.h"
#include "platform/cpu_budget.h"
#include "platform/engine/memory_policy.h"
#include "platform/engine/wait_policy.h"
#include "report/output_file.h"
#include "report/report.h"

namespace {

// Descriptors 0, 1 and 2 each open on something before anything else is opened. A process
// started with one of them closed (`2>&-`, as some job runners leave it) would otherwise hand
// that number to the next file it opens, the output movie say, and every status line would be
// written into it. A closed one is opened on /dev/null; false when that cannot be done.
bool openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is taken, which is `fd` itself: those below it are open.
        const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened != fd) return false;
    }
    return true;
}

// Whether the run segments anything. Only then does it need the OpenMP workers to wait the way
// the engine chooses, which costs starting the program a second time (about 5 ms: FFmpeg's
// libraries load only with the movie module, after it); a join runs no model. (Photos need it too:
// with the runtime's default, a 12 MP photo's run took 0.1 s longer, its two planning threads and
// the writer's threads slowed by workers spinning beside them.)
bool runsModels(int argc, char** argv) {
    return !figsplit::isJoinCommand(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace figsplit;

    // With nowhere safe to write its lines and its output, the run does not start.
    if (!openStandardDescriptors()) return 1;

    if (runsModels(argc, argv)) chooseOpenMpWaiting(argv);
    returnFreedMemoryPromptly();

    // A closed standard error (say, a pipe whose reader has gone) must not kill the process
    // with SIGPIPE: a lost line is ignored and the run keeps its own exit status.
    std::signal(SIGPIPE, SIG_IGN);

    // Past a file-size limit (ulimit -f) a write fails with "File too large", which the writer
    // reports like any other write failure, instead of SIGXFSZ killing the process.
    std::signal(SIGXFSZ, SIG_IGN);

    // Ctrl-C, kill, a closed terminal, a time limit: the half-written output file goes, then
    // the process ends by the signal as usual.
    installInterruptCleanup();

    try {
        if (isBatchCommand(argc, argv)) return runBatch(argc, argv);
        if (isJoinCommand(argc, argv)) {
            if (argc < 4) fail(kUsageText);
            std::vector<std::string> parts;
            for (int i = 3; i < argc; ++i) parts.push_back(absolutePath(argv[i]));
            return movieSupport().runJoin(absolutePath(argv[2]), parts);
        }
        const CommandLine commandLine = parseCommandLine(argc, argv);
        if (commandLine.positional.size() != 2) fail(kUsageText);
        if (commandLine.badSpan) {
            fail("span: \"" + escapeControlCharacters(*commandLine.badSpan) +
                 "\" is not S-E (two decimal numbers of seconds, S less than E)");
        }
        failOnBadValues(commandLine);
        setCpuBudget(static_cast<int>(commandLine.settings.threads));
        return runOne(commandLine.settings, absolutePath(commandLine.positional[0]),
                      absolutePath(commandLine.positional[1]));
    } catch (const std::bad_alloc&) {
        fail("out of memory");
    } catch (const std::exception& error) {
        // Nothing is meant to throw this far; should something do so, the run still ends with
        // one failure line and status 1 rather than an abort.
        fail(error.what());
    }
}
