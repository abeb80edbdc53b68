/*
 * Carries the first audio stream of a source file into an output container that other code is
 * muxing, either copying its packets or re-encoding them. AudioTrack::open opens the source a
 * second time; openSource picks the stream, adds the output stream and decides between copying and
 * re-encoding. setTimeline supplies the shift and start used by every later step, writeUntil can
 * be called with growing times as the picture advances, and finish reads to the end and drains
 * everything. Copied packets go out with shifted timestamps; re-encoded sound goes decoder,
 * resampler, FIFO, encoder, and all packets are written interleaved into the shared output
 * context.
 */
#include "platform/media/audio_track.h"

#include <sys/stat.h>

#include <algorithm>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace figsplit::media {
namespace {

// Every re-encoded track is resampled to this rate, which is also the encoder's time base, so
// encoder timestamps count samples.
constexpr int kOutputRate = 48000;
// Microseconds, the unit of all timeline arguments; source ticks are converted through it.
constexpr AVRational kMicros{1, 1000000};

// swr_free and av_frame_free take a pointer to the pointer, so they are given the deleter's own
// copy.
struct SwrDeleter {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
struct FifoDeleter {
    void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using AudioFramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// The codecs copied into each container: those its players take (QuickTime's muxer lists Opus,
// for one, then refuses it outside MP4).
bool takesAsItIs(bool webm, AVCodecID codec) {
    // In WebM only Opus and Vorbis are copied; anything else is re-encoded with libopus.
    if (webm) return codec == AV_CODEC_ID_OPUS || codec == AV_CODEC_ID_VORBIS;
    // Even a listed codec is copied only if the muxer also accepts it (see openSource).
    switch (codec) {
        case AV_CODEC_ID_AAC:
        case AV_CODEC_ID_MP3:
        case AV_CODEC_ID_ALAC:
        case AV_CODEC_ID_AC3:
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S16BE:
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S24BE:
        case AV_CODEC_ID_PCM_F32LE:
        case AV_CODEC_ID_PCM_F32BE:
            return true;
        default:
            return false;
    }
}

class SourceAudioTrack final : public AudioTrack {
  public:
    // False only on a hard failure, with `error` set; a failed second open or a file with no audio
    // returns true with `found` false, which AudioTrack::open turns into nullptr.
    bool openSource(const std::string& path, AVFormatContext& output, bool webm, bool& found,
                    std::string& error) {
        found = false;
        std::string openError;
        input_ = openInput(path, nullptr, openError);
        if (!input_) return true;  // read once already; without a second open there is no sound
        for (unsigned i = 0; i < input_->nb_streams; ++i) {
            // The first audio stream is kept; every other stream, later audio streams included, is
            // discarded so the demuxer can skip its data.
            if (input_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && index_ < 0) {
                index_ = static_cast<int>(i);
            } else {
                input_->streams[i]->discard = AVDISCARD_ALL;
            }
        }
        if (index_ < 0) return true;
        found = true;
        source_ = input_->streams[index_];
        packet_.reset(av_packet_alloc());
        if (!packet_) return fail(AVERROR(ENOMEM), error);
        stream_ = avformat_new_stream(&output, nullptr);
        if (stream_ == nullptr) return fail(AVERROR(ENOMEM), error);
        output_ = &output;
        webm_ = webm;

        const AVCodecID codec = source_->codecpar->codec_id;
        // avformat_query_codec returns 1 only when the muxer can surely store the codec; anything
        // less re-encodes.
        copy_ = takesAsItIs(webm, codec) &&
                avformat_query_codec(output.oformat, codec, FF_COMPLIANCE_NORMAL) == 1;
        if (copy_) {
            int result = avcodec_parameters_copy(stream_->codecpar, source_->codecpar);
            if (result < 0) return fail(result, error);
            // The source's tag belongs to the source container; cleared, the muxer picks its own.
            stream_->codecpar->codec_tag = 0;
            // Only a hint: the muxer may change the stream's time base when the header is written,
            // and writeCopied rescales to whatever it holds then.
            stream_->time_base = source_->time_base;
            return true;
        }
        return openTranscoder(webm, error);
    }

    void setTimeline(int64_t shiftMicros, int64_t startMicros) override {
        shift_ = shiftMicros;
        start_ = startMicros;
    }

    // With no end limit nothing is dropped for lying too late; the first packet at or after
    // untilMicros stays held for the next call.
    bool writeUntil(int64_t untilMicros, std::string& error) override {
        return pump(untilMicros, INT64_MAX, error);
    }

    // Reads the rest of the input, dropping packets from endMicros on, then when re-encoding
    // flushes in order the decoder, the resampler, the FIFO (short last frame included) and the
    // encoder.
    bool finish(int64_t endMicros, std::string& error) override {
        if (!pump(INT64_MAX, endMicros, error)) return false;
        if (copy_) return true;
        // Drain the decoder, the resampler and the encoder.
        int result = avcodec_send_packet(decoder_.get(), nullptr);
        if (result < 0 && result != AVERROR_EOF) return fail(result, error);
        if (!receiveDecoded(endMicros, error)) return false;
        // Before any frame was kept, the resampler was never fed and converted_ was never
        // allocated.
        if (started_) {
            result = swr_convert(resampler_.get(), converted_, convertedCapacity_, nullptr, 0);
            if (result < 0) return fail(result, error);
            if (!queueConverted(result)) return fail(AVERROR(ENOMEM), error);
        }
        if (!encodeQueued(true, error)) return false;
        // A null frame puts the encoder into draining; writeEncoded then takes packets until
        // AVERROR_EOF.
        result = avcodec_send_frame(encoder_.get(), nullptr);
        if (result < 0 && result != AVERROR_EOF) return fail(result, error);
        return writeEncoded(error);
    }

    // converted_[0] holds the one sample buffer for all planes and converted_ the pointer array,
    // so both are freed.
    ~SourceAudioTrack() override {
        if (converted_ != nullptr) av_freep(&converted_[0]);
        av_freep(&converted_);
    }

  private:
    static bool fail(int code, std::string& error) {
        error = "audio: " + errorText(code);
        return false;
    }

    bool openTranscoder(bool webm, std::string& error) {
        const AVCodec* decoderCodec = avcodec_find_decoder(source_->codecpar->codec_id);
        const AVCodec* encoderCodec = avcodec_find_encoder_by_name(webm ? "libopus" : "aac");
        if (decoderCodec == nullptr) return fail(AVERROR_DECODER_NOT_FOUND, error);
        if (encoderCodec == nullptr) return fail(AVERROR_ENCODER_NOT_FOUND, error);
        decoder_.reset(avcodec_alloc_context3(decoderCodec));
        encoder_.reset(avcodec_alloc_context3(encoderCodec));
        frame_.reset(av_frame_alloc());
        encoded_.reset(av_frame_alloc());
        if (!decoder_ || !encoder_ || !frame_ || !encoded_) return fail(AVERROR(ENOMEM), error);
        int result = avcodec_parameters_to_context(decoder_.get(), source_->codecpar);
        if (result < 0) return fail(result, error);
        decoder_->pkt_timebase = source_->time_base;
        result = avcodec_open2(decoder_.get(), decoderCodec, nullptr);
        if (result < 0) return fail(result, error);
        // Some sources give only a channel count; the resampler needs an ordered layout, so a
        // default one for that many channels (at least one) is set.
        if (decoder_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
            const int channels = decoder_->ch_layout.nb_channels;
            av_channel_layout_uninit(&decoder_->ch_layout);
            av_channel_layout_default(&decoder_->ch_layout, std::max(channels, 1));
        }

        // Mono stays mono; anything with more channels is mixed down to stereo.
        const int channels = decoder_->ch_layout.nb_channels == 1 ? 1 : 2;
        av_channel_layout_default(&encoder_->ch_layout, channels);
        encoder_->sample_rate = kOutputRate;
        // The first listed format is the fallback; the loop then keeps the last float format
        // (packed or planar) the encoder lists.
        encoder_->sample_fmt =
            encoderCodec->sample_fmts ? encoderCodec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
        if (encoderCodec->sample_fmts) {
            for (const AVSampleFormat* f = encoderCodec->sample_fmts; *f != AV_SAMPLE_FMT_NONE;
                 ++f) {
                if (*f == AV_SAMPLE_FMT_FLT || *f == AV_SAMPLE_FMT_FLTP) encoder_->sample_fmt = *f;
            }
        }
        // For example 128000 bit/s for stereo, 64000 for mono.
        encoder_->bit_rate = 64000 * channels;
        encoder_->time_base = AVRational{1, kOutputRate};
        // Containers that keep codec setup in their header need it in the encoder's extradata
        // rather than in its packets.
        if (output_->oformat->flags & AVFMT_GLOBALHEADER) {
            encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        result = avcodec_open2(encoder_.get(), encoderCodec, nullptr);
        if (result < 0) return fail(result, error);
        result = avcodec_parameters_from_context(stream_->codecpar, encoder_.get());
        if (result < 0) return fail(result, error);
        stream_->time_base = encoder_->time_base;

        // The context goes into resampler_ before the result is checked, so its deleter releases
        // whatever was allocated either way.
        SwrContext* resampler = nullptr;
        result = swr_alloc_set_opts2(&resampler, &encoder_->ch_layout, encoder_->sample_fmt,
                                     kOutputRate, &decoder_->ch_layout, decoder_->sample_fmt,
                                     decoder_->sample_rate, 0, nullptr);
        resampler_.reset(resampler);
        if (result < 0) return fail(result, error);
        result = swr_init(resampler_.get());
        if (result < 0) return fail(result, error);
        // Room for four seconds at first; av_audio_fifo_write grows it when more is queued.
        fifo_.reset(av_audio_fifo_alloc(encoder_->sample_fmt, channels, 4 * kOutputRate));
        if (!fifo_) return fail(AVERROR(ENOMEM), error);
        // Encoders that take any frame size report 0; they are then fed 1024 samples at a time.
        frameSize_ = encoder_->frame_size > 0 ? encoder_->frame_size : 1024;
        return true;
    }

    // A packet's (or frame's) start on the output's timeline.
    int64_t outputMicros(int64_t ticks) const {
        // For example, time base 1/44100, 44100 ticks and a shift of 500000 give 1500000 µs.
        return av_rescale_q(ticks, source_->time_base, kMicros) + shift_;
    }

    // Reads and writes packets that begin before `until`, leaving out those from `end` on. The
    // first packet past `until` waits in `packet_` for the next call.
    bool pump(int64_t until, int64_t end, std::string& error) {
        for (;;) {
            if (!held_) {
                if (atEnd_) return true;
                const int result = av_read_frame(input_.get(), packet_.get());
                if (result < 0) {
                    atEnd_ = true;  // a damaged tail ends the sound; the picture goes on
                    return true;
                }
                if (packet_->stream_index != index_) {
                    av_packet_unref(packet_.get());
                    continue;
                }
                held_ = true;
            }
            // Presentation time when known, else decode time; a packet with neither cannot be
            // placed and is dropped.
            const int64_t ticks = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
            if (ticks == AV_NOPTS_VALUE) {
                av_packet_unref(packet_.get());
                held_ = false;
                continue;
            }
            const int64_t at = outputMicros(ticks);
            // Not due yet: held_ stays true, so the next call starts from this packet without
            // reading.
            if (at >= until) return true;
            held_ = false;
            const int64_t duration = av_rescale_q(packet_->duration, source_->time_base, kMicros);
            // A copied packet that would begin before zero goes in WebM, which cannot hold it
            // without moving every stream, the picture's included. QuickTime keeps it: the
            // track's edit list starts the sound at zero, so the first samples (an encoder's
            // priming before them) are not lost.
            if (at + std::max<int64_t>(duration, 1) <= start_ || at >= end ||
                (copy_ && webm_ && at < 0)) {
                av_packet_unref(packet_.get());
                continue;
            }
            if (!(copy_ ? writeCopied(error) : decode(end, error))) return false;
        }
    }

    bool writeCopied(std::string& error) {
        // The shift is converted to source ticks once and added to both timestamps, so their order
        // is kept; for example -1000000 µs at 1/48000 is -48000 ticks.
        const int64_t shiftTicks = av_rescale_q(shift_, kMicros, source_->time_base);
        if (packet_->pts != AV_NOPTS_VALUE) packet_->pts += shiftTicks;
        if (packet_->dts != AV_NOPTS_VALUE) packet_->dts += shiftTicks;
        packet_->stream_index = stream_->index;
        // The byte position in the source means nothing in the output.
        packet_->pos = -1;
        av_packet_rescale_ts(packet_.get(), source_->time_base, stream_->time_base);
        // On success the muxer takes the packet's data and leaves packet_ blank; on failure it is
        // released here so packet_ can be reused.
        const int result = av_interleaved_write_frame(output_, packet_.get());
        if (result < 0) {
            av_packet_unref(packet_.get());
            return fail(result, error);
        }
        return true;
    }

    bool decode(int64_t end, std::string& error) {
        // The decoder holds its own reference, so packet_ is released at once and is free for the
        // encoder's packets.
        const int result = avcodec_send_packet(decoder_.get(), packet_.get());
        av_packet_unref(packet_.get());
        // A damaged packet costs its own samples only.
        if (result < 0 && result != AVERROR_INVALIDDATA) return fail(result, error);
        return receiveDecoded(end, error);
    }

    bool receiveDecoded(int64_t end, std::string& error) {
        for (;;) {
            int result = avcodec_receive_frame(decoder_.get(), frame_.get());
            // EAGAIN: the decoder wants more input; EOF: it has been drained by finish.
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
            if (result == AVERROR_INVALIDDATA) continue;
            if (result < 0) return fail(result, error);
            const int64_t ticks = frame_->best_effort_timestamp;
            // Frames without a timestamp or starting at or after `end` are received but not
            // queued, so the decoder still empties.
            const bool keep = ticks != AV_NOPTS_VALUE && outputMicros(ticks) < end;
            if (keep && !started_) {
                // The encoded sound starts where the first kept samples belong.
                started_ = true;
                // For example, a first kept frame at 2000000 µs gives nextPts_ 96000. From then on
                // nextPts_ advances by samples queued, not by frame timestamps, so gaps in the
                // source close up.
                nextPts_ = av_rescale_q(outputMicros(ticks), kMicros, encoder_->time_base);
                // The encoder's packets begin its priming samples before their frame. In
                // QuickTime they may fall before zero (the edit list skips them); in WebM they
                // must not, so the sound there is left out instead.
                const int64_t earliest = webm_ ? encoder_->initial_padding : 0;
                // For example, WebM with initial_padding 312 and nextPts_ 100: skip_ becomes 212
                // and nextPts_ 312, so the first 212 converted samples are dropped.
                if (nextPts_ < earliest) {
                    skip_ = earliest - nextPts_;
                    nextPts_ = earliest;
                }
            }
            if (keep) {
                const int most = swr_get_out_samples(resampler_.get(), frame_->nb_samples);
                if (!ensureConverted(most)) return fail(AVERROR(ENOMEM), error);
                result = swr_convert(resampler_.get(), converted_, convertedCapacity_,
                                     const_cast<const uint8_t**>(frame_->extended_data),
                                     frame_->nb_samples);
                if (result < 0) return fail(result, error);
                if (!queueConverted(result)) return fail(AVERROR(ENOMEM), error);
            }
            av_frame_unref(frame_.get());
            if (!encodeQueued(false, error)) return false;
        }
    }

    // Queues `samples` converted samples, less those still to be skipped.
    bool queueConverted(int samples) {
        // The skip can span several calls, each taking what it can until skip_ reaches zero.
        const int skipped = static_cast<int>(std::min<int64_t>(skip_, samples));
        skip_ -= skipped;
        if (samples == skipped) return true;
        void* planes[AV_NUM_DATA_POINTERS] = {};
        const int bytes = av_get_bytes_per_sample(encoder_->sample_fmt);
        const bool planar = av_sample_fmt_is_planar(encoder_->sample_fmt) != 0;
        const int channels = encoder_->ch_layout.nb_channels;
        // Planar: one pointer per channel, each moved by skipped samples; packed: one pointer
        // moved by skipped samples of all channels. Stereo packed float with 10 skipped moves 80
        // bytes.
        for (int c = 0; c < (planar ? channels : 1); ++c) {
            planes[c] =
                converted_[c] + static_cast<ptrdiff_t>(skipped) * bytes * (planar ? 1 : channels);
        }
        return av_audio_fifo_write(fifo_.get(), planes, samples - skipped) == samples - skipped;
    }

    // The resampler's output buffer, grown (rarely) to hold `samples`.
    bool ensureConverted(int samples) {
        // Old contents may be dropped: each conversion is queued before the next one writes here.
        if (samples <= convertedCapacity_) return true;
        if (converted_ != nullptr) av_freep(&converted_[0]);
        av_freep(&converted_);
        // At least 8192 samples, so small growth does not reallocate for every frame.
        const int capacity = std::max(samples, 8192);
        if (av_samples_alloc_array_and_samples(&converted_, nullptr,
                                               encoder_->ch_layout.nb_channels, capacity,
                                               encoder_->sample_fmt, 0) < 0) {
            convertedCapacity_ = 0;
            return false;
        }
        convertedCapacity_ = capacity;
        return true;
    }

    // Encodes whole frames from the queue; with `last`, the short rest too.
    bool encodeQueued(bool last, std::string& error) {
        for (;;) {
            const int queued = av_audio_fifo_size(fifo_.get());
            // Without `last` a partial frame waits for more samples; only the final frame may be
            // short.
            if (queued == 0 || (queued < frameSize_ && !last)) return true;
            const int samples = std::min(queued, frameSize_);
            // A fresh buffer for each frame, since the encoder may keep a reference to the frame
            // it was sent.
            av_frame_unref(encoded_.get());
            encoded_->nb_samples = samples;
            encoded_->format = encoder_->sample_fmt;
            encoded_->sample_rate = encoder_->sample_rate;
            int result = av_channel_layout_copy(&encoded_->ch_layout, &encoder_->ch_layout);
            if (result >= 0) result = av_frame_get_buffer(encoded_.get(), 0);
            if (result < 0) return fail(result, error);
            if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(encoded_->data), samples) <
                samples) {
                return fail(AVERROR(EIO), error);
            }
            // Counted in samples at 1/48000, continuing from the first kept frame.
            encoded_->pts = nextPts_;
            nextPts_ += samples;
            result = avcodec_send_frame(encoder_.get(), encoded_.get());
            if (result < 0) return fail(result, error);
            if (!writeEncoded(error)) return false;
        }
    }

    // Reuses packet_, which holds no source packet here: decode releases it first, and finish's
    // pump returns only at the end of the input.
    bool writeEncoded(std::string& error) {
        for (;;) {
            int result = avcodec_receive_packet(encoder_.get(), packet_.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
            if (result < 0) return fail(result, error);
            packet_->stream_index = stream_->index;
            // From the encoder's time base to the one the muxer settled on.
            av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream_->time_base);
            result = av_interleaved_write_frame(output_, packet_.get());
            if (result < 0) {
                av_packet_unref(packet_.get());
                return fail(result, error);
            }
        }
    }

    InputContextPtr input_;
    int index_ = -1;
    AVStream* source_ = nullptr;
    AVStream* stream_ = nullptr;
    AVFormatContext* output_ = nullptr;
    PacketPtr packet_;
    bool held_ = false;  // packet_ holds the next packet, read but not yet due
    // Set once reading fails, so later calls return at once without reading.
    bool atEnd_ = false;
    bool copy_ = false;
    // Microseconds added to every source time to place it on the output's timeline.
    int64_t shift_ = 0;
    // Until setTimeline is called no packet is dropped for being early.
    int64_t start_ = INT64_MIN;
    // Re-encoding.
    CodecContextPtr decoder_;
    CodecContextPtr encoder_;
    AudioFramePtr frame_;
    AudioFramePtr encoded_;
    std::unique_ptr<SwrContext, SwrDeleter> resampler_;
    std::unique_ptr<AVAudioFifo, FifoDeleter> fifo_;
    // Plane pointers from av_samples_alloc_array_and_samples, sized by ensureConverted.
    uint8_t** converted_ = nullptr;
    int convertedCapacity_ = 0;
    int frameSize_ = 1024;
    // Set at the first kept frame, which fixes where the encoded sound begins.
    bool started_ = false;
    bool webm_ = false;  // the output is WebM (else QuickTime)
    int64_t nextPts_ = 0;
    int64_t skip_ = 0;  // samples still to leave out at the start
};

}  // namespace

// Nullptr both when there is no sound to carry and when opening failed; `error` is set only in the
// second case.
std::unique_ptr<AudioTrack> AudioTrack::open(const std::string& sourcePath, AVFormatContext& output,
                                             bool webm, std::string& error) {
    // A pipe or a FIFO was read through once already and cannot be opened again.
    struct stat status {};
    // Only a regular file can be opened again; anything else gives a track-less output rather than
    // an error.
    if (::stat(sourcePath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
    auto track = std::make_unique<SourceAudioTrack>();
    bool found = false;
    if (!track->openSource(sourcePath, output, webm, found, error) || !found) return nullptr;
    return track;
}

}  // namespace figsplit::media
