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
  source scripts/preset-tree.sh
  preset_tree default
  cmake --preset default >/dev/null
fi
cmake --build "$b" --target bench_lan_latency bench_idle bench_startup bench_lumaset_ctrl -j 2 >/dev/null

echo "machine: $(nproc) cores, $(uname -m), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "build:   $b ($(grep -m1 CMAKE_BUILD_TYPE: "$b/CMakeCache.txt" | cut -d= -f2))"
status=0
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for t in bench_lan_latency bench_idle bench_startup bench_lumaset_ctrl; do
  echo
  "$b/bench/$t" $quick | tee "$out/$t" || status=$?
  [ "$status" -eq 130 ] && exit 130
done

# The figures the goals are set on, read back from the benchmarks' own lines.
field() {  # field FILE REGEX WORD: the value after WORD on the first line matching REGEX
  grep -m1 -E "$2" "$out/$1" 2>/dev/null |
    awk -v w="$3" '{ for (i = 1; i < NF; i++) if ($i == w) { print $(i + 1); exit } }'
}
lan_worst() {  # lan_worst median|p99: the worst ratio over the requests, and which
  grep -E '^  ratio ' "$out/bench_lan_latency" 2>/dev/null |
    awk -v w="$1" '{ for (i = 1; i < NF; i++) if ($i == w) { v = $(i + 1) + 0; if (v > m) { m = v; r = $2 } } }
                   END { if (r != "") printf "%.1fx (%s)", m, r }'
}
row() { printf "  %-52s %-20s %s\n" "$1" "${2:-n/a}" "$3"; }
echo
echo "== Summary (figure, now, goal)"
row "LAN answer / crypto-echo floor, worst median" "$(lan_worst median)" "<= 1.3x"
row "LAN answer / crypto-echo floor, worst p99" "$(lan_worst p99)" "<= 1.5x"
v=$(field bench_startup '^  first start: exec -> "randomkey -> "' median)
row 'First start, exec -> "randomkey -> " (median)' "${v:+$v ms}" "<= 500 ms"
v=$(field bench_startup '^  first start: exec -> last start-up step' median)
row "First start, exec -> last start-up step (median)" "${v:+$v ms}" "measured"
v=$(field bench_startup '^  second start' median)
row "Later start, exec -> last step (median)" "${v:+$v ms}" "measured"
n=$(grep -m1 -E '^  [0-9]+ devices, idle' "$out/bench_idle" 2>/dev/null | awk '{print $1}')
v=$(field bench_idle '^  [0-9]+ devices, idle' CPU)
row "Idle CPU, ${n:-?} devices, all-in" "${v:+$v %}" "<= 0.2 % at 300 devices"
for r in '^  0 devices, after start' '^  [0-9]+ devices, bound' '^  [0-9]+ devices, [0-9]+ lights'; do
  l=$(grep -E "$r" "$out/bench_idle" 2>/dev/null | tail -n 1)
  [ -n "$l" ] || continue
  row "Private memory (RssAnon), $(sed -E 's/^  (.*[a-z]) +VmRSS.*/\1/' <<<"$l")" \
    "$(awk '{ for (i = 1; i < NF; i++) if ($i == "RssAnon") print $(i + 1) }' <<<"$l") KiB" \
    "<= 8192 KiB at 999 devices, 255 lights"
done
# The test command notes its stages in build/stages.txt (scripts/test.sh).
if [ -s build/stages.txt ] && grep -q ' end$' build/stages.txt; then
  t=$(awk 'NR == 1 { a = $1 } / end$/ { e = $1 } END { printf "%d min %02d s", (e - a) / 60, (e - a) % 60 }' build/stages.txt)
  row "Test command, last run in this checkout" "$t" "<= 30 min from a fresh clone"
else
  row "Test command" "not run here yet" "<= 30 min from a fresh clone (bash scripts/test.sh)"
fi
exit "$status"
