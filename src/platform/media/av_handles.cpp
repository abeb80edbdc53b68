/*
 * Implements the owners declared in av_handles.h and a few helpers: frame and scaler deleters, an
 * input closer that also closes a descriptor-backed reader, a one-time log silencer, time and
 * error text, and openInput. openInput goes through openDescriptorIo when a path is too long for
 * one open call. Ownership of that reader passes to the returned context, whose deleter frees it
 * after the library has closed the input.
 */
#include "platform/media/av_handles.h"

#include <mutex>

extern "C" {
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "platform/media/descriptor_io.h"
#include "platform/media/frame_image.h"
#include "platform/media/movie.h"
#include "platform/path_at.h"

namespace figsplit {

void AVFrameDeleter::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}

void SwsContextDeleter::operator()(SwsContext* context) const {
    sws_freeContext(context);
}

namespace media {

void InputContextDeleter::operator()(AVFormatContext* context) const {
    // Read before avformat_close_input, which clears the context and leaves a caller-supplied pb
    // open; the saved pointer lets the descriptor and its buffer be freed afterwards.
    AVIOContext* own = (context->flags & AVFMT_FLAG_CUSTOM_IO) ? context->pb : nullptr;
    avformat_close_input(&context);
    closeDescriptorIoAndFile(own);
}

void quietLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string secondsText(int64_t ticks, AVRational timeBase) {
    const int64_t micros = av_rescale_q(ticks, timeBase, AVRational{1, 1000000});
    // Negating in unsigned arithmetic keeps the most negative value from overflowing. Example:
    // -1500000 µs gives a magnitude of 1500000, so the text is "-1" and then ".5".
    const uint64_t magnitude =
        micros < 0 ? uint64_t{0} - static_cast<uint64_t>(micros) : static_cast<uint64_t>(micros);
    std::string text = (micros < 0 ? "-" : "") + std::to_string(magnitude / 1000000);
    std::string fraction = std::to_string(magnitude % 1000000);
    // Pads to six digits, then trims trailing zeros: 667 becomes "000667", and 400 becomes
    // "000400", then "0004".
    fraction.insert(0, 6 - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
    return text;
}

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

InputContextPtr openInput(const std::string& path, const AVIOInterruptCB* interrupt,
                          std::string& error) {
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) {
        error = errorText(AVERROR(ENOMEM));
        return nullptr;
    }
    if (interrupt != nullptr) raw->interrupt_callback = *interrupt;
    AVIOContext* own = nullptr;
    // PATH_MAX or longer: the path is opened piece by piece and read through the descriptor, so
    // avformat_open_input never opens the path itself.
    if (path.size() >= PATH_MAX) {
        UniqueFd fd(openPath(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
        DescriptorIoPtr io = fd.valid() ? openDescriptorIo(fd.get(), false) : nullptr;
        if (!io) {
            error = errorText(fd.valid() ? AVERROR(ENOMEM) : AVERROR(errno));
            avformat_free_context(raw);
            return nullptr;
        }
        // From here `own` holds both the reader and the descriptor; closeDescriptorIoAndFile frees
        // both on the failure below.
        fd.release();
        own = io.release();
        raw->pb = own;
        raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    // On failure avformat_open_input frees the context itself (but not a context of ours).
    int result = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (result < 0) {
        // A no-op when `own` is null, that is, for a path opened by the library.
        closeDescriptorIoAndFile(own);
        error = errorText(result);
        return nullptr;
    }
    InputContextPtr context(raw);
    result = avformat_find_stream_info(context.get(), nullptr);
    // The context is already owned here, so its deleter closes the input and any descriptor reader
    // on this return.
    if (result < 0) {
        error = errorText(result);
        return nullptr;
    }
    return context;
}

}  // namespace media
}  // namespace figsplit
