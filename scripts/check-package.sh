#!/usr/bin/env bash
# check-package.sh DEB — checks the host's arm64 package without installing it on this machine:
# unpacks it into a scratch root (dpkg -x), checks that every file is in place with its mode, that
# the programs are stripped aarch64 executables, that the units pass systemd-analyze verify and
# that the host's unit scores at most 5.0 in systemd-analyze security (where systemd-analyze
# exists), that the tmpfiles rules lay out the appliance's directories and factory
# files in the scratch root, and that the logrotate rules parse. Prints the stripped daemon's size.
set -euo pipefail
deb=${1:?usage: check-package.sh DEB}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fails=0
bad() { echo "check: FAILED: $*" >&2; fails=$((fails + 1)); }

[ "$(dpkg-deb --field "$deb" Package)" = tavo-host ] || bad "package name"
[ "$(dpkg-deb --field "$deb" Architecture)" = arm64 ] || bad "architecture"
dpkg-deb --field "$deb" Depends | grep -q 'libc6' || bad "no shared-library dependencies"
dpkg -x "$deb" "$scratch"
dpkg-deb --control "$deb" "$scratch/DEBIAN"

# path mode [elf]
expected=(
  "usr/sbin/tavo_hc_demo_tavo 755 elf"
  "usr/bin/tavo-client 755 elf"
  "usr/bin/tavo-eventbus-broker 755 elf"
  "usr/share/factory/data/homeassistant/data/lib/lib60001.so 644 elf"
  "usr/share/factory/data/homeassistant/data/lib/lib46745.so 644 elf"
  "usr/share/factory/data/homeassistant/data/lib/lib47294.so 644 elf"
  "usr/share/factory/data/homeassistant/data/lib/lib50219.so 644 elf"
  "usr/share/factory/data/homeassistant/data/lib/lib58854.so 644 elf"
  "usr/share/factory/data/homeassistant/data/mid_config.json 644"
  "usr/share/factory/data/homeassistant/host.lua 644"
  "etc/mosquitto.conf 644"
  "etc/redis.conf 644"
  "etc/wpa_supplicant.conf 600"
  "etc/logrotate.d/tavo-host 644"
  "usr/lib/systemd/system/tavo-host.service 644"
  "usr/lib/systemd/system/tavo-eventbus.service 644"
  "usr/lib/systemd/system/tavo-wpa-supplicant.service 644"
  "usr/lib/systemd/system/tavo-host-logrotate.service 644"
  "usr/lib/systemd/system/tavo-host-logrotate.timer 644"
  "usr/lib/systemd/system/data-homeassistant-logs.mount 644"
  "usr/lib/systemd/system/mosquitto.service.d/tavo-host.conf 644"
  "usr/lib/systemd/system/redis-server.service.d/tavo-host.conf 644"
  "usr/lib/systemd/journald.conf.d/tavo-host.conf 644"
  "usr/lib/tmpfiles.d/tavo-host.conf 644"
  "usr/lib/tavo-host/prepare-services 755"
  "usr/share/doc/tavo-host/README.md 644"
  "DEBIAN/postinst 755"
  "DEBIAN/prerm 755"
  "DEBIAN/postrm 755"
)
for e in "${expected[@]}"; do
  read -r path mode elf <<<"$e"
  f=$scratch/$path
  if [ ! -f "$f" ]; then bad "missing /$path"; continue; fi
  [ "$(stat -c %a "$f")" = "$mode" ] || bad "/$path has mode $(stat -c %a "$f"), not $mode"
  if [ -n "${elf:-}" ]; then
    kind=$(file -b "$f")
    grep -q 'ARM aarch64' <<<"$kind" || bad "/$path is not an aarch64 program: $kind"
    grep -q 'not stripped' <<<"$kind" && bad "/$path is not stripped"
  fi
  elf=""
done
# Nothing unexpected either (a stray build file would land on every appliance).
count=$(cd "$scratch" && find . -type f ! -path './DEBIAN/*' | wc -l)
[ "$count" -eq $((${#expected[@]} - 3)) ] || bad "$count files in the package, expected $((${#expected[@]} - 3))"
for c in /etc/mosquitto.conf /etc/redis.conf /etc/logrotate.d/tavo-host /etc/wpa_supplicant.conf; do
  grep -qx "$c" "$scratch/DEBIAN/conffiles" || bad "$c is not a conffile"
done
for s in postinst prerm postrm; do sh -n "$scratch/DEBIAN/$s" || bad "$s does not parse"; done
sh -n "$scratch/usr/lib/tavo-host/prepare-services" || bad "prepare-services does not parse"
# Wi-Fi: wpa_cli needs the supplicant's control interface, and the supplicant runs in a unit of
# its own that no stop of the host reaches.
grep -q '^ctrl_interface=' "$scratch/etc/wpa_supplicant.conf" || bad "wpa_supplicant.conf: no ctrl_interface"
bash "$(dirname "$0")/check-wifi-unit.sh" "$scratch/usr/lib/systemd/system" || bad "Wi-Fi unit"

# The units and the drop-ins on the broker's and Redis's units, loaded from the scratch root
# ahead of this machine's units. The programs the units start are arm64 ones in the scratch root:
# a complaint that one is missing here counts only when it is missing there too.
if command -v systemd-analyze >/dev/null; then
  ud=$scratch/usr/lib/systemd/system
  units=("$ud"/*.service "$ud"/*.timer "$ud"/*.mount mosquitto.service redis-server.service)
  out=$(SYSTEMD_UNIT_PATH="$ud:" systemd-analyze verify --man=no "${units[@]}" 2>&1) || true
  left=$(while IFS= read -r line; do
    if [[ $line =~ Command\ (/[^ ]+)\ is\ not\ executable ]] && [ -x "$scratch${BASH_REMATCH[1]}" ]; then
      continue
    fi
    [ -n "$line" ] && echo "$line"
  done <<<"$out")
  if [ -z "$left" ]; then
    echo "check: systemd-analyze verify: ${#units[@]} units clean"
  else
    bad "systemd-analyze verify:"$'\n'"$left"
  fi
  # The host's sandboxing, scored as systemd scores it; above 5.0 fails the check.
  score=$(SYSTEMD_UNIT_PATH="$ud:" systemd-analyze security --offline=yes --no-pager \
    "$ud/tavo-host.service" 2>&1 | sed -n 's/.*Overall exposure level for tavo-host.service: \([0-9.]*\).*/\1/p')
  if [ -z "$score" ]; then
    bad "systemd-analyze security printed no exposure level for tavo-host.service"
  else
    echo "check: tavo-host.service exposure level $score (at most 5.0)"
    awk -v s="$score" 'BEGIN { exit !(s <= 5.0) }' || bad "tavo-host.service exposure level $score is above 5.0"
  fi
else
  echo "check: systemd-analyze not available here; units not verified"
fi

# The directories and factory files the appliance gets at boot (and on install).
if command -v systemd-tmpfiles >/dev/null; then
  systemd-tmpfiles --root="$scratch" --create "$scratch/usr/lib/tmpfiles.d/tavo-host.conf" ||
    bad "systemd-tmpfiles --create"
  for p in data/homeassistant/host.lua data/homeassistant/data/mid_config.json \
           data/homeassistant/data/lib/lib60001.so; do
    cmp -s "$scratch/$p" "$scratch/usr/share/factory/$p" || bad "/$p not copied from the factory files"
  done
  for d in data/homeassistant/configs data/homeassistant/logs/backup data/homeassistant/SoftWDT \
           home/root/backup home/root/restore; do
    [ -d "$scratch/$d" ] || bad "/$d not made"
  done
  [ "$(stat -c %a "$scratch/data/homeassistant/configs")" = 700 ] || bad "configs not private"
fi
if command -v logrotate >/dev/null; then
  logrotate --debug --state "$scratch/logrotate.status" "$scratch/etc/logrotate.d/tavo-host" \
    >/dev/null 2>"$scratch/logrotate.err" || bad "logrotate: $(cat "$scratch/logrotate.err")"
fi

size=$(stat -c %s "$scratch/usr/sbin/tavo_hc_demo_tavo")
goal=$((4 * 1024 * 1024))
echo "check: stripped daemon /usr/sbin/tavo_hc_demo_tavo: $size bytes" \
  "($([ "$size" -lt "$goal" ] && echo "under" || echo "OVER") the 4 MiB goal)"
[ "$size" -lt "$goal" ] || bad "stripped daemon over 4 MiB"
if [ $fails -gt 0 ]; then
  echo "check: $fails failed" >&2
  exit 1
fi
echo "check: package ok ($count files)"
