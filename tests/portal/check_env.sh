#!/usr/bin/env bash
# The portal environment's own checks, with the floor client of bench/portal
# in place of the library: what the sandbox looks like from inside, and the
# portal's answers that the library's cases rely on.
#
# usage: check_env.sh CASE ENV_DIR FLOOR_CLIENT
#   sandbox   the application's id at the root, no system bus, the host read-only
#   grant     a dialog for the first request, the grant stored; a host application
#             is never asked
#   deny      a dialog for the first request, the refusal stored
#   lockdown  refused as disabled
#   no_geoclue  the portal answers unavailable
# Exit status 77: the sandbox cannot be made here.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
case_name=$1
dir=$(cd "$2" && pwd)
floor=$3
readonly app=org.orvane.PortalCheck

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs the floor client sandboxed; prints its result word.
sandboxed() {
  local out status=0
  out=$("$here/sandbox.sh" "$dir" "$app" --ro "$(dirname "$floor")" -- "$floor" --timeout-ms 10000) ||
    status=$?
  [ "$status" != 77 ] || { echo "$out"; exit 77; }
  sed -n 's/^result //p' <<<"$out"
}

dialogs() {
  grep -c '^dialog ' "$dir/dialogs.log" || true
}

expect() {  # WHAT EXPECTED GOT
  [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}

case $case_name in
  sandbox)
    [ ! -e /.flatpak-info ] || fail "the host has a /.flatpak-info before the sandbox"
    status=0
    # shellcheck disable=SC2016  # expanded inside the sandbox
    out=$("$here/sandbox.sh" "$dir" "$app" -- sh -c '
      grep -qx "name=$2" /.flatpak-info || echo "no application id"
      [ -z "${DBUS_SYSTEM_BUS_ADDRESS+set}" ] || echo "DBUS_SYSTEM_BUS_ADDRESS is set"
      [ ! -e /run/dbus/system_bus_socket ] || echo "a system bus socket is inside"
      [ ! -S "$1/sys/bus.sock" ] || echo "the environment'"'"'s system bus socket is inside"
      [ -S /run/session-bus ] || echo "no session bus socket"
      touch /usr/.probe 2>/dev/null && echo "/usr is writable"
      touch /.flatpak-info 2>/dev/null && echo "/.flatpak-info is writable"
      touch /tmp/probe || echo "/tmp is not writable"
      true' sh "$dir" "$app") || status=$?
    [ "$status" != 77 ] || { echo "$out"; exit 77; }
    expect "sandbox exit status" 0 "$status"
    expect "what is wrong inside" "" "$out"
    [ ! -e /.flatpak-info ] || fail "the sandbox left a /.flatpak-info on the host"
    ;;
  grant)
    expect "first request" granted "$(sandboxed)"
    expect "dialogs after the first" 1 "$(dialogs)"
    expect "second request" granted "$(sandboxed)"
    expect "dialogs once granted" 1 "$(dialogs)"
    host=$(DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/session.sock "$floor" | sed -n 's/^result //p')
    expect "host request" granted "$host"
    expect "dialogs after the host's" 1 "$(dialogs)"
    ;;
  deny)
    expect "first request" denied "$(sandboxed)"
    expect "dialogs after the first" 1 "$(dialogs)"
    expect "second request" denied "$(sandboxed)"
    expect "dialogs once refused" 1 "$(dialogs)"
    ;;
  lockdown) expect "request" disabled "$(sandboxed)" ;;
  no_geoclue) expect "request" unavailable "$(sandboxed)" ;;
  *) fail "no case $case_name" ;;
esac
echo "portal environment: $case_name checked"
