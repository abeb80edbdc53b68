// The movie asset: what the probe learns about a movie file through libavformat.
//
// The movie is opened once. Its reader takes over the open demuxer, packets read while probing
// included, rather than opening the path again: a FIFO or a pipe (/dev/stdin, /proc/self/fd/N)
// cannot be opened a second time, and a second open would wait for a writer that has gone.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "platform/media/av_handles.h"
#include "platform/media/movie.h"
#include "platform/media/movie_reader.h"

namespace figsplit {
namespace {

class FileMovieAsset final : public MovieAsset {
  public:
    explicit FileMovieAsset(std::string path) : path_(std::move(path)) {}

    bool loadVideoTracks(std::vector<TrackId>& tracks, std::string& error) override {
        tracks.clear();
        if (!open(error)) return false;
        for (unsigned i = 0; i < context_->nb_streams; ++i) {
            if (isVideoTrack(*context_->streams[i])) tracks.push_back(static_cast<TrackId>(i));
        }
        return true;
    }

    bool loadDuration(MediaTime& duration, std::string& error) override {
        if (!open(error)) return false;
        if (context_->duration == AV_NOPTS_VALUE || context_->duration < 0) {
            error = "the movie's duration is unknown";
            return false;
        }
        duration = MediaTime{context_->duration, AV_TIME_BASE, MediaTime::kValid, 0};
        return true;
    }

    bool loadPreferredTransform(TrackId track, AffineTransform& transform,
                                std::string& error) override {
        const AVStream* stream = videoStream(track, error);
        if (stream == nullptr) return false;
        transform = AffineTransform{};
        size_t size = 0;
        const uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
        if (data == nullptr) return true;
        if (size < 9 * sizeof(int32_t)) {
            error = "the track's display matrix is truncated";
            return false;
        }
        int32_t matrix[9];
        std::memcpy(matrix, data, sizeof matrix);
        // The linear part and the translation are 16.16 fixed point (the third column, which
        // is 2.30, plays no part in an affine transform).
        constexpr double kOne = 65536.0;
        transform.a = matrix[0] / kOne;
        transform.b = matrix[1] / kOne;
        transform.c = matrix[3] / kOne;
        transform.d = matrix[4] / kOne;
        transform.tx = matrix[6] / kOne;
        transform.ty = matrix[7] / kOne;
        return true;
    }

    bool loadNaturalSize(TrackId track, Size2D& size, std::string& error) override {
        const AVStream* stream = videoStream(track, error);
        if (stream == nullptr) return false;
        size = Size2D{static_cast<double>(stream->codecpar->width),
                      static_cast<double>(stream->codecpar->height)};
        return true;
    }

    // The one reader of the asset: it takes the open movie with it, so later loads and a
    // second reader fail.
    std::unique_ptr<MovieReader> makeReader(TrackId track, std::string& error) override {
        if (videoStream(track, error) == nullptr) return nullptr;
        handedOver_ = true;
        return media::makeMovieReader(media::OpenedMovie{std::move(context_), std::move(stop_)},
                                      track, error);
    }

  private:
    static bool isVideoTrack(const AVStream& stream) {
        // Cover art is stored as a video stream holding one attached picture.
        return stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
               !(stream.disposition & AV_DISPOSITION_ATTACHED_PIC);
    }

    // The file is opened by the first load, on whatever thread runs it, and kept open.
    bool open(std::string& error) {
        if (handedOver_) {
            error = "the movie is being read by its reader";
            return false;
        }
        if (!attempted_) {
            attempted_ = true;
            stop_ = std::make_unique<std::atomic<bool>>(false);
            const AVIOInterruptCB interrupt{&media::stopRequested, stop_.get()};
            context_ = media::openInput(path_, &interrupt, openError_);
        }
        if (!context_) error = openError_;
        return context_ != nullptr;
    }

    const AVStream* videoStream(TrackId track, std::string& error) {
        if (!open(error)) return nullptr;
        if (track < 0 || static_cast<unsigned>(track) >= context_->nb_streams ||
            !isVideoTrack(*context_->streams[track])) {
            error = "no video track " + std::to_string(track);
            return nullptr;
        }
        return context_->streams[track];
    }

    std::string path_;
    media::InputContextPtr context_;
    std::unique_ptr<std::atomic<bool>> stop_;  // the reader's, once it takes the movie
    std::string openError_;
    bool attempted_ = false;
    bool handedOver_ = false;
};

}  // namespace

std::string sameMillisecondFrames(const std::string& path, TrackId track) {
    // A pipe or a FIFO cannot be read twice; the writer catches such frames as they come.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
    std::string error;
    media::InputContextPtr input = media::openInput(path, nullptr, error);
    if (!input || track < 0 || static_cast<unsigned>(track) >= input->nb_streams) return {};
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        if (static_cast<int>(i) != track) input->streams[i]->discard = AVDISCARD_ALL;
    }
    const AVRational timeBase = input->streams[track]->time_base;
    // Only the packets' times are read (eight bytes a frame), not their pictures.
    std::vector<int64_t> times;
    media::PacketPtr packet(av_packet_alloc());
    if (!packet) return {};
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == track && packet->pts != AV_NOPTS_VALUE) {
            times.push_back(packet->pts);
        }
        av_packet_unref(packet.get());
    }
    if (times.size() < 2) return {};
    std::sort(times.begin(), times.end());
    // The writer moves a movie that starts before zero to start at zero.
    const int64_t shift = times.front() < 0 ? -times.front() : 0;
    constexpr AVRational kMillis{1, 1000};
    for (size_t i = 1; i < times.size(); ++i) {
        if (times[i] == times[i - 1]) continue;  // one frame's packets
        if (av_rescale_q(times[i] + shift, timeBase, kMillis) ==
            av_rescale_q(times[i - 1] + shift, timeBase, kMillis)) {
            return "cut-out WebM keeps whole milliseconds: frames at " +
                   media::secondsText(times[i - 1], timeBase) + " s and " +
                   media::secondsText(times[i], timeBase) + " s fall in the same one";
        }
    }
    return {};
}

std::unique_ptr<MovieAsset> openMovieAsset(const std::string& path) {
    media::quietLibraryLog();
    return std::make_unique<FileMovieAsset>(path);
}

}  // namespace figsplit
