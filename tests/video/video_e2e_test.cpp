// The figsplit binary in video mode on movies made here with the ffmpeg command-line tool: the
// matte movie's container, codec, size, frames, frame times, key frames and pixels, and the exact
// lines on standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "e2e_support.h"
#include "report/report.h"

namespace figsplit {
namespace {

namespace fs = std::filesystem;
using testing::decodeRgbFrames;
using testing::figsplit;
using testing::MovieFacts;
using testing::MovieFixture;
using testing::probeMovie;
using testing::ProgramRun;
using testing::q;

// The lines a successful run over `source` writes.
std::string expectedLines(const MovieFacts& source, int64_t outW, int64_t outH) {
    // Duration first, then the output size, as figsplit reports them.
    std::string lines = "duration " + formatDouble(source.duration) + "\n";
    lines += "size " + formatInteger(outW) + " " + formatInteger(outH) + "\n";
    // A time line is written for every fifth frame, at indices 4, 9, 14 and so on. A 12-frame
    // source gets lines for frames 4 and 9 only.
    for (size_t i = 4; i < source.frames.size(); i += 5) {
        lines += "time " + formatDouble(source.frames[i].time.seconds()) + "\n";
    }
    lines += "frames " + formatInteger(static_cast<int64_t>(source.frames.size())) + "\n";
    return lines;
}

// Checks the matte movie against its source: container, codec, size, one frame per source frame
// at the same time, a key frame at least every 0.5 s, opaque grey pixels.
void expectMatteMovie(const std::string& sourcePath, const std::string& mattePath, int64_t outW,
                      int64_t outH) {
    const MovieFacts source = probeMovie(sourcePath);
    const MovieFacts matte = probeMovie(mattePath);
    // A substring search, so a reported name that lists several formats still passes.
    EXPECT_NE(matte.formatName.find("mov"), std::string::npos) << matte.formatName;
    // The brand is four characters, padded with two spaces.
    EXPECT_EQ(matte.majorBrand, "qt  ");
    EXPECT_EQ(matte.codec, "h264");
    EXPECT_EQ(matte.width, outW);
    EXPECT_EQ(matte.height, outH);
    // Rotation must be baked into the pixels rather than signalled by a matrix. That is why the
    // quarter-turn cases below expect width and height swapped.
    EXPECT_FALSE(matte.hasDisplayMatrix);

    ASSERT_FALSE(source.frames.empty());
    // The matte needs exactly one frame per source frame, each with an equal timestamp, so
    // dropped, duplicated or retimed frames fail here.
    ASSERT_EQ(matte.frames.size(), source.frames.size());
    for (size_t i = 0; i < source.frames.size(); ++i) {
        EXPECT_EQ(matte.frames[i].time, source.frames[i].time)
            << "frame " << i << ": " << matte.frames[i].time.seconds() << " vs "
            << source.frames[i].time.seconds();
    }

    // The gap is measured from the latest key frame to each frame. Example: keys at 0 and 0.48
    // allow a frame at 0.96, but a frame at 1.0 would be 0.52 after the last key and fail.
    ASSERT_TRUE(matte.frames.front().key);
    double lastKey = matte.frames.front().time.seconds();
    for (const testing::ProbedFrame& frame : matte.frames) {
        EXPECT_LE(frame.time.seconds() - lastKey, 0.5 + 1e-9) << "at " << frame.time.seconds();
        if (frame.key) lastKey = frame.time.seconds();
    }

    const auto pixels = decodeRgbFrames(mattePath, outW, outH);
    EXPECT_EQ(pixels.size(), source.frames.size());
    for (size_t f = 0; f < pixels.size(); ++f) {
        const std::vector<uint8_t>& rgb = pixels[f];
        for (size_t i = 0; i < rgb.size(); i += 3) {
            // A spread of up to 3 between channels is still grey, which tolerates small
            // colour-conversion differences.
            const int spread = std::max({rgb[i], rgb[i + 1], rgb[i + 2]}) -
                               std::min({rgb[i], rgb[i + 1], rgb[i + 2]});
            // ASSERT ends this check at the first coloured pixel instead of reporting every pixel.
            ASSERT_LE(spread, 3) << "frame " << f << " pixel " << i / 3 << " is not grey";
        }
    }
}

using VideoE2E = MovieFixture;

TEST_F(VideoE2E, TheMatteMovieFollowsItsSourceFrameForFrame) {
    const std::string h264 = "-c:v libx264 -pix_fmt yuv420p";
    // This constant-rate source is reused by the rotation cases and the scaled-down case.
    const std::string cfr = testPattern("cfr.mp4", "320x240", 2, h264 + " -bf 0");
    struct Case {
        std::string name;
        std::string source;
        std::vector<std::string> options;
        int64_t outW, outH;
    };
    // The variable-rate source is 0.04 s apart for frames 0 to 19, then 0.1 s apart from 0.8 s, so
    // frame 20 is at 0.8 and frame 21 at 0.9. The odd size 161x91 expects 162x92, and 1x1 expects
    // 2x2. Long edge 100 on 320x240 gives 100x75, expected as 76.
    const Case cases[] = {
        {"constant rate", cfr, {}, 320, 240},
        {"variable rate",
         make("vfr.mkv",
              "-f lavfi -t 2 -i testsrc2=size=320x240:rate=50 -vf "
              "\"setpts='if(lt(N,20),N*0.04,0.8+(N-20)*0.1)/TB'\" -fps_mode vfr " +
                  h264),
         {},
         320,
         240},
        {"first frame at 10 s",
         make("late.mp4",
              "-f lavfi -t 1 -i testsrc2=size=320x240:rate=25 -vf setpts=PTS+10/TB " + h264),
         {},
         320,
         240},
        {"B-frames", testPattern("bframes.mp4", "320x240", 2, h264 + " -bf 3"), {}, 320, 240},
        {"quarter turn",
         make("rot90.mp4", "-i " + q(cfr) + " -c copy -metadata:s:v rotate=90"),
         {},
         240,
         320},
        {"half turn",
         make("rot180.mp4", "-i " + q(cfr) + " -c copy -metadata:s:v rotate=180"),
         {},
         320,
         240},
        {"three quarter turn",
         make("rot270.mp4", "-i " + q(cfr) + " -c copy -metadata:s:v rotate=270"),
         {},
         240,
         320},
        {"odd size",
         make("odd.mkv",
              "-f lavfi -t 0.4 -i testsrc2=size=320x240:rate=25 -vf scale=161:91 "
              "-pix_fmt yuv444p -c:v ffv1"),
         {},
         162,
         92},
        {"tiny",
         make("tiny.mkv",
              "-f lavfi -t 0.4 -i testsrc2=size=64x64:rate=25 -vf scale=1:1 "
              "-pix_fmt yuv444p -c:v ffv1"),
         {},
         2,
         2},
        {"scaled down", cfr, {"--long-edge", "100"}, 100, 76},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's index in the array, taken by pointer difference, gives each case its own
        // output file.
        const std::string output = dir_.file("matte-" + std::to_string(&c - cases) + ".mov");
        std::vector<std::string> arguments{c.source, output, "--quality", "balanced"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const ProgramRun run = figsplit(arguments);
        EXPECT_EQ(run.exitStatus, 0);
        // The expected text is built from probing the source, so its frame count and times come
        // from the source as ffprobe sees it.
        EXPECT_EQ(run.stderrText, expectedLines(probeMovie(c.source), c.outW, c.outH));
        EXPECT_EQ(run.stdoutText, "");
        expectMatteMovie(c.source, output, c.outW, c.outH);
    }
}

// People in the picture come out white, with the accurate model; frames outside the ranges are
// black; an existing output file is replaced whatever its name.
TEST_F(VideoE2E, PeopleComeOutWhiteOutsideTheRangesBlack) {
    const std::string vtest = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
    // The test is skipped, not failed, when the sample movie is absent.
    if (!fs::exists(vtest)) GTEST_SKIP() << "needs the opencv-doc package";
    const std::string source =
        make("people.mp4", "-t 1.5 -i " + q(vtest) + " -vf scale=384:288 -c:v libx264 -bf 2");
    const std::string output = dir_.file("matte.mp4");  // extension plays no part
    // The stale content must be replaced. Despite the .mp4 name, expectMatteMovie below still
    // demands a QuickTime brand.
    std::ofstream(output) << "an old file";

    const ProgramRun run = figsplit({source, output, "--ranges", "0.5-1", "--smooth", "0"});
    EXPECT_EQ(run.exitStatus, 0) << run.stderrText;
    const MovieFacts facts = probeMovie(source);
    EXPECT_EQ(run.stderrText, expectedLines(facts, 384, 288));
    expectMatteMovie(source, output, 384, 288);

    const auto frames = decodeRgbFrames(output, 384, 288);
    ASSERT_EQ(frames.size(), facts.frames.size());
    int brightInside = 0;
    for (size_t f = 0; f < frames.size(); ++f) {
        const double seconds = facts.frames[f].time.seconds();
        // The brightest byte over all three channels of the frame.
        const uint8_t brightest = *std::max_element(frames[f].begin(), frames[f].end());
        // Both bounds are inclusive, matching the range 0.5-1 passed above.
        if (seconds >= 0.5 && seconds <= 1) {
            if (brightest > 200) ++brightInside;
        } else {
            // Frames outside the range must be black, allowing up to 3 for coding noise.
            EXPECT_LE(brightest, 3) << "frame at " << seconds << " s is outside the ranges";
        }
    }
    EXPECT_GT(brightInside, 0) << "no person found in the frames inside the range";
}

// A street seen from above, held still for a second: the far walker at the top edge, whom the
// matting pass alone leaves out, is in the matte of every frame once found.
TEST_F(VideoE2E, ASmallFarPersonIsInTheMatte) {
    const std::string street = std::string(FIGSPLIT_TEST_DATA) + "/engine/street_h540w960_0.png";
    // A 10 fps still for 1 s yields the 10 frames asserted below.
    const std::string source = make("street.mp4", "-loop 1 -framerate 10 -t 1 -i " + q(street) +
                                                      " -c:v libx264 -pix_fmt yuv420p -bf 0");
    const std::string output = dir_.file("matte.mov");
    const ProgramRun run = figsplit({source, output, "--smooth", "0"});
    ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
    const auto frames = decodeRgbFrames(output, 960, 540);
    ASSERT_EQ(frames.size(), 10u);
    for (size_t f = 0; f < frames.size(); ++f) {
        int64_t person = 0, all = 0;
        // The window covers x 235 to 264 and y 3 to 88, which is 30 by 86, or 2580 pixels, read on
        // the first channel at threshold 128. More than 774 of them must be on, since exactly 774
        // gives 0.3 and fails.
        for (int64_t y = 3; y < 89; ++y) {
            for (int64_t x = 235; x < 265; ++x, ++all) {
                person += frames[f][static_cast<size_t>((y * 960 + x) * 3)] >= 128;
            }
        }
        EXPECT_GT(static_cast<double>(person) / static_cast<double>(all), 0.3) << "frame " << f;
    }
}

}  // namespace
}  // namespace figsplit
