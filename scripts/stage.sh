# Sourced by the test command's scripts: `stage NAME` prints "== NAME (time)" and, under the test
# command (TAVO_STAGES names its file), notes when the stage began, for the times printed at
# the end.
stage() {
  echo "== $* ($(date +%T))"
  if [ -n "${TAVO_STAGES:-}" ]; then echo "$(date +%s) $*" >>"$TAVO_STAGES"; fi
}
