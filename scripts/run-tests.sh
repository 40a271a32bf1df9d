#!/usr/bin/env bash
# Runs the already built suites (see test.sh, which builds them first) and ends with one line
# "total: N passed, N failed (aarch64: N passed, N failed)" over every test case and fuzz run;
# the aarch64 stage (package check, unit tests under qemu) is counted in the totals and again on
# its own.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/stage.sh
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

# Most cases wait on sockets, brokers and timers rather than compute: with the longest started
# first, three jobs per core keep two cores busy (TAVO_TEST_JOBS overrides). The thread
# sanitizer's unit suites stay at one job per core; its integration cases, which mostly wait,
# take one job more.
jobs=${TAVO_TEST_JOBS:-$(($(nproc) * 3))}
# ctest starts the longest cases first once it has timed them; a tree without that history is
# given the lengths measured here, so the long integration cases start beside the short unit
# cases instead of ending the run alone.
seed_costs() {
  local f=$1/Testing/Temporary/CTestCostData.txt
  [ -s "$f" ] && return 0
  mkdir -p "$(dirname "$f")"
  { grep -v '^#' tests/ctest-costs.txt; echo ---; } >"$f"
}
for dir in build/default build/asan; do
  stage "ctest $dir, $jobs jobs"
  seed_costs "$dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || fail=1
  count
done
# ThreadSanitizer: every GoogleTest suite but the integration ones (a new suite is in without a
# word; the README session and the deploy checks are scripts), then the two integration suites
# that load the sanitized daemon's shared threads hardest; all integration suites under it would
# add some 11 minutes. A report fails the case: the sanitizer's exit status in a test process,
# the test kit's Daemon for the daemon.
tsan_options=${TSAN_OPTIONS:-second_deadlock_stack=1}
for sel in "$(nproc) -LE ^(integration|readme|deploy)\$" \
           "$(($(nproc) + 1)) -L ^(test_journeys|test_stall_matrix)\$"; do
  stage "ctest build/tsan, ${sel%% *} jobs, ${sel#* }"
  seed_costs build/tsan
  # shellcheck disable=SC2086  # $sel is the job count and two words
  TSAN_OPTIONS=$tsan_options ctest --test-dir build/tsan --output-on-failure --timeout 300 \
    -j $sel 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || fail=1
  count
done
if [ -x scripts/fuzz.sh ] && [ -d build/fuzz ]; then
  stage "short fuzz runs"
  bash scripts/fuzz.sh --smoke 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || fail=1
  passed=$((passed + $(grep -c ': ok' "$log")))
  failed=$((failed + $(grep -c ': FAILED' "$log")))
fi
a_passed=0
a_failed=0
if [ -d build/aarch64/src ]; then
  p0=$passed f0=$failed
  stage "aarch64: the arm64 package and its check"
  if bash scripts/package.sh --no-build; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1)); fail=1
  fi
  stage "aarch64: unit tests under qemu"
  bash scripts/cross-aarch64.sh --run-only 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || fail=1
  count
  a_passed=$((passed - p0)) a_failed=$((failed - f0))
fi
echo "ended $(date +%T)"
# How long each stage took, when run by the test command.
if [ -n "${TAVO_STAGES:-}" ] && [ -s "$TAVO_STAGES" ]; then
  echo "stage times:"
  echo "$(date +%s) end" >>"$TAVO_STAGES"  # bench/run.sh reports the whole
  cat "$TAVO_STAGES" |
    awk '{ if (n) { printf "  %-50s %5d s\n", name, $1 - last; total += $1 - last }
           last = $1; name = $0; sub(/^[0-9]+ /, "", name); n++ }
         END { printf "  %-50s %5d s\n", "all", total }'
fi
echo "total: $passed passed, $failed failed (aarch64: $a_passed passed, $a_failed failed)"
exit $fail
