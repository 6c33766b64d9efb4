#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the unit tests.
# It also builds the chosen suites with the address and undefined-behaviour
# sanitizers and runs them; KF_ASAN_TESTS=OFF leaves them out. The benches,
# which no test runs, are built only with KF_BUILD_BENCH=ON: a clean run on
# two processors stays within half an hour.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKF_BUILD_TESTS=ON -DKF_BUILD_BENCH="${KF_BUILD_BENCH:-OFF}" \
  -DKF_ASAN_TESTS="${KF_ASAN_TESTS:-ON}"
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)"
