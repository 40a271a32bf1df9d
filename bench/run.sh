#!/usr/bin/env bash
# run.sh [--quick] — builds the benchmarks (the "default" preset, RelWithDebInfo, into
# build/default; BENCH_BUILD_DIR=dir to use another build tree) and runs all four, printing
# their figures. Each starts its own sandbox, services and daemon on free loopback ports and
# stops them again. --quick (or TAVO_BENCH_QUICK=1) runs short versions, under two minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=
if [ "${1:-}" = "--quick" ] || [ "${TAVO_BENCH_QUICK:-}" = "1" ]; then quick=--quick; fi

if [ -n "${BENCH_BUILD_DIR:-}" ]; then
  b=$BENCH_BUILD_DIR
  cmake -S . -B "$b" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
else
  b=build/default
  cmake --preset default >/dev/null
fi
cmake --build "$b" --target bench_lan_latency bench_idle bench_startup bench_lumaset_ctrl -j 2 >/dev/null

echo "machine: $(nproc) cores, $(uname -m), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "build:   $b ($(grep -m1 CMAKE_BUILD_TYPE: "$b/CMakeCache.txt" | cut -d= -f2))"
status=0
for t in bench_lan_latency bench_idle bench_startup bench_lumaset_ctrl; do
  echo
  "$b/bench/$t" $quick || status=$?
  [ "$status" -eq 130 ] && break
done
exit "$status"
