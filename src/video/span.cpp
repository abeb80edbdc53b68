// A run over one span of the movie (--span S-E): the frames at times S <= t < E, each as a run
// over the whole movie writes it, in a part that the join puts back together.
//
// Before S a warm-up is decoded and segmented without being written, so that the segmenter's
// recurrent state and its person tracker, and the median window, are what they would be there
// in a whole run; past E the run reads as far as the median needs (and at least the frame
// after E, which tells when the part's last frame ends). The part's timeline is the movie's:
// the same time base, the same shift of a movie that starts before zero, the encoder's frame
// rate from the movie's first two frames.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "report/report.h"
#include "video/part_tag.h"
#include "video/video_run.h"

namespace figsplit {

namespace {

// The reader starts at a key frame at least this long before the warm-up, so that frames a
// stream's open group of pictures shares with the group before it decode whole.
constexpr double kSeekMarginSeconds = 1.0;

bool isRegularFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The times of the source's first two frames, read from the start by a reader of its own.
void readSourceHead(VideoRun& run) {
    std::unique_ptr<MovieAsset> asset = run.services.openAsset(run.inputPath);
    std::string error;
    std::unique_ptr<MovieReader> reader =
        asset ? asset->makeReader(*run.loadedTrack, error) : nullptr;
    if (!reader) fail("reader: " + error);
    if (!reader->start()) fail("reader: " + reader->error().value_or("start failed"));
    DecodedSample sample;
    while (!run.sourceSecond && reader->nextSample(sample)) {
        if (!sample.image) continue;
        if (!run.sourceFirst) {
            run.sourceFirst = sample.pts;
        } else {
            run.sourceSecond = sample.pts;
        }
    }
    if (!run.sourceFirst) {
        if (reader->status() == ReaderStatus::failed) {
            fail("reader: " + reader->error().value_or("failed"));
        }
        fail("no frames decoded");
    }
}

PartTag partTag(const VideoRun& run, bool reachesEnd) {
    PartTag tag;
    tag.source = sourceIdentity(run.naturalSize, run.loadedDuration,
                                run.sourceFirst.value_or(MediaTime::invalid()), run.transform);
    tag.settings = settingsIdentity(run.settings, arithmeticPlan(run.settings.precision));
    tag.span = *run.settings.span;
    tag.reachesEnd = reachesEnd;
    // Cut-out parts are not joined: the join copies matte streams only.
    if (run.outputKind != OutputKind::matte) tag.output = "cutout";
    return tag;
}

}  // namespace

bool insideSpan(const MovieSpan& span, double seconds) {
    return (span.start == 0 || span.start <= seconds) && seconds < span.end;
}

std::string initialPartTag(const VideoRun& run) {
    return formatPartTag(partTag(run, false));
}

void prepareSpan(VideoRun& run) {
    const MovieSpan& span = *run.settings.span;
    run.warmUpStart = -std::numeric_limits<double>::infinity();
    const double warmUpStart = span.start - std::max(0.0, span.warmUpSeconds);
    // A warm-up that would begin near the movie's start begins at it; a source that cannot be
    // opened twice or cannot jump (a pipe) is decoded from the start, only the warm-up
    // segmented.
    if (!(warmUpStart > 0)) return;
    run.warmUpStart = warmUpStart;
    if (!isRegularFile(run.inputPath)) return;
    readSourceHead(run);
    run.reader->seekBefore(warmUpStart - kSeekMarginSeconds);
}

int runSpanLoop(VideoRun& run) {
    const MovieSpan span = *run.settings.span;
    const int64_t radius = std::clamp<int64_t>(run.settings.smoothRadius, 0, 2);
    // Frames past the span: the median's following frames, and at least the one that ends the
    // part's last frame.
    const int64_t pastNeeded = std::max<int64_t>(1, radius);

    run.history.frameSink = [&run, span](const MatteRaster& mask, MediaTime pts) {
        if (insideSpan(span, pts.seconds())) writeMask(run, mask, pts);
    };
    if (run.sourceFirst) {
        run.writer->beginTimeline(*run.sourceFirst);
        run.sessionStarted = true;
        if (run.sourceSecond) run.writer->setSourceSecondFrame(*run.sourceSecond);
    }

    DecodedSample sample;
    std::optional<MediaTime> next;  // the first frame at or after E
    std::optional<MediaTime> last;  // the last frame decoded before it, and the one before that
    std::optional<MediaTime> beforeLast;
    int64_t past = 0;
    bool stopped = false;
    while (run.reader->nextSample(sample)) {
        if (!sample.image) continue;
        const MediaTime pts = sample.pts;
        if (!run.sessionStarted) {
            run.writer->beginTimeline(pts);
            run.sessionStarted = true;
            run.sourceFirst = pts;
        } else if (!run.sourceSecond) {
            run.sourceSecond = pts;
            run.writer->setSourceSecondFrame(pts);
        }
        const double seconds = pts.seconds();
        if (seconds < run.warmUpStart) continue;  // decoded, not part of the warm-up
        const bool isPast = seconds >= span.end;
        MatteRaster mask;
        if (isPast && radius == 0) {
            // Only its time is needed.
            mask.assign(static_cast<size_t>(run.geometry.outW * run.geometry.outH), 0);
        } else {
            mask = extractMask(run, sample);
        }
        sample.image.reset();
        if (isPast) {
            if (!next) next = pts;
            ++past;
        } else {
            beforeLast = last;
            last = pts;
        }
        pushFrame(run.history, pts, std::move(mask));
        emitReady(run.history, false);
        if (past >= pastNeeded) {
            stopped = true;
            break;
        }
    }

    if (!stopped) {
        emitReady(run.history, true);
        if (run.reader->status() == ReaderStatus::failed) {
            fail("reader: " + run.reader->error().value_or("failed"));
        }
        if (!run.sourceFirst) fail("no frames decoded");
    }

    if (next) {
        run.writer->setLastFrameEnd(*next);
    } else if (last && beforeLast && last->timescale == beforeLast->timescale) {
        // The movie's last frame lasts as long as the one before it, as in a whole run, even
        // when that one lies before the part.
        MediaTime end = *last;
        if (!__builtin_sub_overflow(last->value, beforeLast->value, &end.value) &&
            !__builtin_add_overflow(end.value, last->value, &end.value)) {
            run.writer->setLastFrameEnd(end);
        }
    }
    run.writer->setPartTag(formatPartTag(partTag(run, !next)));
    return finishMovie(run);
}

}  // namespace figsplit
