#!/usr/bin/env bash
# Runs the whole suite of the default, asan and tsan presets N times in a row
# with every core kept busy, to shake out tests that pass only on an idle
# machine. The busy loops are its own and end with it, however it ends.
# Not part of CI.
# usage: scripts/soak-tests.sh N [PRESET...]   (presets: default asan tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:?usage: soak-tests.sh N [PRESET...]}
shift
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan)
case $rounds in '' | *[!0-9]*) echo "N must be a number" >&2; exit 2 ;; esac

busy=()
stop_busy() {
  local pid
  for pid in "${busy[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${busy[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  busy=()
}
trap stop_busy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

for preset in "${presets[@]}"; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)" >/dev/null
done

for _ in $(seq "$(nproc)"); do
  # Killed with this script even when it is killed outright (no trap runs).
  setpriv --pdeathsig KILL bash -c 'while :; do :; done' &
  busy+=($!)
done

failed=0
for round in $(seq "$rounds"); do
  for preset in "${presets[@]}"; do
    log=build/soak-$preset-$round.log
    if ctest --preset "$preset" -j "$(nproc)" >"$log" 2>&1; then
      rm -f "$log"
    else
      failed=$((failed + 1))
      echo "round $round, $preset: FAILED (see $log)"
      grep -E '^\s*[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)' "$log" || true
    fi
  done
  echo "round $round of $rounds done, $failed failed runs so far"
done
echo "soak: $rounds rounds of ${presets[*]}, $failed failed runs"
[ "$failed" -eq 0 ]
