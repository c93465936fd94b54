#!/usr/bin/env bash
# The software as a user installs it. From a built build folder:
#   1. stages `cmake --install` into a temporary DESTDIR;
#   2. builds the Debian package (cpack -G DEB) and checks its file list and
#      dependencies;
#   3. renames the build folder out of the way, checks that no installed
#      binary looks into the source or build tree, and starts the staged
#      simboard;
#   4. builds examples/consumer against the staged tree with
#      find_package(libqel CONFIG) and with `pkg-config --cflags --libs
#      libqel`, and runs both against the board;
#   5. imports pylibqel with only the staged site folder on PYTHONPATH and
#      runs a short acquisition on the board from Python.
#
#   bash scripts/install-test.sh [build directory, default: build]
#
# The build folder gets its name back on every exit.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=$(cd "${1:-build}" && pwd)

work=$(mktemp -d)
hidden=""
board_pid=""
cleanup() {
  if [ -n "$board_pid" ] && kill -0 "$board_pid" 2>/dev/null; then
    kill -TERM "$board_pid" 2>/dev/null || true
    wait "$board_pid" 2>/dev/null || true
  fi
  if [ -n "$hidden" ] && [ -d "$hidden" ]; then mv "$hidden" "$BUILD"; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "install-test: $*" >&2; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }

# --- 1. staged install -------------------------------------------------------
prefix=$(cache CMAKE_INSTALL_PREFIX)
libdir_rel=$(cache CMAKE_INSTALL_LIBDIR)
stage="$work/stage"
DESTDIR="$stage" cmake --install "$BUILD" >"$work/install.log"
root="$stage$prefix"
libdir="$root/$libdir_rel"
[ -e "$libdir/libqel.so" ] || fail "no libqel.so in $libdir"
pydir=$(dirname "$(find "$root" -name 'pylibqel*.so' -print -quit)")
[ -n "$pydir" ] && [ "$pydir" != . ] || fail "no pylibqel module in the staged tree"
echo "install-test: staged $prefix in $stage (Python module in ${pydir#"$root"/})"

# --- 2. Debian package --------------------------------------------------------
(cd "$BUILD" && cpack -G DEB -B "$work/deb" >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/deb/*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/deb.list"
version=$(cache CMAKE_PROJECT_VERSION)
expect=(
  "/usr/$libdir_rel/libvorn.so.$version" "/usr/$libdir_rel/libvorn.so.${version%%.*}" "/usr/$libdir_rel/libvorn.so"
  "/usr/$libdir_rel/libqel.so.$version" "/usr/$libdir_rel/libqel.so.${version%%.*}" "/usr/$libdir_rel/libqel.so"
  "/usr/include/qel/vorn.h" "/usr/include/qel/qelbackend.h" "/usr/include/qel/modules/qelmastermodule.h"
  "/usr/include/qel/modules/virtual/qelmodule.h"
  "/usr/$libdir_rel/cmake/libvorn/libvornConfig.cmake" "/usr/$libdir_rel/cmake/libvorn/libvornConfigVersion.cmake"
  "/usr/$libdir_rel/cmake/libvorn/libvornTargets.cmake"
  "/usr/$libdir_rel/cmake/libqel/libqelConfig.cmake" "/usr/$libdir_rel/cmake/libqel/libqelConfigVersion.cmake"
  "/usr/$libdir_rel/cmake/libqel/libqelTargets.cmake"
  "/usr/$libdir_rel/pkgconfig/libvorn.pc" "/usr/$libdir_rel/pkgconfig/libqel.pc"
  "/usr/bin/simboard" "/usr/lib/udev/rules.d/60-qel.rules"
)
for f in "${expect[@]}"; do
  grep -qxF "$f" "$work/deb.list" || fail "the Debian package lacks $f"
done
grep -qE "^/usr/lib/python3[^/]*/dist-packages/pylibqel\.cpython-[^/]*\.so$" "$work/deb.list" ||
  fail "the Debian package lacks the Python module"
# Nothing of the tests: the D3XX stand-in, the test board module, test
# programs, support libraries, static archives.
if grep -E "ftd3xx|qeltestboard|_test$|qel_probe|simboard\.|libsimboard|test_support|\.a$" "$work/deb.list"; then
  fail "the Debian package holds test files (above)"
fi
depends=$(dpkg-deb -f "$deb" Depends)
for p in libftdi1 libisal libspdlog libfmt libstdc++6 python3; do
  [[ "$depends" == *"$p"* ]] || fail "the Debian package does not depend on $p: $depends"
done
dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/$libdir_rel/pkgconfig/libqel.pc" | grep -qx "prefix=/usr" ||
  fail "libqel.pc in the Debian package does not name /usr"
echo "install-test: $(basename "$deb"): $(grep -vc '/$' "$work/deb.list") files; Depends: $depends"

# --- 3. without the build tree ------------------------------------------------
hidden="$BUILD.hidden-by-install-test"
mv "$BUILD" "$hidden"
while IFS= read -r f; do
  if readelf -h "$f" >/dev/null 2>&1; then
    rpath=$(readelf -d "$f" 2>/dev/null | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
    case "$rpath" in
      *"$ROOT"* | *"$BUILD"*) fail "$f looks for libraries in $rpath" ;;
    esac
  fi
done < <(find "$stage" -type f)
if grep -rlI -e "$ROOT" -e "$BUILD" "$stage"; then fail "installed files name the source or build tree (above)"; fi

"$root/bin/simboard" >"$work/board.out" </dev/null &
board_pid=$!
pty=""
for _ in $(seq 1 100); do
  pty=$(head -n 1 "$work/board.out" 2>/dev/null || true)
  [ -n "$pty" ] && break
  kill -0 "$board_pid" 2>/dev/null || fail "the staged simboard ended before printing its path"
  sleep 0.1
done
[ -n "$pty" ] || fail "the staged simboard printed no path"

# A clean environment: nothing but the staged tree and the system.
clean() { env -i PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8 "$@"; }

# --- 4. C++ consumers -------------------------------------------------------
clean cmake -S "$ROOT/examples/consumer" -B "$work/consumer-cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$root" >"$work/consumer.log" || { cat "$work/consumer.log"; fail "consumer configure failed"; }
clean cmake --build "$work/consumer-cmake" >>"$work/consumer.log" || { cat "$work/consumer.log"; fail "consumer build failed"; }
out=$(clean "$work/consumer-cmake/qel_consumer" "$pty") || fail "the find_package consumer failed: $out"
echo "install-test: find_package consumer: $out"
[[ "$out" == "firmware tag: "?* ]] || fail "unexpected output of the consumer"

flags=$(clean PKG_CONFIG_LIBDIR="$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$stage" pkg-config --cflags --libs libqel)
clean g++ -std=c++20 -O1 "$ROOT/examples/consumer/qel_consumer.cpp" $flags -o "$work/qel_consumer_pc"
out_pc=$(clean LD_LIBRARY_PATH="$libdir" "$work/qel_consumer_pc" "$pty") || fail "the pkg-config consumer failed: $out_pc"
echo "install-test: pkg-config consumer ($flags): $out_pc"
[ "$out_pc" == "$out" ] || fail "the two consumers disagree"

# --- 5. Python -----------------------------------------------------------------
clean PYTHONPATH="$pydir" /usr/bin/python3 -c 'import pylibqel' || fail "import pylibqel failed"
clean PYTHONPATH="$pydir" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 - "$pty" "$pydir" <<'PY' || fail "the Python acquisition failed"
import os, sys
import pylibqel as q
assert os.path.dirname(q.__file__) == sys.argv[2], q.__file__
backend = q.QelBackend()
with backend:
    ec = backend.open({"class": "Serial", "name": sys.argv[1]}, timeout=1.0)
    assert ec.value() == 0, ec
    backend.loadModules()
    master = backend.getQelMasterModule()[0]
    qel = backend.getQel()[0]
    print("install-test: Python: firmware compile time", master.compileTime, "-", qel.ch_num, "channels")
PY
echo "install-test: passed"
