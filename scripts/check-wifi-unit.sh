#!/usr/bin/env bash
# check-wifi-unit.sh UNIT_DIR — the supplicant's unit beside the host's: ordered before the host,
# and neither unit ties the supplicant's stop (or start) to the host's, so a host stop, restart or
# upgrade leaves Wi-Fi up. With systemd-analyze present, both units verify clean (a missing host
# program is not counted: the package carries it). Prints what is wrong; non-zero when anything is.
set -euo pipefail
ud=${1:?usage: check-wifi-unit.sh UNIT_DIR}
wifi=$ud/tavo-wpa-supplicant.service host=$ud/tavo-host.service
fails=0
bad() { echo "wifi unit: $*" >&2; fails=$((fails + 1)); }
[ -f "$wifi" ] || { bad "no $wifi"; exit 1; }
[ -f "$host" ] || { bad "no $host"; exit 1; }
tie='^(PartOf|BindsTo|Requires|Requisite|Upholds|PropagatesStopTo|StopPropagatedFrom|PropagatesReloadTo|ReloadPropagatedFrom)='
grep -Eq "${tie}.*tavo-host\.service" "$wifi" && bad "tavo-wpa-supplicant.service is tied to the host"
grep -Eq "${tie}.*tavo-wpa-supplicant\.service" "$host" && bad "tavo-host.service ties the supplicant to itself"
grep -Eq '^Before=.*\btavo-host\.service\b' "$wifi" || bad "not ordered before tavo-host.service"
grep -Eq '^ExecStart=/[^ ]*wpa_supplicant .*-c /etc/wpa_supplicant\.conf' "$wifi" ||
  bad "does not run wpa_supplicant with /etc/wpa_supplicant.conf"
grep -Eq '^ExecStart=.* -B( |$)' "$wifi" && bad "wpa_supplicant forks away from its unit (-B)"
if command -v systemd-analyze >/dev/null; then
  out=$(cd "$ud" && SYSTEMD_UNIT_PATH="$ud:" systemd-analyze verify --man=no \
    tavo-wpa-supplicant.service tavo-host.service 2>&1 |
    grep -v 'Command /usr/sbin/tavo_hc_demo_tavo is not executable' || true)
  [ -z "$out" ] || bad "systemd-analyze verify: $out"
else
  echo "wifi unit: systemd-analyze not available here; not verified"
fi
[ $fails -eq 0 ] && echo "wifi unit: ok"
exit $((fails > 0))
