#!/usr/bin/env bash
# Installs the Debian packages the build, the sandbox and the tests need, when any is missing.
# Works as root without a terminal; uses sudo when run as another user.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev
      libcjson-dev libpaho-mqtt-dev libhiredis-dev libsqlite3-dev libcurl4-openssl-dev libssl-dev
      googletest libgtest-dev libgmock-dev libbenchmark-dev
      mosquitto mosquitto-clients redis-server redis-tools logrotate ccache
      iproute2 util-linux openssl coreutils procps python3 jq
      wpasupplicant  # its wpa_supplicant lets systemd-analyze verify the Wi-Fi unit
      systemd)  # systemd-analyze: the package check verifies and scores the units
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Debian starts the servers it installs; the sandbox and the tests run their own.
for svc in mosquitto redis-server; do
  if command -v systemctl >/dev/null && systemctl is-active --quiet "$svc" 2>/dev/null; then
    $sudo systemctl stop "$svc" || true
  fi
done
