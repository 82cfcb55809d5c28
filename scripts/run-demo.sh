#!/usr/bin/env bash
# Builds the library and runs the demo: one location request with the budget
# given in milliseconds (default 10000), printing each callback.
set -eu
cd "$(dirname "$0")/.."
budget=${1:-10000}
cmake --preset default >/dev/null
cmake --build --preset default --target orvane_location orvane_demo >/dev/null
java=/usr/lib/jvm/java-17-openjdk-amd64/bin/java
[ -x "$java" ] || java=java
exec "$java" -Djava.library.path=build/default/lib -cp build/default/java/orvane_demo.jar \
  orvane.demo.LocateOnce "$budget"
