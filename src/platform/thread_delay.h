#pragma once
// Delays for tests of the threaded paths: with FIGSPLIT_THREAD_DELAY_MS=N in the environment, the
// run's own threads (the reader's and the writer's workers, before each frame; the detector's,
// before it starts) sleep N milliseconds at those points, so that a test can run the same input
// with very different timings between threads and require the same output. Without the variable
// it costs one look-up per thread.
namespace figsplit {

void delayThreadForTests();

}  // namespace figsplit
