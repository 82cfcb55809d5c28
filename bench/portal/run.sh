#!/usr/bin/env bash
# The library's first request through the desktop portal against a floor
# client (floor_portal.cpp: the same conversation with sd-bus alone), both as
# a sandboxed application of one private portal environment
# (scripts/portal-env.sh) in the same run, in pairs of alternating order: a
# fresh VM (nativeStart to the first candidate) and a fresh floor process
# (opening the bus to the first LocationUpdated). The ratio is the median of
# the pairs' ratios; goal <= 2. A benchmark, not a test: it prints figures and
# fails only if a run fails.
# usage: bench/portal/run.sh [PAIRS] (default 15); builds the default preset.
set -euo pipefail
cd "$(dirname "$0")/../.."
pairs=${1:-15}
jdk=/usr/lib/jvm/java-17-openjdk-amd64/bin
cmake --preset default >/dev/null
cmake --build --preset default --target orvane_location orvane_geoclue_test_agent \
  orvane_geoclue_nmea_feeder orvane_portal_access_backend orvane_portal_floor >/dev/null
build=$PWD/build/default
out=$build/bench/portal
mkdir -p "$out/classes"
"$jdk/javac" -Xlint:all -Werror --release 17 -d "$out/classes" bench/portal/PortalFirst.java \
  java/test/com/velqor/k207/browser/attendance/location/JniNativeLocationBackend.java
floor=$build/tests/portal/floor_portal

# Short-lived and short, for its sockets' sake; its output is kept in $out/e.
env_dir=$(mktemp -d /tmp/orvane-env.XXXXXXXX)
trap 'scripts/portal-env.sh stop "$env_dir" --logs "$out/e"' EXIT
scripts/portal-env.sh start "$env_dir" --logs "$out/e" --access-bin "$build/tests/portal/access_backend" \
  --agent-bin "$build/tests/geoclue/test_agent" --feeder-bin "$build/tests/geoclue/nmea_feeder"
sandbox() {
  tests/portal/sandbox.sh "$env_dir" org.orvane.PortalBench --ro "$PWD" -- "$@"
}

# The grant stored once, and the VM's run checked under -Xcheck:jni.
sandbox "$floor" | grep -qx 'result granted' || { echo "the floor client got no fix" >&2; exit 1; }
if ! checked=$(sandbox "$PWD/tests/vm/run_vm_test.sh" "$jdk/java" "$build/lib" "$out/classes" \
  orvane.bench.PortalFirst 2>&1); then
  echo "$checked" >&2
  echo "the VM's run under -Xcheck:jni failed" >&2
  exit 1
fi

floor_run() {
  sandbox "$floor" >"$out/floor.out" 2>&1 || true
  sed -n 's/^times .*fix_us=\([0-9]*\).*/\1/p' "$out/floor.out"
}
library_run() {
  sandbox "$jdk/java" -Djava.library.path="$build/lib" -cp "$out/classes" orvane.bench.PortalFirst \
    >"$out/library.out" 2>&1 || true
  sed -n 's/^first_us //p' "$out/library.out"
}
: >"$out/pairs.log"
for i in $(seq "$pairs"); do
  if [ $((i % 2)) = 1 ]; then
    f=$(floor_run); l=$(library_run)
  else
    l=$(library_run); f=$(floor_run)
  fi
  if [ -z "$f" ] || [ -z "$l" ]; then
    echo "run $i failed (floor '$f', library '$l'); their output:" >&2
    cat "$out/floor.out" "$out/library.out" >&2
    exit 1
  fi
  echo "$l $f" >>"$out/pairs.log"
done
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
lib_ms=$(awk '{ print $1 / 1000 }' "$out/pairs.log" | median)
floor_ms=$(awk '{ print $2 / 1000 }' "$out/pairs.log" | median)
ratio=$(awk '{ print $1 / $2 }' "$out/pairs.log" | median)
{
  echo "| figure | value | floor | ratio | goal |"
  echo "|---|---:|---:|---:|---|"
  printf '| first request through the portal, sandboxed, fresh VM (median of %d) | %.1f ms | %.1f ms | %.2f | <= 2 |\n' \
    "$pairs" "$lib_ms" "$floor_ms" "$ratio"
} | tee "$out/table.md"
