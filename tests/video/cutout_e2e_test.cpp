// The figsplit binary making cut-out movies (--cutout): the source's colour with the matte as
// alpha, in ProRes 4444 (QuickTime) and VP9 (WebM), checked through the ffmpeg tools against the
// matte movie of the same run and against the source; and, once, in a real browser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "e2e_support.h"

namespace figsplit {
namespace {

namespace fs = std::filesystem;
using testing::commandOutput;
using testing::decodeFrames;
using testing::figsplit;
using testing::MovieFixture;
using testing::ProbedFrame;
using testing::probeFields;
using testing::probeFrames;
using testing::ProgramRun;
using testing::q;
using testing::Rational;

const std::string kVtest = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
// The one VP9 decoder that returns WebM's alpha.
const std::string kVp9Alpha = "-c:v libvpx-vp9";

bool isWebm(const std::string& path) {
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    return lower.ends_with(".webm");
}

// The source's frame times as the cut-out holds them: exact in QuickTime, to the nearest
// millisecond in WebM.
Rational expectedTime(const Rational& source, bool webm) {
    if (!webm) return source;
    return Rational{std::llround(source.seconds() * 1000), 1000};
}

// The first audio stream's `key=value` fields.
std::string audioField(const std::string& path, const std::string& key) {
    std::string value =
        commandOutput("ffprobe -v error -select_streams a:0 -show_entries stream=" + key +
                      " -of default=nw=1:nk=1 " + q(path));
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    return value;
}

// Where the sound first gets loud, in seconds of the movie's timeline (the first audio sample
// placed at its own time, silence before it), or -1 when it never does.
double soundOnset(const std::string& path) {
    const std::string samples =
        commandOutput("timeout 120 ffmpeg -nostdin -v error -i " + q(path) +
                      " -map 0:a:0 -af aresample=async=1:first_pts=0 -ac 1 -ar 48000 -f s16le -");
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
        const auto sample = static_cast<int16_t>(static_cast<uint8_t>(samples[i]) |
                                                 static_cast<uint8_t>(samples[i + 1]) << 8);
        if (std::abs(sample) > 4000) return static_cast<double>(i / 2) / 48000.0;
    }
    return -1;
}

// How far one set of frames is from another, channel by channel.
struct Difference {
    double mean = 0;
    double farShare = 0;  // the share of values more than 24 apart
    int64_t compared = 0;
};

// Alpha (byte 3 of each RGBA pixel) against the grey matte's bytes.
Difference alphaAgainstMatte(const std::vector<uint8_t>& rgba, const std::vector<uint8_t>& grey) {
    Difference d;
    int64_t total = 0, far = 0;
    for (size_t p = 0; p < grey.size(); ++p) {
        const int gap = std::abs(int{rgba[4 * p + 3]} - int{grey[p]});
        total += gap;
        far += gap > 24;
        ++d.compared;
    }
    d.mean = static_cast<double>(total) / static_cast<double>(std::max<int64_t>(d.compared, 1));
    d.farShare = static_cast<double>(far) / static_cast<double>(std::max<int64_t>(d.compared, 1));
    return d;
}

// The colour of the RGBA pixels whose alpha is at least `minAlpha`, against the source's RGB.
Difference colourAgainstSource(const std::vector<uint8_t>& rgba, const std::vector<uint8_t>& rgb,
                               int minAlpha) {
    Difference d;
    int64_t total = 0, far = 0;
    for (size_t p = 0; 3 * p < rgb.size(); ++p) {
        if (rgba[4 * p + 3] < minAlpha) continue;
        for (size_t c = 0; c < 3; ++c) {
            const int gap = std::abs(int{rgba[4 * p + c]} - int{rgb[3 * p + c]});
            total += gap;
            far += gap > 24;
            ++d.compared;
        }
    }
    d.mean = static_cast<double>(total) / static_cast<double>(std::max<int64_t>(d.compared, 1));
    d.farShare = static_cast<double>(far) / static_cast<double>(std::max<int64_t>(d.compared, 1));
    return d;
}

void expectTimes(const std::string& source, const std::string& cutout) {
    const std::vector<ProbedFrame> sourceFrames = probeFrames(source);
    const std::vector<ProbedFrame> frames = probeFrames(cutout);
    ASSERT_FALSE(sourceFrames.empty());
    ASSERT_EQ(frames.size(), sourceFrames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].time, expectedTime(sourceFrames[i].time, isWebm(cutout)))
            << "frame " << i << ": " << frames[i].time.seconds() << " vs "
            << sourceFrames[i].time.seconds();
    }
}

class CutoutE2E : public MovieFixture {
  protected:
    // People walking (1.5 s, B-frames, BT.709 tags) with a tone that starts at 1 s.
    std::string people() {
        if (!fs::exists(kVtest)) return {};
        return make("people.mp4",
                    "-t 1.5 -i " + q(kVtest) +
                        " -f lavfi -t 1.5 -i \"sine=frequency=1000:sample_rate=44100,"
                        "volume=enable='lt(t,1)':volume=0\" -vf scale=384:288 -c:v libx264 -bf 2 "
                        "-pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 "
                        "-colorspace bt709 -color_range tv -c:a aac");
    }
};

// The people clip as a matte and as both cut-outs: the same lines, one frame per source frame at
// the source's times, the matte as alpha, the source's colour where opaque, nothing outside the
// ranges, the colour tags, and the sound with its tone where it belongs.
TEST_F(CutoutE2E, BothContainersCarryTheColourWithTheMatteAsAlpha) {
    const std::string source = people();
    if (source.empty()) GTEST_SKIP() << "needs the opencv-doc package";
    const std::vector<std::string> options{"--ranges", "0.3-1.2", "--smooth", "1"};
    auto runWith = [&](const std::string& output, bool cutout) {
        std::vector<std::string> arguments{source, output};
        arguments.insert(arguments.end(), options.begin(), options.end());
        if (cutout) arguments.push_back("--cutout");
        return figsplit(arguments);
    };
    const std::string matte = dir_.file("matte.mov");
    const ProgramRun matteRun = runWith(matte, false);
    ASSERT_EQ(matteRun.exitStatus, 0) << matteRun.stderrText;
    const auto greys = decodeFrames(matte, "", "gray", 1, 384, 288);
    const auto colours = decodeFrames(source, "", "rgb24", 3, 384, 288);
    const std::vector<ProbedFrame> sourceFrames = probeFrames(source);
    ASSERT_EQ(greys.size(), sourceFrames.size());
    ASSERT_EQ(colours.size(), sourceFrames.size());

    struct Case {
        std::string name;
        std::string codec, pixelFormat, audioCodec, audioRate;
        double alphaMean, colourMean;  // the codec's tolerance
    };
    const Case cases[] = {
        {"cut.mov", "prores", "yuva444p12le", "aac", "44100", 1.5, 2.5},
        // The extension is read in any letter case.
        {"cut.WebM", "vp9", "yuv420p", "opus", "48000", 3, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = dir_.file(c.name);
        const ProgramRun run = runWith(output, true);
        ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
        EXPECT_EQ(run.stderrText, matteRun.stderrText);
        EXPECT_EQ(run.stdoutText, "");

        auto fields = probeFields(output);
        EXPECT_EQ(fields["codec_name"], c.codec);
        EXPECT_EQ(fields["pix_fmt"], c.pixelFormat);
        EXPECT_EQ(fields["width"], "384");
        EXPECT_EQ(fields["height"], "288");
        EXPECT_EQ(fields["color_primaries"], "bt709");
        EXPECT_EQ(fields["color_transfer"], "bt709");
        EXPECT_EQ(fields["color_space"], "bt709");
        EXPECT_EQ(fields["color_range"], "tv");
        if (isWebm(output)) {
            EXPECT_EQ(fields["TAG:ALPHA_MODE"], "1");
            EXPECT_NE(fields["format.format_name"].find("webm"), std::string::npos);
        } else {
            EXPECT_EQ(fields["format.format_name"].find("webm"), std::string::npos);
            EXPECT_EQ(fields["format.TAG:major_brand"], "qt  ");
        }
        expectTimes(source, output);

        const auto frames =
            decodeFrames(output, isWebm(output) ? kVp9Alpha : "", "rgba", 4, 384, 288);
        ASSERT_EQ(frames.size(), sourceFrames.size());
        int64_t opaque = 0;
        for (size_t f = 0; f < frames.size(); ++f) {
            const double seconds = sourceFrames[f].time.seconds();
            const Difference alpha = alphaAgainstMatte(frames[f], greys[f]);
            EXPECT_LE(alpha.mean, c.alphaMean) << "frame " << f;
            EXPECT_LE(alpha.farShare, 0.01) << "frame " << f;
            const Difference colour = colourAgainstSource(frames[f], colours[f], 250);
            opaque += colour.compared / 3;
            if (colour.compared > 0) {
                EXPECT_LE(colour.mean, c.colourMean) << "frame " << f;
                EXPECT_LE(colour.farShare, 0.02) << "frame " << f;
            }
            if (seconds < 0.3 || seconds > 1.2) {
                uint8_t mostAlpha = 0;
                for (size_t p = 3; p < frames[f].size(); p += 4) {
                    mostAlpha = std::max(mostAlpha, frames[f][p]);
                }
                EXPECT_EQ(mostAlpha, 0) << "frame at " << seconds << " s is outside the ranges";
            }
        }
        EXPECT_GT(opaque, 1000) << "hardly any person in the cut-out";

        EXPECT_EQ(audioField(output, "codec_name"), c.audioCodec);
        EXPECT_EQ(audioField(output, "sample_rate"), c.audioRate);
        EXPECT_NEAR(soundOnset(output), soundOnset(source), 0.02);
        EXPECT_NEAR(soundOnset(output), 1.0, 0.03);
    }
}

// Frame times, colour and orientation on the test pattern (no people: the colour is compared
// everywhere): variable rate, a late start, B-frames, full range and a quarter turn, in both
// containers.
TEST_F(CutoutE2E, FramesFollowTheSourceInTimeAndOrientation) {
    const std::string h264 = "-c:v libx264 -pix_fmt yuv420p";
    const std::string cfr = testPattern("cfr.mp4", "320x240", 1, h264 + " -bf 0");
    struct Case {
        std::string name;
        std::string source;
        int64_t outW, outH;
    };
    const Case cases[] = {
        {"variable rate",
         make("vfr.mkv",
              "-f lavfi -t 1 -i testsrc2=size=320x240:rate=50 -vf "
              "\"setpts='if(lt(N,20),N*0.04,0.8+(N-20)*0.1)/TB'\" -fps_mode vfr " +
                  h264),
         320, 240},
        {"first frame at 10 s",
         make("late.mp4",
              "-f lavfi -t 1 -i testsrc2=size=320x240:rate=30000/1001 -vf "
              "setpts=PTS+10/TB " +
                  h264),
         320, 240},
        {"B-frames", testPattern("bframes.mp4", "320x240", 1, h264 + " -bf 3"), 320, 240},
        {"full range",
         testPattern("full.mp4", "320x240", 0.4,
                     "-c:v libx264 -pix_fmt yuvj420p -color_range pc -colorspace bt709"),
         320, 240},
        {"quarter turn", make("rot90.mp4", "-i " + q(cfr) + " -c copy -metadata:s:v rotate=90"),
         240, 320},
    };
    for (const Case& c : cases) {
        for (const std::string extension : {".mov", ".webm"}) {
            SCOPED_TRACE(c.name + extension);
            const std::string output = dir_.file("cut-" + std::to_string(&c - cases) + extension);
            const ProgramRun run =
                figsplit({c.source, output, "--quality", "balanced", "--cutout"});
            ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
            expectTimes(c.source, output);
            // The source as a player shows it (turned upright) against the cut-out's colour.
            const auto upright = decodeFrames(c.source, "", "rgb24", 3, c.outW, c.outH);
            const auto frames = decodeFrames(output, extension == ".webm" ? kVp9Alpha : "", "rgba",
                                             4, c.outW, c.outH);
            ASSERT_EQ(frames.size(), upright.size());
            for (size_t f = 0; f < frames.size(); ++f) {
                const Difference colour = colourAgainstSource(frames[f], upright[f], 0);
                EXPECT_LE(colour.mean, extension == ".webm" ? 8 : 3) << "frame " << f;
            }
        }
    }
}

// The screenshot's pixels inside the video's place (384 x 288 at the top left): the share that
// shows the checkerboard (pure magenta or green) and the number that show something else.
struct Screenshot {
    double checkerboard = 0;
    int64_t other = 0;
};

Screenshot lookAt(const std::string& png) {
    const auto frames = decodeFrames(png, "", "rgb24", 3, 400, 300);
    Screenshot shot;
    if (frames.size() != 1) return shot;
    int64_t board = 0, all = 0;
    for (int64_t y = 0; y < 288; ++y) {
        for (int64_t x = 0; x < 384; ++x, ++all) {
            const uint8_t* p = &frames[0][static_cast<size_t>((y * 400 + x) * 3)];
            const bool magenta = p[0] > 240 && p[1] < 15 && p[2] > 240;
            const bool green = p[0] < 15 && p[1] > 240 && p[2] < 15;
            if (magenta || green) {
                ++board;
            } else {
                ++shot.other;
            }
        }
    }
    shot.checkerboard = static_cast<double>(board) / static_cast<double>(all);
    return shot;
}

// Headless Chromium plays the WebM cut-out over a checkerboard: the checkerboard shows through
// the background and the people's colour covers it. The same clip encoded without alpha hides it.
// A click in the first 5 ms of the sound survives in a QuickTime cut-out, in place: copied
// packets that begin before zero (an encoder's priming: AC-3, MP3) are kept behind the track's
// edit list, and so is the AAC encoder's own priming when the sound is re-encoded (FLAC, Opus).
TEST_F(CutoutE2E, TheSoundKeepsItsFirstSamples) {
    const std::string inputs =
        "-f lavfi -t 1 -i testsrc2=size=160x120:rate=25 -f lavfi -t 1 -i "
        "\"aevalsrc='if(lt(t,0.005),0.9*sin(2*PI*1000*t),0)':s=48000\" "
        "-c:v libx264 -bf 0 -pix_fmt yuv420p ";
    const std::pair<std::string, std::string> cases[] = {
        {"ac3.mp4", "-c:a ac3"},
        {"mp3.mkv", "-c:a libmp3lame"},
        {"flac.mkv", "-c:a flac"},
        {"opus.mkv", "-c:a libopus"},
    };
    for (const auto& [name, codec] : cases) {
        SCOPED_TRACE(name);
        const std::string source = make(name, inputs + codec);
        const double onset = soundOnset(source);
        ASSERT_GE(onset, 0) << "the fixture has its click";
        const std::string output = dir_.file(name + ".mov");
        const ProgramRun run = figsplit({source, output, "--cutout", "--quality", "balanced"});
        ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
        // The click is 5 ms long: within 10 ms of its place, it is there and in sync.
        EXPECT_NEAR(soundOnset(output), onset, 0.01);
    }
}

TEST_F(CutoutE2E, ABrowserShowsTheBackgroundThroughTheWebm) {
    if (commandOutput("command -v chromium").empty()) {
        GTEST_SKIP() << "needs the chromium package (scripts/setup.sh installs it)";
    }
    const std::string source = people();
    if (source.empty()) GTEST_SKIP() << "needs the opencv-doc package";
    const std::string cutout = dir_.file("cutout.webm");
    const ProgramRun run = figsplit({source, cutout, "--cutout"});
    ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
    const std::string opaque =
        make("opaque.webm", "-i " + q(source) + " -an -c:v libvpx-vp9 -pix_fmt yuv420p");

    auto screenshot = [&](const std::string& movie) {
        const std::string page = movie + ".html";
        std::ofstream(page)
            << "<!doctype html><html><body style=\"margin:0;background:"
               "repeating-conic-gradient(#f0f 0% 25%, #0f0 0% 50%) 0 0/16px 16px\">"
               "<video src=\""
            << fs::path(movie).filename().string()
            << "\" muted autoplay playsinline style=\"display:block;width:384px;height:288px\">"
               "</video></body></html>";
        const std::string png = movie + ".png";
        commandOutput(
            "timeout 120 chromium --headless --no-sandbox --disable-gpu "
            "--autoplay-policy=no-user-gesture-required --virtual-time-budget=3000 "
            "--window-size=400,300 --screenshot=" +
            q(png) + " " + q("file://" + page) + " >/dev/null 2>&1");
        return lookAt(png);
    };
    const Screenshot withAlpha = screenshot(cutout);
    EXPECT_GT(withAlpha.checkerboard, 0.9);
    EXPECT_GT(withAlpha.other, 300) << "no person over the checkerboard";
    const Screenshot control = screenshot(opaque);
    EXPECT_LT(control.checkerboard, 0.01);
}

}  // namespace
}  // namespace figsplit
