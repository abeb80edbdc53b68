#!/usr/bin/env bash
# Sets up the machine, builds the release, ASan+UBSan and ThreadSanitizer configurations, runs
# every test (the ThreadSanitizer build runs those of the threaded paths).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --asan --tsan
ctest --test-dir build --output-on-failure -j2
# The sanitizer build runs everything except the slow full-model tests.
ctest --test-dir build-asan --output-on-failure -j2 -LE slow
# ThreadSanitizer on the threaded paths (reader, writer, the detector's thread, whole runs at
# several timings), the kernels on one thread: OpenMP's runtime is not built for the sanitizer.
OMP_NUM_THREADS=1 TSAN_OPTIONS="suppressions=$PWD/tests/support/tsan.supp halt_on_error=1" \
  ctest --test-dir build-tsan --output-on-failure -j2 -L threads
