// Cut-out movies: the source picture, upright and scaled like the matte, with the smoothed matte
// as its alpha. Each frame's colour is drawn into one of the writer's BGRA buffers as the frame
// is decoded and waits there (alpha still unset) until the frame history hands out the frame's
// smoothed matte, which then fills the alpha bytes before the buffer goes to the writer.
#include <cstring>
#include <string_view>

#include "report/report.h"
#include "video/video_run.h"

namespace figsplit {

namespace {

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The colour row (R, G, B) → the pixel bytes B, G, R, 0 for `width` pixels.
void colourRow(const uint8_t* rgb, uint8_t* row, int64_t width) {
    for (int64_t x = 0; x < width; ++x) {
        row[4 * x] = rgb[3 * x + 2];
        row[4 * x + 1] = rgb[3 * x + 1];
        row[4 * x + 2] = rgb[3 * x];
        row[4 * x + 3] = 0;
    }
}

void alphaRow(const uint8_t* mask, uint8_t* row, int64_t width) {
    for (int64_t x = 0; x < width; ++x) row[4 * x + 3] = mask[x];
}

}  // namespace

OutputKind cutoutKind(const std::string& outputPath, std::string& refusal) {
    std::string_view name = outputPath;
    const size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const size_t dot = name.rfind('.');
    std::string extension;
    if (dot != std::string_view::npos) {
        for (char c : name.substr(dot + 1)) extension.push_back(lowerAscii(c));
    }
    if (extension == "mov") return OutputKind::cutoutMov;
    if (extension == "webm") return OutputKind::cutoutWebm;
    refusal = "cut-out movies are .mov or .webm: " + outputPath;
    return OutputKind::matte;
}

void keepColour(VideoRun& run, const AVFrame& frame) {
    const int64_t outW = run.geometry.outW;
    const int64_t outH = run.geometry.outH;
    if (!run.colourTold) {
        run.writer->setSourceColour(frameColour(frame));
        run.colourTold = true;
    }
    if (run.colourCount == VideoRun::kColourSlots) fail("too many frames waiting for their matte");
    PixelBufferPool* pool = run.writer->bufferPool();
    if (pool == nullptr) fail("writer has no pixel buffer pool");
    PixelBufferRef buffer = pool->takeBuffer();
    if (!buffer || buffer->base == nullptr || buffer->stride < 4 * outW || buffer->height < outH) {
        fail("could not allocate an output frame");
    }
    std::string error;
    const bool converted = run.services.frameToUpright(frame, run.geometry.frameOrientation, outW,
                                                       outH, run.colourScaler, run.colour, error);
    const bool usable =
        converted && run.colour.width == outW && run.colour.height == outH &&
        run.colour.pixels.size() >= static_cast<size_t>(outW) * static_cast<size_t>(outH) * 3;
    for (int64_t y = 0; y < outH; ++y) {
        uint8_t* row = buffer->base + y * buffer->stride;
        if (usable) {
            colourRow(run.colour.pixels.data() + y * outW * 3, row, outW);
        } else {
            // A frame that cannot be converted is black, like its empty matte.
            std::memset(row, 0, static_cast<size_t>(4 * outW));
        }
    }
    run.waitingColour[(run.colourHead + run.colourCount) % VideoRun::kColourSlots] =
        std::move(buffer);
    ++run.colourCount;
}

void writeCutout(VideoRun& run, const MatteRaster& mask, const MediaTime& pts) {
    const int64_t outW = run.geometry.outW;
    const int64_t outH = run.geometry.outH;
    if (run.colourCount == 0) fail("a matte came without its frame");
    PixelBufferRef buffer = std::move(run.waitingColour[run.colourHead]);
    run.colourHead = (run.colourHead + 1) % VideoRun::kColourSlots;
    --run.colourCount;

    // Smoothing may lend a frame outside the ranges some of its neighbours' matte; it stays
    // fully transparent all the same.
    const bool inside = insideRanges(run.settings.ranges, pts.seconds());
    for (int64_t y = 0; y < outH; ++y) {
        uint8_t* row = buffer->base + y * buffer->stride;
        if (inside) {
            alphaRow(mask.data() + y * outW, row, outW);
        }  // else the alpha bytes keep the 0 they were drawn with
    }

    appendFrame(run, std::move(buffer), pts);
}

}  // namespace figsplit
