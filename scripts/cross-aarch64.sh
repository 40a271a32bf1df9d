#!/usr/bin/env bash
# Cross-builds the daemon, the plug-ins and the unit tests for the aarch64 appliance with
# Debian's cross compiler, then runs the unit tests under qemu-aarch64. Installs the cross
# toolchain and the arm64 -dev packages when missing. Prints the stripped daemon's size.
set -euo pipefail
cd "$(dirname "$0")/.."
pkgs=(g++-aarch64-linux-gnu qemu-user libcjson-dev:arm64 libpaho-mqtt-dev:arm64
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
bash scripts/setup.sh   # host tools the unit tests start (mosquitto, openssl, ...)
cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64 -j "$(nproc)"
daemon=build/aarch64/src/host/tavo_hc_demo_tavo
aarch64-linux-gnu-strip -o build/aarch64/tavo_hc_demo_tavo.stripped "$daemon"
file -b "$daemon" | cut -d, -f1-2
echo "stripped daemon: $(stat -c %s build/aarch64/tavo_hc_demo_tavo.stripped) bytes"
# Unit tests only (their executables live beside the modules under src/), under qemu. The kill
# test execs a second aarch64 program, which qemu-user cannot start without binfmt_misc.
ctest --test-dir build/aarch64/src --output-on-failure -j "$(nproc)" --timeout 120 \
  -E 'Flash.KilledSaverNeverBreaksTheFileNorLosesACompletedSave'
echo "stripped daemon: $(stat -c %s build/aarch64/tavo_hc_demo_tavo.stripped) bytes"
