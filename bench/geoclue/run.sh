#!/usr/bin/env bash
# The library against one private GeoClue service (scripts/geoclue-env.sh),
# beside the service's own demo client where-am-i in the same run, and against
# a build without a location service; prints the table of GeoClueBench.java.
# A benchmark, not a test: it prints figures and fails only if a run fails.
# usage: bench/geoclue/run.sh [RUNS] (default 21); builds the default preset.
# ORVANE_GEOCLUE_BENCH_COMPARE=DIR also measures the library in DIR (another
# build, say an earlier commit's) against the same service, its table after ours.
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-21}
jdk=/usr/lib/jvm/java-17-openjdk-amd64/bin
for tool in /usr/libexec/geoclue-2.0/demos/where-am-i dbus-monitor stdbuf; do
  command -v "$tool" >/dev/null ||
    { echo "$tool is missing (Debian packages geoclue-2-demo, dbus, coreutils)" >&2; exit 1; }
done

cmake --preset default >/dev/null
cmake --build --preset default --target orvane_location orvane_geoclue_test_agent \
  orvane_geoclue_nmea_feeder orvane_geoclue_floor >/dev/null
out=build/default/bench/geoclue
baseline=build/bench-baseline
cmake -S . -B "$baseline" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_WITH_GEOCLUE=OFF >/dev/null
cmake --build "$baseline" --target orvane_location -j "$(nproc)" >/dev/null
mkdir -p "$out/classes"
"$jdk/javac" -Xlint:all -Werror --release 17 -d "$out/classes" bench/geoclue/GeoClueBench.java \
  java/test/com/velqor/k207/browser/attendance/location/JniNativeLocationBackend.java

# Short-lived and short, for its sockets' sake; its output is kept in $out/env.
env_dir=$(mktemp -d /tmp/orvane-env.XXXXXXXX)
trap 'scripts/geoclue-env.sh stop "$env_dir" --logs "$out/env"' EXIT
scripts/geoclue-env.sh start "$env_dir" --logs "$out/env" \
  --agent-bin build/default/tests/geoclue/test_agent \
  --feeder-bin build/default/tests/geoclue/nmea_feeder
DBUS_SYSTEM_BUS_ADDRESS=$(scripts/geoclue-env.sh address "$env_dir")
export DBUS_SYSTEM_BUS_ADDRESS

measure() {  # LIBRARY_DIR NAME
  "$jdk/java" -Dorvane.bench.out="$out" -cp "$out/classes" orvane.bench.GeoClueBench "$runs" \
    "$env_dir/agent.ctl" "$DBUS_SYSTEM_BUS_ADDRESS" "$jdk/java" "$1" "$baseline/lib" \
    "$out/classes" build/default/tests/geoclue/floor_geoclue >"$out/rows-$2.log"
  grep '^INFO' "$out/rows-$2.log" | cut -f2- >&2 || true
  {
    echo "| figure | value | floor | ratio | goal |"
    echo "|---|---:|---:|---:|---|"
    awk -F'\t' '/^ROW/ { unit = ($4 == "" ? "" : " " $4);
      printf "| %s | %s%s | %s%s | %s | %s |\n", $2, $3, unit, $5, ($5 == "-" ? "" : unit), $6, $7 }' \
      "$out/rows-$2.log"
  } | tee "$out/table-$2.md"
}
measure build/default/lib ours
if [ -n "${ORVANE_GEOCLUE_BENCH_COMPARE:-}" ]; then
  echo "== the library in $ORVANE_GEOCLUE_BENCH_COMPARE, against the same service" >&2
  measure "$ORVANE_GEOCLUE_BENCH_COMPARE" compared
fi
