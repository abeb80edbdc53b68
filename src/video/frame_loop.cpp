// The video-mode driver: probe, geometry, set-up, then every decoded sample through extraction
// and the frame history into the movie, and finally the finish and its outcome.
#include "report/report.h"
#include "video/video_run.h"

namespace figsplit {

int runFrameLoop(VideoRun& run) {
    if (run.settings.span) return runSpanLoop(run);
    run.history.frameSink = [&run](const MatteRaster& mask, MediaTime pts) {
        writeMask(run, mask, pts);
    };

    // One sample at a time; its frame is released as soon as it is converted.
    DecodedSample sample;
    while (run.reader->nextSample(sample)) {
        if (!sample.image) continue;  // no picture: no session, not pushed, not counted
        const MediaTime pts = sample.pts;
        if (!run.sessionStarted) {
            run.writer->beginTimeline(pts);
            run.sessionStarted = true;
        }
        MatteRaster mask = extractMask(run, sample);
        pushFrame(run.history, pts, std::move(mask));
        emitReady(run.history, false);
    }

    emitReady(run.history, true);
    if (run.reader->status() == ReaderStatus::failed) {
        fail("reader: " + run.reader->error().value_or("failed"));
    }
    if (run.frames < 1) fail("no frames decoded");
    return finishMovie(run);
}

int finishMovie(VideoRun& run) {
    run.writer->endInput();
    run.writer->finish([semaphore = run.semaphore] { semaphore->release(); });
    run.semaphore->acquire();
    if (run.writer->status() != WriterStatus::completed) {
        fail("writer: " + run.writer->error().value_or("did not complete"));
    }
    // Only a finished, closed movie takes the old output's place.
    std::string error;
    if (!run.output.commit(error)) fail("writer: " + error);
    log("frames " + formatInteger(run.frames));
    return 0;
}

int runVideo(const Settings& settings, const std::string& inputPath, const std::string& outputPath,
             VideoServices services) {
    VideoRun run(settings, inputPath, outputPath, std::move(services));
    if (settings.cutout) {
        std::string refusal;
        run.outputKind = cutoutKind(outputPath, refusal);
        if (!refusal.empty()) fail(refusal);
    }
    probeSource(run);
    if (run.outputKind == OutputKind::cutoutWebm) {
        const std::string refusal = sameMillisecondFrames(inputPath, *run.loadedTrack);
        if (!refusal.empty()) fail(refusal);
    }
    geometryStep(run);
    setupReaderAndWriter(run);
    return runFrameLoop(run);
}

}  // namespace figsplit
