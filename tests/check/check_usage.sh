#!/usr/bin/env bash
# orvane-check's command line: --version, --help, bad usage (status 2), a
# library that is not there (status 1, its cause named), a configuration that
# is no file or no text, and a report that cannot be written (status 3).
# usage: check_usage.sh PROGRAM VERSION
set -u
program=$1 version=$2
failed=0
expect() {  # STATUS ERE ARGS...: the status, and a line of the output matching
  local status=$1 pattern=$2 output got
  shift 2
  output=$("$program" "$@" 2>&1)
  got=$?
  if [ "$got" -ne "$status" ] || ! grep -Eq -- "$pattern" <<<"$output"; then
    printf 'orvane-check %s: status %d, expected %d and /%s/; output:\n%s\n' "$*" "$got" "$status" \
      "$pattern" "$output" >&2
    failed=1
  fi
}
expect 0 "^orvane-check ${version//./\\.}$" --version
expect 0 "^usage: orvane-check " --help
expect 2 "unknown argument --bogus" --bogus
expect 2 "--budget takes milliseconds" --budget 10s
expect 2 "--budget takes milliseconds" --budget 0
expect 2 "--budget needs a value" --budget
expect 2 "--library needs a value" --library
expect 1 "^      cause: The library does not load$" --library /nonexistent/liborvane_location.so --budget 100
expect 0 "^Exit status: 0 .*; 2 bad usage" --help
missing=(--library /nonexistent/liborvane_location.so --budget 100)
expect 1 "^SKIP  machine  geoclue.conf agents: .* is not a file$" "${missing[@]}" --geoclue-conf /
expect 1 "^SKIP  machine  geoclue.conf agents: .* is not a text file$" "${missing[@]}" \
  --geoclue-conf "$program"
expect 3 "cannot write /: " "${missing[@]}" --output /
# A full disk, and a closed standard output: never exit 0 or 1 as if written.
for how in full closed; do
  if [ "$how" = full ]; then
    "$program" "${missing[@]}" >/dev/full 2>/dev/null
  else
    # Without a preload, which may open a file on the closed descriptor
    # before the program starts (libfaketime does).
    env -u LD_PRELOAD "$program" "${missing[@]}" >&- 2>/dev/null
  fi
  got=$?
  if [ "$got" -ne 3 ]; then
    echo "orvane-check with its output $how: status $got, expected 3" >&2
    failed=1
  fi
done
exit "$failed"
