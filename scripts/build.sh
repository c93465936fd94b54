#!/usr/bin/env bash
# Fresh machine to running demo: installs the Debian packages, configures and
# builds the project in build/, then runs the demo against the simulated board.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
if [ -x scripts/demo.sh ]; then
  bash scripts/demo.sh build
fi
