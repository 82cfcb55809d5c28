#!/usr/bin/env bash
# Runs a command as a sandboxed desktop application would run: in bubblewrap,
# with the application's .flatpak-info at the root (the portal reads it through
# /proc/PID/root of its caller), the private session bus of a portal
# environment inside and no system bus socket at all. The host's directories
# come in read-only, and only those named; the root is a fresh one.
#
# usage: sandbox.sh ENV_DIR APP_ID [--ro PATH]... -- COMMAND [ARGS...]
#   ENV_DIR  a directory of scripts/portal-env.sh; it comes in writable, for
#            its control sockets and logs
#   --ro     one more host path to bind read-only (the build tree, say)
# Exit status: the command's; 77 where bubblewrap cannot create its
# namespaces here; 1 where bubblewrap is missing under CI (elsewhere 77).
set -euo pipefail

die() {
  echo "sandbox: $*" >&2
  exit 1
}

[ $# -ge 3 ] || die "usage: sandbox.sh ENV_DIR APP_ID [--ro PATH]... -- COMMAND [ARGS...]"
env_dir=$(cd "$1" && pwd)
app_id=$2
shift 2
readonly_paths=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  case $1 in
    --ro) readonly_paths+=("$(cd "$2" && pwd)"); shift ;;
    *) die "unknown option $1" ;;
  esac
  shift
done
[ "${1:-}" = -- ] || die "no command"
shift

if ! command -v bwrap >/dev/null; then
  [ -z "${CI:-}" ] || die "bwrap is missing (Debian package bubblewrap)"
  echo "skipped: bwrap is missing (Debian package bubblewrap)"
  exit 77
fi

# The host's top-level links of a merged /usr stay links; real directories
# come in read-only.
system=(--ro-bind /usr /usr --ro-bind /etc /etc)
for top in /bin /sbin /lib /lib32 /lib64 /libx32; do
  if [ -L "$top" ]; then
    system+=(--symlink "$(readlink "$top")" "$top")
  elif [ -d "$top" ]; then
    system+=(--ro-bind "$top" "$top")
  fi
done

if ! why=$(bwrap "${system[@]}" --proc /proc --dev /dev --unshare-pid --die-with-parent true 2>&1); then
  echo "skipped: bubblewrap cannot create its namespaces here: $why"
  exit 77
fi

info=$(mktemp)
trap 'rm -f "$info"' EXIT
# What the portal reads: the application's id, and an instance of it.
printf '[Application]\nname=%s\n\n[Instance]\ninstance-id=%s\n' "$app_id" "$$" >"$info"

mounts=("${system[@]}" --proc /proc --dev /dev --tmpfs /tmp --tmpfs /run
  --ro-bind "$info" /.flatpak-info)
for path in "${readonly_paths[@]}"; do
  mounts+=(--ro-bind "$path" "$path")
done
# Last: the environment may lie inside a read-only path. Its system bus
# socket is covered: nothing of a system bus is inside.
mounts+=(--bind "$env_dir" "$env_dir" --bind "$env_dir/session.sock" /run/session-bus)
if [ -e "$env_dir/sys/bus.sock" ]; then
  mounts+=(--ro-bind /dev/null "$env_dir/sys/bus.sock")
fi

# Not exec: the trap removes the info file once the sandbox has ended.
status=0
bwrap "${mounts[@]}" --unshare-pid --die-with-parent --chdir /tmp \
  --unsetenv DBUS_SYSTEM_BUS_ADDRESS \
  --setenv DBUS_SESSION_BUS_ADDRESS unix:path=/run/session-bus \
  --setenv HOME /tmp --setenv XDG_RUNTIME_DIR /run \
  -- "$@" || status=$?
exit "$status"
