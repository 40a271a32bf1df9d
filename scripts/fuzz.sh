#!/usr/bin/env bash
# fuzz.sh --smoke             run every target briefly on its seed corpus (part of the test command)
# fuzz.sh TARGET SECONDS      run one target for a chosen time; new inputs are kept in
#                             fuzz-corpus-out/TARGET, findings in fuzz-corpus-out/TARGET-crashes
set -uo pipefail
cd "$(dirname "$0")/.."
bin=build/fuzz/tests/fuzz
corpus=tests/fuzz/corpus
if [ "${1:-}" = "--smoke" ]; then
  # One target per core at a time; the verdicts are printed in name order at the end.
  smoke_one() {
    local t=$1 name work
    name=$(basename "$t")
    mkdir -p "$corpus/$name"
    work=$(mktemp -d)
    if "$t" -max_total_time="${TAVO_FUZZ_SMOKE_SECONDS:-10}" -timeout=10 -rss_limit_mb=2048 \
         -artifact_prefix="$work/" "$work" "$corpus/$name" >"$work/log" 2>&1; then
      echo "fuzz $name: ok ($(grep -o 'Done [0-9]* runs' "$work/log" | head -1))"
    else
      echo "fuzz $name: FAILED"; tail -n 40 "$work/log"
    fi
    rm -rf "$work"
  }
  export -f smoke_one
  export corpus
  res=$(mktemp -d)
  find "$bin" -maxdepth 1 -name 'fuzz_*' -type f -executable |
    xargs -r -P "$(nproc)" -I{} bash -c 'smoke_one "$1" >"$2/$(basename "$1")"' _ {} "$res"
  fail=0
  if compgen -G "$res/fuzz_*" >/dev/null; then
    cat "$res"/fuzz_*  # in name order
    grep -q ': FAILED' "$res"/fuzz_* && fail=1
  else
    echo "fuzz: no target was built in $bin"; fail=1
  fi
  rm -rf "$res"
  exit $fail
fi
t=${1:?usage: fuzz.sh --smoke | TARGET SECONDS}
secs=${2:-3600}
out=fuzz-corpus-out/$t
mkdir -p "$out" "$out-crashes"
exec "$bin/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out-crashes/" "$out" "$corpus/$t"
