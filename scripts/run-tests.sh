#!/usr/bin/env bash
# Runs the already built suites (see test.sh, which builds them first).
set -uo pipefail
cd "$(dirname "$0")/.."
fail=0
for dir in build/default build/asan; do
  echo "== ctest $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 300 || fail=1
done
echo "== ctest build/tsan (threaded core)"
ctest --test-dir build/tsan --output-on-failure -j "$(nproc)" --timeout 300 \
  -L "^($(tr ' ' '|' <scripts/tsan-tests.txt | tr -d '\n'))\$" || fail=1
if [ -x scripts/fuzz.sh ] && [ -d build/fuzz ]; then
  echo "== short fuzz runs"
  bash scripts/fuzz.sh --smoke || fail=1
fi
exit $fail
