#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Only asks
# apt when something is missing, so a second run installs nothing.
#   bash scripts/install-deps.sh              build and test
#   bash scripts/install-deps.sh --examples   what only the examples need
#                                             (scripts/snippets.sh)
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config clang libclang-rt-14-dev ccache
  libasio-dev libisal-dev libspdlog-dev libfmt-dev libftdi1-dev libusb-1.0-0-dev
  # python3-numpy: also a run-time dependency of the Python module (its arrays).
  pybind11-dev python3-dev python3-pytest python3-numpy
  libgtest-dev libgmock-dev libbenchmark-dev
  # The Debian packages (packaging/debian/build-debs.sh): dpkg-shlibdeps and
  # dpkg-gencontrol, and simboard's manual page from its --help.
  dpkg-dev help2man
)

# The plotting examples (examples/plots.py, examples/measurement_plots.py),
# and the recording measured in parts on Dask's distributed scheduler
# (examples/measure_parts_dask.py).
EXAMPLE_PACKAGES=(python3-matplotlib python3-dask python3-distributed)
if [ "${1:-}" = "--examples" ]; then PACKAGES=("${EXAMPLE_PACKAGES[@]}"); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
