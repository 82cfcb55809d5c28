#!/usr/bin/env bash
# Fails when FILE shows any of the coordinates: each is looked for cut to one
# decimal, so that a coordinate printed rounded is found too (the check
# program prints no other number with a decimal but accuracies).
# usage: no_coordinates.sh FILE [COORDINATE...]
set -u
file=$1
shift
declare -A seen=()
status=0
for coordinate in "$@"; do
  short=$(sed -E 's/^-?([0-9]+\.[0-9]).*/\1/' <<<"$coordinate")
  [ -n "${seen[$short]+x}" ] && continue
  seen[$short]=1
  if grep -Fq -- "$short" "$file"; then
    echo "no_coordinates: the output shows a coordinate (${short}...)" >&2
    status=1
  fi
done
exit "$status"
