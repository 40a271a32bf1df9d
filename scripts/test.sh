#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test — the unit and
# integration suites, then the same under AddressSanitizer/UndefinedBehaviorSanitizer, then short
# fuzz runs, then the aarch64 stage (the arm64 package and its check, the cross-built unit tests
# under qemu) — inside a private network namespace where only loopback exists.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage.sh
mkdir -p build
export TAVO_STAGES=$PWD/build/stages.txt
: >"$TAVO_STAGES"
stage setup
bash scripts/setup.sh
source scripts/ccache.sh
bash scripts/build.sh default
bash scripts/build.sh asan
# ThreadSanitizer: every suite but the integration ones (a suite added later is in the set
# without a word), and the two integration suites run under it with the daemon, tools and
# simulators they start
bash scripts/build.sh tsan tavo_unit_tests test_journeys test_stall_matrix
bash scripts/build.sh fuzz tavo_fuzz_targets
# The appliance build: Debian's cross compiler and the arm64 libraries (installed when missing).
stage build aarch64
bash scripts/cross-aarch64.sh --build-only

# A second wall against stray traffic: only lo exists in the namespace.
if unshare -n true 2>/dev/null; then
  exec unshare -n bash -c 'ip link set lo up && exec bash scripts/run-tests.sh'
fi
echo "test: cannot create a network namespace here; running on the host's loopback" >&2
exec bash scripts/run-tests.sh
