#!/usr/bin/env bash
# Runs the already built suites (see test.sh, which builds them first) and ends with one line
# "total: N passed, N failed" over every test case and fuzz run.
set -uo pipefail
cd "$(dirname "$0")/.."
fail=0
passed=0
failed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

count() {  # adds the closing line of a ctest run in $log to the totals
  local line t f
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  t=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  f=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  if [ -n "$line" ]; then
    passed=$((passed + t - f)); failed=$((failed + f))
  else
    failed=$((failed + 1))  # the suite did not even run
  fi
}

for dir in build/default build/asan; do
  echo "== ctest $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 300 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || fail=1
  count
done
echo "== ctest build/tsan (threaded core)"
ctest --test-dir build/tsan --output-on-failure -j "$(nproc)" --timeout 300 \
  -L "^($(tr ' ' '|' <scripts/tsan-tests.txt | tr -d '\n'))\$" 2>&1 | tee "$log"
[ "${PIPESTATUS[0]}" -eq 0 ] || fail=1
count
if [ -x scripts/fuzz.sh ] && [ -d build/fuzz ]; then
  echo "== short fuzz runs"
  bash scripts/fuzz.sh --smoke 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || fail=1
  passed=$((passed + $(grep -c ': ok' "$log")))
  failed=$((failed + $(grep -c ': FAILED' "$log")))
fi
echo "total: $passed passed, $failed failed"
exit $fail
