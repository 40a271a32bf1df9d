#!/usr/bin/env bash
# The appliance's broker and Redis configurations (deploy/etc), the Redis search script
# (deploy/host.lua) and the log rotation (deploy/logrotate) with the real mosquitto, redis-server
# and logrotate, in a scratch root on free loopback
# ports: the servers start from what prepare-services makes before the host's first start, then
# from the copies the host makes (its password added the way the host adds it). Prints "ok: ..."
# per check and exits non-zero at the first failure.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
R=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$R"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; [ -f "$R/log" ] && tail -n 20 "$R/log" >&2; exit 1; }
ok() { echo "ok: $*"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
mp=$(free_port); rp=$(free_port)
H=$R/data/homeassistant

# The templates as installed, with the scratch root and ports put in.
mkdir -p "$R/etc"
sed -e "s#/data/homeassistant#$H#g" -e "s/^listener 1883 /listener $mp /" \
  "$src/deploy/etc/mosquitto.conf" >"$R/etc/mosquitto.conf"
sed -e "s#/data/homeassistant#$H#g" -e "s/^port 6379$/port $rp/" \
  "$src/deploy/etc/redis.conf" >"$R/etc/redis.conf"
grep -q "^listener $mp 127.0.0.1$" "$R/etc/mosquitto.conf" || fail "mosquitto listener not rewritten"
grep -q "^port $rp$" "$R/etc/redis.conf" || fail "redis port not rewritten"

start_mosquitto() {
  mosquitto -c "$H/configs/mosquitto.conf" >>"$R/log" 2>&1 &
  mqtt_pid=$!; pids+=("$mqtt_pid")
  for _ in $(seq 100); do
    ss -Hltn "sport = :$mp" | grep -q . && return 0
    sleep 0.05
  done
  fail "mosquitto did not listen"
}
start_redis() {
  redis-server "$H/configs/redis.conf" >>"$R/log" 2>&1 &
  redis_pid=$!; pids+=("$redis_pid")
  for _ in $(seq 100); do
    ss -Hltn "sport = :$rp" | grep -q . && return 0
    sleep 0.05
  done
  fail "redis-server did not listen"
}
stop() { kill "$1"; wait "$1" 2>/dev/null || true; }
# Only loopback addresses listen on PORT.
loopback_only() {
  local addrs
  addrs=$(ss -Hltn "sport = :$1" | awk '{print $4}')
  [ -n "$addrs" ] || return 1
  ! grep -Ev '^(127\.0\.0\.1|\[::1\]):' <<<"$addrs"
}
pub() { mosquitto_pub -p "$mp" -t probe -m x "$@" 2>&1; }

# --- before the host's first start: the templates, an empty password file
TAVO_ROOT=$R "$src/deploy/libexec/prepare-services" mosquitto
TAVO_ROOT=$R "$src/deploy/libexec/prepare-services" redis
# The broker reads its password file through its group; only the owner writes it.
[ "$(stat -c %a "$H/configs/mqtt_passwd")" = 640 ] && [ ! -s "$H/configs/mqtt_passwd" ] ||
  fail "password file not made empty, owner-writable and group-readable only"
# Handing the file to the broker's group takes root and that group.
if [ "$(id -u)" = 0 ] && getent group mosquitto >/dev/null; then
  [ "$(stat -c %G "$H/configs/mqtt_passwd")" = mosquitto ] ||
    fail "password file not in the broker's group"
else
  echo "note: not root or no mosquitto group here; the password file's group not checked"
fi
[ "$(stat -c %a "$H/configs")" = 700 ] || fail "configs directory readable by others"
start_mosquitto
loopback_only "$mp" || fail "broker listens beyond loopback"
pub >/dev/null && fail "broker let an anonymous client in"
ok "broker starts from the template on loopback and lets nobody in"
start_redis
loopback_only "$rp" || fail "redis listens beyond loopback"
[ "$(redis-cli -p "$rp" ping)" = PONG ] || fail "redis did not answer"
ok "redis starts from the template on loopback"

# --- the host's first start: its copies, its user and password, a restart of each server
user=025441564f010001 pass=0123456789ABCDEF0123456789ABCDEF
cp "$R/etc/mosquitto.conf" "$H/configs/mosquitto.conf"
mosquitto_passwd -b "$H/configs/mqtt_passwd" "$user" "$pass"
stop "$mqtt_pid"; start_mosquitto
pub -u "$user" -P "$pass" || fail "broker refused the host's user"
pub -u "$user" -P wrong >/dev/null && fail "broker took a wrong password"
pub >/dev/null && fail "broker let an anonymous client in"
ok "broker takes the host's user and password only"

# A message beyond 320 KB is not forwarded; one at the limit is.
spub() { mosquitto_pub -p "$mp" -u "$user" -P "$pass" "$@"; }
mosquitto_sub -p "$mp" -u "$user" -P "$pass" -t size/# -F '%t %l' -W 10 >"$R/sizes" 2>&1 &
sub_pid=$!; pids+=("$sub_pid")
for _ in $(seq 100); do  # until the subscription is in place
  spub -t size/probe -m p
  grep -q '^size/probe ' "$R/sizes" && break
  sleep 0.1
done
grep -q '^size/probe ' "$R/sizes" || fail "the size subscriber never subscribed"
head -c 327681 /dev/zero | tr '\0' x >"$R/big"
head -c 327680 /dev/zero | tr '\0' x >"$R/limit"
spub -q 1 -t size/big -f "$R/big" || fail "publishing the large message"
spub -q 1 -t size/limit -f "$R/limit" || fail "publishing at the limit"
for _ in $(seq 100); do grep -q '^size/limit ' "$R/sizes" && break; sleep 0.1; done
grep -qx 'size/limit 327680' "$R/sizes" || fail "a message at the limit was not forwarded: $(cat "$R/sizes")"
grep -q '^size/big ' "$R/sizes" && fail "a message beyond 320 KB was forwarded"
kill "$sub_pid" 2>/dev/null || true
ok "broker forwards no message beyond 320 KB"

cp "$R/etc/redis.conf" "$H/configs/redis.conf"
echo "requirepass $pass" >>"$H/configs/redis.conf"
stop "$redis_pid"; start_redis
loopback_only "$rp" || fail "redis listens beyond loopback"
redis-cli -p "$rp" ping 2>&1 | grep -q NOAUTH || fail "redis answered without the password"
rc() { redis-cli --no-auth-warning -p "$rp" -a "$pass" "$@"; }
[ "$(rc ping)" = PONG ] || fail "redis refused the host's password"
ok "redis asks for the host's password"

# --- data: the append-only file where the host checks it, intact after a restart
for i in $(seq 1 150); do
  rc set "room:$i" "{\"room_name\":\"room $i\",\"fake_id\":$i,\"room_id\":$((1000 + i))}" >/dev/null
done
rc set room:bad '{"room_name":' >/dev/null
rc hset room:hash room_name x >/dev/null
rc set scene:7 '{"sub_scenes":[{"FakeId":7,"SceneItems":[]}]}' >/dev/null
manifest=$H/data/appendonlydir/host.aof.manifest
[ -f "$manifest" ] || fail "no append-only manifest at $manifest"
check=$(redis-check-aof "$manifest" 2>&1)
grep -qi error <<<"$check" && fail "redis-check-aof: $check"
stop "$redis_pid"; start_redis
[ "$(rc get room:150)" = '{"room_name":"room 150","fake_id":150,"room_id":1150}' ] ||
  fail "a value did not survive the restart"
[ ! -e "$H/data/host.rdb" ] || fail "periodic snapshot written beside the append-only file"
ok "append-only file at appendonlydir/host.aof.manifest, passes redis-check-aof, reloads"

# --- the search script: the host's EVAL loop over every cursor step
scan() {  # scan PATTERN: the values of every step, one JSON array a line
  local cursor=0 out
  while :; do
    out=$(rc eval "$(cat "$src/deploy/host.lua")" 0 0 "$cursor" "$1")
    cursor=$(head -n 1 <<<"$out")
    tail -n +2 <<<"$out"
    [ "$cursor" = 0 ] && break
  done
}
scan 'room*' >"$R/rooms"
[ "$(wc -l <"$R/rooms")" -gt 1 ] || fail "the room scan took a single step"
python3 - "$R/rooms" <<'PY' || fail "room scan"
import json, sys
ids = []
for line in open(sys.argv[1]):
    step = json.loads(line)
    assert isinstance(step, list), line
    ids += [v["fake_id"] for v in step]
assert sorted(ids) == list(range(1, 151)), sorted(ids)
PY
# every step an array; all steps together, compact
merged() { python3 -c 'import json,sys; print(json.dumps(sum((json.loads(l) for l in sys.stdin), []), separators=(",", ":")))'; }
[ "$(scan 'scene*' | merged)" = '[{"sub_scenes":[{"FakeId":7,"SceneItems":[]}]}]' ] ||
  fail "scene scan"
[ "$(scan 'nothing*' | merged)" = '[]' ] || fail "an empty scan"
ok "host.lua returns every valid JSON value once, as arrays, in as many steps as it takes"

# --- log rotation: a log over 1 MiB is cut to nothing (the daemon keeps it open) and kept
# compressed; a small one is left alone; the oldest generation goes after three
L=$R/logs
mkdir -p "$L"
sed "s#/data/homeassistant/logs#$L#" "$src/deploy/logrotate/tavo-host" >"$R/logrotate.conf"
exec 7>>"$L/tavo_hc_demo_tavo.log"  # held open like systemd's append: output
echo small >"$L/tavo_hc_ota.log"
for gen in 1 2 3 4; do
  head -c 1100000 /dev/zero | tr '\0' "$gen" >&7
  logrotate --state "$R/logrotate.state" "$R/logrotate.conf" || fail "logrotate"
  [ ! -s "$L/tavo_hc_demo_tavo.log" ] || fail "log not truncated in generation $gen"
done
echo after >&7
[ "$(cat "$L/tavo_hc_demo_tavo.log")" = after ] || fail "writes after the rotation went astray"
[ "$(zcat "$L/tavo_hc_demo_tavo.log.1.gz" | head -c 1)" = 4 ] || fail "newest generation"
[ "$(zcat "$L/tavo_hc_demo_tavo.log.3.gz" | head -c 1)" = 2 ] || fail "oldest generation"
[ ! -e "$L/tavo_hc_demo_tavo.log.4.gz" ] || fail "more than three generations kept"
[ "$(cat "$L/tavo_hc_ota.log")" = small ] || fail "a small log was rotated"
exec 7>&-
ok "logs over 1 MiB rotate into three compressed generations while the daemon writes on"
