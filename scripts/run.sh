#!/usr/bin/env bash
# The main job: installs what is missing, builds, makes (or reuses) a sandbox root in ./sandbox,
# starts the sandbox's mosquitto and redis-server on private loopback ports, and runs the host
# daemon in the foreground with its log on the terminal (and in the sandbox's logs/, where the
# appliance keeps it). Ctrl-C stops everything it started.
#
#   bash scripts/run.sh            # TAVO_SANDBOX=/some/dir to put the sandbox elsewhere
#   bash scripts/run.sh --fresh    # throw the old sandbox away first (a first start again)
#   bash scripts/run.sh --no-build # use the build tree as it is (TAVO_BUILD_DIR, default
#                                  # build/default): no package check, no build
#
# Ports (loopback; each variable moves one): TAVO_MQTT_PORT 18830 (local broker),
# TAVO_REDIS_PORT 16379, TAVO_CLOUD_MQTT_PORT 18831 (cloud broker), TAVO_DIS_PORT 18120
# (distribution server), and the host's own TAVO_UDP_PORT 5000 (app), TAVO_UDP_DEV_PORT 5001
# (appliances), TAVO_TCP_PORT 1813 (sub-devices). One run per sandbox: a second one is refused.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

fresh=0 build=1
for a in "$@"; do
  case $a in
    --fresh) fresh=1 ;;
    --no-build) build=0 ;;
    -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run: unknown argument '$a' (--help lists them)" >&2; exit 2 ;;
  esac
done

root=${TAVO_SANDBOX:-$top/sandbox}
mkdir -p "$root"
root=$(cd "$root" && pwd)
# The sandbox directory itself is the lock: it survives --fresh, and no service started here
# inherits it (every child gets 9>&-).
exec 9<"$root"
if ! flock -n 9; then
  other=$(cat "$root/run/run.owner" 2>/dev/null || echo "?")
  echo "run: the sandbox $root is in use by another run (pid $other): stop that one first," \
    "or give this one its own TAVO_SANDBOX=/other/dir and ports (see --help)" >&2
  exit 1
fi

if [ $build = 1 ]; then
  bash scripts/setup.sh 9>&-
  bash scripts/build.sh default 9>&-
fi

if [ $fresh = 1 ]; then find "$root" -mindepth 1 -maxdepth 1 -exec rm -rf {} +; fi
b=${TAVO_BUILD_DIR:-$top/build/default}
[ -x "$b/src/host/tavo_hc_demo_tavo" ] || { echo "run: no daemon built in $b" >&2; exit 1; }
export TAVO_PLUGIN_DIR=$b/plugins
bash tools/sandbox/make-sandbox "$root" >/dev/null
echo $$ >"$root/run/run.owner"
export TAVO_ROOT=$root
export TAVO_MQTT_PORT=${TAVO_MQTT_PORT:-18830}
export TAVO_REDIS_PORT=${TAVO_REDIS_PORT:-16379}
export TAVO_MQTT_HOST=127.0.0.1 TAVO_REDIS_HOST=127.0.0.1

daemon_pid= sim_pid=
# Runs on every way out (Ctrl-C, SIGTERM, the daemon's end, a failed step): nothing in here may
# end the script early, so each started process is stopped even when another already ended.
cleanup() {
  local rc=$?
  set +e
  trap - INT TERM EXIT
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2>/dev/null
    for _ in $(seq 1 60); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$daemon_pid" 2>/dev/null
  fi
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  bash tools/sandbox/stop-services "$root" 9>&-
  rm -f "$root/run/run.owner"
  wait 2>/dev/null
  echo; echo "run: stopped the host, its broker and Redis. The sandbox stays in $root"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
export TAVO_EVENTBUS_BROKER=$b/tools/eventbus-broker/tavo-eventbus-broker
# the cloud: a distribution server and a second broker, and the host asks that server
export TAVO_CLOUD_DISPATCH=$b/tools/cloud-dispatch/tavo-cloud-dispatch
export TAVO_CLOUD_MQTT_PORT=${TAVO_CLOUD_MQTT_PORT:-18831} TAVO_DIS_PORT=${TAVO_DIS_PORT:-18120}
export TAVO_DIS_HOST=127.0.0.1
bash tools/sandbox/start-services "$root" 9>&-

# the lighting module: a simulator on a pty linked at the sandbox's /dev/ttyS5, one light at 12
"$b/tools/lumaset-sim/lumaset-sim" --link "$root/dev/ttyS5" \
  --control "$root/run/lumaset-sim.ctl" --log "$root/var/lumaset-sim.log" --light 12:46745:on \
  9>&- &
sim_pid=$!
echo "$sim_pid" >"$root/run/lumaset-sim.pid"
for _ in $(seq 1 50); do [ -e "$root/dev/ttyS5" ] && break; sleep 0.1; done

daemon=$b/src/host/tavo_hc_demo_tavo
log=$root/data/homeassistant/logs/tavo_hc_demo_tavo.log
cat <<INFO
==============================================================================
 tavo host in a sandbox
   sandbox root : $root   (the appliance's /data, /etc, /dev, ... live here)
   local broker : mosquitto on 127.0.0.1:$TAVO_MQTT_PORT (log: $root/var/mosquitto.log)
   redis        : 127.0.0.1:$TAVO_REDIS_PORT (log: $root/var/redis.log)
   cloud        : broker 127.0.0.1:$TAVO_CLOUD_MQTT_PORT (cloud / cloud-secret), distribution
                  server 127.0.0.1:$TAVO_DIS_PORT (log: $root/var/cloud-dispatch.log)
   host ports   : UDP ${TAVO_UDP_PORT:-5000} (app), UDP ${TAVO_UDP_DEV_PORT:-5001} (appliances), TCP ${TAVO_TCP_PORT:-1813} (sub-devices)
   host log     : this terminal and $log
   parameters   : $root/data/homeassistant/data/tavo_params.json
   machine calls: $root/var/calls.log (reboot, systemctl, ifconfig, ... are stand-ins)
   lighting     : lumaset-sim behind $root/dev/ttyS5 (frames: $root/var/lumaset-sim.log)
 What you can do now:
   - watch the host's log below; Ctrl-C stops the host and everything started here
   - $b/tools/tavo-status/tavo-status   the host's state in short (watch: events)
   - tail -f $root/var/calls.log   to see the commands the host issued
   - echo 'mdata 12' >$root/run/lumaset-sim.ctl   a light reports (lumaset-sim --help)
   - mosquitto_sub -p $TAVO_CLOUD_MQTT_PORT -u cloud -P cloud-secret -v -t '#'   the cloud's view
     (README: "Playing the cloud")
   - bash scripts/run.sh --fresh   to start over as a brand-new appliance
==============================================================================
INFO
# The log also goes where the appliance writes it, so its rotation and upload run here too.
"$daemon" 9>&- > >(exec 9>&-; tee -a "$log") 2>&1 &
daemon_pid=$!
rc=0
wait "$daemon_pid" || rc=$?
daemon_pid=
exit "$rc"
