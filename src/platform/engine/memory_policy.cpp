#include "platform/engine/memory_policy.h"

#include <malloc.h>

namespace figsplit {

void returnFreedMemoryPromptly() {
    constexpr int kLargeBlockBytes = 128 * 1024;
    constexpr int kHeaps = 2;
    // Each is a hint: should the library refuse one, the defaults stay and nothing else changes.
    ::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
    ::mallopt(M_ARENA_MAX, kHeaps);
}

}  // namespace figsplit
