#!/usr/bin/env bash
# The main job: installs what is missing, builds, makes (or reuses) a sandbox root in ./sandbox,
# starts the sandbox's mosquitto and redis-server on private loopback ports, and runs the host
# daemon in the foreground with its log on the terminal. Ctrl-C stops everything it started.
#
#   bash scripts/run.sh            # TAVO_SANDBOX=/some/dir to put the sandbox elsewhere
#   bash scripts/run.sh --fresh    # throw the old sandbox away first (a first start again)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
bash scripts/setup.sh
bash scripts/build.sh default

root=${TAVO_SANDBOX:-$top/sandbox}
if [ "${1:-}" = "--fresh" ]; then rm -rf "$root"; fi
export TAVO_PLUGIN_DIR=$top/build/default/plugins
bash tools/sandbox/make-sandbox "$root" >/dev/null
export TAVO_ROOT=$root
export TAVO_MQTT_PORT=${TAVO_MQTT_PORT:-18830}
export TAVO_REDIS_PORT=${TAVO_REDIS_PORT:-16379}
export TAVO_MQTT_HOST=127.0.0.1 TAVO_REDIS_HOST=127.0.0.1

pids=()
cleanup() {
  trap - INT TERM EXIT
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "$root"/run/*.pid; do [ -s "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; rm -f "$f"; done
  wait 2>/dev/null || true
  echo; echo "run: stopped the host, its broker and Redis. The sandbox stays in $root"
}
trap cleanup INT TERM EXIT

# The daemon copies the broker and Redis configuration from /etc into
# /data/homeassistant/configs and restarts the services through systemctl; the sandbox's
# systemctl stand-in re-reads the password file (SIGHUP) or runs run/redis.restart.
grep -q '^listener ' "$root/etc/mosquitto.conf" || echo "listener $TAVO_MQTT_PORT 127.0.0.1" >>"$root/etc/mosquitto.conf"
grep -q '^port ' "$root/etc/redis.conf" || echo "port $TAVO_REDIS_PORT" >>"$root/etc/redis.conf"
touch "$root/data/homeassistant/configs/mqtt_passwd"
chmod 0700 "$root/data/homeassistant/configs/mqtt_passwd"

start_mosquitto() {
  local conf="$root/data/homeassistant/configs/mosquitto.conf"
  [ -f "$conf" ] || conf="$root/etc/mosquitto.conf"
  mosquitto -c "$conf" >>"$root/var/mosquitto.log" 2>&1 &
  echo $! >"$root/run/mosquitto.pid"
}
start_redis() {
  local conf="$root/data/homeassistant/configs/redis.conf"
  [ -f "$conf" ] || conf="$root/etc/redis.conf"
  redis-server "$conf" >>"$root/var/redis.log" 2>&1 &
  echo $! >"$root/run/redis.pid"
}
cat >"$root/run/redis.restart" <<RESTART
#!/usr/bin/env bash
# called by the sandbox's "systemctl restart redis"
p=\$(cat "$root/run/redis.pid" 2>/dev/null) && kill "\$p" 2>/dev/null && sleep 0.3
conf="$root/data/homeassistant/configs/redis.conf"; [ -f "\$conf" ] || conf="$root/etc/redis.conf"
setsid redis-server "\$conf" >>"$root/var/redis.log" 2>&1 </dev/null &
echo \$! >"$root/run/redis.pid"
RESTART
chmod +x "$root/run/redis.restart"
start_mosquitto
start_redis
if [ -x build/default/tools/eventbus-broker/tavo-eventbus-broker ]; then
  build/default/tools/eventbus-broker/tavo-eventbus-broker "$root/data/homeassistant/select.sock" \
    >>"$root/var/eventbus.log" 2>&1 &
  pids+=($!)
fi

daemon=build/default/src/core/tavo_hc_demo_tavo
cat <<INFO
==============================================================================
 tavo host in a sandbox
   sandbox root : $root   (the appliance's /data, /etc, /dev, ... live here)
   local broker : mosquitto on 127.0.0.1:$TAVO_MQTT_PORT (log: $root/var/mosquitto.log)
   redis        : 127.0.0.1:$TAVO_REDIS_PORT (log: $root/var/redis.log)
   parameters   : $root/data/homeassistant/data/tavo_params.json
   machine calls: $root/var/calls.log (reboot, systemctl, ifconfig, ... are stand-ins)
 What you can do now:
   - watch the host's log below; Ctrl-C stops the host and everything started here
   - in another terminal: cat $root/data/homeassistant/data/tavo_params.json
   - tail -f $root/var/calls.log   to see the commands the host issued
   - bash scripts/run.sh --fresh   to start over as a brand-new appliance
==============================================================================
INFO
"$daemon" &
pids+=($!)
wait "${pids[-1]}"
