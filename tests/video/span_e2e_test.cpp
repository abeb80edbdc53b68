// A movie cut into spans, the parts made in any order and joined, against one run over the
// whole movie: frames, times, durations, edit list and mattes (span_support.h). The sources are
// small, so that each run is quick; the model runs at the balanced quality.
//
// The mattes of a part whose warm-up begins mid-movie are not the whole run's exactly: the
// model's recurrent state (and the people it tracks) remember more than the warm-up. On these
// small balanced clips a 2 s warm-up agrees to IoU 0.95 per frame (quality_bench --spans
// measures full-size clips); parts that begin within 2 s of the start agree to the encoder's
// rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "e2e_support.h"
#include "report/report.h"
#include "span_support.h"

namespace figsplit {
namespace {

namespace fs = std::filesystem;
using testing::figsplit;
using testing::MovieFixture;
using testing::probeMovie;
using testing::ProgramRun;
using testing::q;

class SpanE2E : public MovieFixture {
  protected:
    // The part of `source` for `span`, made once per source and span.
    std::string part(const std::string& source, const std::string& span) {
        const std::string key = source + " " + span;
        if (const auto it = parts_.find(key); it != parts_.end()) return it->second;
        const std::string path = dir_.file("part-" + std::to_string(parts_.size()) + ".mov");
        const ProgramRun run = figsplit({source, path, "--quality", "balanced", "--span", span});
        EXPECT_EQ(run.exitStatus, 0) << span << ": " << run.stderrText;
        parts_[key] = path;
        return path;
    }

    std::string whole(const std::string& source) {
        const std::string path = dir_.file("whole-" + fs::path(source).stem().string() + ".mov");
        const ProgramRun run = figsplit({source, path, "--quality", "balanced"});
        EXPECT_EQ(run.exitStatus, 0) << run.stderrText;
        return path;
    }

    // Makes the parts last to first, joins them in another order, and checks the joined movie.
    void expectJoinEqualsWhole(const std::string& source, const std::string& wholeMovie,
                               const std::vector<std::string>& spans, int64_t width, int64_t height,
                               double leastIou = 0.95, double meanIou = 0.97) {
        std::vector<std::string> paths;
        for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
            paths.push_back(part(source, *span));
        }
        std::rotate(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(paths.size() / 2),
                    paths.end());
        const std::string joined = dir_.file("joined.mov");
        std::vector<std::string> arguments{"--join", joined};
        arguments.insert(arguments.end(), paths.begin(), paths.end());
        const ProgramRun run = figsplit(arguments);
        ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
        const size_t frames = probeMovie(wholeMovie).frames.size();
        EXPECT_EQ(run.stderrText, "frames " + std::to_string(frames) + "\n");
        testing::expectSameMovie(wholeMovie, joined, width, height, leastIou, meanIou);
    }

    std::map<std::string, std::string> parts_;
};

const char* const kPhoto = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";

// A photo of a person (opencv-doc's messi5.jpg) panned to and fro at 10 frames a second, every
// third frame from 1.5 s on dropped, from 0.2 s, as `size`, with B-frames and so an edit list,
// a key frame every 10 frames (so that a part's reader jumps into the movie).
std::string panArguments(const std::string& size, double seconds) {
    return "-loop 1 -framerate 10 -t " + std::to_string(seconds) + " -i " + q(kPhoto) +
           " -vf \"crop=400:300:'70+60*sin(2*PI*t/3)':'20+20*sin(2*PI*t/2)',scale=" + size +
           ",select='lt(n\\,15)+mod(n\\,3)',setpts=PTS+0.2/TB\" -fps_mode vfr -c:v libx264 "
           "-bf 3 -g 10 -pix_fmt yuv420p";
}

// The pan as 2, 3 and 7 spans (one cut on a frame's time; parts whose warm-up begins
// mid-movie, one read from a key frame past the start), with cuts at the first and the last frame
// (an empty first part), and the recipe with GNU parallel.
TEST_F(SpanE2E, JoinedPartsAreTheWholeRun) {
    if (!fs::exists(kPhoto)) GTEST_SKIP() << "needs the opencv-doc package";
    const std::string source = make("pan.mp4", panArguments("192:144", 5));
    const testing::MovieFacts facts = probeMovie(source);
    ASSERT_GE(facts.frames.size(), 25u);
    ASSERT_FALSE(testing::editList(source).empty()) << "the fixture has an edit list";
    const std::string wholeMovie = whole(source);
    const std::string first = formatDouble(facts.frames.front().time.seconds());
    const std::string last = formatDouble(facts.frames.back().time.seconds());
    const std::string end = "1000000000";

    const std::vector<std::vector<std::string>> splits = {
        {"0-4.3", "4.3-" + end},
        {"0-1.05", "1.05-2.6", "2.6-" + end},
        {"0-0.5", "0.5-1.0", "1.0-1.5", "1.5-2.25", "2.25-2.5", "2.5-3.05", "3.05-" + end},
        {"0-" + first, first + "-" + last, last + "-" + end},
    };
    for (const auto& spans : splits) {
        SCOPED_TRACE(spans[1]);
        expectJoinEqualsWhole(source, wholeMovie, spans, 192, 144);
    }
    // Spans whose warm-up reaches back to the start.
    expectJoinEqualsWhole(source, wholeMovie, {"0-1.05", "1.05-1.95", "1.95-" + end}, 192, 144,
                          0.98, 0.99);

    // The part before the first frame holds none, and says so.
    const ProgramRun empty =
        figsplit({source, dir_.file("empty.mov"), "--quality", "balanced", "--span", "0-" + first});
    EXPECT_EQ(empty.exitStatus, 0);
    EXPECT_EQ(empty.stderrText,
              "duration " + formatDouble(facts.duration) + "\nsize 192 144\nframes 0\n");

    if (std::system("command -v parallel >/dev/null") != 0) {
        ADD_FAILURE() << "needs GNU parallel (Debian package parallel) for the recipe";
        return;
    }
    // A name no shell may read again.
    const std::string hostile = "pan;b $HOME.mp4";
    fs::copy_file(source, dir_.file(hostile));
    const std::string recipe = dir_.file("recipe $HOME.mov");
    const std::string command =
        "cd " + q(dir_.path()) + " && FIGSPLIT=" + q(FIGSPLIT_BINARY) + " JOBS=2 " +
        q(std::string(FIGSPLIT_SOURCE_DIR) + "/scripts/figsplit-spans.sh") + " run " + q(hostile) +
        " " + q(recipe) + " 4 --quality balanced 2>&1";
    const std::string said = testing::commandOutput(command);
    EXPECT_TRUE(said.ends_with("frames " + std::to_string(facts.frames.size()) + "\n")) << said;
    testing::expectSameMovie(wholeMovie, recipe, 192, 144, 0.95, 0.97);
    // The parts' directory is gone.
    for (const std::string& name : testing::directoryEntries(dir_.path())) {
        EXPECT_FALSE(name.starts_with(".figsplit-parts")) << name;
    }
}

// The join writes each container's timing as one run does: sources whose time base the
// QuickTime muxer raises (AVI's 1/10, Matroska's and WebM's 1/1000, QuickTime at 600) as well as
// those it keeps (90000, MP4's, MPEG-TS's). The people of opencv-doc's vtest.avi, 2 s at 192x144.
TEST_F(SpanE2E, EveryContainerJoinsToTheWholeRun) {
    const char* const kWalk = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
    if (!fs::exists(kWalk)) GTEST_SKIP() << "needs the opencv-doc package";
    const std::string base = make("walk.mp4", "-i " + q(kWalk) +
                                                  " -t 2 -vf scale=192:144 -c:v libx264 -bf 2 "
                                                  "-pix_fmt yuv420p");
    struct Case {
        std::string name;
        std::string ffmpegArguments;  // from the base clip
    };
    const Case cases[] = {
        {"walk.avi", "-c:v mpeg4 -q:v 4"},
        {"walk.mkv", "-c copy"},
        {"walk.webm", "-c:v libvpx -deadline realtime -cpu-used 8 -b:v 300k"},
        {"walk-600.mov", "-c copy -video_track_timescale 600"},
        {"walk-90000.mov", "-c copy -video_track_timescale 90000"},
        {"walk.ts", "-c copy -f mpegts"},
        {"walk.mp4", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = c.ffmpegArguments.empty()
                                       ? base
                                       : make(c.name, "-i " + q(base) + " " + c.ffmpegArguments);
        expectJoinEqualsWhole(source, whole(source), {"0-1.05", "1.05-1000000000"}, 192, 144, 0.98,
                              0.99);
    }
}

// A source whose first frames lie before 0 (MPEG-TS near its wrap: -1.5 s ... 1.4 s), whose
// single run shifts every frame by 1.5 s, and the pan turned a quarter.
TEST_F(SpanE2E, FramesBeforeZeroAndARotatedSource) {
    if (!fs::exists(kPhoto)) GTEST_SKIP() << "needs the opencv-doc package";
    const std::string plain =
        make("plain.mp4", "-f lavfi -i testsrc=size=160x120:rate=10 -t 3 -c:v libx264 -bf 0");
    const std::string early = make("early.ts", "-i " + q(plain) +
                                                   " -c copy -muxdelay 0 -muxpreload 0"
                                                   " -output_ts_offset 95442.217688 -f mpegts");
    ASSERT_NEAR(probeMovie(early).frames.front().time.seconds(), -1.5, 1e-6);
    expectJoinEqualsWhole(early, whole(early), {"0-0.5", "0.5-1.05", "1.05-9"}, 160, 120);

    const std::string turned =
        make("turned.mp4", panArguments("160:120", 3) + " -metadata:s:v rotate=90");
    expectJoinEqualsWhole(turned, whole(turned), {"0-2.3", "2.3-4"}, 120, 160);
}

}  // namespace
}  // namespace figsplit
