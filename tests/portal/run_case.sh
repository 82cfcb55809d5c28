#!/usr/bin/env bash
# Runs one case of the portal suite against a portal environment: sandboxed
# (sandbox.sh: a desktop application with no system bus) or as a host
# application (both private buses). Beside it, on the host, a driver carries
# out the environment commands that the case asks for through drive.sh, since
# a sandboxed case can neither see nor start the environment's processes.
#
# usage: run_case.sh ENV_DIR sandbox APP_ID [--ro PATH]... -- COMMAND [ARGS...]
#        run_case.sh ENV_DIR host -- COMMAND [ARGS...]
# Exit status: the command's (77 where the sandbox cannot be made).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
portal_env=$here/../../scripts/portal-env.sh
dir=$(cd "$1" && pwd)
mode=$2
shift 2

rm -f "$dir/drive.in" "$dir/drive.out"
mkfifo "$dir/drive.in" "$dir/drive.out"
(
  while :; do
    read -r command <"$dir/drive.in" || continue
    status=0
    case $command in
      kill-portal | start-portal | kill-daemon | start-daemon)
        "$portal_env" "$command" "$dir" >>"$dir/drive.log" 2>&1 || status=$? ;;
      *) echo "driver: no command '$command'" >>"$dir/drive.log"; status=2 ;;
    esac
    echo "$status" >"$dir/drive.out"
  done
) &
driver=$!
trap 'kill "$driver" 2>/dev/null || true; rm -f "$dir/drive.in" "$dir/drive.out"' EXIT

status=0
case $mode in
  sandbox) "$here/sandbox.sh" "$dir" "$@" || status=$? ;;
  host)
    [ "${1:-}" = -- ] || { echo "run_case: no command" >&2; exit 2; }
    shift
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/sys/bus.sock \
      DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/session.sock "$@" || status=$?
    ;;
  *) echo "run_case: mode sandbox or host" >&2; exit 2 ;;
esac
exit "$status"
