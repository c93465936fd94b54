#!/usr/bin/env bash
# The software as a user installs it. From a built build folder:
#   1. stages `cmake --install` into a temporary DESTDIR;
#   2. builds the Debian packages (packaging/debian/build-debs.sh) and checks
#      their file lists, dependencies, shlibs and triggers, copyright,
#      changelog and manual page; lintian must report no error, and every
#      warning it reports must be explained in docs/packaging.md;
#   3. renames the build folder out of the way, checks that no installed
#      binary looks into the source or build tree, and starts the staged
#      simboard;
#   4. builds examples/consumer against the staged tree with
#      find_package(libqel CONFIG) and with `pkg-config --cflags --libs
#      libqel`, and runs both against the board;
#   5. imports pylibqel with only the staged site folder on PYTHONPATH and
#      runs a short acquisition on the board from Python;
#   6. installs the Debian packages with dpkg -i (as root, on this machine),
#      imports pylibqel with no environment, builds the consumer against /usr
#      with find_package and with pkg-config and runs both against the
#      packaged simboard, then purges the packages and checks that nothing of
#      them is left (files, folders, the loader's cache, the module).
#
#   bash scripts/install-test.sh [build directory, default: build]
#
# The build folder gets its name back on every exit, and the packages are
# purged on every exit once step 6 installed them. Packages of the same names
# installed before the test are replaced and purged too (a notice says so).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=$(cd "${1:-build}" && pwd)

work=$(mktemp -d)
hidden=""
board_pid=""
dpkg_installed=""
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
stop_board() {
  if [ -n "$board_pid" ] && kill -0 "$board_pid" 2>/dev/null; then
    kill -TERM "$board_pid" 2>/dev/null || true
    wait "$board_pid" 2>/dev/null || true
  fi
  board_pid=""
}
cleanup() {
  stop_board
  if [ -n "$dpkg_installed" ]; then
    # shellcheck disable=SC2086
    run_dpkg --purge $dpkg_installed || echo "install-test: could not purge $dpkg_installed" >&2
  fi
  if [ -n "$hidden" ] && [ -d "$hidden" ]; then mv "$hidden" "$BUILD"; fi
  rm -rf "$work"
}
trap cleanup EXIT
# Interrupted, still clean up (the EXIT trap runs on exit).
trap "exit 130" INT TERM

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

# --- 2. Debian packages -------------------------------------------------------
# The packages are laid out for /usr whatever prefix the build was configured
# with (packaging/CMakeLists.txt), built by packaging/debian/build-debs.sh.
bash "$ROOT/packaging/debian/build-debs.sh" "$BUILD" "$work/deb" >"$work/debs.log" 2>&1 ||
  { cat "$work/debs.log"; fail "building the Debian packages failed"; }
# shellcheck source=/dev/null
source "$BUILD/packaging/debian/build.conf"
mlib="/usr/$QEL_DEB_LIBDIR"
# Each package carries the version of the library it ships: libvorn's (the
# project's) or libQel's (QelBackend::version()).
vorn_version=$(cache CMAKE_PROJECT_VERSION)
qel_version=$(sed -n 's/^#define QEL_VERSION_TEXT "\(.*\)"$/\1/p' "$BUILD/libqel/generated/qel_build_config.h")
[ -n "$qel_version" ] || fail "no libQel version in the build folder"
[ "$QEL_DEB_VERSION_libvorn" == "$vorn_version-${QEL_DEB_VERSION_libvorn##*-}" ] ||
  fail "libvorn's packages are version $QEL_DEB_VERSION_libvorn, libvorn is $vorn_version"
[ "$QEL_DEB_VERSION_qel" == "$qel_version-${QEL_DEB_VERSION_qel##*-}" ] ||
  fail "libQel's packages are version $QEL_DEB_VERSION_qel, libQel is $qel_version"
packages=(libvorn1 libvorn-dev libqel1 libqel-dev python3-pylibqel qel-tools)
declare -A debver=([libvorn1]=$QEL_DEB_VERSION_libvorn [libvorn-dev]=$QEL_DEB_VERSION_libvorn
  [libqel1]=$QEL_DEB_VERSION_qel [libqel-dev]=$QEL_DEB_VERSION_qel [python3-pylibqel]=$QEL_DEB_VERSION_qel
  [qel-tools]=$QEL_DEB_VERSION_qel)
deb_of() { echo "$work/deb/$1_${debver[$1]}_$(dpkg --print-architecture).deb"; }
for p in "${packages[@]}"; do
  [ -f "$(deb_of "$p")" ] || fail "no package $p ${debver[$p]} in $work/deb"
  [ "$(dpkg-deb -f "$(deb_of "$p")" Version)" == "${debver[$p]}" ] || fail "$p: Version is not ${debver[$p]}"
done
debs=("$work"/deb/*.deb)
[ ${#debs[@]} -eq ${#packages[@]} ] || fail "expected ${#packages[@]} packages, got: ${debs[*]}"
: >"$work/deb.list"
: >"$work/deb.files"
for p in "${packages[@]}"; do
  dpkg-deb -c "$(deb_of "$p")" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^\.\?$' >"$work/$p.list"
  cat "$work/$p.list" >>"$work/deb.list"
  dpkg-deb -c "$(deb_of "$p")" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' >>"$work/deb.files"
done
declare -A expect=(
  [libvorn1]="$mlib/libvorn.so.$vorn_version $mlib/libvorn.so.${vorn_version%%.*}"
  [libvorn-dev]="$mlib/libvorn.so /usr/include/qel/vorn.h
    $mlib/cmake/libvorn/libvornConfig.cmake $mlib/cmake/libvorn/libvornConfigVersion.cmake
    $mlib/cmake/libvorn/libvornTargets.cmake $mlib/pkgconfig/libvorn.pc"
  [libqel1]="$mlib/libqel.so.$qel_version $mlib/libqel.so.${qel_version%%.*}"
  [libqel-dev]="$mlib/libqel.so /usr/include/qel/qelbackend.h
    /usr/include/qel/modules/qelmastermodule.h /usr/include/qel/modules/virtual/qelmodule.h
    $mlib/cmake/libqel/libqelConfig.cmake $mlib/cmake/libqel/libqelConfigVersion.cmake
    $mlib/cmake/libqel/libqelTargets.cmake $mlib/pkgconfig/libqel.pc"
  [python3-pylibqel]=""
  [qel-tools]="/usr/bin/simboard /usr/lib/udev/rules.d/60-qel.rules /usr/share/man/man1/simboard.1.gz"
)
for p in "${packages[@]}"; do
  for f in ${expect[$p]} "/usr/share/doc/$p/copyright" "/usr/share/doc/$p/changelog.Debian.gz"; do
    grep -qxF "$f" "$work/$p.list" || fail "the package $p lacks $f"
  done
done
grep -qE "^/usr/lib/python3/dist-packages/pylibqel\.cpython-[^/]*\.so$" "$work/python3-pylibqel.list" ||
  fail "the package python3-pylibqel lacks the module in /usr/lib/python3/dist-packages"
# Every file in exactly one package (folders may be shared), and only under /usr.
if sort "$work/deb.files" | uniq -d | grep .; then fail "files in more than one package (above)"; fi
if grep -v '^/usr' "$work/deb.list"; then fail "package files outside /usr (above)"; fi
# Nothing of the tests: the D3XX stand-in, the test board module, test
# programs, support libraries, static archives.
if grep -E "ftd3xx|qeltestboard|_test$|qel_probe|simboard\.[^1]|libsimboard|test_support|\.a$" "$work/deb.list"; then
  fail "the Debian packages hold test files (above)"
fi
# Dependencies: the system libraries found by dpkg-shlibdeps, our own
# libraries through our shlibs files (versioned), the Python version and
# NumPy.
depends_of() { dpkg-deb -f "$(deb_of "$1")" Depends; }
check_depends() {
  local p=$1 d
  d=$(depends_of "$p")
  shift
  for want in "$@"; do
    [[ "$d" == *"$want"* ]] || fail "$p does not depend on $want: $d"
  done
}
check_depends libvorn1 libftdi1 libisal libstdc++6
check_depends libqel1 "libvorn1 (>= $vorn_version)" libspdlog libfmt
check_depends libvorn-dev "libvorn1 (= ${debver[libvorn1]})"
check_depends libqel-dev "libqel1 (= ${debver[libqel1]})" "libvorn-dev (>= $vorn_version)"
# The module calls libQel only; libvorn1 comes with libqel1's own versioned
# dependency.
check_depends python3-pylibqel "libqel1 (>= $qel_version)" "python3 (>= " "python3 (<< " python3-numpy
check_depends qel-tools libstdc++6
for p in libvorn1 libqel1; do
  lib=${p%1}
  ctrl="$work/ctrl-$p"
  dpkg-deb -e "$(deb_of "$p")" "$ctrl"
  [ "$(cat "$ctrl/shlibs")" == "$lib 1 $p (>= ${debver[$p]%-*})" ] || fail "$p: shlibs reads: $(cat "$ctrl/shlibs")"
  [ "$(cat "$ctrl/triggers")" == "activate-noawait ldconfig" ] || fail "$p: triggers reads: $(cat "$ctrl/triggers")"
done
for p in "${packages[@]}"; do
  scripts=$(dpkg-deb --ctrl-tarfile "$(deb_of "$p")" | tar -t | grep -E 'preinst|postinst|prerm|postrm' || true)
  [ -z "$scripts" ] || fail "$p has maintainer scripts: $scripts"
  maintainer=$(dpkg-deb -f "$(deb_of "$p")" Maintainer)
  [[ "$maintainer" =~ ^[^\<\>]+\ \<[^\<\>@\ ]+@[^\<\>@\ ]+\>$ ]] || fail "$p: maintainer is not \"name <address>\": $maintainer"
  synopsis=$(dpkg-deb -f "$(deb_of "$p")" Description | sed -n 1p)
  [ ${#synopsis} -lt 80 ] || fail "$p: synopsis of ${#synopsis} characters: $synopsis"
done
extract() { dpkg-deb --fsys-tarfile "$(deb_of "$1")" | tar -xO ".$2"; }
# (grep without -q in pipes: an early exit would fail the writer with SIGPIPE.)
extract libqel-dev "$mlib/pkgconfig/libqel.pc" >"$work/libqel.pc"
grep -qx "prefix=/usr" "$work/libqel.pc" || fail "libqel.pc does not name /usr"
grep -qxF "libdir=\${prefix}/$QEL_DEB_LIBDIR" "$work/libqel.pc" ||
  fail "libqel.pc does not name the multiarch library folder"
grep -qxF "Version: $qel_version" "$work/libqel.pc" || fail "libqel.pc does not carry libQel's version"
extract libvorn-dev "$mlib/pkgconfig/libvorn.pc" | grep -xF "Version: $vorn_version" >/dev/null ||
  fail "libvorn.pc does not carry libvorn's version"
extract libvorn1 /usr/share/doc/libvorn1/copyright >"$work/copyright"
sed -n 1p "$work/copyright" | grep "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" >/dev/null ||
  fail "the copyright file is not in the machine-readable format"
grep -q "All rights reserved" "$work/copyright" || fail "the copyright file does not say \"All rights reserved\""
extract qel-tools /usr/share/man/man1/simboard.1.gz | gzip -dc | grep "^\.TH SIMBOARD" >/dev/null || fail "no manual page of simboard"
# No RPATH in the packages: everything is in the loader's own folders.
mkdir "$work/debroot"
for d in "${debs[@]}"; do dpkg-deb -x "$d" "$work/debroot"; done
while IFS= read -r f; do
  if readelf -d "$f" 2>/dev/null | grep -E "R(UN)?PATH"; then fail "$f in the packages sets a library path"; fi
done < <(find "$work/debroot" -type f)

# lintian: no error; each warning that remains is explained in
# docs/packaging.md.
if ! command -v lintian >/dev/null; then
  echo "install-test: installing lintian"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends lintian >"$work/apt.log" 2>&1 ||
    { DEBIAN_FRONTEND=noninteractive $SUDO apt-get update -q >>"$work/apt.log" 2>&1 &&
      DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends lintian >>"$work/apt.log" 2>&1; } ||
    { cat "$work/apt.log"; fail "could not install lintian"; }
fi
lintian_rc=0
lintian --fail-on error "${debs[@]}" >"$work/lintian.out" 2>&1 || lintian_rc=$?
grep -v "^running with root privileges" "$work/lintian.out" | sed 's/^/install-test: lintian: /' || true
if [ "$lintian_rc" -ne 0 ] || grep -q "^E: " "$work/lintian.out"; then
  fail "lintian reports errors or failed (exit $lintian_rc; above)"
fi
while read -r tag; do
  grep -q "\`$tag\`" "$ROOT/docs/packaging.md" || fail "lintian warning $tag is not explained in docs/packaging.md"
done < <(sed -n 's/^W: [^:]*: \([a-z0-9-]*\).*/\1/p' "$work/lintian.out" | sort -u)
echo "install-test: ${#debs[@]} Debian packages, lintian without errors:" \
  "$(for d in "${debs[@]}"; do basename "$d"; done | tr '\n' ' ')"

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

# start_board <program>: starts a simulated board, sets pty to its path.
start_board() {
  "$1" >"$work/board.out" </dev/null &
  board_pid=$!
  pty=""
  for _ in $(seq 1 100); do
    pty=$(head -n 1 "$work/board.out" 2>/dev/null || true)
    [ -n "$pty" ] && break
    kill -0 "$board_pid" 2>/dev/null || fail "$1 ended before printing its path"
    sleep 0.1
  done
  [ -n "$pty" ] || fail "$1 printed no path"
}
start_board "$root/bin/simboard"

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
(cd "$work" && clean PYTHONPATH="$pydir" /usr/bin/python3 -c 'import pylibqel') || fail "import pylibqel failed"
cat >"$work/acquire.py" <<'PY'
import os, sys
import pylibqel as q
assert os.path.dirname(q.__file__) == sys.argv[2], q.__file__
# The version the packages carry is the one the library reports.
assert q.QelBackend.version() == sys.argv[3], (q.QelBackend.version(), sys.argv[3])
backend = q.QelBackend()
with backend:
    ec = backend.open({"class": "Serial", "name": sys.argv[1]}, timeout=1.0)
    assert ec.value() == 0, ec
    backend.loadModules()
    master = backend.getQelMasterModule()[0]
    qel = backend.getQel()[0]
    print("install-test: Python (%s): firmware compile time" % q.__file__, master.compileTime, "-", qel.ch_num,
          "channels")
PY
clean PYTHONPATH="$pydir" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$work/acquire.py" "$pty" "$pydir" "$qel_version" ||
  fail "the Python acquisition failed"
stop_board

# --- 6. the Debian packages installed -------------------------------------------
if [ -n "$SUDO" ] && ! sudo -n true 2>/dev/null; then
  fail "installing the Debian packages needs root (run as root, or with sudo without a password)"
fi
# One install test at a time installs packages on this machine (others, in
# other clones, wait here); the lock goes with this process.
exec 9>"/tmp/qel-install-test-dpkg.$(id -u).lock"
flock -w 1800 9 || fail "another install test held the package lock for half an hour"
# run_dpkg <args>: dpkg as root, waiting while another program (apt) holds
# dpkg's own lock.
run_dpkg() {
  local try
  for try in $(seq 1 60); do
    if $SUDO dpkg "$@" >"$work/dpkg.log" 2>&1; then return 0; fi
    grep -q "lock" "$work/dpkg.log" || break
    sleep 5
  done
  cat "$work/dpkg.log"
  return 1
}
# known <package>: dpkg has any state of it but "not installed".
known() {
  local st
  st=$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null) || return 1
  [ "${st:1:1}" != n ]
}
present=$(for p in "${packages[@]}"; do if known "$p"; then echo "$p"; fi; done)
if [ -n "$present" ]; then
  echo "install-test: notice: replacing and afterwards purging the installed packages" $present
fi
dpkg_installed="${packages[*]}"
run_dpkg -i "${debs[@]}" || fail "dpkg -i failed"
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$p")" == "ii " ] || fail "$p is not installed after dpkg -i"
done
# The trigger ran ldconfig: the loader finds the libraries by name.
for lib in libvorn.so.1 libqel.so.1; do
  /sbin/ldconfig -p | grep -F "$lib (" >/dev/null || fail "$lib is not in the loader's cache after dpkg -i"
done
# From a neutral folder: in the source tree, the folder pylibqel/ would be
# imported as a namespace package.
mod=$(cd "$work" && env -i /usr/bin/python3 -c 'import pylibqel; print(pylibqel.__file__)') ||
  fail "import pylibqel failed with no environment"
[[ "$mod" == /usr/lib/python3/dist-packages/pylibqel.* ]] || fail "pylibqel came from $mod"
start_board /usr/bin/simboard
clean PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$work/acquire.py" "$pty" /usr/lib/python3/dist-packages "$qel_version" ||
  fail "the Python acquisition with the packaged module failed"
# /usr first: a copy installed under /usr/local must not stand in for the packages.
clean cmake -S "$ROOT/examples/consumer" -B "$work/consumer-deb" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH=/usr >"$work/consumer-deb.log" || { cat "$work/consumer-deb.log"; fail "consumer configure against /usr failed"; }
[ "$(sed -n 's/^libqel_DIR:PATH=//p' "$work/consumer-deb/CMakeCache.txt")" == "$mlib/cmake/libqel" ] ||
  fail "find_package found libqel in $(sed -n 's/^libqel_DIR:PATH=//p' "$work/consumer-deb/CMakeCache.txt")"
clean cmake --build "$work/consumer-deb" >>"$work/consumer-deb.log" || { cat "$work/consumer-deb.log"; fail "consumer build against /usr failed"; }
out_deb=$(clean "$work/consumer-deb/qel_consumer" "$pty") || fail "the find_package consumer against /usr failed: $out_deb"
[ "$out_deb" == "$out" ] || fail "the consumer against /usr printed: $out_deb"
pcpath="$mlib/pkgconfig:/usr/share/pkgconfig"
[ "$(clean PKG_CONFIG_LIBDIR="$pcpath" pkg-config --variable=libdir libqel)" == "$mlib" ] || fail "libqel.pc names another libdir"
flags=$(clean PKG_CONFIG_LIBDIR="$pcpath" pkg-config --cflags --libs libqel)
clean g++ -std=c++20 -O1 "$ROOT/examples/consumer/qel_consumer.cpp" $flags -o "$work/qel_consumer_deb_pc"
out_deb_pc=$(clean "$work/qel_consumer_deb_pc" "$pty") || fail "the pkg-config consumer against /usr failed: $out_deb_pc"
[ "$out_deb_pc" == "$out" ] || fail "the pkg-config consumer against /usr printed: $out_deb_pc"
loaded=$(ldd "$work/qel_consumer_deb_pc" | sed -n 's/^[[:space:]]*libqel\.so\.1 => \([^ ]*\) .*/\1/p')
[ -n "$loaded" ] && [ "$(readlink -f "$loaded")" == "$(readlink -f "$mlib/libqel.so.1")" ] ||
  fail "the consumer loads libqel.so.1 from ${loaded:-nowhere}, not $mlib"
echo "install-test: installed packages: module $mod; consumers (find_package, pkg-config $flags): $out_deb"
stop_board

run_dpkg --purge "${packages[@]}" || fail "dpkg --purge failed"
dpkg_installed=""
for p in "${packages[@]}"; do
  if known "$p"; then fail "$p is still known to dpkg after the purge"; fi
done
# What is left: only folders that other installed packages own too.
while IFS= read -r f; do
  if [ -L "$f" ] || { [ -e "$f" ] && [ ! -d "$f" ]; }; then fail "$f is left after the purge"; fi
  if [ -d "$f" ] && ! dpkg-query -S "$f" >/dev/null 2>&1; then fail "the folder $f is left after the purge"; fi
done < <(sort -u "$work/deb.list")
for lib in libvorn.so libqel.so; do
  if /sbin/ldconfig -p | grep -F "$lib"; then fail "the loader's cache still lists $lib after the purge"; fi
done
if (cd "$work" && env -i /usr/bin/python3 -c 'import pylibqel' 2>/dev/null); then
  fail "pylibqel is still importable after the purge"
fi
echo "install-test: packages purged, nothing left"
echo "install-test: passed"
