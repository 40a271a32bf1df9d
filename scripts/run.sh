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

cleanup() {
  trap - INT TERM EXIT
  [ -n "${daemon_pid:-}" ] && kill "$daemon_pid" 2>/dev/null
  [ -n "${sim_pid:-}" ] && kill "$sim_pid" 2>/dev/null
  bash tools/sandbox/stop-services "$root"
  wait 2>/dev/null || true
  echo; echo "run: stopped the host, its broker and Redis. The sandbox stays in $root"
}
trap cleanup INT TERM EXIT
export TAVO_EVENTBUS_BROKER=$top/build/default/tools/eventbus-broker/tavo-eventbus-broker
# the cloud: a distribution server and a second broker, and the host asks that server
export TAVO_CLOUD_DISPATCH=$top/build/default/tools/cloud-dispatch/tavo-cloud-dispatch
export TAVO_CLOUD_MQTT_PORT=${TAVO_CLOUD_MQTT_PORT:-18831} TAVO_DIS_PORT=${TAVO_DIS_PORT:-18120}
export TAVO_DIS_HOST=127.0.0.1
bash tools/sandbox/start-services "$root"

# the lighting module: a simulator on a pty linked at the sandbox's /dev/ttyS5, one light at 12
build/default/tools/lumaset-sim/lumaset-sim --link "$root/dev/ttyS5" \
  --control "$root/run/lumaset-sim.ctl" --log "$root/var/lumaset-sim.log" --light 12:46745:on &
sim_pid=$!
for _ in $(seq 1 50); do [ -e "$root/dev/ttyS5" ] && break; sleep 0.1; done

daemon=build/default/src/host/tavo_hc_demo_tavo
cat <<INFO
==============================================================================
 tavo host in a sandbox
   sandbox root : $root   (the appliance's /data, /etc, /dev, ... live here)
   local broker : mosquitto on 127.0.0.1:$TAVO_MQTT_PORT (log: $root/var/mosquitto.log)
   redis        : 127.0.0.1:$TAVO_REDIS_PORT (log: $root/var/redis.log)
   cloud        : broker 127.0.0.1:$TAVO_CLOUD_MQTT_PORT (cloud / cloud-secret), distribution
                  server 127.0.0.1:$TAVO_DIS_PORT (log: $root/var/cloud-dispatch.log)
   parameters   : $root/data/homeassistant/data/tavo_params.json
   machine calls: $root/var/calls.log (reboot, systemctl, ifconfig, ... are stand-ins)
   lighting     : lumaset-sim behind $root/dev/ttyS5 (frames: $root/var/lumaset-sim.log)
 What you can do now:
   - watch the host's log below; Ctrl-C stops the host and everything started here
   - in another terminal: cat $root/data/homeassistant/data/tavo_params.json
   - tail -f $root/var/calls.log   to see the commands the host issued
   - echo 'mdata 12' >$root/run/lumaset-sim.ctl   a light reports (lumaset-sim --help)
   - mosquitto_sub -p $TAVO_CLOUD_MQTT_PORT -u cloud -P cloud-secret -v -t '#'   the cloud's view
     (README: "Playing the cloud")
   - bash scripts/run.sh --fresh   to start over as a brand-new appliance
==============================================================================
INFO
"$daemon" &
daemon_pid=$!
wait "$daemon_pid"
