// The same input gives the same output whatever the threads do: at every --threads count (3 on
// this 2-core machine leaves the run's tuner changing counts under its own load), with the run's
// own threads slowed at their sync points (FIGSPLIT_THREAD_DELAY_MS: a detector that is ready
// only after several frames have been decoded, a reader and a writer far behind or ahead), for a
// movie and a photo. And --threads values that are not a count end the run before any work.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "e2e_support.h"

namespace figsplit {
namespace {

using testing::decodeFrames;
using testing::figsplit;
using testing::MovieFixture;
using testing::ProgramRun;
using testing::q;

const char* const kStreet = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

struct Variant {
    const char* what;
    std::vector<std::string> options;
    const char* delayMs;  // FIGSPLIT_THREAD_DELAY_MS, or null
};

#if defined(__SANITIZE_THREAD__)
// The ThreadSanitizer build runs the kernels on one thread (OpenMP's runtime is not built for the
// sanitizer, which would take its own barriers for races): the reader's, writer's, probe's and
// detector's threads are what it watches, at their default and slowed timings.
const std::vector<Variant> kVariants = {
    {"slowed threads", {}, "150"},
    {"slowed threads, one thread", {"--threads", "1"}, "60"},
};
#else
const std::vector<Variant> kVariants = {
    {"one thread", {"--threads", "1"}, nullptr},
    {"two threads", {"--threads", "2"}, nullptr},
    {"three threads on two cores", {"--threads", "3"}, nullptr},
    {"slowed threads", {}, "150"},
    {"slowed threads, one thread", {"--threads", "1"}, "60"},
};
#endif

// Runs figsplit with `arguments` and FIGSPLIT_THREAD_DELAY_MS set to `delayMs` (or unset).
ProgramRun runWithDelay(std::vector<std::string> arguments, const char* delayMs) {
    if (delayMs != nullptr) ::setenv("FIGSPLIT_THREAD_DELAY_MS", delayMs, 1);
    ProgramRun run = figsplit(arguments);
    ::unsetenv("FIGSPLIT_THREAD_DELAY_MS");
    return run;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SameOutput : public MovieFixture {};

TEST_F(SameOutput, MovieMattesAtEveryCountAndTiming) {
    // Several small walkers (crops, detection rounds, the closer look), in an odd size and
    // 4:4:4 in Matroska; balanced and accurate.
    const std::string source = make("walkers.mkv", "-t 2.5 -i " + q(kStreet) +
                                                       " -vf scale=191:143 -pix_fmt yuv444p "
                                                       "-c:v libx264");
    for (const char* quality : {"balanced", "accurate"}) {
        SCOPED_TRACE(quality);
        const std::string reference = dir_.path() + "/reference.mov";
        const ProgramRun first = figsplit({source, reference, "--quality", quality});
        ASSERT_EQ(first.exitStatus, 0) << first.stderrText;
        const auto expected = decodeFrames(reference, "", "gray", 1, 191, 143);
        ASSERT_EQ(expected.size(), 25u);
        for (const Variant& v : kVariants) {
            SCOPED_TRACE(v.what);
            const std::string output = dir_.path() + "/variant.mov";
            std::vector<std::string> arguments = {source, output, "--quality", quality};
            arguments.insert(arguments.end(), v.options.begin(), v.options.end());
            const ProgramRun run = runWithDelay(arguments, v.delayMs);
            ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
            EXPECT_EQ(run.stderrText, first.stderrText);
            const auto frames = decodeFrames(output, "", "gray", 1, 191, 143);
            ASSERT_EQ(frames.size(), expected.size());
            for (size_t f = 0; f < frames.size(); ++f)
                EXPECT_TRUE(frames[f] == expected[f]) << "frame " << f;
        }
    }
}

TEST_F(SameOutput, PhotoCutOutAtEveryCountAndTiming) {
    const std::string photo = std::string(FIGSPLIT_TEST_DATA) + "/engine/street_h540w960_0.png";
    const std::string reference = dir_.path() + "/reference.png";
    const ProgramRun first = figsplit({photo, reference});
    ASSERT_EQ(first.exitStatus, 0) << first.stderrText;
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.what);
        const std::string output = dir_.path() + "/variant.png";
        std::vector<std::string> arguments = {photo, output};
        arguments.insert(arguments.end(), v.options.begin(), v.options.end());
        const ProgramRun run = runWithDelay(arguments, v.delayMs);
        ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
        EXPECT_EQ(run.stderrText, first.stderrText);
        EXPECT_TRUE(fileBytes(output) == fileBytes(reference));
    }
}

TEST_F(SameOutput, ThreadCountsThatAreNotCountsEndTheRunFirst) {
    const std::string output = dir_.path() + "/never.mov";
    const std::pair<const char*, const char*> values[] = {
        {"-1", "-1"},     {"1.5", "1.5"},  {"two", "two"}, {"", ""},
        {"1025", "1025"}, {"2\n", "2\\n"},  // on one line, its control character escaped
    };
    for (const auto& [value, echoed] : values) {
        SCOPED_TRACE(value);
        const ProgramRun run = figsplit({kStreet, output, "--threads", value});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.stderrText, std::string("error threads: \"") + echoed +
                                      "\" is not a whole number from 0 to 1024\n");
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

}  // namespace
}  // namespace figsplit
