#!/usr/bin/env bash
# Cross-builds the daemon, the plug-ins and the unit tests for the aarch64 appliance with
# Debian's cross compiler, then runs the unit tests under qemu-aarch64. Installs the cross
# toolchain and the arm64 -dev packages when missing. Prints the stripped daemon's size.
#   --no-tests    builds only what the package holds (daemon, tools, plug-ins), runs no tests
#   --build-only  builds what the package holds and the unit tests, runs no tests (the test
#                 command runs them later)
#   --run-only    runs the unit tests of an earlier build
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}
case $mode in
  all | --no-tests | --build-only | --run-only) ;;
  *) echo "usage: cross-aarch64.sh [--no-tests | --build-only | --run-only]" >&2; exit 2 ;;
esac
# Tests that exec an aarch64 program (a second program, or the test itself for a threadsafe
# death test): qemu-user cannot start it without binfmt_misc.
skip=$(paste -sd'|' scripts/aarch64-qemu-skip.txt)
run_tests() {
  ctest --test-dir build/aarch64/src --output-on-failure -j "$(nproc)" --timeout 120 -E "$skip"
}
if [ "$mode" = --run-only ]; then
  run_tests
  exit
fi
# logrotate and file: the package check (scripts/check-package.sh) runs them on this machine.
pkgs=(g++-aarch64-linux-gnu qemu-user logrotate file libcjson-dev:arm64 libpaho-mqtt-dev:arm64
      libhiredis-dev:arm64 libsqlite3-dev:arm64 libcurl4-openssl-dev:arm64 libssl-dev:arm64
      libgtest-dev:arm64 libgmock-dev:arm64 libstdc++6:arm64)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  dpkg --print-foreign-architectures | grep -qx arm64 || $sudo dpkg --add-architecture arm64
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
source scripts/ccache.sh
bash scripts/setup.sh   # host tools the unit tests start (mosquitto, openssl, ...)
source scripts/preset-tree.sh
preset_tree aarch64
cmake --preset aarch64 >/dev/null
if [ "$mode" != --no-tests ]; then
  cmake --build --preset aarch64 -j "$(nproc)" --target tavo_package_bins tavo_unit_tests
else
  cmake --build --preset aarch64 -j "$(nproc)" --target tavo_package_bins
fi
daemon=build/aarch64/src/host/tavo_hc_demo_tavo
aarch64-linux-gnu-strip -o build/aarch64/tavo_hc_demo_tavo.stripped "$daemon"
file -b "$daemon" | cut -d, -f1-2
echo "stripped daemon: $(stat -c %s build/aarch64/tavo_hc_demo_tavo.stripped) bytes"
[ "$mode" = all ] || exit 0
# Unit tests only (their executables live beside the modules under src/), under qemu.
run_tests
echo "stripped daemon: $(stat -c %s build/aarch64/tavo_hc_demo_tavo.stripped) bytes"
