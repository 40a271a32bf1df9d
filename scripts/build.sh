#!/usr/bin/env bash
# build.sh [PRESET [TARGET...]] — configures and builds one CMake preset (default: "default"),
# all of it or the targets named.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
source scripts/ccache.sh
source scripts/stage.sh
stage build "$preset"
cmake --preset "$preset" >/dev/null
shift || true
cmake --build --preset "$preset" -j "$(nproc)" ${1:+--target "$@"}
