#!/usr/bin/env bash
# Runs the demos against the simulated board: starts the board program on a
# pseudo-terminal, runs examples/vorn_demo, examples/qel_demo and the Python
# examples/qel_demo.py on its path, stops the board; then the measurement
# plots of examples/plots.py on the test board's correlated sources.
#
#   bash scripts/demo.sh [build directory, default: build]
#
# Exits with the demo's result.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BOARD="$BUILD/testing/simboard/simboard"
DEMO="$BUILD/examples/vorn_demo"
for f in "$BOARD" "$DEMO"; do
  if [ ! -x "$f" ]; then
    echo "demo: $f is missing; build first (cmake --build $BUILD)" >&2
    exit 1
  fi
done

out=$(mktemp)
board_pid=""
cleanup() {
  if [ -n "$board_pid" ] && kill -0 "$board_pid" 2>/dev/null; then
    kill -TERM "$board_pid" 2>/dev/null || true
    wait "$board_pid" 2>/dev/null || true
  fi
  rm -f "$out"
}
trap cleanup EXIT

"$BOARD" >"$out" </dev/null &
board_pid=$!

path=""
for _ in $(seq 1 100); do
  path=$(head -n 1 "$out" 2>/dev/null || true)
  [ -n "$path" ] && break
  if ! kill -0 "$board_pid" 2>/dev/null; then
    echo "demo: the board program ended before printing its path" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$path" ]; then
  echo "demo: the board program printed no path" >&2
  exit 1
fi
echo "demo: simulated board on $path"

status=0
"$DEMO" "$path" || status=$?

# The backend demo on the same board: firmware facts and module tree.
QEL_DEMO="$BUILD/examples/qel_demo"
if [ -x "$QEL_DEMO" ]; then
  echo
  "$QEL_DEMO" "$path" || status=$?
else
  echo "demo: $QEL_DEMO is missing; skipped" >&2
fi

# The Python demo on the same board: pylibqel opens it by a hand-built
# description, loads the modules and configures a channel.
PY_EXT=$(ls "$BUILD"/pylibqel/pylibqel*.so 2>/dev/null | head -n 1 || true)
if [ -n "$PY_EXT" ]; then
  echo
  PYTHONPATH="$BUILD/pylibqel" /usr/bin/python3 examples/qel_demo.py "$path" || status=$?
else
  echo "demo: the pylibqel extension is missing in $BUILD/pylibqel; skipped" >&2
fi

# The measurements on the test board's correlated sources (qeltestboard,
# built beside pylibqel, never installed): g2 peak, lifetime and time trace
# plotted, and checked against what the sources were set to.
TESTBOARD=$(ls "$BUILD"/pylibqel/qeltestboard*.so 2>/dev/null | head -n 1 || true)
if [ -n "$PY_EXT" ] && [ -n "$TESTBOARD" ]; then
  echo
  bash scripts/install-deps.sh --examples
  plots=$(mktemp -d)
  PYTHONPATH="$BUILD/pylibqel" MPLBACKEND=Agg MPLCONFIGDIR="$plots" /usr/bin/python3 examples/plots.py \
    --measurements "$plots" || status=$?
  rm -rf "$plots"
else
  echo "demo: pylibqel or qeltestboard is missing in $BUILD/pylibqel; the measurement plots skipped" >&2
fi

# The time-tag demo: its own simulated board, in process.
TTM_DEMO="$BUILD/examples/ttm_demo"
if [ -x "$TTM_DEMO" ]; then
  echo
  "$TTM_DEMO" 3 || status=$?
else
  echo "demo: $TTM_DEMO is missing; skipped" >&2
fi
exit "$status"
