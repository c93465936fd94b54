#!/usr/bin/env bash
# Builds the Debian packages of a built build folder:
#
#   bash packaging/debian/build-debs.sh <build folder> <output folder>
#   (or: cmake --build <build folder> --target deb)
#
# The packages come from two sources, each with its control file, changelog
# and version (the version of the library its packages ship): libvorn
# (debian/libvorn/: libvorn1, libvorn-dev) and qel (debian/qel/: libqel1,
# libqel-dev, python3-pylibqel, qel-tools). For each package (an install
# component of the same name, laid out for /usr by packaging/CMakeLists.txt)
# it
#   - stages the component with `cmake --install --component <package>
#     --prefix /usr` and strips its programs and libraries;
#   - adds /usr/share/doc/<package>/copyright and changelog.Debian.gz, and for
#     qel-tools the manual page of simboard (help2man, from `simboard --help`);
#   - sets the permissions Debian expects (directories 0755, files 0644,
#     programs 0755) whatever the umask;
#   - for the library packages, writes DEBIAN/shlibs (so that packages built
#     against them depend on "libX1 (>= version)") and DEBIAN/triggers
#     ("activate-noawait ldconfig": no maintainer scripts);
#   - computes Depends with dpkg-shlibdeps (our own libraries resolve through
#     the shlibs files above) and writes DEBIAN/control with dpkg-gencontrol
#     and DEBIAN/md5sums;
#   - builds <package>_<version>_<arch>.deb with dpkg-deb, files owned by root.
# Needs dpkg-dev and help2man (scripts/install-deps.sh installs both).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 <build folder> <output folder>" >&2; exit 2; }
BUILD=$(cd "$1" && pwd)
mkdir -p "$2"
OUT=$(cd "$2" && pwd)
conf="$BUILD/packaging/debian"
[ -f "$conf/build.conf" ] || { echo "build-debs: $BUILD is not a configured build folder of this project" >&2; exit 1; }
# shellcheck source=/dev/null
source "$conf/build.conf"
for tool in dpkg-deb dpkg-gencontrol dpkg-shlibdeps help2man; do
  command -v "$tool" >/dev/null || { echo "build-debs: $tool is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# $work/<source>/debian/ holds each source's control file, changelog and
# package trees, as dpkg-gencontrol expects them.
QEL_DEB_PACKAGES=""
declare -A source_of
for src in $QEL_DEB_SOURCES; do
  mkdir -p "$work/$src/debian"
  cp "$conf/$src/control" "$conf/$src/changelog" "$work/$src/debian/"
  packages_var="QEL_DEB_PACKAGES_$src"
  for pkg in ${!packages_var}; do
    source_of[$pkg]=$src
    QEL_DEB_PACKAGES+="$pkg "
  done
done
version_of() { local v="QEL_DEB_VERSION_${source_of[$1]}"; echo "${!v}"; }
root_of() { echo "$work/${source_of[$1]}/debian/$1"; }
# Reproducible time stamps (manual page, gzip headers): the date of the
# package's changelog.
changelog_date() { date -d "$(sed -n 's/^ -- .*>  //p' "$work/${source_of[$1]}/debian/changelog" | sed -n 1p)" +%s; }

gz() { gzip -9nf "$1"; touch -d "@$SOURCE_DATE_EPOCH" "$1.gz"; }

for pkg in $QEL_DEB_PACKAGES; do
  root=$(root_of "$pkg")
  SOURCE_DATE_EPOCH=$(changelog_date "$pkg")
  export SOURCE_DATE_EPOCH
  mkdir -p "$root"
  DESTDIR="$root" cmake --install "$BUILD" --component "$pkg" --prefix /usr >"$work/$pkg.install.log" ||
    { cat "$work/$pkg.install.log" >&2; exit 1; }
  # Stripped as Debian strips: no symbol table, no compiler notes; the
  # dynamic symbols of the libraries stay.
  while IFS= read -r f; do
    readelf -h "$f" >/dev/null 2>&1 || continue
    case "$f" in
      */bin/*) strip --remove-section=.comment --remove-section=.note "$f" ;;
      *) strip --remove-section=.comment --remove-section=.note --strip-unneeded "$f" ;;
    esac
  done < <(find "$root" -type f)
  doc="$root/usr/share/doc/$pkg"
  mkdir -p "$doc"
  cp "$conf/copyright" "$doc/copyright"
  cp "$work/${source_of[$pkg]}/debian/changelog" "$doc/changelog.Debian"
  gz "$doc/changelog.Debian"
  if [ -x "$root/usr/bin/simboard" ]; then
    mkdir -p "$root/usr/share/man/man1"
    help2man --no-info --version-string="$(version_of "$pkg" | sed 's/-[^-]*$//')" \
      --name="serve a simulated QEL time-to-digital converter board" \
      --output="$root/usr/share/man/man1/simboard.1" "$root/usr/bin/simboard"
    gz "$root/usr/share/man/man1/simboard.1"
  fi
  find "$root" -type d -exec chmod 0755 {} +
  find "$root" -type f -exec chmod 0644 {} +
  if [ -d "$root/usr/bin" ]; then find "$root/usr/bin" -type f -exec chmod 0755 {} +; fi
  mkdir -p "$root/DEBIAN"
done

# Library packages: shlibs and the ldconfig trigger.
for pkg in $QEL_DEB_PACKAGES; do
  root=$(root_of "$pkg")
  upstream=$(version_of "$pkg" | sed 's/-[^-]*$//')
  shlibs=""
  while IFS= read -r lib; do
    soname=$(objdump -p "$lib" | sed -n 's/^ *SONAME *//p')
    [[ "$soname" =~ ^(.+)\.so\.([0-9]+)$ ]] || { echo "build-debs: $lib has no SONAME of the form name.so.N" >&2; exit 1; }
    shlibs+="${BASH_REMATCH[1]} ${BASH_REMATCH[2]} $pkg (>= $upstream)"$'\n'
  done < <(find "$root/usr/$QEL_DEB_LIBDIR" -maxdepth 1 -type f -name 'lib*.so.*' 2>/dev/null | sort)
  if [ -n "$shlibs" ]; then
    printf '%s' "$shlibs" >"$root/DEBIAN/shlibs"
    echo "activate-noawait ldconfig" >"$root/DEBIAN/triggers"
  fi
done

# Dependencies, control file, checksums, package.
search=()
for pkg in $QEL_DEB_PACKAGES; do
  if [ -d "$(root_of "$pkg")/usr/$QEL_DEB_LIBDIR" ]; then search+=("-l$(root_of "$pkg")/usr/$QEL_DEB_LIBDIR"); fi
done
for pkg in $QEL_DEB_PACKAGES; do
  root=$(root_of "$pkg")
  srcdir="$work/${source_of[$pkg]}"
  elves=()
  while IFS= read -r f; do
    if readelf -h "$f" >/dev/null 2>&1; then elves+=("$f"); fi
  done < <(find "$root/usr" -type f | sort)
  : >"$srcdir/debian/$pkg.substvars"
  if [ ${#elves[@]} -gt 0 ]; then
    (cd "$srcdir" && dpkg-shlibdeps -T"debian/$pkg.substvars" "${search[@]}" "${elves[@]#"$srcdir"/}") \
      2>"$work/$pkg.shlibdeps.log" || { cat "$work/$pkg.shlibdeps.log" >&2; exit 1; }
  fi
  (cd "$srcdir" && dpkg-gencontrol -p"$pkg" -P"debian/$pkg" -T"debian/$pkg.substvars")
  (cd "$root" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | LC_ALL=C sort -z | xargs -0r md5sum) \
    >"$root/DEBIAN/md5sums"
  chmod 0644 "$root/DEBIAN/"*
  dpkg-deb --root-owner-group -Zxz --build "$root" "$OUT" >/dev/null
done
ls "$OUT"/*.deb | sed 's/^/build-debs: /'
