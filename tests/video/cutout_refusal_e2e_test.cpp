// Cut-out runs refused before any work, and the flag's place in image mode: quick runs of the
// figsplit binary on small movies made here with the ffmpeg command-line tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e_support.h"

namespace figsplit {
namespace {

namespace fs = std::filesystem;
using testing::figsplit;
using testing::MovieFixture;
using testing::ProbedFrame;
using testing::probeFrames;
using testing::ProgramRun;
using testing::q;
using testing::Rational;

std::string readText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

using CutoutE2E = MovieFixture;

// Refused before any work, with one line: an output name that is neither .mov nor .webm (an old
// file there untouched, nothing made), and for WebM a source with two frames in one millisecond
// (which QuickTime, keeping the source's times, takes). A picture's cut-out is the same with and
// without the flag.
TEST_F(CutoutE2E, RefusalsComeBeforeAnyWork) {
    const std::string source = testPattern("clip.mp4", "160x120", 0.4, "-c:v libx264 -bf 0");
    for (const std::string name : {"cut.mp4", "cut.mkv", "cut", "cut.mov.part", "cut.web"}) {
        SCOPED_TRACE(name);
        const std::string output = dir_.file(name);
        std::ofstream(output) << "an old file";
        for (const std::string& input : {source, dir_.file("missing.mp4")}) {
            const ProgramRun run = figsplit({input, output, "--cutout"});
            EXPECT_EQ(run.exitStatus, 1);
            EXPECT_EQ(run.stderrText, "error cut-out movies are .mov or .webm: " + output + "\n");
        }
        EXPECT_EQ(readText(output), "an old file");
    }

    const std::string close = make("close.mp4",
                                   "-f lavfi -t 0.4 -i testsrc2=size=160x120:rate=25 -vf "
                                   "\"settb=1/10000,setpts='if(eq(N,1),0.0004,N*0.04)/TB'\" "
                                   "-fps_mode passthrough -video_track_timescale "
                                   "10000 -enc_time_base 1/10000 -c:v libx264 -bf 0");
    const std::vector<ProbedFrame> closeFrames = probeFrames(close);
    ASSERT_GE(closeFrames.size(), 2u);
    ASSERT_EQ(closeFrames[1].time, (Rational{4, 10000}));
    // Frames at 1/1500 and 2/1500 s: the times are said to the microsecond.
    const std::string thirds = make("thirds.mp4",
                                    "-f lavfi -t 0.4 -i testsrc2=size=160x120:rate=25 -vf "
                                    "\"settb=1/1500,setpts='if(lt(N,3),N/1500,N*0.04)/TB'\" "
                                    "-fps_mode passthrough -video_track_timescale "
                                    "1500 -enc_time_base 1/1500 -c:v libx264 -bf 0");
    const std::pair<std::string, std::string> refusals[] = {
        {close, "frames at 0 s and 0.0004 s"},
        {thirds, "frames at 0.000667 s and 0.001333 s"},
    };
    for (const auto& [input, says] : refusals) {
        const ProgramRun refused = figsplit({input, dir_.file("close.webm"), "--cutout"});
        EXPECT_EQ(refused.exitStatus, 1);
        EXPECT_TRUE(refused.stderrText.ends_with(
            "error cut-out WebM keeps whole milliseconds: " + says + " fall in the same one\n"))
            << refused.stderrText;
        EXPECT_EQ(std::count(refused.stderrText.begin(), refused.stderrText.end(), '\n'), 1);
        EXPECT_FALSE(fs::exists(dir_.file("close.webm")));
    }
    const std::string mov = dir_.file("close.mov");
    const ProgramRun taken = figsplit({close, mov, "--cutout", "--quality", "balanced"});
    EXPECT_EQ(taken.exitStatus, 0) << taken.stderrText;
    const std::vector<ProbedFrame> kept = probeFrames(mov);
    ASSERT_EQ(kept.size(), closeFrames.size());
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].time, closeFrames[i].time) << i;

    const std::string photo = dir_.file("photo.png");
    ASSERT_TRUE(testing::ffmpeg("-f lavfi -i testsrc2=size=96x64 -frames:v 1 " + q(photo)));
    const ProgramRun plain = figsplit({photo, dir_.file("plain.png")});
    const ProgramRun flagged = figsplit({photo, dir_.file("flagged.png"), "--cutout"});
    EXPECT_EQ(plain.exitStatus, 0) << plain.stderrText;
    EXPECT_EQ(flagged.exitStatus, plain.exitStatus);
    EXPECT_EQ(flagged.stderrText, plain.stderrText);
    EXPECT_EQ(readText(dir_.file("flagged.png")), readText(dir_.file("plain.png")));
}

}  // namespace
}  // namespace figsplit
