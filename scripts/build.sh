#!/usr/bin/env bash
# Fresh machine to running demo: installs the Debian packages, configures and
# builds the project in build/ (through ccache, see scripts/ccache-env.sh),
# then runs the demo against the simulated board.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/ccache-env.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${CCACHE_CMAKE[@]}"
cmake --build build
if [ -x scripts/demo.sh ]; then
  bash scripts/demo.sh build
fi
