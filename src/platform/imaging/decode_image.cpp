// decodeImage: opens the file, recognises the format by its first bytes, and hands the file to
// the matching decoder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "platform/imaging/decoders.h"
#include "platform/imaging/imaging.h"
#include "platform/path_at.h"

namespace figsplit {

namespace {

// The deleter for the stream made by fdopen, which owns the descriptor from then on, so closing
// the stream also closes the descriptor on every later return.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

enum class Format { unknown, png, jpeg, heif };

// PNG is told by its 8-byte signature and JPEG by its start-of-image marker followed by a marker's
// 0xFF; HEIF is checked last, so PNG and JPEG files never reach isHeif.
Format sniff(const uint8_t* head, size_t size) {
    static constexpr uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size >= sizeof kPng && std::memcmp(head, kPng, sizeof kPng) == 0) return Format::png;
    if (size >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return Format::jpeg;
    if (isHeif(head, size)) return Format::heif;
    return Format::unknown;
}

std::string systemError(const std::string& what, int code) {
    return what + ": " + std::strerror(code);
}

// Reads `size` bytes at `offset`; false on a short read.
bool readAt(int fd, int64_t offset, uint8_t* out, size_t size) {
    // Interrupted reads are retried and partial reads continued; a zero return means the file
    // ended before `size` bytes.
    while (size > 0) {
        const ssize_t got = ::pread(fd, out, size, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        offset += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

uint32_t bigEndian(const uint8_t* p, int bytes) {
    uint32_t value = 0;
    for (int k = 0; k < bytes; ++k) value = value << 8 | p[k];
    return value;
}

// A JPEG's size from its frame header (SOFn), walking the marker segments before it.
std::optional<int64_t> jpegPixels(int fd, int64_t fileSize) {
    // Each segment starts with 0xFF and a kind byte; most then carry a 2-byte big-endian length
    // that counts itself but not the marker. The 4096-segment cap bounds the walk on a file of
    // endless small segments.
    int64_t at = 2;  // past SOI
    for (int segment = 0; segment < 4096 && at + 4 <= fileSize; ++segment) {
        uint8_t marker[9];
        if (!readAt(fd, at, marker, 2) || marker[0] != 0xFF) return std::nullopt;
        const uint8_t kind = marker[1];
        if (kind == 0xFF) {  // a fill byte before the marker
            at += 1;
            continue;
        }
        if (kind == 0x01 || (kind >= 0xD0 && kind <= 0xD7)) {  // no length follows
            at += 2;
            continue;
        }
        if (kind == 0xD9 || kind == 0xDA) return std::nullopt;  // image end or data: no frame
        // C4, C8 and CC lie in the C0–CF range but are not frame headers.
        const bool frame =
            kind >= 0xC0 && kind <= 0xCF && kind != 0xC4 && kind != 0xC8 && kind != 0xCC;
        // A frame header needs 9 bytes: marker (2), length (2), precision (1), height (2), width
        // (2); any other segment only needs its marker and length.
        if (!readAt(fd, at, marker, frame ? 9 : 4)) return std::nullopt;
        // For example, height bytes 0x0B 0xB8 and width bytes 0x0F 0xA0 give 3000 × 4000 =
        // 12,000,000 pixels.
        if (frame) return int64_t{bigEndian(marker + 5, 2)} * bigEndian(marker + 7, 2);
        // An APP0 segment at offset 2 with length 16 moves `at` to 2 + 2 + 16 = 20.
        at += 2 + bigEndian(marker + 2, 2);
    }
    return std::nullopt;
}

}  // namespace

// Reads the pixel count from the header alone, without decoding; nullopt for anything that is not
// a readable regular file of a known format.
std::optional<int64_t> storedPixels(const std::string& path) {
    const UniqueFd fd(openPath(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    uint8_t head[64];
    const ssize_t got = ::pread(fd.get(), head, sizeof head, 0);
    if (got <= 0) return std::nullopt;
    switch (sniff(head, static_cast<size_t>(got))) {
        // The signature takes bytes 0–7, and the IHDR length and type bytes 8–15; width is at
        // 16–19 and height at 20–23, both big-endian.
        case Format::png:
            // The signature, then the IHDR chunk: length, type, width, height.
            if (got < 24 || std::memcmp(head + 12, "IHDR", 4) != 0) return std::nullopt;
            return int64_t{bigEndian(head + 16, 4)} * bigEndian(head + 20, 4);
        case Format::jpeg:
            return jpegPixels(fd.get(), static_cast<int64_t>(info.st_size));
        case Format::heif:
            // heicPixels reports failure as 0, which becomes nullopt here.
            if (const int64_t pixels = heicPixels(fd.get(), static_cast<int64_t>(info.st_size)))
                return pixels;
            return std::nullopt;
        case Format::unknown:
            break;
    }
    return std::nullopt;
}

// The file is checked to be a regular file before O_NONBLOCK is cleared, so a FIFO is refused
// without blocking and every later read blocks normally.
bool decodeImage(const std::string& path, RgbaImage& image, std::string& error) {
    image = RgbaImage{};
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    const int fd = openPath(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = systemError(path, errno);
        return false;
    }
    std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "rb"));
    // fdopen failed, so the descriptor has no owner yet and is closed by hand.
    if (!file) {
        error = systemError(path, errno);
        ::close(fd);
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = systemError(path, errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = path + ": not a regular file";
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    uint8_t head[64];
    // pread leaves the descriptor's offset at 0, so the PNG and JPEG decoders reading through
    // `file` still start at the first byte.
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    if (got < 0) {
        error = systemError(path, errno);
        return false;
    }
    if (got == 0) {
        error = path + ": file is empty";
        return false;
    }

    bool ok = false;
    try {
        switch (sniff(head, static_cast<size_t>(got))) {
            case Format::png:
                ok = decodePng(file.get(), image, error);
                break;
            case Format::jpeg:
                ok = decodeJpeg(file.get(), image, error);
                break;
            case Format::heif:
                // HEIF is read by pread on the descriptor, bypassing the stdio stream.
                ok = decodeHeic(fd, static_cast<int64_t>(info.st_size), image, error);
                break;
            case Format::unknown:
                error = path + ": not a PNG, JPEG or HEIC file";
                break;
        }
    } catch (const std::bad_alloc&) {
        error = "not enough memory to decode " + path;
        ok = false;
    }
    if (!ok) image = RgbaImage{};  // no half-decoded picture is handed out (or kept in memory)
    return ok;
}

}  // namespace figsplit
