#pragma once
// The sound of a cut-out movie: the first audio stream of the source, carried into the output
// over the movie's time. Its packets are copied when the output's container takes the codec;
// otherwise it is decoded, resampled to 48 kHz (mono or stereo) and encoded again (Opus for
// WebM, AAC for anything else).
//
// Times: everything here is on the output's timeline in microseconds, which is the source's
// timeline moved by `shiftMicros` (the shift of a movie that starts before zero). Packets are
// read from a demuxer of its own, a little at a time as the video is written, so memory does
// not grow with the movie's length.
//
// Used from the writer's worker thread only.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/media/av_handles.h"

namespace figsplit::media {

class AudioTrack {
  public:
    virtual ~AudioTrack() = default;

    // Adds the output stream to `output` (before its header is written). Null when the source
    // has no audio stream or is not a regular file that can be opened again; null with `error`
    // set when its audio cannot be carried.
    static std::unique_ptr<AudioTrack> open(const std::string& sourcePath, AVFormatContext& output,
                                            bool webm, std::string& error);

    // The output's timeline: audio before `startMicros` and from `endMicros` on is left out.
    virtual void setTimeline(int64_t shiftMicros, int64_t startMicros) = 0;

    // Writes (interleaved) every packet that begins before `untilMicros` on the output's timeline;
    // false with `error` on a failure.
    virtual bool writeUntil(int64_t untilMicros, std::string& error) = 0;

    // Writes the rest, up to `endMicros`, and drains the encoder, if any.
    virtual bool finish(int64_t endMicros, std::string& error) = 0;
};

}  // namespace figsplit::media
