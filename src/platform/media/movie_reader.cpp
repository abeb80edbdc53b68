// The decoding reader. A worker thread demuxes and decodes the track into a short queue of
// frames, so decoding overlaps the caller's work on the previous frame; the caller takes the
// frames in the order the decoder gives them (presentation order). The queue changes no
// output: the status turns completed or failed only when the caller reaches the end or the
// failure, after every frame decoded before it.
#include "platform/media/movie_reader.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/cpu_budget.h"
#include "platform/media/av_handles.h"
#include "platform/media/bounded_queue.h"
#include "platform/thread_delay.h"

namespace figsplit::media {
namespace {

// Frames above twice 1080p are large: about 12 MB a picture at 4K.
constexpr int64_t kLargePixels = int64_t{2} * 1920 * 1080;

bool largeFrames(int width, int height) {
    return static_cast<int64_t>(width) * height > kLargePixels;
}

// Decoder threads: one more than the run's CPU budget, as FFmpeg itself picks for the machine's
// cores (frame threads keep the cores busy while one frame waits on another; alone on 2 cores, 3
// threads ran a 384x288 balanced run in 0.95x the time of 2). Each frame thread holds pictures
// of its own, 12 MB each at 4K, with their motion tables: for large frames the decoder gets half
// the budget. On 2 cores one thread decodes a 6 s 4K H.264 clip with B-frames in the same CPU
// time as two (1.35 s against 1.44 s), in 31 MB less; the network, which needs the cores more,
// runs meanwhile.
int decoderThreads(int width, int height) {
    const int budget = std::clamp(cpuBudget(), 1, 16);
    return largeFrames(width, height) ? std::max(budget / 2, 1) : budget + 1;
}

// Decoded frames waiting for the caller: three, or one for large frames, where the caller's
// work per frame is long beside decoding and each waiting picture is 12 MB.
constexpr size_t kQueuedFrames = 3;
constexpr size_t kQueuedLargeFrames = 1;

// The worker's own failure code (beside FFmpeg's) for the frame clock's refusal below.
constexpr int kUntimedBeforeTimed = FFERRTAG('F', 'S', 'U', 'T');
constexpr const char* kUntimedBeforeTimedText =
    "frames without presentation times before the first timed frame";

// What the worker hands over: a frame, or the end (error 0 at end of file, else the failure).
struct ReaderItem {
    FramePtr frame;
    MediaTime pts;
    int error = 0;
};

// Leading frames without a time held back at most, until the first timed frame tells where
// they belong: this many, and this many bytes of pictures.
constexpr size_t kMaxHeldFrames = 250;
constexpr size_t kMaxHeldBytes = size_t{128} << 20;  // about 40 frames of 1080p

// Presentation times in the stream's time base, as media times.
//
// A frame's own time is its PTS, else the decoder's best guess. A stream that carries no times
// at all (a raw elementary stream) gets them from its frame rate: the first frame at zero, each
// other one period after the one before.
//
// Frames with no time before the first timed one (a Matroska file whose first blocks lie
// before zero) belong before it: the reader holds them back (holdsUntimed()) and, once the
// timed frame comes, places them one period apart just before it (placeBefore()); the movie
// then starts before zero, as such a file does. When too many come to be held, they are placed
// forward from zero like a stream without times, and should a timed frame then come at or
// before them, timeOf() returns false: the frames already handed on cannot be moved, and the
// reader fails with kUntimedBeforeTimedText rather than hand on times that go backwards.
class FrameClock {
  public:
    FrameClock(AVRational timeBase, AVRational frameRate) : timeBase_(timeBase) {
        if (frameRate.num > 0 && frameRate.den > 0) {
            period_ = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(frameRate), timeBase));
        }
    }

    static int64_t ownTicks(const AVFrame& frame) {
        return frame.pts != AV_NOPTS_VALUE ? frame.pts : frame.best_effort_timestamp;
    }

    // Whether an untimed frame is to be held back: no timed frame yet, none handed on with an
    // invented time, and a frame rate to place it by.
    bool holdsUntimed() const { return !timed_ && !hasLast_ && period_ > 0; }

    // Times for `count` held frames just before `next` (the first timed frame's own ticks), in
    // `times`; false (nothing changed) when they would not fit.
    bool placeBefore(int64_t next, size_t count, std::vector<MediaTime>& times) {
        int64_t span = 0;
        int64_t first = 0;
        if (__builtin_mul_overflow(period_, static_cast<int64_t>(count), &span) ||
            __builtin_sub_overflow(next, span, &first)) {
            return false;
        }
        times.clear();
        for (size_t i = 0; i < count; ++i) {
            const MediaTime time = toTime(first + static_cast<int64_t>(i) * period_);
            if (!time.valid()) return false;
            times.push_back(time);
        }
        last_ = first + static_cast<int64_t>(count - 1) * period_;
        hasLast_ = true;
        return true;
    }

    // The frame's time (see above). Invalid when it is unknown or does not fit; false when a
    // timed frame comes at or before frames given invented times.
    bool timeOf(const AVFrame& frame, MediaTime& time) {
        int64_t ticks = ownTicks(frame);
        if (ticks == AV_NOPTS_VALUE) {
            if (period_ > 0) {
                ticks = hasLast_ ? last_ + period_ : 0;
                if (!timed_) inventedLead_ = true;
            }
        } else {
            if (!timed_ && inventedLead_ && ticks <= last_) return false;
            timed_ = true;
        }
        time = toTime(ticks);
        if (time.valid()) {
            last_ = ticks;
            hasLast_ = true;
        }
        return true;
    }

  private:
    MediaTime toTime(int64_t ticks) const {
        int64_t value = 0;
        if (ticks == AV_NOPTS_VALUE || timeBase_.num <= 0 || timeBase_.den <= 0 ||
            __builtin_mul_overflow(ticks, static_cast<int64_t>(timeBase_.num), &value)) {
            return MediaTime::invalid();
        }
        return MediaTime{value, timeBase_.den, MediaTime::kValid, 0};
    }

    AVRational timeBase_;
    int64_t period_ = 0;  // one frame in time-base ticks; 0 when the rate is unknown
    int64_t last_ = 0;
    bool hasLast_ = false;
    bool timed_ = false;         // a frame with its own time has been seen
    bool inventedLead_ = false;  // frames before it were given invented times
};

// The bytes of a decoded picture's buffers.
size_t pictureBytes(const AVFrame& frame) {
    size_t bytes = 0;
    for (const AVBufferRef* buffer : frame.buf) {
        if (buffer != nullptr) bytes += buffer->size;
    }
    return bytes;
}

class FileMovieReader final : public MovieReader {
  public:
    FileMovieReader() : queue_(kQueuedFrames) {}

    ~FileMovieReader() override {
        if (stop_) *stop_ = true;
        queue_.close();
        if (worker_.joinable()) worker_.join();
    }

    bool open(OpenedMovie movie, int streamIndex, std::string& error) {
        format_ = std::move(movie.context);
        stop_ = std::move(movie.stop);
        if (!format_ || !stop_) {
            error = errorText(AVERROR(EINVAL));
            return false;
        }
        if (streamIndex < 0 || static_cast<unsigned>(streamIndex) >= format_->nb_streams) {
            error = "no video track " + std::to_string(streamIndex);
            return false;
        }
        streamIndex_ = streamIndex;
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            if (static_cast<int>(i) != streamIndex) format_->streams[i]->discard = AVDISCARD_ALL;
        }
        AVStream* stream = format_->streams[streamIndex];
        clock_.emplace(stream->time_base, av_guess_frame_rate(format_.get(), stream, nullptr));
        const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
        if (codec == nullptr) {
            error = errorText(AVERROR_DECODER_NOT_FOUND);
            return false;
        }
        decoder_.reset(avcodec_alloc_context3(codec));
        packet_.reset(av_packet_alloc());
        if (!decoder_ || !packet_) {
            error = errorText(AVERROR(ENOMEM));
            return false;
        }
        int result = avcodec_parameters_to_context(decoder_.get(), stream->codecpar);
        if (result >= 0) {
            decoder_->pkt_timebase = stream->time_base;
            const int width = stream->codecpar->width, height = stream->codecpar->height;
            decoder_->thread_count = decoderThreads(width, height);
            if (largeFrames(width, height)) queue_.limit(kQueuedLargeFrames);
            decoder_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
            result = avcodec_open2(decoder_.get(), codec, nullptr);
        }
        if (result < 0) {
            error = errorText(result);
            return false;
        }
        return true;
    }

    bool seekBefore(double seconds) override {
        if (status_ != ReaderStatus::unknown || !std::isfinite(seconds)) return false;
        // Frames without times of their own get invented ones counted from the first frame,
        // which a jump would break; a pipe cannot jump at all.
        if ((format_->iformat->flags & AVFMT_NOTIMESTAMPS) || format_->pb == nullptr ||
            !(format_->pb->seekable & AVIO_SEEKABLE_NORMAL)) {
            return false;
        }
        const AVStream* stream = format_->streams[streamIndex_];
        const AVRational base = stream->time_base;
        if (base.num <= 0 || base.den <= 0) return false;
        const double ticks = std::floor(seconds * base.den / base.num);
        if (!(std::abs(ticks) < 9.0e18)) return false;
        if (av_seek_frame(format_.get(), streamIndex_, static_cast<int64_t>(ticks),
                          AVSEEK_FLAG_BACKWARD) < 0) {
            return false;
        }
        avcodec_flush_buffers(decoder_.get());
        return true;
    }

    bool start() override {
        if (status_ != ReaderStatus::unknown) return false;
        try {
            worker_ = std::thread([this] { decodeAll(); });
        } catch (const std::system_error& e) {
            setError(e.what());
            status_ = ReaderStatus::failed;
            return false;
        }
        status_ = ReaderStatus::reading;
        return true;
    }

    bool nextSample(DecodedSample& sample) override {
        if (status_ != ReaderStatus::reading) return false;
        std::optional<ReaderItem> item = queue_.pop();
        if (item && item->frame) {
            sample.pts = item->pts;
            sample.image = std::move(item->frame);
            return true;
        }
        int error = item ? item->error : AVERROR_EXIT;
        if (error == 0) {
            status_ = ReaderStatus::completed;
        } else {
            setError(error == kUntimedBeforeTimed ? kUntimedBeforeTimedText : errorText(error));
            status_ = ReaderStatus::failed;
        }
        return false;
    }

    ReaderStatus status() const override { return status_; }

    std::optional<std::string> error() const override {
        std::lock_guard lock(errorMutex_);
        return error_;
    }

  private:
    void setError(std::string text) {
        std::lock_guard lock(errorMutex_);
        error_ = std::move(text);
    }

    // The worker: reads packets of the track, decodes them, and queues every frame; at the end
    // drains the decoder. Ends by queueing the end marker (or by returning when stopped).
    void decodeAll() {
        int result = 0;
        while (!*stop_) {
            // The next frame is decoded only once the queue has room for it: no decoded picture
            // waits in the worker's hands besides the queued ones.
            if (!queue_.waitForRoom()) return;
            delayThreadForTests();
            result = av_read_frame(format_.get(), packet_.get());
            if (result < 0) break;
            if (packet_->stream_index == streamIndex_) {
                result = avcodec_send_packet(decoder_.get(), packet_.get());
                av_packet_unref(packet_.get());
                if (result < 0) break;
                if (!receiveFrames(result)) return;
                if (result < 0) break;
            } else {
                av_packet_unref(packet_.get());
            }
        }
        if (*stop_) return;
        if (result == AVERROR_EOF) {
            result = avcodec_send_packet(decoder_.get(), nullptr);
            if (result >= 0 && !receiveFrames(result)) return;
        }
        // Frames still held without a time (a stream with none at all, or a failure before a
        // timed frame) go on as if the stream had none: every frame decoded is handed on.
        int heldResult = 0;
        if (!held_.empty() && !releaseHeld(AV_NOPTS_VALUE, heldResult)) return;
        queue_.push(ReaderItem{nullptr, MediaTime::invalid(), result == AVERROR_EOF ? 0 : result});
    }

    // Queues every frame the decoder has ready. `result` becomes negative on a decoding
    // error; false when the reader is being destroyed.
    bool receiveFrames(int& result) {
        for (;;) {
            if (!spare_) spare_.reset(av_frame_alloc());
            if (!spare_) {
                result = AVERROR(ENOMEM);
                return true;
            }
            int received = avcodec_receive_frame(decoder_.get(), spare_.get());
            if (received == AVERROR(EAGAIN)) return true;
            if (received == AVERROR_EOF) {
                result = AVERROR_EOF;
                return true;
            }
            if (received < 0) {
                result = received;
                return true;
            }
            const int64_t own = FrameClock::ownTicks(*spare_);
            if (own == AV_NOPTS_VALUE && clock_->holdsUntimed()) {
                heldBytes_ += pictureBytes(*spare_);
                held_.push_back(std::move(spare_));
                if (held_.size() >= kMaxHeldFrames || heldBytes_ >= kMaxHeldBytes) {
                    if (!releaseHeld(AV_NOPTS_VALUE, result)) return false;
                }
                continue;
            }
            if (!held_.empty() && !releaseHeld(own, result)) return false;
            if (result < 0) return true;
            MediaTime pts;
            if (!clock_->timeOf(*spare_, pts)) {
                result = kUntimedBeforeTimed;
                return true;
            }
            if (!queue_.push(ReaderItem{std::move(spare_), pts, 0})) return false;
        }
    }

    // Hands on the frames held back without a time: just before `next` (the first timed
    // frame's ticks) when they fit there, else forward from zero (at the end of the stream, or
    // when too many were held). `result` turns negative when a timed frame then collides with
    // them; false when the reader is being destroyed.
    bool releaseHeld(int64_t next, int& result) {
        std::vector<MediaTime> times;
        const bool before =
            next != AV_NOPTS_VALUE && clock_->placeBefore(next, held_.size(), times);
        for (size_t i = 0; i < held_.size(); ++i) {
            MediaTime pts;
            if (before) {
                pts = times[i];
            } else if (!clock_->timeOf(*held_[i], pts)) {
                result = kUntimedBeforeTimed;
                break;
            }
            if (!queue_.push(ReaderItem{std::move(held_[i]), pts, 0})) return false;
        }
        held_.clear();
        heldBytes_ = 0;
        return true;
    }

    BoundedQueue<ReaderItem> queue_;
    std::unique_ptr<std::atomic<bool>> stop_;  // watched by the demuxer's interrupt callback
    InputContextPtr format_;
    CodecContextPtr decoder_;
    PacketPtr packet_;
    FramePtr spare_;              // the frame the decoder fills next
    std::vector<FramePtr> held_;  // leading frames without a time, held back (see FrameClock)
    size_t heldBytes_ = 0;
    int streamIndex_ = -1;
    std::optional<FrameClock> clock_;
    std::thread worker_;
    std::atomic<ReaderStatus> status_ = ReaderStatus::unknown;
    mutable std::mutex errorMutex_;
    std::optional<std::string> error_;
};

}  // namespace

int stopRequested(void* opaque) {
    return static_cast<const std::atomic<bool>*>(opaque)->load() ? 1 : 0;
}

std::unique_ptr<MovieReader> makeMovieReader(OpenedMovie movie, int streamIndex,
                                             std::string& error) {
    auto reader = std::make_unique<FileMovieReader>();
    if (!reader->open(std::move(movie), streamIndex, error)) return nullptr;
    return reader;
}

}  // namespace figsplit::media
