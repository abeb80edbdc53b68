// The matte writer: H.264 in a QuickTime movie, the source's frame times, key frames by time,
// full-range greys, back-pressure, and its failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "media_fixtures.h"
#include "platform/media/movie.h"

namespace figsplit {
namespace {

using testing::Rational;
using testing::ScratchDir;
using namespace std::chrono_literals;

// Both ends of the full range (0, 255) and of the video range (16, 235) are present, so a
// limited-range encode would squeeze 0 and 16, or 235 and 255, together.
constexpr uint8_t kGreys[] = {0, 16, 64, 128, 200, 235, 255};
// sizeof a uint8_t array is its element count, 7.
constexpr int kBands = sizeof kGreys;

// Fills a BGRA buffer with vertical grey bands, one per entry of kGreys; the padding at the end
// of each row is left alone.
void fillBands(const PixelBuffer& buffer) {
    for (int64_t y = 0; y < buffer.height; ++y) {
        uint8_t* row = buffer.base + y * buffer.stride;
        for (int64_t x = 0; x < buffer.width; ++x) {
            // Band index is x·7/width; at width 112 that is x/16, so columns 0–15 are band 0 and
            // 96–111 are band 6.
            const uint8_t v = kGreys[x * kBands / buffer.width];
            row[4 * x + 0] = v;
            row[4 * x + 1] = v;
            row[4 * x + 2] = v;
            // With equal colour bytes, BGRA order does not matter; alpha is opaque.
            row[4 * x + 3] = 255;
        }
    }
}

// Finishes the writer and waits for its completion; the completion must run exactly once.
void finish(MatteWriter& writer) {
    std::promise<void> done;
    int calls = 0;
    // Input is ended before finish is asked for.
    writer.endInput();
    writer.finish([&] {
        ++calls;
        done.set_value();
    });
    // An ASSERT in this void helper returns only from the helper, so the caller goes on after a
    // timeout.
    ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_EQ(calls, 1);
}

// Writes one banded frame per time, the way the frame loop does; true when every append
// succeeded and the writer completed.
bool writeMovie(const std::string& path, int64_t width, int64_t height,
                const std::vector<MediaTime>& times, std::string& error) {
    // A null writer comes with `error` already set by makeMatteWriter.
    auto writer = makeMatteWriter(MatteWriterSettings{path, width, height}, error);
    if (!writer) return false;
    if (!writer->open()) {
        error = writer->error().value_or("start failed");
        return false;
    }
    // The session starts at the first frame's time, so the first frame is never before it.
    writer->beginTimeline(times.front());
    for (const MediaTime& time : times) {
        PixelBufferRef buffer = writer->bufferPool()->takeBuffer();
        if (!buffer) {
            error = "no buffer";
            return false;
        }
        fillBands(*buffer);
        while (!writer->readyForMore()) std::this_thread::sleep_for(2ms);
        if (!writer->append(std::move(buffer), time)) {
            error = writer->error().value_or("append failed");
            return false;
        }
    }
    finish(*writer);
    if (writer->status() != WriterStatus::completed) {
        error = writer->error().value_or("did not complete");
        return false;
    }
    return true;
}

// Frame i has value first + i·step in the given timescale; (0, 512, 15360) gives steps of
// 512/15360 = 1/30 s.
std::vector<MediaTime> evenTimes(int64_t first, int64_t step, int32_t timescale, int count) {
    std::vector<MediaTime> times;
    for (int i = 0; i < count; ++i) {
        times.push_back(MediaTime{first + i * step, timescale, MediaTime::kValid, 0});
    }
    return times;
}

// No stretch of more than half a second without a key frame, the end of the movie included,
// except where one frame alone lasts longer. `end` is when the last frame stops showing.
void expectKeyFramesEveryHalfSecond(const std::vector<testing::ProbedFrame>& frames, Rational end) {
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames[0].key);
    size_t lastKey = 0;
    // i == frames.size() stands for the movie's end, so the stretch from the last key frame to the
    // end is checked as well.
    for (size_t i = 1; i <= frames.size(); ++i) {
        if (i < frames.size() && !frames[i].key) continue;
        const Rational stop = i < frames.size() ? frames[i].time : end;
        const double gap = stop.seconds() - frames[lastKey].time.seconds();
        // Consecutive key frames, or a last key frame that is also the last frame, are never
        // checked, because one frame alone may outlast half a second; 1e-9 absorbs floating-point
        // rounding.
        if (i != lastKey + 1) {
            EXPECT_LE(gap, 0.5 + 1e-9)
                << "from frame " << lastKey << " to "
                << (i < frames.size() ? "frame " + std::to_string(i) : std::string("the end"));
        }
        lastKey = i;
    }
}

TEST(MatteWriterTest, MovieKeepsTheAppendedTimesSizeAndGreys) {
    ScratchDir dir;
    struct Case {
        const char* name;
        std::vector<MediaTime> times;
    };
    std::vector<MediaTime> variable;
    // Gaps such as 120→700 ms or 766→1400 ms exceed half a second, so those frames must be key
    // frames on their own.
    for (int64_t ms : {0, 40, 50, 120, 700, 733, 766, 1400, 1420, 1430, 1950, 2500, 2510}) {
        variable.push_back(MediaTime{ms, 1000, MediaTime::kValid, 0});
    }
    // 512/15360 and 1/30 are both 30 frames/s; 300300/30000 starts near 10 s in steps of
    // 1001/30000; 3000/600 is a single frame at 5 s.
    const Case cases[] = {
        {"30fps", evenTimes(0, 512, 15360, 45)},
        // A late first frame (10 s) at 29.97 frames per second.
        {"late_ntsc", evenTimes(300300, 1001, 30000, 40)},
        // A first time that is no whole number of milliseconds.
        {"odd_start", evenTimes(1001, 1001, 30000, 20)},
        {"variable", variable},
        {"240fps", evenTimes(0, 1, 240, 300)},
        {"single", evenTimes(3000, 1, 600, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Whatever the extension, the container must be QuickTime, shown by the major brand "qt
        // ".
        const std::string path = dir.file(std::string(c.name) + ".mp4");  // any extension
        std::string error;
        ASSERT_TRUE(writeMovie(path, 112, 64, c.times, error)) << error;

        auto fields = testing::probeFields(path);
        EXPECT_EQ(fields["codec_name"], "h264");
        EXPECT_EQ(fields["width"], "112");
        EXPECT_EQ(fields["height"], "64");
        // "pc" is full range; zero B-frames means frames are stored in display order; one stream
        // means only video.
        EXPECT_EQ(fields["color_range"], "pc");
        EXPECT_EQ(fields["has_b_frames"], "0");
        EXPECT_EQ(fields["format.TAG:major_brand"], "qt  ");
        EXPECT_EQ(fields["format.nb_streams"], "1");
        // ffprobe must list no display matrix side data for the stream.
        EXPECT_EQ(testing::commandOutput("ffprobe -v error -show_entries stream_side_data "
                                         "-of csv=p=0 '" +
                                         path + "'")
                      .find("Display Matrix"),
                  std::string::npos)
            << "no display matrix";

        const auto frames = testing::probeFrames(path);
        ASSERT_EQ(frames.size(), c.times.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            // Times are compared as exact rationals, so any rounding in the writer's timescale
            // would fail here.
            EXPECT_EQ(frames[i].time, testing::toRational(c.times[i]))
                << "frame " << i << ": " << frames[i].time.num << "/" << frames[i].time.den;
        }
        const size_t n = c.times.size();
        // The end is the last time plus the last step, e.g. 44·512/15360 + 512/15360 = 45/30 = 1.5
        // s; a single frame ends at its own time.
        Rational end = testing::toRational(c.times.back());
        if (n > 1) {
            end.num += c.times[n - 1].value - c.times[n - 2].value;
        }
        expectKeyFramesEveryHalfSecond(frames, end);

        // A decoder that honours the tags gets the greys back.
        const std::string rgb = testing::commandOutput(
            "ffmpeg -v error -i '" + path + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
        // One rgb24 frame of 112×64 is 21504 bytes.
        ASSERT_EQ(rgb.size(), 112u * 64 * 3);
        for (int band = 0; band < kBands; ++band) {
            // Samples the middle of each 16-px band, x = (2b+1)·8 (8, 24 … 104), at top, middle
            // and bottom rows, allowing ±2 for lossy coding.
            const int x = (2 * band + 1) * 112 / (2 * kBands);
            for (int y : {1, 31, 62}) {
                for (int channel = 0; channel < 3; ++channel) {
                    const int value = static_cast<uint8_t>(rgb[(y * 112 + x) * 3 + channel]);
                    EXPECT_NEAR(value, kGreys[band], 2) << "band " << band << " row " << y;
                }
            }
        }
    }
}

TEST(MatteWriterTest, KeyFramesAtConstantRateAreHalfASecondApart) {
    ScratchDir dir;
    const std::string path = dir.file("keys.mov");
    std::string error;
    // Ninety frames at 30 frames/s end at 3.0 s.
    ASSERT_TRUE(writeMovie(path, 64, 64, evenTimes(0, 1, 30, 90), error)) << error;
    const auto frames = testing::probeFrames(path);
    ASSERT_EQ(frames.size(), 90u);
    std::vector<int> keys;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].key) keys.push_back(static_cast<int>(i));
    }
    // The last key frame (2.5 s) is exactly 0.5 s before the end (3.0 s): none more is needed.
    EXPECT_EQ(keys, (std::vector<int>{0, 15, 30, 45, 60, 75}));

    // One frame more, and the last frame (3.0 s) must be a key frame to keep the end close.
    const std::string longer = dir.file("keys91.mov");
    // With 91 frames the end is 91/30 s, more than 0.5 s after the key frame at 2.5 s, so frame 90
    // at 3.0 s must be a key frame.
    ASSERT_TRUE(writeMovie(longer, 64, 64, evenTimes(0, 1, 30, 91), error)) << error;
    const auto longerFrames = testing::probeFrames(longer);
    ASSERT_EQ(longerFrames.size(), 91u);
    EXPECT_TRUE(longerFrames.back().key);
}

TEST(MatteWriterTest, TimesInAnotherTimescaleAreRescaled) {
    ScratchDir dir;
    const std::string path = dir.file("rescaled.mov");
    auto times = evenTimes(0, 1, 30, 10);
    // 1000/6000 equals 5/30 exactly, so rescaling must land on frame 5's slot without rounding.
    times[5] = MediaTime{1000, 6000, MediaTime::kValid, 0};  // 1/6 s = 5/30 s
    std::string error;
    ASSERT_TRUE(writeMovie(path, 64, 64, times, error)) << error;
    const auto frames = testing::probeFrames(path);
    ASSERT_EQ(frames.size(), 10u);
    EXPECT_EQ(frames[5].time, (Rational{5, 30}));
}

// A movie cannot show frames before zero: a session that starts at -1.5 s is shifted as a whole,
// so every frame is decoded, each at its distance from the first.
TEST(MatteWriterTest, ASessionStartingBeforeZeroIsShiftedSoEveryFrameShows) {
    ScratchDir dir;
    const std::string path = dir.file("early.mov");
    std::string error;
    // Times run from -15/10 = -1.5 s in tenths; the whole run is moved by 1.5 s, so frame i shows
    // at i/10.
    ASSERT_TRUE(writeMovie(path, 64, 64, evenTimes(-15, 1, 10, 30), error)) << error;
    const auto frames = testing::probeFrames(path);
    ASSERT_EQ(frames.size(), 30u);
    for (int64_t i = 0; i < 30; ++i)
        EXPECT_EQ(frames[static_cast<size_t>(i)].time, (Rational{i, 10}));
}

TEST(MatteWriterTest, ReadyForMoreDataTurnsFalseWhileTheQueueIsFullAndBackAfterwards) {
    ScratchDir dir;
    std::string error;
    auto writer = makeMatteWriter({dir.file("busy.mov"), 1920, 1088}, error);
    ASSERT_TRUE(writer) << error;
    ASSERT_TRUE(writer->open());
    writer->beginTimeline(MediaTime{0, 30, MediaTime::kValid, 0});
    // Appending without waiting: the encoder cannot keep up with 1080p frames of noise (two
    // different ones, filled once, appended in turn), so the queue fills and the writer says so.
    uint32_t seed = 1;
    // Two pool buffers are filled once and then appended alternately.
    PixelBufferRef noise[2];
    for (PixelBufferRef& buffer : noise) {
        buffer = writer->bufferPool()->takeBuffer();
        ASSERT_TRUE(buffer);
        for (int64_t y = 0; y < buffer->height; ++y) {
            uint32_t* row = reinterpret_cast<uint32_t*>(buffer->base + y * buffer->stride);
            for (int64_t x = 0; x < buffer->width; ++x) {
                // A linear congruential step gives every 32-bit pixel, alpha included, fresh
                // noise.
                row[x] = (seed = seed * 1664525 + 1013904223);
            }
        }
    }
    int appended = 0;
    bool sawBusy = false;
    // Stops at the first busy report or after 60 frames; every append must still succeed, since
    // not waiting is allowed.
    while (appended < 60 && !sawBusy) {
        ASSERT_TRUE(
            writer->append(noise[appended % 2], MediaTime{appended, 30, MediaTime::kValid, 0}));
        ++appended;
        sawBusy = !writer->readyForMore();
    }
    EXPECT_TRUE(sawBusy) << "never busy after " << appended << " frames";
    const auto start = std::chrono::steady_clock::now();
    // Waits up to 30 s for the queue to drain.
    while (!writer->readyForMore() && std::chrono::steady_clock::now() - start < 30s) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(writer->readyForMore());
    finish(*writer);
    EXPECT_EQ(writer->status(), WriterStatus::completed);
    // Every appended frame reaches the file, none dropped while the writer was busy.
    EXPECT_EQ(testing::probeFrames(dir.file("busy.mov")).size(), static_cast<size_t>(appended));
}

TEST(MatteWriterTest, PoolHandsOutAlignedBuffersAndRecyclesThem) {
    ScratchDir dir;
    std::string error;
    auto writer = makeMatteWriter({dir.file("pool.mov"), 34, 6}, error);
    ASSERT_TRUE(writer) << error;
    PixelBufferPool* pool = writer->bufferPool();
    ASSERT_NE(pool, nullptr);
    PixelBufferRef first = pool->takeBuffer();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 34);
    EXPECT_EQ(first->height, 6);
    EXPECT_GE(first->stride, 4 * 34);
    // Stride is at least 4·34 = 136 bytes and a multiple of 64, and the base address is 64-byte
    // aligned.
    EXPECT_EQ(first->stride % 64, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first->base) % 64, 0u);
    PixelBufferRef second = pool->takeBuffer();
    ASSERT_TRUE(second);
    EXPECT_NE(second->base, first->base);
    uint8_t* const firstBase = first->base;
    // Dropping the last reference returns the buffer to the pool, and the next take hands out the
    // same memory.
    first.reset();
    PixelBufferRef third = pool->takeBuffer();
    EXPECT_EQ(third->base, firstBase);
}

TEST(MatteWriterTest, AnOutputPathThatCannotBeCreatedFailsTheStartWithTheLibrarysText) {
    ScratchDir dir;
    struct Case {
        std::string path;
        std::string error;
    };
    for (const Case& c : {Case{dir.file("missing/matte.mov"), "No such file or directory"},
                          Case{dir.path(), "Is a directory"}}) {
        SCOPED_TRACE(c.path);
        std::string error;
        auto writer = makeMatteWriter({c.path, 64, 64}, error);
        ASSERT_TRUE(writer) << error;
        // Making the writer succeeds; a bad output path fails only at open, with the system's
        // text.
        EXPECT_FALSE(writer->open());
        EXPECT_EQ(writer->status(), WriterStatus::failed);
        EXPECT_EQ(writer->error(), c.error);
        // Whatever the caller does next fails without a crash, and finishing still completes.
        writer->beginTimeline(MediaTime::zero());
        // A failed writer still reports ready, so a caller waiting on readyForMore never spins
        // forever.
        EXPECT_TRUE(writer->readyForMore());
        // The append is refused, yet finish still runs its completion exactly once.
        EXPECT_FALSE(writer->append(writer->bufferPool()->takeBuffer(), MediaTime::zero()));
        finish(*writer);
        EXPECT_EQ(writer->status(), WriterStatus::failed);
    }
    // The writer must not create a missing parent directory.
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

TEST(MatteWriterTest, RefusedAppendsSayWhy) {
    ScratchDir dir;
    struct Case {
        const char* name;
        bool beginTimeline;
        std::vector<MediaTime> times;  // the last append is refused
        bool wrongBuffer = false;
        const char* error;
    };
    // Times in error lines are in seconds.
    const MediaTime t0{0, 1000, MediaTime::kValid, 0}, t1{40, 1000, MediaTime::kValid, 0};
    const Case cases[] = {
        {"no_session", false, {t0}, false, "no session was started"},
        {"same_time", true, {t0, t1, t1}, false, "frame times must increase: 0.04 s after 0.04 s"},
        {"going_back", true, {t0, t1, t0}, false, "frame times must increase: 0 s after 0.04 s"},
        {"before_session",
         true,
         {t1, t0},
         false,
         "frame time 0 s is before the session start 0.04 s"},
        {"invalid_time", true, {t0, MediaTime::invalid()}, false, "the frame's time is not valid"},
        {"wrong_buffer", true, {t0}, true, "the frame is not a 64x32 BGRA buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto writer = makeMatteWriter({dir.file(std::string(c.name) + ".mov"), 64, 32}, error);
        ASSERT_TRUE(writer) << error;
        ASSERT_TRUE(writer->open());
        if (c.beginTimeline) writer->beginTimeline(c.times.front());
        for (size_t i = 0; i < c.times.size(); ++i) {
            PixelBufferRef buffer = writer->bufferPool()->takeBuffer();
            ASSERT_TRUE(buffer);
            fillBands(*buffer);
            if (c.wrongBuffer) {
                // A copy of the pool buffer's description, not a pool buffer, with its width
                // changed to 62, so the size check refuses it.
                buffer = std::make_shared<PixelBuffer>(*buffer);
                buffer->width = 62;
            }
            const bool last = i + 1 == c.times.size();
            // Every append before the last succeeds; the refused one fails the whole writer, so
            // status stays failed through finish.
            EXPECT_EQ(writer->append(buffer, c.times[i]), !last);
        }
        EXPECT_EQ(writer->status(), WriterStatus::failed);
        EXPECT_EQ(writer->error(), c.error);
        finish(*writer);
        EXPECT_EQ(writer->status(), WriterStatus::failed);
    }
}

TEST(MatteWriterTest, BadSizesAreRefusedWhenTheWriterIsMade) {
    // Zero, negative, 63-wide, 1<<20-wide and INT64_MAX sizes must all be refused before any file
    // is made, each with its size in the message.
    for (auto [width, height] : {std::pair<int64_t, int64_t>{0, 64},
                                 {64, 0},
                                 {63, 64},
                                 {64, -2},
                                 {1 << 20, 64},
                                 {INT64_MAX, INT64_MAX}}) {
        std::string error;
        EXPECT_EQ(makeMatteWriter({"/tmp/never-written.mov", width, height}, error), nullptr);
        EXPECT_EQ(error,
                  "unsupported frame size " + std::to_string(width) + "x" + std::to_string(height));
    }
}

TEST(MatteWriterTest, DestroyingAnUnfinishedWriterStopsItsThread) {
    ScratchDir dir;
    // Stage 0 only makes the writer, 1 opens it, 2 begins the timeline, 3 also queues three
    // frames; each is destroyed without finishing.
    for (int stage = 0; stage < 4; ++stage) {
        SCOPED_TRACE(stage);
        std::string error;
        auto writer = makeMatteWriter({dir.file("unfinished.mov"), 640, 480}, error);
        ASSERT_TRUE(writer);
        PixelBufferRef kept = writer->bufferPool()->takeBuffer();
        if (stage >= 1) {
            ASSERT_TRUE(writer->open());
        }
        if (stage >= 2) writer->beginTimeline(MediaTime{0, 30, MediaTime::kValid, 0});
        if (stage >= 3) {
            // Leave frames queued behind the encoder.
            for (int i = 0; i < 3; ++i) {
                // Appends without waiting for readiness, so frames may still be queued when the
                // writer is destroyed.
                ASSERT_TRUE(writer->append(writer->bufferPool()->takeBuffer(),
                                           MediaTime{i, 30, MediaTime::kValid, 0}));
            }
        }
        // Destroying the writer must return and not hang on its thread.
        writer.reset();
        // A buffer may outlive its writer.
        ASSERT_TRUE(kept);
        // Writing the whole kept buffer shows its memory is still usable after the writer and its
        // pool are gone.
        std::memset(kept->base, 0, static_cast<size_t>(kept->stride * kept->height));
    }
}

}  // namespace
}  // namespace figsplit
