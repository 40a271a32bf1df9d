#!/usr/bin/env bash
# build.sh [PRESET] — configures and builds one CMake preset (default: "default").
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
source scripts/ccache.sh
echo "== build $preset ($(date +%T))"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
