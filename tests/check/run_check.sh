#!/usr/bin/env bash
# Runs orvane-check and holds its output to what a case expects. A run passes
# only with the expected exit status (any, if "any") and the closing line: a
# program that dies before it fails whatever its status. With --interrupt ERE
# it is sent SIGINT once a line of its output matches (the output read as it
# comes, no sleep). Output that shows
# a coordinate of the service's track always fails.
# usage: run_check.sh --status N|any [--before COMMAND] [--after COMMAND] [--track FED_LOG]
#          [--interrupt ERE] [--coordinate TEXT]... [--expect-file FILE ERE]... [--expect ERE]... [--reject ERE]... -- PROGRAM [ARGS...]
set -u
status=any before="" after="" track="" interrupt="" coordinates=() expects=() rejects=() file_expects=()
while [ $# -gt 0 ]; do
  case $1 in
    --status) status=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    --after) after=$2; shift 2 ;;
    --track) track=$2; shift 2 ;;
    --interrupt) interrupt=$2; shift 2 ;;
    --coordinate) coordinates+=("$2"); shift 2 ;;
    --expect) expects+=("$2"); shift 2 ;;
    --reject) rejects+=("$2"); shift 2 ;;
    --expect-file) file_expects+=("$2" "$3"); shift 3 ;;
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
if [ -z "$interrupt" ]; then
  "$@" >"$output" 2>&1
  got=$?
else
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  "$@" >"$fifo" 2>&1 &
  program=$!
  sent=0
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$output"
    if [ "$sent" = 0 ] && grep -Eq -- "$interrupt" <<<"$line"; then
      kill -INT "$program"
      sent=1
    fi
  done <"$fifo"
  wait "$program"
  got=$?
  rm -f "$fifo"
  [ "$sent" = 1 ] || missed=1
fi
tr -d '\r' <"$output" >"$output.clean" && mv "$output.clean" "$output"
cat "$output"
failed=0
fail() { echo "run_check: $*" >&2; failed=1; }
if [ "${missed:-0}" = 1 ]; then
  fail "no line matched $interrupt: nothing was interrupted"
fi
if [ "$status" != any ] && [ "$got" -ne "$status" ]; then
  fail "exit status $got, expected $status"
fi
# 0-3 its own; 70 a crash it reports and 130 an interruption, each only where expected.
if [ "$got" -gt 3 ] && [ "$got" != "$status" ]; then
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
set -- "${file_expects[@]+"${file_expects[@]}"}"
while [ $# -ge 2 ]; do
  if [ ! -f "$1" ]; then
    fail "no file $1"
  else
    grep -Eq -- "$2" "$1" || fail "nothing in $1 matches: $2"
    "$here/no_coordinates.sh" "$1" "${coordinates[@]+"${coordinates[@]}"}" || failed=1
  fi
  shift 2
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
