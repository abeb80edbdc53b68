#pragma once
// How the process's heap gives memory back. By default the C library raises its threshold for
// serving large blocks from their own mappings each time such a block is freed, so that after
// the first few frees large blocks (weights decoded for a plan, frames, planning scratch) come
// from the heap and stay resident once freed; and each thread that allocates may get a heap of
// its own. A 4K run then peaked 15-20 MB higher, differently from run to run. A fixed threshold
// of 128 KB and two heaps give freed large blocks back at once and make the peak repeatable.

namespace figsplit {

// Call first thing in main, before any thread starts.
void returnFreedMemoryPromptly();

}  // namespace figsplit
