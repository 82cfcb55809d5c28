#!/usr/bin/env bash
# Runs the test families that read the wall clock's date (GeoClue: NMEA times
# of day put on a date; the portal suite; orvane-check, which ages fixes)
# again in the default build, once under each faked date: the 1st of a month,
# just after midnight on the 1st, New Year's Eve before midnight (the run
# crosses into the 1st of January) and a leap day. libfaketime reaches every
# process the run starts (the buses, the GeoClue daemon, the feeder, the Java
# VMs, also in the portal's sandbox); only the wall clock is faked, the
# monotonic one stays real. Each VM checks that it sees the faked date.
# usage: test-dates.sh [CTEST_ARGS...]   (after the default preset is built)
set -euo pipefail
cd "$(dirname "$0")/.."
command -v faketime >/dev/null || { echo "test-dates: faketime is missing (Debian package faketime)" >&2; exit 1; }
readonly dates=(
  "2027-03-01 12:00:00 UTC"
  "2027-05-01 00:00:03 UTC"
  "2027-12-31 23:59:40 UTC"
  "2028-02-29 00:00:05 UTC"
)
# Without the monotonic fix, a Java VM's timed waits spin under libfaketime.
export FAKETIME_DONT_FAKE_MONOTONIC=1 FAKETIME_FORCE_MONOTONIC_FIX=1
for when in "${dates[@]}"; do
  echo "==== dates: $when"
  ORVANE_FAKED_FROM=$(date -u -d "$when" +%s)
  export ORVANE_FAKED_FROM
  # The fed log of a run shows that the feeder saw the date too.
  faketime "$when" ctest --preset default -L 'geoclue|portal|check' "$@"
  fed=build/default/tests/geoclue/e/live/fed.log
  first=$(head -n 1 "$fed" | cut -d ' ' -f 4)
  if [ "$((first / 1000 - ORVANE_FAKED_FROM))" -lt 0 ] || [ "$((first / 1000 - ORVANE_FAKED_FROM))" -gt 21600 ]; then
    echo "test-dates: the feeder did not see the faked date ($fed)" >&2
    exit 1
  fi
done
