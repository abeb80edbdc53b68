// HEIC (and the other HEIF flavours libheif reads) through libheif: the primary image, with its
// own transformations (rotation, mirroring, cropping) applied by libheif. EXIF orientation is
// never applied on top: in HEIF it only repeats what the transformations already say. Alpha
// is kept (and un-premultiplied when so stored); more than 8 bits per component are reduced to
// 8; an ICC profile, or failing that primaries other than sRGB's given as nclx, are converted to
// sRGB.
//
// libheif is opened the first time a run meets a file that may be HEIF, not when the program
// starts: with the decoders it pulls in (libde265 builds its tables as it loads, x265, aom,
// dav1d), loading it took about 3 ms of every start, paid by every photo and movie.
#include <dlfcn.h>
#include <libheif/heif.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "platform/imaging/colour_profile.h"
#include "platform/imaging/decoders.h"
#include "platform/imaging/upright_canvas.h"

namespace figsplit {

namespace {

// The libheif functions the decoder calls, looked up in the library once it is opened.
struct Heif {
    decltype(&heif_check_filetype) checkFiletype = nullptr;
    decltype(&heif_context_alloc) contextAlloc = nullptr;
    decltype(&heif_context_free) contextFree = nullptr;
    decltype(&heif_context_get_primary_image_handle) contextGetPrimaryImageHandle = nullptr;
    decltype(&heif_context_read_from_reader) contextReadFromReader = nullptr;
    decltype(&heif_context_set_maximum_image_size_limit) contextSetMaximumImageSizeLimit = nullptr;
    decltype(&heif_decode_image) decodeImage = nullptr;
    decltype(&heif_decoding_options_alloc) decodingOptionsAlloc = nullptr;
    decltype(&heif_decoding_options_free) decodingOptionsFree = nullptr;
    decltype(&heif_image_get_bits_per_pixel_range) imageGetBitsPerPixelRange = nullptr;
    decltype(&heif_image_get_height) imageGetHeight = nullptr;
    decltype(&heif_image_get_plane_readonly) imageGetPlaneReadonly = nullptr;
    decltype(&heif_image_get_width) imageGetWidth = nullptr;
    decltype(&heif_image_handle_get_height) imageHandleGetHeight = nullptr;
    decltype(&heif_image_handle_get_ispe_height) imageHandleGetIspeHeight = nullptr;
    decltype(&heif_image_handle_get_ispe_width) imageHandleGetIspeWidth = nullptr;
    decltype(&heif_image_handle_get_nclx_color_profile) imageHandleGetNclxColorProfile = nullptr;
    decltype(&heif_image_handle_get_raw_color_profile) imageHandleGetRawColorProfile = nullptr;
    decltype(&heif_image_handle_get_raw_color_profile_size) imageHandleGetRawColorProfileSize =
        nullptr;
    decltype(&heif_image_handle_get_width) imageHandleGetWidth = nullptr;
    decltype(&heif_image_handle_has_alpha_channel) imageHandleHasAlphaChannel = nullptr;
    decltype(&heif_image_handle_release) imageHandleRelease = nullptr;
    decltype(&heif_image_is_premultiplied_alpha) imageIsPremultipliedAlpha = nullptr;
    decltype(&heif_image_release) imageRelease = nullptr;
    decltype(&heif_nclx_color_profile_free) nclxColorProfileFree = nullptr;
    bool loaded = false;
};

// The soname of the libheif the program was built against (its API has kept soname 1).
constexpr const char* kHeifLibrary = "libheif.so.1";

// Opens libheif on first use, for the life of the process; every function null when it cannot be
// opened (a HEIF file is then a file no decoder reads).
const Heif& heif() {
    static const Heif table = [] {
        Heif h;
        void* library = ::dlopen(kHeifLibrary, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return h;
        bool all = true;
        auto bind = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
                ::dlsym(library, name));
            all = all && function != nullptr;
        };
        bind(h.checkFiletype, "heif_check_filetype");
        bind(h.contextAlloc, "heif_context_alloc");
        bind(h.contextFree, "heif_context_free");
        bind(h.contextGetPrimaryImageHandle, "heif_context_get_primary_image_handle");
        bind(h.contextReadFromReader, "heif_context_read_from_reader");
        bind(h.contextSetMaximumImageSizeLimit, "heif_context_set_maximum_image_size_limit");
        bind(h.decodeImage, "heif_decode_image");
        bind(h.decodingOptionsAlloc, "heif_decoding_options_alloc");
        bind(h.decodingOptionsFree, "heif_decoding_options_free");
        bind(h.imageGetBitsPerPixelRange, "heif_image_get_bits_per_pixel_range");
        bind(h.imageGetHeight, "heif_image_get_height");
        bind(h.imageGetPlaneReadonly, "heif_image_get_plane_readonly");
        bind(h.imageGetWidth, "heif_image_get_width");
        bind(h.imageHandleGetHeight, "heif_image_handle_get_height");
        bind(h.imageHandleGetIspeHeight, "heif_image_handle_get_ispe_height");
        bind(h.imageHandleGetIspeWidth, "heif_image_handle_get_ispe_width");
        bind(h.imageHandleGetNclxColorProfile, "heif_image_handle_get_nclx_color_profile");
        bind(h.imageHandleGetRawColorProfile, "heif_image_handle_get_raw_color_profile");
        bind(h.imageHandleGetRawColorProfileSize, "heif_image_handle_get_raw_color_profile_size");
        bind(h.imageHandleGetWidth, "heif_image_handle_get_width");
        bind(h.imageHandleHasAlphaChannel, "heif_image_handle_has_alpha_channel");
        bind(h.imageHandleRelease, "heif_image_handle_release");
        bind(h.imageIsPremultipliedAlpha, "heif_image_is_premultiplied_alpha");
        bind(h.imageRelease, "heif_image_release");
        bind(h.nclxColorProfileFree, "heif_nclx_color_profile_free");
        if (!all) return Heif{};
        h.loaded = true;
        return h;
    }();
    return table;
}

struct ContextDeleter {
    void operator()(heif_context* p) const { heif().contextFree(p); }
};
struct HandleDeleter {
    void operator()(heif_image_handle* p) const { heif().imageHandleRelease(p); }
};
struct ImageDeleter {
    void operator()(heif_image* p) const { heif().imageRelease(p); }
};
struct OptionsDeleter {
    void operator()(heif_decoding_options* p) const { heif().decodingOptionsFree(p); }
};
struct NclxDeleter {
    void operator()(heif_color_profile_nclx* p) const { heif().nclxColorProfileFree(p); }
};

// libheif reads through pread on the caller's descriptor.
struct FileReader {
    int fd = -1;
    int64_t size = 0;
    int64_t position = 0;
};

int64_t readerPosition(void* user) {
    return static_cast<FileReader*>(user)->position;
}

int readerRead(void* data, size_t size, void* user) {
    auto* reader = static_cast<FileReader*>(user);
    auto* out = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ssize_t got = ::pread(reader->fd, out, size, reader->position);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return 1;
        out += got;
        size -= static_cast<size_t>(got);
        reader->position += got;
    }
    return 0;
}

int readerSeek(int64_t position, void* user) {
    auto* reader = static_cast<FileReader*>(user);
    if (position < 0 || position > reader->size) return 1;
    reader->position = position;
    return 0;
}

heif_reader_grow_status readerWait(int64_t targetSize, void* user) {
    return targetSize <= static_cast<FileReader*>(user)->size
               ? heif_reader_grow_status_size_reached
               : heif_reader_grow_status_size_beyond_eof;
}

bool failed(const heif_error& status, std::string& error) {
    if (status.code == heif_error_Ok) return false;
    error = std::string("HEIF: ") + (status.message ? status.message : "unknown error");
    return true;
}

// Primaries other than BT.709 / sRGB's, with an SDR transfer close enough to sRGB's curve.
void prepareNclx(const heif_image_handle* handle, ColourConverter& colour) {
    heif_color_profile_nclx* raw = nullptr;
    if (heif().imageHandleGetNclxColorProfile(handle, &raw).code != heif_error_Ok || !raw) {
        return;
    }
    std::unique_ptr<heif_color_profile_nclx, NclxDeleter> nclx(raw);
    if (nclx->color_primaries == heif_color_primaries_ITU_R_BT_709_5 ||
        nclx->color_primaries == heif_color_primaries_unspecified) {
        return;
    }
    switch (nclx->transfer_characteristics) {
        case heif_transfer_characteristic_ITU_R_BT_709_5:
        case heif_transfer_characteristic_unspecified:
        case heif_transfer_characteristic_ITU_R_BT_601_6:
        case heif_transfer_characteristic_IEC_61966_2_1:
        case heif_transfer_characteristic_ITU_R_BT_2020_2_10bit:
        case heif_transfer_characteristic_ITU_R_BT_2020_2_12bit:
            break;
        default:  // linear, PQ, HLG and the rest would need more than a primaries change
            return;
    }
    colour.prepareRgbPrimaries({nclx->color_primary_red_x, nclx->color_primary_red_y},
                               {nclx->color_primary_green_x, nclx->color_primary_green_y},
                               {nclx->color_primary_blue_x, nclx->color_primary_blue_y},
                               {nclx->color_primary_white_x, nclx->color_primary_white_y});
}

void unpremultiply(uint8_t* rgba, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        uint8_t* p = rgba + i * 4;
        const uint32_t alpha = p[3];
        if (alpha == 0 || alpha == 255) continue;
        for (int c = 0; c < 3; ++c) {
            p[c] = static_cast<uint8_t>(std::min<uint32_t>(255, (p[c] * 255u + alpha / 2) / alpha));
        }
    }
}

// libheif reads through these for as long as a context lives.
constexpr heif_reader kReaderFunctions = {1, readerPosition, readerRead, readerSeek, readerWait};

// A file's context and its primary image, the handle released before the context.
struct Primary {
    std::unique_ptr<heif_context, ContextDeleter> context;
    std::unique_ptr<heif_image_handle, HandleDeleter> handle;
};

// Reads the boxes of the file `reader` reads (it must outlive `primary`) and opens its primary
// image; false with the reason.
bool openPrimary(FileReader& reader, Primary& primary, std::string& error) {
    if (!heif().loaded) {
        error = std::string("HEIF: ") + kHeifLibrary + " could not be loaded";
        return false;
    }
    primary.context.reset(heif().contextAlloc());
    if (!primary.context) {
        error = "HEIF: libheif could not start";
        return false;
    }
    // libheif checks every coded size (ispe) and the canvas of grid and overlay images against
    // this side limit before allocating; the canvas is not visible through its API before
    // decoding, so this is what bounds a small file that claims an enormous grid.
    heif().contextSetMaximumImageSizeLimit(primary.context.get(), kMaxHeifSide + 1);
    if (failed(heif().contextReadFromReader(primary.context.get(), &kReaderFunctions, &reader,
                                            nullptr),
               error)) {
        return false;
    }
    heif_image_handle* rawHandle = nullptr;
    if (failed(heif().contextGetPrimaryImageHandle(primary.context.get(), &rawHandle), error))
        return false;
    primary.handle.reset(rawHandle);
    return true;
}

}  // namespace

bool isHeif(const uint8_t* head, size_t size) {
    // Every HEIF file starts with an ftyp box; anything else is told apart without libheif.
    if (size < 12 || std::memcmp(head + 4, "ftyp", 4) != 0 || !heif().loaded) return false;
    return heif().checkFiletype(head, static_cast<int>(size)) == heif_filetype_yes_supported;
}

int64_t heicPixels(int fd, int64_t fileSize) {
    FileReader reader{fd, fileSize, 0};
    Primary primary;
    std::string error;
    if (!openPrimary(reader, primary, error)) return 0;
    return int64_t{heif().imageHandleGetWidth(primary.handle.get())} *
           heif().imageHandleGetHeight(primary.handle.get());
}

bool decodeHeic(int fd, int64_t fileSize, RgbaImage& image, std::string& error) {
    FileReader reader{fd, fileSize, 0};
    Primary primary;
    if (!openPrimary(reader, primary, error)) return false;

    // Both the coded size and the displayed one are checked before anything is decoded.
    const heif_image_handle* h = primary.handle.get();
    if (!checkPictureSize(heif().imageHandleGetWidth(h), heif().imageHandleGetHeight(h), error)) {
        return false;
    }
    const int codedWidth = heif().imageHandleGetIspeWidth(h);
    const int codedHeight = heif().imageHandleGetIspeHeight(h);
    if (codedWidth > 0 && codedHeight > 0 && !checkPictureSize(codedWidth, codedHeight, error)) {
        return false;
    }

    const bool hasAlpha = heif().imageHandleHasAlphaChannel(h) != 0;
    std::unique_ptr<heif_decoding_options, OptionsDeleter> options(heif().decodingOptionsAlloc());
    if (!options) {
        error = "HEIF: libheif could not start";
        return false;
    }
    options->convert_hdr_to_8bit = 1;
    heif_image* rawImage = nullptr;
    if (failed(heif().decodeImage(
                   h, &rawImage, heif_colorspace_RGB,
                   hasAlpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                   options.get()),
               error)) {
        return false;
    }
    std::unique_ptr<heif_image, ImageDeleter> decoded(rawImage);

    const int width = heif().imageGetWidth(decoded.get(), heif_channel_interleaved);
    const int height = heif().imageGetHeight(decoded.get(), heif_channel_interleaved);
    int stride = 0;
    const uint8_t* plane =
        heif().imageGetPlaneReadonly(decoded.get(), heif_channel_interleaved, &stride);
    const int channels = hasAlpha ? 4 : 3;
    if (plane == nullptr ||
        heif().imageGetBitsPerPixelRange(decoded.get(), heif_channel_interleaved) != 8) {
        error = "HEIF: no 8-bit picture from the decoder";
        return false;
    }
    if (!checkPictureSize(width, height, error)) return false;
    if (stride < width * channels) {
        error = "HEIF: decoded rows are shorter than the picture";
        return false;
    }

    ColourConverter colour;
    const size_t profileSize = heif().imageHandleGetRawColorProfileSize(h);
    if (profileSize > 0) {
        std::vector<uint8_t> profile(profileSize);
        if (heif().imageHandleGetRawColorProfile(h, profile.data()).code == heif_error_Ok) {
            colour.prepare(profile.data(), profile.size(), ColourConverter::Pixels::rgba);
        }
    } else {
        prepareNclx(h, colour);
    }
    const bool premultiplied = hasAlpha && heif().imageIsPremultipliedAlpha(decoded.get()) != 0;

    UprightCanvas canvas;
    if (!canvas.begin(width, height, Orientation::up, image, error)) return false;
    for (int y = 0; y < height; ++y) {
        const uint8_t* from = plane + static_cast<int64_t>(y) * stride;
        uint8_t* to = canvas.row(y);
        if (hasAlpha) {
            std::memcpy(to, from, static_cast<size_t>(width) * 4);
            if (premultiplied) unpremultiply(to, width);
        } else {
            for (int x = 0; x < width; ++x) {
                to[x * 4] = from[x * 3];
                to[x * 4 + 1] = from[x * 3 + 1];
                to[x * 4 + 2] = from[x * 3 + 2];
                to[x * 4 + 3] = 255;
            }
        }
        colour.convertRgba(to, width);
        canvas.finishRow(y);
    }
    return true;
}

}  // namespace figsplit
