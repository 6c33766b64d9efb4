#!/usr/bin/env bash
# Builds the stage-pool tests with the thread sanitizer (in build-tsan/) and
# runs them, among them the concurrent analysis of a 2,000-step
# trace against the sequential one. Exits non-zero on a failure or a
# sanitizer report. Not run by ctest: the sanitized build of the core library
# costs more than the test suite's budget on a small machine.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKF_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build build-tsan -j "${KF_JOBS:-3}" --target kf_stage_pool_tests
TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" \
  build-tsan/tests/kf_stage_pool_tests
