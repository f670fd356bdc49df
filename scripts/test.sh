#!/usr/bin/env bash
# Sets up, builds and runs every test: a normal build, AddressSanitizer + UBSan on every test,
# ThreadSanitizer on the threaded tests, and a short bounded run of each fuzz target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

echo "== release build"
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DVZO_WERROR=ON
ctest --test-dir build/release -LE soak -j "$jobs" --timeout 120

echo "== address + undefined sanitizers"
bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZO_WERROR=ON \
  -DVZO_SANITIZE=address,undefined -DVZO_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -LE soak -j "$jobs" --timeout 180

echo "== thread sanitizer (threaded tests)"
bash scripts/build.sh build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZO_WERROR=ON \
  -DVZO_SANITIZE=thread -DVZO_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -L threaded -LE soak -j "$jobs" --timeout 180

if [ -f tests/fuzz/run_fuzzers.sh ]; then
  echo "== fuzz targets (short run)"
  CXX=clang++-14 bash scripts/build.sh build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZO_FUZZ=ON \
    -DVZO_TESTS=OFF -DVZO_BENCH=OFF
  bash tests/fuzz/run_fuzzers.sh build/fuzz "${VZO_FUZZ_SECONDS:-20}"
fi

echo "== all test stages passed"
