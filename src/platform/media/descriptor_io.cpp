/*
 * Callbacks that let libavformat read, write and seek a raw file descriptor. The descriptor is
 * carried as the context's opaque value. Reads retry on interruption and report end of file;
 * writes loop until every byte is out; seeks also answer size queries through fstat. The plain
 * deleter leaves the descriptor open, and closeDescriptorIoAndFile closes it as well.
 */
#include "platform/media/descriptor_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace figsplit::media {
namespace {

// 64 KiB. It comes from av_malloc because avio_alloc_context takes ownership of it.
constexpr int kBufferSize = 1 << 16;

// The descriptor travels as the opaque pointer's value: nothing to allocate or free.
int descriptorOf(void* opaque) {
    return static_cast<int>(reinterpret_cast<intptr_t>(opaque));
}

int readFromDescriptor(void* opaque, uint8_t* data, int size) {
    for (;;) {
        // A zero-byte read is end of file, reported as AVERROR_EOF. EINTR repeats the read; other
        // errors become AVERROR codes.
        const ssize_t got = ::read(descriptorOf(opaque), data, static_cast<size_t>(size));
        if (got > 0) return static_cast<int>(got);
        if (got == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

int writeToDescriptor(void* opaque, uint8_t* data, int size) {
    int left = size;
    // write may take fewer bytes than asked, so this loops until `left` is zero. The full `size`
    // is returned only when every byte went out.
    while (left > 0) {
        const ssize_t written = ::write(descriptorOf(opaque), data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR) continue;
            return AVERROR(errno);
        }
        data += written;
        left -= static_cast<int>(written);
    }
    return size;
}

int64_t seekDescriptor(void* opaque, int64_t offset, int whence) {
    const int fd = descriptorOf(opaque);
    // AVSEEK_SIZE asks for the file's size without moving the offset; it is answered from fstat.
    if (whence & AVSEEK_SIZE) {
        struct stat info {};
        return ::fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : AVERROR(errno);
    }
    // AVSEEK_FORCE is a hint bit, cleared so that lseek gets a plain SEEK_SET, SEEK_CUR or
    // SEEK_END.
    const off_t position = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return position < 0 ? AVERROR(errno) : static_cast<int64_t>(position);
}

}  // namespace

void DescriptorIoDeleter::operator()(AVIOContext* context) const {
    if (context == nullptr) return;
    // Frees through context->buffer, not the buffer first handed in, because the library may have
    // replaced it.
    av_freep(&context->buffer);
    avio_context_free(&context);
}

void closeDescriptorIoAndFile(AVIOContext* context) {
    if (context == nullptr) return;
    // Taken before the context is freed, since the opaque value is the only record of the
    // descriptor.
    const int fd = descriptorOf(context->opaque);
    DescriptorIoDeleter()(context);
    ::close(fd);
}

DescriptorIoPtr openDescriptorIo(int fd, bool writable) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (buffer == nullptr) return nullptr;
    void* opaque = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
    AVIOContext* context = avio_alloc_context(
        buffer, kBufferSize, writable ? 1 : 0, opaque, writable ? nullptr : readFromDescriptor,
        writable ? writeToDescriptor : nullptr, seekDescriptor);
    if (context == nullptr) {
        av_free(buffer);
        return nullptr;
    }
    return DescriptorIoPtr(context);
}

}  // namespace figsplit::media
