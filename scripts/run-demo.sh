#!/usr/bin/env bash
# Builds the library and runs the demo: one location request with the budget
# given in milliseconds (default 10000), printing each callback. When the
# system bus offers no GeoClue service, a private one is started for the run
# (its own bus, the daemon in an empty network namespace, our agent, and a
# replayed NMEA track) and stopped afterwards. Missing Debian packages are
# installed first (scripts/install-packages.sh demo).
set -euo pipefail
cd "$(dirname "$0")/.."
budget=${1:-10000}
scripts/install-packages.sh demo
# A build configured before GeoClue's packages were there would keep its
# location service off: let the configure step decide again.
cmake --preset default -U ORVANE_WITH_GEOCLUE >/dev/null
cmake --build --preset default --target orvane_location orvane_demo >/dev/null
java=/usr/lib/jvm/java-17-openjdk-amd64/bin/java
[ -x "$java" ] || java=java

if ! grep -q '^ORVANE_WITH_GEOCLUE:BOOL=ON' build/default/CMakeCache.txt; then
  echo "built without GeoClue (needs systemd/sd-bus.h, from libsystemd-dev): the request ends unavailable"
elif scripts/geoclue-env.sh system-has-geoclue; then
  echo "using the GeoClue service on the system bus"
else
  echo "no GeoClue service on the system bus: starting a private one with a replayed NMEA track"
  cmake --build --preset default --target orvane_geoclue_test_agent orvane_geoclue_nmea_feeder \
    >/dev/null
  # Short-lived and short, for its sockets' sake; its output is kept in build/default/geoclue-demo.
  env_dir=$(mktemp -d /tmp/orvane-env.XXXXXXXX)
  trap 'scripts/geoclue-env.sh stop "$env_dir" --logs build/default/geoclue-demo' EXIT
  scripts/geoclue-env.sh start "$env_dir" --logs build/default/geoclue-demo \
    --agent-bin build/default/tests/geoclue/test_agent \
    --feeder-bin build/default/tests/geoclue/nmea_feeder
  DBUS_SYSTEM_BUS_ADDRESS=$(scripts/geoclue-env.sh address "$env_dir")
  export DBUS_SYSTEM_BUS_ADDRESS
fi

"$java" -Djava.library.path=build/default/lib -cp build/default/java/orvane_demo.jar \
  orvane.demo.LocateOnce "$budget"
