#!/usr/bin/env bash
# Time to first fix: the GeoClue demo client where-am-i beside our library,
# against one private GeoClue service (see scripts/geoclue-env.sh), in one run.
# A benchmark, not a test: it prints figures and fails only if a run fails.
# usage: bench/geoclue/first-fix.sh [RUNS] (default 15); builds the default preset.
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-15}
jdk=/usr/lib/jvm/java-17-openjdk-amd64/bin
[ -x /usr/libexec/geoclue-2.0/demos/where-am-i ] ||
  { echo "where-am-i is missing (Debian package geoclue-2-demo)" >&2; exit 1; }

cmake --preset default >/dev/null
cmake --build --preset default --target orvane_location orvane_geoclue_test_agent \
  orvane_geoclue_nmea_feeder >/dev/null
out=build/default/bench/geoclue
mkdir -p "$out/classes"
"$jdk/javac" -Xlint:all -Werror --release 17 -d "$out/classes" bench/geoclue/FirstFix.java \
  java/test/com/velqor/k207/browser/attendance/location/JniNativeLocationBackend.java

env_dir=$out/env
trap 'scripts/geoclue-env.sh stop "$env_dir"' EXIT
scripts/geoclue-env.sh start "$env_dir" \
  --agent-bin build/default/tests/geoclue/test_agent \
  --feeder-bin build/default/tests/geoclue/nmea_feeder
DBUS_SYSTEM_BUS_ADDRESS=$(scripts/geoclue-env.sh address "$env_dir")
export DBUS_SYSTEM_BUS_ADDRESS

"$jdk/java" -cp "$out/classes" orvane.bench.FirstFix "$runs" "$env_dir/agent.ctl" \
  "$jdk/java" build/default/lib "$out/classes"
