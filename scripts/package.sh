#!/usr/bin/env bash
# package.sh [--no-tests | --no-build] — builds the host's Debian package for the arm64 appliance:
#   1. cross-builds with scripts/cross-aarch64.sh (Debian's cross compiler and arm64 -dev
#      packages; the unit tests run under qemu-aarch64 unless --no-tests; --no-build packages an
#      earlier cross build as it stands),
#   2. stages the stripped daemon, the tools, the plug-ins and the files of deploy/,
#   3. makes build/aarch64/tavo-host_<version>_arm64.deb with dpkg-deb,
#   4. checks it with scripts/check-package.sh (scratch root, files, units).
set -euo pipefail
cd "$(dirname "$0")/.."
case ${1:-} in
  "") bash scripts/cross-aarch64.sh ;;
  --no-tests) bash scripts/cross-aarch64.sh --no-tests ;;
  --no-build) ;;
  *) echo "usage: package.sh [--no-tests | --no-build]" >&2; exit 2 ;;
esac

b=build/aarch64
strip=aarch64-linux-gnu-strip
base=$(sed -nE 's/^project\(tavo_host VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
version="$base.$(git rev-list --count HEAD 2>/dev/null || echo 0)"
stage=$b/pkg
rm -rf "$stage"
mkdir -p "$stage/DEBIAN"

put() {  # put SRC DEST MODE
  install -D -m "$3" "$1" "$stage$2"
}
put "$b/src/host/tavo_hc_demo_tavo" /usr/sbin/tavo_hc_demo_tavo 0755
put "$b/tools/tavo-client/tavo-client" /usr/bin/tavo-client 0755
put "$b/tools/eventbus-broker/tavo-eventbus-broker" /usr/bin/tavo-eventbus-broker 0755
for f in usr/sbin/tavo_hc_demo_tavo usr/bin/tavo-client usr/bin/tavo-eventbus-broker; do
  $strip --strip-all "$stage/$f"
done
factory=/usr/share/factory/data/homeassistant
for so in "$b"/plugins/lib*.so; do
  put "$so" "$factory/data/lib/$(basename "$so")" 0644
  $strip --strip-unneeded "$stage$factory/data/lib/$(basename "$so")"
done
put tools/sandbox/mid_config.json "$factory/data/mid_config.json" 0644
put deploy/host.lua "$factory/host.lua" 0644

put deploy/etc/mosquitto.conf /etc/mosquitto.conf 0644
put deploy/etc/redis.conf /etc/redis.conf 0644
put deploy/etc/wpa_supplicant.conf /etc/wpa_supplicant.conf 0600
put deploy/logrotate/tavo-host /etc/logrotate.d/tavo-host 0644
unit=/usr/lib/systemd/system
for f in deploy/systemd/*.service deploy/systemd/*.timer deploy/systemd/*.mount; do
  put "$f" "$unit/$(basename "$f")" 0644
done
for d in mosquitto.service.d redis-server.service.d; do
  put "deploy/systemd/$d/tavo-host.conf" "$unit/$d/tavo-host.conf" 0644
done
put deploy/journald/tavo-host.conf /usr/lib/systemd/journald.conf.d/tavo-host.conf 0644
put deploy/tmpfiles.d/tavo-host.conf /usr/lib/tmpfiles.d/tavo-host.conf 0644
put deploy/libexec/prepare-services /usr/lib/tavo-host/prepare-services 0755
put README.md /usr/share/doc/tavo-host/README.md 0644

# Shared-library dependencies from the arm64 packages the binaries link against.
shlibs=$(cd "$stage" && mkdir -p debian && echo "Source: tavo-host" >debian/control &&
  dpkg-shlibdeps -O -e usr/sbin/tavo_hc_demo_tavo -e usr/bin/tavo-client \
    -e usr/bin/tavo-eventbus-broker $(find usr/share/factory -name '*.so' -printf '-e %p ') \
    2>/dev/null | sed -n 's/^shlibs:Depends=//p'; rm -rf debian)
[ -n "$shlibs" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

cat >"$stage/DEBIAN/control" <<CONTROL
Package: tavo-host
Version: $version
Architecture: arm64
Maintainer: tavo host developers <host@tavo.invalid>
Section: net
Priority: optional
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $shlibs, mosquitto (>= 2.0), redis-server (>= 5:7.0), redis-tools, openssl, net-tools, logrotate, systemd, procps
Recommends: wpasupplicant, udhcpc, ntpsec-ntpdate | ntpdate, fdisk
Description: tavo home-automation host daemon
 The resident control program of the tavo home-automation hub: sub-device
 registry, encrypted LAN and cloud protocol, scenes and schedules, front panel,
 backups and firmware updates. With its systemd unit (watchdog), the local
 broker and Redis configurations and the reference model plug-ins.
CONTROL
printf '%s\n' /etc/mosquitto.conf /etc/redis.conf /etc/logrotate.d/tavo-host /etc/wpa_supplicant.conf \
  >"$stage/DEBIAN/conffiles"

cat >"$stage/DEBIAN/postinst" <<'POSTINST'
#!/bin/sh
set -e
if [ "$1" = configure ] && [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  systemctl enable data-homeassistant-logs.mount tavo-host.service tavo-host-logrotate.timer
  systemctl start data-homeassistant-logs.mount
  systemd-tmpfiles --create /usr/lib/tmpfiles.d/tavo-host.conf
  systemctl restart systemd-journald mosquitto.service redis-server.service
  systemctl start tavo-host-logrotate.timer
  systemctl restart tavo-host.service
elif [ "$1" = configure ]; then
  systemd-tmpfiles --create /usr/lib/tmpfiles.d/tavo-host.conf || true
fi
exit 0
POSTINST
cat >"$stage/DEBIAN/prerm" <<'PRERM'
#!/bin/sh
set -e
if [ "$1" = remove ] && [ -d /run/systemd/system ]; then
  systemctl stop tavo-host.service tavo-host-logrotate.timer tavo-eventbus.service \
    tavo-wpa-supplicant.service || true
  systemctl disable tavo-host.service tavo-host-logrotate.timer tavo-eventbus.service || true
fi
exit 0
PRERM
cat >"$stage/DEBIAN/postrm" <<'POSTRM'
#!/bin/sh
set -e
# The home's data under /data/homeassistant stays, also on purge.
if [ -d /run/systemd/system ]; then systemctl daemon-reload || true; fi
exit 0
POSTRM
chmod 0755 "$stage/DEBIAN/postinst" "$stage/DEBIAN/prerm" "$stage/DEBIAN/postrm"

deb=$b/tavo-host_${version}_arm64.deb
rm -f "$b"/tavo-host_*_arm64.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "package: $deb ($(stat -c %s "$deb") bytes)"
bash scripts/check-package.sh "$deb"
