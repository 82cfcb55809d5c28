#!/usr/bin/env bash
# Runs one Windows test program under Wine and passes only if it exits with
# status 0 and its last line is a summary with no failures: a program that
# dies before its summary fails, whatever its status.
# usage: run-test.sh <wine> <prefix> <program> [arguments...]
set -u
here=$(dirname "$0")
output=$(mktemp)
trap 'rm -f "$output"' EXIT
"$here/wine-run.sh" "$@" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
last=$(tr -d '\r' <"$output" | sed '/^[[:space:]]*$/d' | tail -n 1)
if [ "$status" -ne 0 ]; then
  echo "run-test: exit status $status" >&2
  exit 1
fi
if ! [[ $last =~ ^summary:\ [0-9]+\ checks,\ 0\ failed$ ]]; then
  echo "run-test: the program ended without its summary line" >&2
  exit 1
fi
