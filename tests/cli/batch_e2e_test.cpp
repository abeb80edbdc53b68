// The batch form end to end: each input's lines and output are those of its single run (photos
// side by side included), a failing input does not stop the others, refusals come before any
// work, and an interrupted batch keeps what it finished.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/processes.h"
#include "support/scratch_dir.h"

namespace figsplit {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::q;

const std::string kData = "/usr/share/doc/opencv-doc/examples/data/";

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string decodedFrames(const std::string& movie) {
    return testing::commandOutput("ffmpeg -v error -i " + q(movie) +
                                  " -f framemd5 - 2>&1 | grep -v '^#'");
}

class BatchE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(kData + "messi5.jpg")) GTEST_SKIP() << "needs the opencv-doc package";
        fs::create_directory(out_);
        fs::create_directory(single_);
    }

    // A copy of an OpenCV sample photo scaled to `width` pixels wide, as `name`.
    std::string photo(const std::string& name, const std::string& sample, int width) {
        const std::string path = dir_.file(name);
        EXPECT_TRUE(testing::ffmpeg("-i " + q(kData + sample) +
                                    " -vf scale=" + std::to_string(width) + ":-2 " + q(path)));
        return path;
    }

    std::string clip(const std::string& name) {
        const std::string path = dir_.file(name);
        EXPECT_TRUE(testing::ffmpeg(
            "-f lavfi -i testsrc=size=160x120:rate=10 -t 1 -c:v libx264 -pix_fmt yuv420p " +
            q(path)));
        return path;
    }

    testing::ScratchDir dir_;
    const std::string out_ = dir_.file("out");
    const std::string single_ = dir_.file("single");
};

TEST_F(BatchE2E, EachInputAsItsSingleRunAndTheBatchGoesOnPastFailures) {
    const std::string notAPicture = dir_.file("text.jpg");
    std::ofstream(notAPicture) << "not a picture";
    const std::string notAMovie = dir_.file("noise.mp4");
    std::ofstream(notAMovie) << std::string(5000, 'x');
    const std::vector<std::string> inputs = {
        photo("messi.jpg", "messi5.jpg", 400),        notAMovie, clip("pattern.mp4"), notAPicture,
        photo("people.png", "messi5.jpg", 260),  // another size: plans made in the batch
        photo("messi.again.jpeg", "messi5.jpg", 300),
    };
    // Two threads whatever the machine: the photos run in two lanes (when no other process keeps
    // a CPU busy), at a thread count of their own.
    std::vector<std::string> arguments = {"--batch",  out_,        "--quality",
                                          "balanced", "--threads", "2"};
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    const ProgramRun batch = testing::figsplit(arguments);

    std::string expected;
    for (const std::string& input : inputs) {
        const bool movie = input.ends_with(".mp4");
        const std::string name = fs::path(input).stem().string() + (movie ? ".mov" : ".png");
        const ProgramRun single =
            testing::figsplit({input, single_ + "/" + name, "--quality", "balanced"});
        expected += "input " + input + "\n" + single.stderrText;
        if (single.exitStatus != 0) {
            EXPECT_FALSE(fs::exists(out_ + "/" + name)) << name;
            continue;
        }
        if (movie) {
            EXPECT_EQ(decodedFrames(out_ + "/" + name), decodedFrames(single_ + "/" + name));
        } else {
            EXPECT_EQ(readBytes(out_ + "/" + name), readBytes(single_ + "/" + name)) << name;
        }
    }
    expected += "error batch: 2 of 6 inputs failed\n";
    EXPECT_EQ(batch.stderrText, expected);
    EXPECT_EQ(batch.exitStatus, 1);
    // Nothing but the outputs: no temporary file of the failed inputs.
    EXPECT_EQ(
        testing::directoryEntries(out_),
        (std::vector<std::string>{"messi.again.png", "messi.png", "pattern.mov", "people.png"}));
}

TEST_F(BatchE2E, RefusedBeforeAnyWork) {
    const std::string a = photo("x.jpg", "messi5.jpg", 200);
    fs::create_directory(dir_.file("b"));
    const std::string b = dir_.file("b/x.png");
    fs::copy_file(a, b);
    const struct {
        std::vector<std::string> arguments;
        std::string line;
    } cases[] = {
        {{"--batch", out_, a, "--cutout", b},
         "error batch: " + a + " and " + b + " would both write " + out_ + "/x.png\n"},
        {{"--batch", dir_.file("missing"), a},
         "error batch: \"" + dir_.file("missing") + "\" is not an existing directory\n"},
        {{"--batch", a, b}, "error batch: \"" + a + "\" is not an existing directory\n"},
        {{"--batch", out_, "--span", "0-1", a},
         "error batch: --span is not taken in a batch: each input is made whole (make a movie's "
         "parts with single runs)\n"},
        {{"--batch", out_, a, "--threads", "two"},
         "error threads: \"two\" is not a whole number from 0 to 1024\n"},
        {{"--batch", out_, a, "--people", "most"}, "error people: \"most\" is not all or main\n"},
        {{"--batch", out_}, "error usage: figsplit --batch <directory> [option...] <input>...\n"},
        {{"--batch", out_, "--quality", "balanced"},
         "error usage: figsplit --batch <directory> [option...] <input>...\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const ProgramRun run = testing::figsplit(c.arguments);
        EXPECT_EQ(run.stderrText, c.line);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_TRUE(testing::directoryEntries(out_).empty());
    }
}

TEST_F(BatchE2E, PathsFromStandardInput) {
    const std::string spaced = photo("a photo of people.jpg", "messi5.jpg", 200);
    const std::string also = photo("b.png", "messi5.jpg", 180);
    const std::string said = testing::commandOutput(
        "printf '%s\\n\\n%s\\n' " + q(spaced) + " " + q(also) + " | " + q(FIGSPLIT_BINARY) +
        " --batch " + q(out_) + " -- - 2>&1; echo status $?");
    EXPECT_EQ(said.substr(0, said.find('\n') + 1), "input " + spaced + "\n");
    EXPECT_NE(said.find("\ninput " + also + "\n"), std::string::npos) << said;
    EXPECT_TRUE(said.ends_with("\ninputs 2\nstatus 0\n")) << said;
    EXPECT_EQ(testing::directoryEntries(out_),
              (std::vector<std::string>{"a photo of people.png", "b.png"}));
}

TEST_F(BatchE2E, AnInterruptedBatchKeepsWhatItFinished) {
    const std::string first = photo("first.jpg", "messi5.jpg", 200);
    const std::string movie = dir_.file("long.mp4");
    ASSERT_TRUE(
        testing::ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 30 -c:v libx264 " + q(movie)));
    // Started in the background; once the photo's cut-out is there and the movie's temporary
    // file has appeared, SIGTERM.
    const std::string script =
        q(FIGSPLIT_BINARY) + " --batch " + q(out_) + " " + q(first) + " " + q(movie) +
        " 2>/dev/null & pid=$!; exec 2>/dev/null; n=0; "
        "until [ -e " +
        q(out_ + "/first.png") + " ] && ls -a " + q(out_) +
        " | grep -q '^\\.long\\.mov\\.'; do sleep 0.05; n=$((n+1)); "
        "[ $n -gt 2400 ] && break; done; kill -TERM $pid; wait $pid; echo $?";
    EXPECT_EQ(testing::commandOutput(script), "143\n");
    EXPECT_EQ(testing::directoryEntries(out_), (std::vector<std::string>{"first.png"}));
}

}  // namespace
}  // namespace figsplit
