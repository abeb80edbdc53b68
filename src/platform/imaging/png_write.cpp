// writePng: the cut-out as an 8-bit RGBA PNG with an sRGB chunk, written to the path it is
// given (created with 0666 less the umask, or truncated). Replacing an old output safely (a
// temporary file renamed into place) is the caller's business. The chunks are written here and
// the pixel data deflated with zlib, in pieces side by side (below).
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/imaging/imaging.h"

namespace figsplit {

namespace {

// Paeth-filtered rows, deflated with run-length matches only (Z_RLE). On photographic
// cut-outs this was both the fastest and the smallest of the settings measured (bench/
// still_bench.cpp surveys them): about a third of the time of zlib level 6 with libpng's
// adaptive filtering, and a file no larger. Full LZ77 search finds little in filtered photo
// rows that Huffman coding of the residuals does not already get.
constexpr int kCompressionLevel = 1;  // with Z_RLE the level only has to be non-zero
constexpr int kStrategy = Z_RLE;
constexpr uint8_t kPaeth = 4;

// The rows are deflated in pieces of about this many filtered bytes, side by side on the run's
// threads, and the pieces joined into the one zlib stream of the file: each piece is a deflate
// stream of its own ended by a sync flush (the last by the final block), so no match reaches
// into another piece. The pieces, and so the file, do not depend on how many threads there are.
constexpr size_t kPieceBytes = size_t{1} << 20;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The Paeth predictor without branches (pa, pb, pc are |p - a|, |p - b|, |p - c| for
// p = a + b - c), so that the filter loops vectorise.
inline int paethPredictor(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int nearer = pa <= pb ? a : b;
    const int nearest = pa <= pb ? pa : pb;
    return nearest <= pc ? nearer : c;
}

// One row of RGBA bytes with its filter byte in front; `above` is null for the first row (the
// row above counts as zeros).
void filterRow(const uint8_t* row, const uint8_t* above, size_t bytes, uint8_t* out) {
    out[0] = kPaeth;
    uint8_t* filtered = out + 1;
    const size_t head = std::min<size_t>(4, bytes);  // the first pixel: nothing to its left
    if (above == nullptr) {
        for (size_t i = 0; i < head; ++i) filtered[i] = row[i];
        for (size_t i = head; i < bytes; ++i)
            filtered[i] = static_cast<uint8_t>(row[i] - row[i - 4]);
        return;
    }
    for (size_t i = 0; i < head; ++i) filtered[i] = static_cast<uint8_t>(row[i] - above[i]);
    for (size_t i = head; i < bytes; ++i) {
        filtered[i] =
            static_cast<uint8_t>(row[i] - paethPredictor(row[i - 4], above[i], above[i - 4]));
    }
}

struct Piece {
    std::vector<uint8_t> deflated;
    uLong adler = 1;  // of the piece's filtered bytes
    size_t length = 0;
    bool ok = false;
};

// Filters rows [first, first + count) and deflates them; false when zlib cannot (no memory).
bool deflatePiece(const RgbaImage& image, int64_t first, int64_t count, bool last, Piece& piece) {
    const size_t rowBytes = static_cast<size_t>(image.width) * 4;
    std::vector<uint8_t> filtered((rowBytes + 1) * static_cast<size_t>(count));
    const uint8_t* pixels = image.pixels.data();
    for (int64_t r = 0; r < count; ++r) {
        const int64_t y = first + r;
        filterRow(pixels + static_cast<size_t>(y) * rowBytes,
                  y > 0 ? pixels + static_cast<size_t>(y - 1) * rowBytes : nullptr, rowBytes,
                  filtered.data() + static_cast<size_t>(r) * (rowBytes + 1));
    }
    piece.length = filtered.size();
    piece.adler = adler32_z(adler32_z(0, nullptr, 0), filtered.data(), filtered.size());
    z_stream z{};
    if (deflateInit2(&z, kCompressionLevel, Z_DEFLATED, -15, 8, kStrategy) != Z_OK) return false;
    // Room for the whole piece at once, with the flush's marker.
    piece.deflated.resize(deflateBound(&z, static_cast<uLong>(filtered.size())) + 16);
    // A piece is at most a few rows, or one row of at most a few hundred megabytes: one call.
    z.next_in = filtered.data();
    z.avail_in = static_cast<uInt>(filtered.size());
    z.next_out = piece.deflated.data();
    z.avail_out = static_cast<uInt>(piece.deflated.size());
    const int status = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool done = z.avail_in == 0 && (last ? status == Z_STREAM_END : status == Z_OK);
    // Only the deflated bytes stay held until the file is written, not the room for the worst
    // case (about the piece's size again).
    piece.deflated.resize(piece.deflated.size() - z.avail_out);
    piece.deflated.shrink_to_fit();
    deflateEnd(&z);
    return done;
}

bool writeAllBytes(std::FILE* file, const void* data, size_t size, std::string& error) {
    if (std::fwrite(data, 1, size, file) == size) return true;
    error = std::strerror(errno);
    return false;
}

void putBigEndian(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// A chunk: length, type, data, CRC of the type and data.
bool writeChunk(std::FILE* file, const char* type, const uint8_t* data, size_t size,
                std::string& error) {
    uint8_t head[8];
    putBigEndian(head, static_cast<uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32_z(crc32_z(0, nullptr, 0), head + 4, 4);
    crc = crc32_z(crc, data, size);
    uint8_t tail[4];
    putBigEndian(tail, static_cast<uint32_t>(crc));
    return writeAllBytes(file, head, sizeof head, error) &&
           (size == 0 || writeAllBytes(file, data, size, error)) &&
           writeAllBytes(file, tail, sizeof tail, error);
}

// Encodes into an open file; false with the system's reason.
bool encode(std::FILE* file, const RgbaImage& image, int threads, std::string& error) {
    static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (!writeAllBytes(file, kSignature, sizeof kSignature, error)) return false;
    uint8_t header[13] = {};
    putBigEndian(header, static_cast<uint32_t>(image.width));
    putBigEndian(header + 4, static_cast<uint32_t>(image.height));
    header[8] = 8;  // bits per sample
    header[9] = 6;  // RGBA; compression, filter method and interlace 0
    const uint8_t perceptual = 0;
    if (!writeChunk(file, "IHDR", header, sizeof header, error) ||
        !writeChunk(file, "sRGB", &perceptual, 1, error))
        return false;

    const size_t rowBytes = static_cast<size_t>(image.width) * 4 + 1;
    const int64_t rowsPerPiece = static_cast<int64_t>(std::max<size_t>(1, kPieceBytes / rowBytes));
    const int64_t pieceCount = (image.height + rowsPerPiece - 1) / rowsPerPiece;
    std::vector<Piece> pieces(static_cast<size_t>(pieceCount));
    std::atomic<int64_t> next = 0;
    const auto work = [&] {
        for (int64_t k = next++; k < pieceCount; k = next++) {
            const int64_t first = k * rowsPerPiece;
            try {
                pieces[static_cast<size_t>(k)].ok =
                    deflatePiece(image, first, std::min(rowsPerPiece, image.height - first),
                                 k == pieceCount - 1, pieces[static_cast<size_t>(k)]);
            } catch (const std::bad_alloc&) {
                pieces[static_cast<size_t>(k)].ok = false;
            }
        }
    };
    {
        std::vector<std::thread> helpers;
        const int64_t helping = std::clamp<int64_t>(threads, 1, pieceCount) - 1;
        try {
            for (int64_t k = 0; k < helping; ++k) helpers.emplace_back(work);
        } catch (const std::system_error&) {
            // fewer threads: the pieces are the same
        }
        work();
        for (std::thread& helper : helpers) helper.join();
    }

    // The zlib stream, an IDAT chunk for each of its parts: its header (deflate, 32 KB window,
    // fastest), the pieces, and the Adler-32 of all the filtered bytes.
    static constexpr uint8_t kZlibHeader[] = {0x78, 0x01};
    if (!writeChunk(file, "IDAT", kZlibHeader, sizeof kZlibHeader, error)) return false;
    uLong adler = adler32_z(0, nullptr, 0);
    for (const Piece& piece : pieces) {
        if (!piece.ok) {
            error = "not enough memory to write the picture";
            return false;
        }
        if (!writeChunk(file, "IDAT", piece.deflated.data(), piece.deflated.size(), error))
            return false;
        adler = adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.length));
    }
    uint8_t check[4];
    putBigEndian(check, static_cast<uint32_t>(adler));
    return writeChunk(file, "IDAT", check, sizeof check, error) &&
           writeChunk(file, "IEND", nullptr, 0, error);
}

bool writeFile(const std::string& path, const RgbaImage& image, int threads, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "wb"));
    if (!file) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (!encode(file.get(), image, threads, error)) return false;
    if (std::fclose(file.release()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool writePng(const std::string& path, const RgbaImage& image, std::string& error, int threads) {
    if (image.width <= 0 || image.height <= 0 || image.width > 0x7FFFFFFF ||
        image.height > 0x7FFFFFFF ||
        image.pixels.size() != static_cast<size_t>(image.width * image.height * 4)) {
        error = "no picture to write";
        return false;
    }
    return writeFile(path, image, threads, error);
}

}  // namespace figsplit
