#!/usr/bin/env bash
# Every C++ and Python snippet of README.md and docs/ runs, against the
# software as installed: stages `cmake --install` of a built build folder (or
# takes a staged tree), checks that each code block of the pages is the file
# under examples/ it quotes (scripts/snippets.py), builds the C++ snippet
# programs of examples/snippets/ against the staged tree with
# find_package(libqel), then runs every program of
# examples/snippets/programs.txt, each on a staged `simboard` of its own, and
# compares the sample outputs of the pages with what they printed. The
# pictures of the plotting example are regenerated (into docs/images/ with
# --images, into a temporary folder otherwise).
#
#   bash scripts/snippets.sh [build directory, default: build] [--images]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=$(cd "${1:-build}" && pwd)
IMAGES=""
if [ "${2:-}" = "--images" ]; then IMAGES="$ROOT/docs/images"; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "snippets: $*" >&2; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }

# The plotting example needs matplotlib, which only the examples use.
bash scripts/install-deps.sh --examples

# The pages first: a stale block fails at once, before anything is built.
[ -n "${SNIPPETS_NO_SOURCE_CHECK:-}" ] || python3 scripts/snippets.py check-sources

prefix=$(cache CMAKE_INSTALL_PREFIX)
stage="$work/stage"
DESTDIR="$stage" cmake --install "$BUILD" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }
root="$stage$prefix"
libdir="$root/$(cache CMAKE_INSTALL_LIBDIR)"
pydir=$(dirname "$(find "$root" -name 'pylibqel*.so' -print -quit)")
[ -n "$pydir" ] && [ "$pydir" != . ] || fail "no pylibqel module in the staged tree"

# A clean environment: nothing but the staged tree and the system. The
# programs find the staged libraries through LD_LIBRARY_PATH (a system
# install needs none).
clean() { env -i PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8 "$@"; }
source scripts/ccache-env.sh
clean CCACHE_DIR="$(ccache -k cache_dir)" CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true \
  cmake -S examples/snippets -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$root" "${CCACHE_CMAKE[@]}" >"$work/build.log" ||
  { cat "$work/build.log"; fail "configure failed"; }
clean CCACHE_DIR="$(ccache -k cache_dir)" CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true \
  cmake --build "$work/build" -j "$(nproc)" >>"$work/build.log" ||
  { cat "$work/build.log"; fail "build failed"; }

python3 scripts/snippets.py run --simboard "$root/bin/simboard" --bin "$work/build" --pythonpath "$pydir" \
  --libdir "$libdir" ${IMAGES:+--images "$IMAGES"} ${SNIPPETS_KEEP:+--keep "$SNIPPETS_KEEP"}
