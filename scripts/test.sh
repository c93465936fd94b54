#!/usr/bin/env bash
# The whole test suite: installs what is missing, then a normal build with
# ctest, the demo, the install test (staged install, consumers, Debian
# packages) and every snippet of the docs run against a staged install
# (scripts/snippets.sh), an ASan+UBSan build with ctest, a TSan build with ctest, a
# libFuzzer run from the committed seed corpus, and a smoke run of every
# benchmark. Every build compiles through ccache (scripts/ccache-env.sh). Any
# failure exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-60}

bash scripts/install-deps.sh
source scripts/ccache-env.sh

step() { echo; echo "=== $* === ($(date -u +%H:%M:%S))"; }

step "normal build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${CCACHE_CMAKE[@]}"
cmake --build build -j "$JOBS"
step "normal tests"
(cd build && ctest --output-on-failure -j "$JOBS")
step "demo against the simulated board"
bash scripts/demo.sh build
step "install: staged tree, consumers, Python module, Debian packages (dpkg -i, lintian, purge)"
bash scripts/install-test.sh build
step "snippets of the README and docs/ against a staged install"
bash scripts/snippets.sh build

step "ASan+UBSan build"
# Only what its tests need: no benchmarks, no examples. Line tables only
# (-g1): a sanitizer's report needs functions and lines, not variables.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=address -DQEL_BUILD_BENCH=OFF \
  -DQEL_BUILD_EXAMPLES=OFF -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 "${CCACHE_CMAKE[@]}"
cmake --build build-asan -j "$JOBS"
step "ASan+UBSan tests"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$JOBS")

step "TSan build"
# Only what its tests need: it runs no Python (the interpreter is not
# instrumented), so no extension either. -O1 with line tables only: enough
# for ThreadSanitizer and its reports, and a quarter less compile time than
# -O2 -g.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_SANITIZE=thread -DQEL_BUILD_BENCH=OFF \
  -DQEL_BUILD_EXAMPLES=OFF -DQEL_BUILD_PYTHON=OFF -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" "${CCACHE_CMAKE[@]}"
cmake --build build-tsan -j "$JOBS"
step "TSan tests"
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j "$JOBS" -L "vorn|simboard|tsan")

step "fuzz build"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_FUZZ=ON "${CCACHE_CMAKE[@]}"
cmake --build build-fuzz -j "$JOBS"
step "fuzz run (${FUZZ_SECONDS}s per target)"
# A fuzzer runs on one core: up to one target per core at a time, each for
# its full time. Each target's output is shown when it ends.
fuzz_one() {
  local target=$1 name corpus work log rc
  name=$(basename "$target")
  corpus="$ROOT/fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  log=$(mktemp)
  cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  rc=0
  "$target" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 "$work" >"$log" 2>&1 || rc=$?
  echo "--- $name (exit $rc)"
  cat "$log"
  rm -rf "$work" "$log"
  return "$rc"
}
fuzz_pids=()
fuzz_failed=0
for target in build-fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  if [ "${#fuzz_pids[@]}" -ge "$JOBS" ]; then
    wait "${fuzz_pids[0]}" || fuzz_failed=1
    fuzz_pids=("${fuzz_pids[@]:1}")
  fi
  fuzz_one "$target" &
  fuzz_pids+=($!)
done
for pid in "${fuzz_pids[@]}"; do
  wait "$pid" || fuzz_failed=1
done
if [ "$fuzz_failed" -ne 0 ]; then
  echo "a fuzz target failed"
  exit 1
fi

step "benchmark smoke run"
for b in build/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "--- $(basename "$b")"
  "$b" --benchmark_min_time=0.001 >/dev/null
done

echo
echo "ALL TESTS PASSED ($(date -u +%H:%M:%S))"
