#!/usr/bin/env bash
# build.sh [PRESET [TARGET...]] — configures and builds one CMake preset (default: "default"),
# all of it or the targets named.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
source scripts/ccache.sh
source scripts/stage.sh
source scripts/preset-tree.sh
stage build "$preset"
preset_tree "$preset"
cmake --preset "$preset" >/dev/null
shift || true
cmake --build --preset "$preset" -j "$(nproc)" ${1:+--target "$@"}
