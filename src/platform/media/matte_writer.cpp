// The matte writer: BGRA frames -> full-range 4:2:0 -> H.264 (libx264) in a QuickTime movie.
// Its buffers come from a BufferPool (buffer_pool.h), its key frames follow key_frames.h.
//
// The caller's thread only checks and queues frames; a worker thread converts, encodes and
// muxes them, behind a queue of three frames that makes "ready for more media data" real
// back-pressure.
//
// Times: the stream's time base is 1 / the timescale of the session's first time, and each
// frame's value is its presentation time in it, so the file holds the source's times. A time
// with another timescale is rescaled to the session's, rounding to the nearest tick. The movie
// timescale equals the session's timescale, so the edit list that shifts a late first frame
// (its empty edit) is exact too. There are no B-frames: decode order is presentation order.
// Times must increase from frame to frame and not come before the session's start; an append
// that breaks this fails with a message saying so.
//
// A movie cannot show a frame before time zero: given a session that starts before zero (a
// Matroska file whose first frames lie at -1.5 s), the muxer would keep those frames but hide
// them behind its edit list, and players would show fewer frames than were written. So such a
// session is shifted as a whole: every time moves by the same amount, the first frame to zero,
// and every frame stays visible with its own duration. Sessions starting at or after zero keep
// their times exactly.
//
// Colour: BT.601 coefficients at full range, tagged so in the stream; a grey pixel v becomes
// Y = v with neutral chroma, so a decoder that honours the tag returns v.
//
// Cut-outs (MatteWriterSettings::kind) take the same path with another encoder and container:
// the BGRA frames (colour with the matte as alpha) become ProRes 4444 with alpha in QuickTime or
// VP9 with alpha in WebM, converted with the source's colour matrix and range and tagged with
// its colour description, and the source's first audio stream is carried along (audio_track.h),
// written as the video's packets go out so that the two interleave. WebM keeps whole
// milliseconds, so there each frame's time must round to a millisecond of its own.
//
// Key frames: by time (key_frames.h). A frame's key-frame decision needs the time of the frame
// after it, so the worker holds one frame back until it knows the next one. The last frame
// lasts as long as the one before it; a lone frame lasts 1/30 s.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <thread>

extern "C" {
#include <libswscale/swscale.h>
}

#include "platform/cpu_budget.h"
#include "platform/media/audio_track.h"
#include "platform/media/av_handles.h"
#include "platform/media/bounded_queue.h"
#include "platform/media/buffer_pool.h"
#include "platform/media/descriptor_io.h"
#include "platform/media/frame_image.h"
#include "platform/media/key_frames.h"
#include "platform/media/movie.h"
#include "platform/thread_delay.h"

namespace figsplit {
namespace {

constexpr size_t kQueuedFrames = 3;
constexpr int64_t kMaxSide = 16384;
constexpr int64_t kAverageBitRate = 6'000'000;
constexpr const char* kPreset = "veryfast";
constexpr AVRational kMillis{1, 1000};
constexpr const char* kWebmQuality = "20";  // VP9's constant-quality level (0 best ... 63)

// x264 threads for the grey matte, by picture size only: one up to 1080p (veryfast encodes a
// 960x540 matte at well over 100 frames a second on one), then one per 1080p of pixels, at most 4.
int matteEncoderThreads(int64_t width, int64_t height) {
    constexpr int64_t kPixelsPerThread = int64_t{1920} * 1088;
    return static_cast<int>(
        std::clamp<int64_t>((width * height + kPixelsPerThread - 1) / kPixelsPerThread, 1, 4));
}

// Whether every alpha byte of the BGRA buffer is 0.
bool fullyTransparent(const PixelBuffer& buffer) {
    for (int64_t y = 0; y < buffer.height; ++y) {
        const uint8_t* row = buffer.base + y * buffer.stride;
        for (int64_t x = 0; x < buffer.width; ++x) {
            if (row[4 * x + 3] != 0) return false;
        }
    }
    return true;
}
constexpr AVRational kMicros{1, 1000000};

bool isCutout(OutputKind kind) {
    return kind != OutputKind::matte;
}

// One entry of the encoder's queue: a frame at `pts` (session ticks), or the request to finish.
struct WriterItem {
    PixelBufferRef buffer;
    int64_t pts = 0;
    bool finish = false;
};

class FileMatteWriter final : public MatteWriter {
  public:
    explicit FileMatteWriter(const MatteWriterSettings& settings)
        : settings_(settings),
          partTag_(settings.partTag),
          pool_(settings.width, settings.height),
          queue_(kQueuedFrames) {}

    ~FileMatteWriter() override {
        abandoned_ = true;
        queue_.close();
        if (worker_.joinable()) worker_.join();
        // The descriptor's context is ours to free, not the output context's to close.
        if (io_ && output_) output_->pb = nullptr;
    }

    bool prepare(std::string& error) {
        const char* encoderName = settings_.kind == OutputKind::cutoutMov    ? "prores_ks"
                                  : settings_.kind == OutputKind::cutoutWebm ? "libvpx-vp9"
                                                                             : "libx264";
        encoderCodec_ = avcodec_find_encoder_by_name(encoderName);
        if (encoderCodec_ == nullptr) {
            error = media::errorText(AVERROR_ENCODER_NOT_FOUND);
            return false;
        }
        AVFormatContext* raw = nullptr;
        // Chosen here, not from the path: the temporary file's name has no extension.
        const char* muxer = settings_.kind == OutputKind::cutoutWebm ? "webm" : "mov";
        int result = avformat_alloc_output_context2(&raw, nullptr, muxer, settings_.path.c_str());
        if (result < 0 || raw == nullptr) {
            error = media::errorText(result < 0 ? result : AVERROR_MUXER_NOT_FOUND);
            return false;
        }
        output_.reset(raw);
        return true;
    }

    bool open() override {
        if (status_ != WriterStatus::unknown) return false;
        if (settings_.descriptor >= 0) {
            // The caller's open file, written through a context of our own (see
            // descriptor_io.h): no path is opened, however long or unreachable.
            io_ = media::openDescriptorIo(settings_.descriptor, true);
            if (!io_) return fail(media::errorText(AVERROR(ENOMEM)));
            output_->pb = io_.get();
            output_->flags |= AVFMT_FLAG_CUSTOM_IO;
        } else {
            int result = avio_open(&output_->pb, settings_.path.c_str(), AVIO_FLAG_WRITE);
            if (result < 0) return fail(media::errorText(result));
        }
        try {
            worker_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            return fail(e.what());
        }
        status_ = WriterStatus::writing;
        return true;
    }

    void beginTimeline(MediaTime firstPts) override {
        if (status_ != WriterStatus::writing || sessionStarted_) return;
        sessionStarted_ = true;
        if (!firstPts.valid()) {
            fail("the session's start time is not valid");
            return;
        }
        timeBase_ = AVRational{1, firstPts.timescale};
        sessionStart_ = firstPts.value;
        shift_ = 0;
        if (sessionStart_ < 0 && __builtin_sub_overflow(int64_t{0}, sessionStart_, &shift_)) {
            fail("the session's start time is not valid");
        }
    }

    void setSourceSecondFrame(MediaTime second) override {
        int64_t ticks = 0;
        if (status_ == WriterStatus::writing && sessionStarted_ && toSessionTicks(second, ticks) &&
            ticks > sessionStart_) {
            firstIntervalHint_ = ticks - sessionStart_;
        }
    }

    void setLastFrameEnd(MediaTime end) override {
        int64_t ticks = 0;
        int64_t shifted = 0;
        if (status_ == WriterStatus::writing && sessionStarted_ && toSessionTicks(end, ticks) &&
            !__builtin_add_overflow(ticks, shift_, &shifted)) {
            lastFrameEnd_ = shifted;
        }
    }

    void setPartTag(const std::string& tag) override {
        if (!settings_.partTag.empty() && !tag.empty() && !finishRequested_) partTag_ = tag;
    }

    PixelBufferPool* bufferPool() override { return &pool_; }

    bool readyForMore() override {
        // A failed writer says "ready" so that the caller's next append learns of the failure.
        return status_ != WriterStatus::writing || !queue_.full();
    }

    bool append(PixelBufferRef buffer, MediaTime pts) override {
        if (status_ != WriterStatus::writing) {
            if (!error()) fail("the writer is not writing");
            return false;
        }
        if (!sessionStarted_) return fail("no session was started");
        if (inputFinished_) return fail("the input was marked as finished");
        if (!buffer || buffer->base == nullptr || buffer->width != settings_.width ||
            buffer->height != settings_.height || buffer->stride < buffer->width * 4) {
            return fail("the frame is not a " + std::to_string(settings_.width) + "x" +
                        std::to_string(settings_.height) + " BGRA buffer");
        }
        int64_t ticks = 0;
        if (!toSessionTicks(pts, ticks)) return fail("the frame's time is not valid");
        if (ticks < sessionStart_) {
            return fail("frame time " + timeText(ticks) + " is before the session start " +
                        timeText(sessionStart_));
        }
        if (appended_ > 0 && ticks <= lastPts_) {
            return fail("frame times must increase: " + timeText(ticks) + " after " +
                        timeText(lastPts_));
        }
        int64_t shifted = 0;
        if (__builtin_add_overflow(ticks, shift_, &shifted)) {
            return fail("frame time " + timeText(ticks) + " does not fit once shifted");
        }
        if (settings_.kind == OutputKind::cutoutWebm) {
            const int64_t millis = av_rescale_q(shifted, timeBase_, kMillis);
            if (appended_ > 0 && millis <= lastMillis_) {
                return fail("WebM keeps whole milliseconds: frames at " + timeText(lastPts_) +
                            " and " + timeText(ticks) + " fall in the same one");
            }
            lastMillis_ = millis;
        }
        if (!queue_.push(WriterItem{std::move(buffer), shifted, false})) {
            return fail("the encoder has stopped");
        }
        lastPts_ = ticks;
        ++appended_;
        return status_ == WriterStatus::writing;
    }

    void endInput() override { inputFinished_ = true; }

    // The completion runs on the encoder's thread (or on the caller's, when there is nothing to
    // finish); it must not destroy the writer.
    void finish(std::function<void()> completion) override {
        if (status_ == WriterStatus::writing && appended_ == 0 && settings_.partTag.empty()) {
            fail("no frames were written");
        }
        if (status_ != WriterStatus::writing || finishRequested_) {
            if (completion) completion();
            return;
        }
        finishRequested_ = true;
        inputFinished_ = true;
        completion_ = std::move(completion);
        if (!queue_.push(WriterItem{nullptr, 0, true})) {
            fail("the encoder has stopped");
            if (completion_) completion_();
        }
    }

    WriterStatus status() const override { return status_; }

    void setSourceColour(const SourceColour& colour) override { colour_ = colour; }

    std::optional<std::string> error() const override {
        std::lock_guard lock(errorMutex_);
        return error_;
    }

  private:
    // Records the first failure; the writer stays failed. Returns false for convenience.
    bool fail(const std::string& text) {
        {
            std::lock_guard lock(errorMutex_);
            if (!error_) error_ = text;
        }
        status_ = WriterStatus::failed;
        return false;
    }

    bool toSessionTicks(const MediaTime& time, int64_t& ticks) const {
        if (!time.valid()) return false;
        if (time.timescale == timeBase_.den) {
            ticks = time.value;
            return true;
        }
        ticks = av_rescale_q_rnd(time.value, AVRational{1, time.timescale}, timeBase_,
                                 AV_ROUND_NEAR_INF);
        return ticks != AV_NOPTS_VALUE;
    }

    // A time in seconds, the shortest decimal that reads back as the same double ("1.4 s").
    std::string timeText(int64_t ticks) const {
        return media::secondsText(ticks, timeBase_) + " s";
    }

    // Opens the encoder and writes the movie's header, before the first frame is encoded.
    // x264 takes the frame rate as its first guess of the bits a frame may spend (the rate
    // control then follows the real times), so it gets the rate of the first two frames.
    bool openEncoderAndMuxer(int64_t firstInterval, std::string& error) {
        if (firstIntervalHint_) firstInterval = *firstIntervalHint_;
        AVRational frameRate{30, 1};
        if (firstInterval > 0) {
            av_reduce(&frameRate.num, &frameRate.den, timeBase_.den, firstInterval, INT_MAX);
            if (av_cmp_q(frameRate, AVRational{1, 1}) < 0) frameRate = AVRational{1, 1};
            if (av_cmp_q(frameRate, AVRational{1000, 1}) > 0) frameRate = AVRational{1000, 1};
        }
        encoder_.reset(avcodec_alloc_context3(encoderCodec_));
        packet_.reset(av_packet_alloc());
        picture_.reset(av_frame_alloc());
        if (!encoder_ || !packet_ || !picture_) {
            error = media::errorText(AVERROR(ENOMEM));
            return false;
        }
        if (isCutout(settings_.kind)) return openCutoutEncoderAndMuxer(frameRate, error);
        AVCodecContext& encoder = *encoder_;
        encoder.width = static_cast<int>(settings_.width);
        encoder.height = static_cast<int>(settings_.height);
        encoder.pix_fmt = AV_PIX_FMT_YUV420P;
        encoder.time_base = timeBase_;
        encoder.sample_aspect_ratio = AVRational{1, 1};
        encoder.bit_rate = kAverageBitRate;
        // A loose cap around the average: short peaks are allowed, the average holds.
        encoder.rc_max_rate = 2 * kAverageBitRate;
        encoder.rc_buffer_size = static_cast<int>(2 * kAverageBitRate);
        encoder.max_b_frames = 0;
        // Key frames are placed by time (see the top of this file); the encoder adds none of
        // its own by frame count.
        encoder.gop_size = 1 << 30;
        encoder.color_range = AVCOL_RANGE_JPEG;
        encoder.colorspace = AVCOL_SPC_SMPTE170M;
        // x264's frame threads change the bits it spends on each frame, and with them the
        // decoded matte: its thread count follows the picture's size alone, never the machine
        // or its load, so that the same input always gives the same pixels.
        encoder.thread_count = matteEncoderThreads(settings_.width, settings_.height);
        encoder.framerate = frameRate;
        if (output_->oformat->flags & AVFMT_GLOBALHEADER) {
            encoder.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        AVDictionary* codecOptions = nullptr;
        av_dict_set(&codecOptions, "preset", kPreset, 0);
        av_dict_set(&codecOptions, "forced-idr", "1", 0);
        int result = avcodec_open2(&encoder, encoderCodec_, &codecOptions);
        av_dict_free(&codecOptions);
        if (result < 0) {
            error = media::errorText(result);
            return false;
        }

        picture_->format = AV_PIX_FMT_YUV420P;
        picture_->width = encoder.width;
        picture_->height = encoder.height;
        picture_->color_range = AVCOL_RANGE_JPEG;
        picture_->colorspace = AVCOL_SPC_SMPTE170M;
        result = av_frame_get_buffer(picture_.get(), 0);
        if (result < 0) {
            error = media::errorText(result);
            return false;
        }
        converter_.reset(sws_getContext(encoder.width, encoder.height, AV_PIX_FMT_BGRA,
                                        encoder.width, encoder.height, AV_PIX_FMT_YUV420P,
                                        SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!converter_) {
            error = "cannot convert BGRA to YUV 4:2:0";
            return false;
        }
        const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
        sws_setColorspaceDetails(converter_.get(), bt601, 1, bt601, 1, 0, 1 << 16, 1 << 16);

        stream_ = avformat_new_stream(output_.get(), nullptr);
        if (stream_ == nullptr) {
            error = media::errorText(AVERROR(ENOMEM));
            return false;
        }
        result = avcodec_parameters_from_context(stream_->codecpar, &encoder);
        if (result < 0) {
            error = media::errorText(result);
            return false;
        }
        stream_->time_base = timeBase_;
        return writeHeader(error);
    }

    // The movie's header.
    bool writeHeader(std::string& error) {
        AVDictionary* muxerOptions = nullptr;
        av_dict_set_int(&muxerOptions, "movie_timescale", timeBase_.den, 0);
        // A part's tag is set just before the trailer, which writes the metadata.
        if (!settings_.partTag.empty()) {
            av_dict_set(&muxerOptions, "movflags", "use_metadata_tags", 0);
        }
        const int result = avformat_write_header(output_.get(), &muxerOptions);
        av_dict_free(&muxerOptions);
        if (result < 0) {
            error = media::errorText(result);
            return false;
        }
        return true;
    }

    // The cut-out's encoder, converter, streams (the picture's and the sound's) and header.
    bool openCutoutEncoderAndMuxer(AVRational frameRate, std::string& error) {
        const bool webm = settings_.kind == OutputKind::cutoutWebm;
        const AVPixelFormat format = webm ? AV_PIX_FMT_YUVA420P : AV_PIX_FMT_YUVA444P10LE;
        AVCodecContext& encoder = *encoder_;
        encoder.width = static_cast<int>(settings_.width);
        encoder.height = static_cast<int>(settings_.height);
        encoder.pix_fmt = format;
        encoder.time_base = timeBase_;
        encoder.sample_aspect_ratio = AVRational{1, 1};
        encoder.max_b_frames = 0;
        encoder.gop_size = 1 << 30;  // key frames by time, as for the matte
        encoder.color_primaries = static_cast<AVColorPrimaries>(colour_.primaries);
        encoder.color_trc = static_cast<AVColorTransferCharacteristic>(colour_.transfer);
        encoder.colorspace = static_cast<AVColorSpace>(colour_.matrix);
        // QuickTime's colour atom has no range: there a full-range source is written (and
        // tagged) at video range, which is how players read ProRes. VP9 carries either.
        const bool fullRange = colour_.fullRange && webm;
        encoder.color_range = colour_.fullRange && !webm ? AVCOL_RANGE_MPEG
                                                         : static_cast<AVColorRange>(colour_.range);
        // VP9 with alpha is two encoders, and each thread costs both about 6 MB: one thread
        // still encodes 960x540 at over 130 frames a second. ProRes (slices coded alone, the same
        // bits at any count) takes the run's CPU budget.
        encoder.thread_count = webm ? 1 : std::clamp(cpuBudget(), 1, 16);
        encoder.framerate = frameRate;
        if (output_->oformat->flags & AVFMT_GLOBALHEADER) {
            encoder.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        AVDictionary* codecOptions = nullptr;
        if (webm) {
            // One pass at constant quality, no look-ahead (alternate reference frames do not
            // work with alpha), at the encoder's fastest real-time speed.
            encoder.bit_rate = 0;
            encoder.qmin = 0;
            encoder.qmax = 63;
            av_dict_set(&codecOptions, "crf", kWebmQuality, 0);
            av_dict_set(&codecOptions, "deadline", "realtime", 0);
            av_dict_set(&codecOptions, "cpu-used", "8", 0);
            av_dict_set(&codecOptions, "lag-in-frames", "0", 0);
            av_dict_set(&codecOptions, "auto-alt-ref", "0", 0);
        } else {
            av_dict_set(&codecOptions, "profile", "4444", 0);
        }
        int result = avcodec_open2(&encoder, encoderCodec_, &codecOptions);
        av_dict_free(&codecOptions);
        if (result < 0) {
            error = media::errorText(result);
            return false;
        }

        picture_->format = format;
        picture_->width = encoder.width;
        picture_->height = encoder.height;
        // prores_ks takes the colour description from the frames.
        picture_->color_primaries = encoder.color_primaries;
        picture_->color_trc = encoder.color_trc;
        picture_->colorspace = encoder.colorspace;
        picture_->color_range = encoder.color_range;
        result = av_frame_get_buffer(picture_.get(), 0);
        if (result < 0) {
            error = media::errorText(result);
            return false;
        }
        converter_.reset(sws_getContext(encoder.width, encoder.height, AV_PIX_FMT_BGRA,
                                        encoder.width, encoder.height, format, SWS_BILINEAR,
                                        nullptr, nullptr, nullptr));
        if (!converter_) {
            error = "cannot convert BGRA to YUV with alpha";
            return false;
        }
        // Back to YUV with the matrix the source's YUV was read with, at its range (above).
        const int* matrix = sws_getCoefficients(swsMatrixFor(colour_.matrix));
        sws_setColorspaceDetails(converter_.get(), matrix, 1, matrix, fullRange ? 1 : 0, 0, 1 << 16,
                                 1 << 16);

        stream_ = avformat_new_stream(output_.get(), nullptr);
        if (stream_ == nullptr) {
            error = media::errorText(AVERROR(ENOMEM));
            return false;
        }
        result = avcodec_parameters_from_context(stream_->codecpar, &encoder);
        if (result < 0) {
            error = media::errorText(result);
            return false;
        }
        stream_->time_base = timeBase_;
        // WebM players look for this to decode the alpha carried beside each block.
        if (webm) av_dict_set(&stream_->metadata, "alpha_mode", "1", 0);

        audio_ = media::AudioTrack::open(settings_.sourcePath, *output_, webm, error);
        if (!audio_ && !error.empty()) return false;
        if (audio_) {
            // The movie's time on the output's timeline: from the first frame on.
            audio_->setTimeline(av_rescale_q(shift_, timeBase_, kMicros),
                                av_rescale_q(sessionStart_ + shift_, timeBase_, kMicros));
        }

        AVDictionary* muxerOptions = nullptr;
        if (!webm) av_dict_set_int(&muxerOptions, "movie_timescale", timeBase_.den, 0);
        result = avformat_write_header(output_.get(), &muxerOptions);
        av_dict_free(&muxerOptions);
        if (result < 0) {
            error = media::errorText(result);
            return false;
        }
        return true;
    }

    // The worker: holds one frame back until the next one (or the finish) tells how long it
    // lasts, then encodes it. After a failure it only drains the queue.
    void run() {
        WriterItem pending;  // the frame held back; none while its buffer is null
        int64_t previousDuration = 0;
        for (;;) {
            std::optional<WriterItem> item = queue_.pop();
            if (!item || abandoned_) {  // the writer is being destroyed
                release(pending);
                if (item) release(*item);
                return;
            }
            const bool working = status_ == WriterStatus::writing;
            if (item->finish) {
                if (working && pending.buffer) {
                    const int64_t lastDuration = previousDuration > 0
                                                     ? previousDuration
                                                     : std::max<int64_t>(1, timeBase_.den / 30);
                    const int64_t end = lastFrameEnd_ && *lastFrameEnd_ > pending.pts
                                            ? *lastFrameEnd_
                                            : pending.pts + lastDuration;
                    encode(pending, end);
                }
                release(pending);
                if (status_ == WriterStatus::writing) finishMovie();
                if (completion_) completion_();
                return;
            }
            delayThreadForTests();
            if (working && pending.buffer) {
                previousDuration = item->pts - pending.pts;
                encode(pending, item->pts);
            }
            release(pending);
            pending = std::move(*item);
        }
    }

    void release(WriterItem& item) {
        if (item.buffer) pool_.giveBack(item.buffer);
    }

    // Converts and encodes one frame whose successor begins at `next`, then writes the packets
    // the encoder has ready.
    void encode(const WriterItem& item, int64_t next) {
        if (!encoder_) {
            std::string error;
            if (!openEncoderAndMuxer(next - item.pts, error)) {
                fail(error);
                return;
            }
        }
        bool key = takeKeyFrame(keyFrames_, item.pts, next, timeBase_.den);
        if (settings_.kind == OutputKind::cutoutWebm) {
            // VP9 predicts a frame's alpha from the frames before it and leaves faint traces of
            // a person who has gone; a key frame where the picture turns fully transparent
            // draws it from nothing, and the frames after it keep it so.
            const bool transparent = fullyTransparent(*item.buffer);
            key = key || (transparent && !lastTransparent_);
            lastTransparent_ = transparent;
        }
        int result = av_frame_make_writable(picture_.get());
        if (result < 0) {
            fail(media::errorText(result));
            return;
        }
        const uint8_t* source[4] = {item.buffer->base, nullptr, nullptr, nullptr};
        const int sourceStride[4] = {static_cast<int>(item.buffer->stride), 0, 0, 0};
        sws_scale(converter_.get(), source, sourceStride, 0, static_cast<int>(settings_.height),
                  picture_->data, picture_->linesize);
        picture_->pts = item.pts;
        picture_->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        movieEnd_ = next;
        rememberDuration(item.pts, next - item.pts);
        result = avcodec_send_frame(encoder_.get(), picture_.get());
        if (result < 0) {
            fail(media::errorText(result));
            return;
        }
        writePackets();
    }

    void finishMovie() {
        int result = 0;
        if (encoder_) {
            result = avcodec_send_frame(encoder_.get(), nullptr);
            if (result < 0) {
                fail(media::errorText(result));
                return;
            }
            if (!writePackets()) return;
        } else if (settings_.partTag.empty()) {
            fail("no frames were written");
            return;
        } else {
            // A part that holds no frame: its tag and a track without samples, which the
            // muxer leaves out (a QuickTime movie needs a stream to be written at all).
            std::string error;
            if (!openEncoderAndMuxer(0, error)) {
                fail(error);
                return;
            }
        }
        // The tag as it stands now: the metadata goes out with the trailer.
        if (!settings_.partTag.empty()) {
            av_dict_set(&output_->metadata, kPartTagKey, partTag_.c_str(), 0);
        }
        if (audio_) {
            std::string error;
            if (!audio_->finish(av_rescale_q(movieEnd_, timeBase_, kMicros), error)) {
                fail(error);
                return;
            }
        }
        result = av_write_trailer(output_.get());
        if (result < 0) {
            fail(media::errorText(result));
            return;
        }
        if (io_) {
            // The descriptor stays open for its owner, who flushes it to disk.
            avio_flush(io_.get());
            result = io_->error;
        } else {
            result = avio_closep(&output_->pb);
        }
        if (result < 0) {
            fail(media::errorText(result));
            return;
        }
        status_ = WriterStatus::completed;
    }

    // Writes every packet the encoder has ready; false after a failure.
    bool writePackets() {
        for (;;) {
            int result = avcodec_receive_packet(encoder_.get(), packet_.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
            if (result < 0) return fail(media::errorText(result));
            packet_->duration = takeDuration(packet_->pts);
            packet_->stream_index = stream_->index;
            const int64_t packetEnd = packet_->pts + packet_->duration;
            av_packet_rescale_ts(packet_.get(), timeBase_, stream_->time_base);
            result = av_interleaved_write_frame(output_.get(), packet_.get());
            if (result < 0) {
                av_packet_unref(packet_.get());
                return fail(media::errorText(result));
            }
            // The sound up to the end of this picture goes out beside it.
            std::string error;
            if (audio_ && !audio_->writeUntil(av_rescale_q(packetEnd, timeBase_, kMicros), error)) {
                return fail(error);
            }
        }
    }

    // Frame durations wait here until the encoder returns the frame's packet. Packets come out
    // in the order the frames went in, so this is a FIFO; its storage is kept and compacted.
    void rememberDuration(int64_t pts, int64_t duration) {
        if (durationsHead_ > 64 && durationsHead_ * 2 > durations_.size()) {
            durations_.erase(durations_.begin(),
                             durations_.begin() + static_cast<std::ptrdiff_t>(durationsHead_));
            durationsHead_ = 0;
        }
        durations_.emplace_back(pts, duration);
    }

    int64_t takeDuration(int64_t pts) {
        while (durationsHead_ < durations_.size()) {
            const auto [framePts, duration] = durations_[durationsHead_++];
            if (framePts == pts) return duration;
        }
        return 0;
    }

    const MatteWriterSettings settings_;
    std::string partTag_;  // written by the caller until finish(), then read by the worker
    BufferPool pool_;
    media::BoundedQueue<WriterItem> queue_;
    const AVCodec* encoderCodec_ = nullptr;
    media::OutputContextPtr output_;
    media::DescriptorIoPtr io_;  // the output's context when writing through a descriptor
    media::CodecContextPtr encoder_;
    media::PacketPtr packet_;
    FramePtr picture_;
    std::unique_ptr<SwsContext, SwsContextDeleter> converter_;
    AVStream* stream_ = nullptr;
    std::unique_ptr<media::AudioTrack> audio_;  // cut-outs with sound only
    SourceColour colour_;
    int64_t movieEnd_ = 0;
    bool lastTransparent_ = false;  // WebM: the last frame encoded had no alpha at all  // the end
                                    // of the last frame encoded, in shifted session ticks
    AVRational timeBase_{1, 1};
    int64_t sessionStart_ = 0;
    int64_t shift_ = 0;  // added to every time of a session that starts before zero
    std::optional<int64_t> firstIntervalHint_;  // the source's first frame interval, in ticks
    std::optional<int64_t> lastFrameEnd_;       // shifted ticks
    bool sessionStarted_ = false;
    bool inputFinished_ = false;
    bool finishRequested_ = false;
    int64_t appended_ = 0;
    int64_t lastPts_ = 0;
    int64_t lastMillis_ = 0;  // WebM: the last frame's time in whole milliseconds
    // Worker state.
    KeyFrameState keyFrames_;
    std::vector<std::pair<int64_t, int64_t>> durations_;
    size_t durationsHead_ = 0;
    std::function<void()> completion_;
    std::thread worker_;
    std::atomic<bool> abandoned_ = false;
    std::atomic<WriterStatus> status_ = WriterStatus::unknown;
    mutable std::mutex errorMutex_;
    std::optional<std::string> error_;
};

}  // namespace

std::unique_ptr<MatteWriter> makeMatteWriter(const MatteWriterSettings& settings,
                                             std::string& error) {
    media::quietLibraryLog();
    // 4:2:0 needs even sides; the cap keeps every size computation far from overflow.
    if (settings.width < 2 || settings.height < 2 || settings.width > kMaxSide ||
        settings.height > kMaxSide || settings.width % 2 != 0 || settings.height % 2 != 0) {
        error = "unsupported frame size " + std::to_string(settings.width) + "x" +
                std::to_string(settings.height);
        return nullptr;
    }
    auto writer = std::make_unique<FileMatteWriter>(settings);
    if (!writer->prepare(error)) return nullptr;
    return writer;
}

}  // namespace figsplit
