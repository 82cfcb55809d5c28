#!/usr/bin/env bash
# Runs orvane-check and holds its output to what a case expects. A run passes
# only with the expected exit status (any, if "any") and the closing line: a
# program that dies before it fails whatever its status. Output that shows
# a coordinate of the service's track always fails.
# usage: run_check.sh --status N|any [--before COMMAND] [--after COMMAND] [--track FED_LOG]
#          [--coordinate TEXT]... [--expect ERE]... [--reject ERE]... -- PROGRAM [ARGS...]
set -u
status=any before="" after="" track="" coordinates=() expects=() rejects=()
while [ $# -gt 0 ]; do
  case $1 in
    --status) status=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    --after) after=$2; shift 2 ;;
    --track) track=$2; shift 2 ;;
    --coordinate) coordinates+=("$2"); shift 2 ;;
    --expect) expects+=("$2"); shift 2 ;;
    --reject) rejects+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) echo "run_check: unknown argument $1" >&2; exit 2 ;;
  esac
done
here=$(dirname "$0")
output=$(mktemp)
# What --before changed is put back whatever happens.
trap 'rm -f "$output"; if [ -n "$after" ]; then bash -c "$after" || echo "run_check: the step after the run failed" >&2; fi' EXIT
if [ -n "$before" ]; then
  bash -c "$before" || { echo "run_check: the step before the run failed" >&2; exit 1; }
fi
"$@" >"$output" 2>&1
got=$?
tr -d '\r' <"$output" >"$output.clean" && mv "$output.clean" "$output"
cat "$output"
failed=0
fail() { echo "run_check: $*" >&2; failed=1; }
if [ "$status" != any ] && [ "$got" -ne "$status" ]; then
  fail "exit status $got, expected $status"
fi
if [ "$got" -gt 2 ]; then
  fail "exit status $got is none of the program's"
fi
if ! grep -Eq '^[0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$' "$output"; then
  fail "no closing line"
fi
for pattern in "${expects[@]+"${expects[@]}"}"; do
  grep -Eq -- "$pattern" "$output" || fail "nothing matches: $pattern"
done
for pattern in "${rejects[@]+"${rejects[@]}"}"; do
  if grep -Eq -- "$pattern" "$output"; then fail "a line matches: $pattern"; fi
done
if [ -n "$track" ]; then
  # The feeder's log: "seconds latitude longitude ms" per fix sent.
  while read -r _ latitude longitude _; do
    coordinates+=("$latitude" "$longitude")
  done <"$track"
fi
if ! "$here/no_coordinates.sh" "$output" "${coordinates[@]+"${coordinates[@]}"}"; then
  failed=1
fi
exit "$failed"
