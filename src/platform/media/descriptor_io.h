#pragma once
// An FFmpeg I/O context on an open file descriptor: libavformat reads or writes a file the
// caller has opened (a temporary file made relative to its directory, a path longer than one
// open call accepts). FFmpeg has no protocol for descriptors of regular files ("pipe:N" cannot
// seek), hence this context of our own.
#include <memory>

extern "C" {
#include <libavformat/avio.h>
}

namespace figsplit::media {

// Frees the context and its buffer; the descriptor stays open (it is the caller's).
struct DescriptorIoDeleter {
    void operator()(AVIOContext* context) const;
};
using DescriptorIoPtr = std::unique_ptr<AVIOContext, DescriptorIoDeleter>;

// A seekable context reading (`writable` false) or writing at the descriptor's offset. Writes
// are complete or fail with the system's error, as the file protocol's do. Null when out of
// memory.
DescriptorIoPtr openDescriptorIo(int fd, bool writable);

// Frees a context made by openDescriptorIo and closes its descriptor too: for an input context
// that was handed a descriptor of its own.
void closeDescriptorIoAndFile(AVIOContext* context);

}  // namespace figsplit::media
