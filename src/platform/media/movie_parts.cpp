#include "platform/media/movie_parts.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "platform/media/av_handles.h"
#include "platform/media/descriptor_io.h"
#include "platform/media/movie.h"

namespace figsplit {

namespace {

const AVStream* firstVideo(const AVFormatContext& context) {
    for (unsigned i = 0; i < context.nb_streams; ++i) {
        const AVStream* stream = context.streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            return stream;
        }
    }
    return nullptr;
}

std::string hex(const uint8_t* bytes, int size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

std::string codecSetup(const AVCodecParameters& p) {
    const char* format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(p.format));
    return std::string(avcodec_get_name(p.codec_id)) + " " + std::to_string(p.width) + "x" +
           std::to_string(p.height) + " " + (format ? format : "?") + " profile " +
           std::to_string(p.profile) + " level " + std::to_string(p.level) + " range " +
           std::to_string(p.color_range) + " space " + std::to_string(p.color_space) +
           " primaries " + std::to_string(p.color_primaries) + " transfer " +
           std::to_string(p.color_trc) + " headers " + hex(p.extradata, p.extradata_size);
}

}  // namespace

bool readMoviePart(const std::string& path, MoviePartFacts& facts, std::string& error) {
    media::quietLibraryLog();
    media::InputContextPtr input = media::openInput(path, nullptr, error);
    if (!input) return false;
    const AVDictionaryEntry* entry = av_dict_get(input->metadata, kPartTagKey, nullptr, 0);
    facts.tag = entry != nullptr ? entry->value : "";
    const AVStream* video = firstVideo(*input);
    facts.hasVideo = video != nullptr;
    facts.codecSetup = video != nullptr ? codecSetup(*video->codecpar) : "";
    return true;
}

bool joinMovieParts(const std::vector<std::string>& parts, int32_t timescale,
                    const std::string& path, int descriptor, int64_t& frames, std::string& error,
                    bool& writing) {
    media::quietLibraryLog();
    frames = 0;
    // Failures are the output's unless a part's reading sets this false.
    writing = true;
    if (timescale <= 0) {
        error = "the time base is not valid";
        return false;
    }
    const AVRational timeBase{1, timescale};
    AVFormatContext* raw = nullptr;
    int result = avformat_alloc_output_context2(&raw, nullptr, "mov", path.c_str());
    if (result < 0 || raw == nullptr) {
        error = media::errorText(result < 0 ? result : AVERROR_MUXER_NOT_FOUND);
        return false;
    }
    media::OutputContextPtr output(raw);
    media::DescriptorIoPtr io;
    // The descriptor's context is ours to free, not the output context's to close.
    struct Detach {
        AVFormatContext* context;
        bool active;
        ~Detach() {
            if (active) context->pb = nullptr;
        }
    } detach{output.get(), descriptor >= 0};
    if (descriptor >= 0) {
        io = media::openDescriptorIo(descriptor, true);
        if (!io) {
            error = media::errorText(AVERROR(ENOMEM));
            return false;
        }
        output->pb = io.get();
        output->flags |= AVFMT_FLAG_CUSTOM_IO;
    } else {
        result = avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE);
        if (result < 0) {
            error = media::errorText(result);
            return false;
        }
    }

    media::PacketPtr packet(av_packet_alloc());
    if (!packet) {
        error = media::errorText(AVERROR(ENOMEM));
        return false;
    }
    AVStream* stream = nullptr;
    // The stream's time base once the header is written: the muxer raises a coarse one (a
    // track timescale below 10000 is doubled until it is not), and every packet is written in
    // it, as the matte writer writes them.
    AVRational outputBase = timeBase;
    int64_t lastPts = 0;
    bool written = false;
    // A frame lasts until the next one begins, in its part or the next, and the movie's last
    // frame until the last part's stream ends. A part's last frame is not taken as the demuxer
    // gives it: without a duration, or cut short by the part's edit list (to one tick of a
    // movie timescale of 600). So each packet is held back until the next one (or the end) is
    // known.
    int64_t streamEnd = AV_NOPTS_VALUE;
    media::PacketPtr held(av_packet_alloc());
    if (!held) {
        error = media::errorText(AVERROR(ENOMEM));
        return false;
    }
    bool holding = false;
    auto writeHeld = [&](int64_t next) {
        if (next != AV_NOPTS_VALUE && next > held->pts) held->duration = next - held->pts;
        held->stream_index = stream->index;
        held->pos = -1;
        result = av_interleaved_write_frame(output.get(), held.get());
        holding = false;
        if (result < 0) {
            av_packet_unref(held.get());
            error = media::errorText(result);
            return false;
        }
        ++frames;
        return true;
    };
    for (const std::string& partPath : parts) {
        media::InputContextPtr input = media::openInput(partPath, nullptr, error);
        if (!input) {
            writing = false;
            error = partPath + ": " + error;
            return false;
        }
        const AVStream* video = firstVideo(*input);
        if (video == nullptr) continue;  // a part that holds no frame
        if (stream == nullptr) {
            stream = avformat_new_stream(output.get(), nullptr);
            if (stream == nullptr) {
                error = media::errorText(AVERROR(ENOMEM));
                return false;
            }
            result = avcodec_parameters_copy(stream->codecpar, video->codecpar);
            if (result < 0) {
                error = media::errorText(result);
                return false;
            }
            stream->codecpar->codec_tag = 0;
            stream->time_base = timeBase;
            AVDictionary* options = nullptr;
            av_dict_set_int(&options, "movie_timescale", timescale, 0);
            result = avformat_write_header(output.get(), &options);
            av_dict_free(&options);
            if (result < 0) {
                error = media::errorText(result);
                return false;
            }
            outputBase = stream->time_base;
        }
        // The end of the part's stream: where the movie's last frame ends when this part is
        // the last to hold frames.
        streamEnd = AV_NOPTS_VALUE;
        if (video->start_time != AV_NOPTS_VALUE && video->duration != AV_NOPTS_VALUE &&
            video->duration > 0) {
            streamEnd =
                av_rescale_q(video->start_time + video->duration, video->time_base, outputBase);
        }
        for (;;) {
            result = av_read_frame(input.get(), packet.get());
            if (result == AVERROR_EOF) break;
            if (result < 0) {
                writing = false;
                error = partPath + ": " + media::errorText(result);
                return false;
            }
            if (packet->stream_index != video->index) {
                av_packet_unref(packet.get());
                continue;
            }
            av_packet_rescale_ts(packet.get(), video->time_base, outputBase);
            if (packet->pts == AV_NOPTS_VALUE || (written && packet->pts <= lastPts)) {
                av_packet_unref(packet.get());
                writing = false;
                error = partPath + ": its frames do not follow those of the part before";
                return false;
            }
            written = true;
            lastPts = packet->pts;
            if (holding && !writeHeld(packet->pts)) return false;
            av_packet_move_ref(held.get(), packet.get());
            holding = true;
        }
    }
    if (holding && !writeHeld(streamEnd)) return false;
    if (stream == nullptr) {
        writing = false;
        error = "no part holds a frame";
        return false;
    }
    result = av_write_trailer(output.get());
    if (result >= 0) {
        if (io) {
            avio_flush(io.get());
            result = io->error;
        } else {
            result = avio_closep(&output->pb);
        }
    }
    if (result < 0) {
        error = media::errorText(result);
        return false;
    }
    return true;
}

}  // namespace figsplit
