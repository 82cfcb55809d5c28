#!/usr/bin/env bash
# Runs a command as a sandboxed desktop application would run: in bubblewrap,
# with the application's .flatpak-info at the root (the portal reads it through
# /proc/PID/root of its caller), the private session bus of a portal
# environment inside and no system bus socket at all. The host's directories
# come in read-only, and only those named; the root is a fresh one.
#
# usage: sandbox.sh ENV_DIR APP_ID [--ro PATH]... [--proxy] [--system HOW]
#                   [--session none] -- COMMAND [ARGS...]
#   ENV_DIR  a directory of scripts/portal-env.sh; it comes in writable, for
#            its control sockets and logs
#   --ro     one more host path to bind read-only (the build tree, say)
#   --proxy  the session bus comes through xdg-dbus-proxy with the filter a
#            Flatpak application gets, the proxy sandboxed with the same
#            .flatpak-info, as Flatpak runs it
#   --system none (the default): no system bus socket at all;
#            filtered: the environment's system bus through the proxy with a
#            filter that lets nothing through (implies --proxy);
#            refused: a socket at the system bus's place that nobody listens on
#   --session none: no session bus either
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
proxy=0
system_bus=none
session=bus
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  case $1 in
    --ro) readonly_paths+=("$(cd "$2" && pwd)"); shift ;;
    --proxy) proxy=1 ;;
    --system) system_bus=$2; shift ;;
    --session) session=$2; shift ;;
    *) die "unknown option $1" ;;
  esac
  shift
done
case $system_bus in none | refused) ;; filtered) proxy=1 ;; *) die "--system takes none, filtered or refused" ;; esac
case $session in bus | none) ;; *) die "--session takes none" ;; esac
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

if [ "$proxy" = 1 ] && ! command -v xdg-dbus-proxy >/dev/null; then
  [ -z "${CI:-}" ] || die "xdg-dbus-proxy is missing (Debian package xdg-dbus-proxy)"
  echo "skipped: xdg-dbus-proxy is missing (Debian package xdg-dbus-proxy)"
  exit 77
fi

info=$(mktemp)
# The proxy's sockets, and the refusing one, in the environment's runtime folder.
work=$env_dir/run/sandbox-$$
proxy_pid=""
cleanup() {
  if [ -n "$proxy_pid" ]; then
    kill "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
  fi
  rm -rf "$info" "$work"
}
trap cleanup EXIT
# What the portal reads: the application's id, and an instance of it.
printf '[Application]\nname=%s\n\n[Instance]\ninstance-id=%s\n' "$app_id" "$$" >"$info"
mkdir -p "$work"
session_socket=$env_dir/session.sock

if [ "$proxy" = 1 ]; then
  # Flatpak's own filter for an application that talks to portals only.
  proxy_args=("unix:path=$env_dir/session.sock" "$work/session" --filter "--own=$app_id"
    "--own=$app_id.*" "--talk=org.freedesktop.portal.*" "--call=org.freedesktop.portal.*=*"
    "--broadcast=org.freedesktop.portal.*=@/org/freedesktop/portal/*")
  [ "$system_bus" != filtered ] || proxy_args+=("unix:path=$env_dir/sys/bus.sock" "$work/system" --filter)
  mkfifo "$work/ready"
  exec {ready}<>"$work/ready"
  # The portal tells applications apart by the .flatpak-info at the root of
  # its caller, which is the proxy.
  bwrap "${system[@]}" --proc /proc --dev /dev --tmpfs /tmp --ro-bind "$info" /.flatpak-info \
    --bind "$env_dir" "$env_dir" --die-with-parent -- \
    xdg-dbus-proxy --fd=3 "${proxy_args[@]}" 3>"$work/ready" </dev/null 2>"$work/proxy.err" &
  proxy_pid=$!
  # It writes one byte once it listens.
  if ! read -r -N 1 -t 30 -u "$ready" _; then
    cat "$work/proxy.err" >&2 || true
    die "xdg-dbus-proxy did not start"
  fi
  session_socket=$work/session
fi
if [ "$system_bus" = refused ]; then
  # A bus daemon killed once it listens leaves its socket behind: connecting
  # is refused.
  mkfifo "$work/refused-ready"
  exec {refused_ready}<>"$work/refused-ready"
  dbus-daemon --session --nofork --address="unix:path=$work/refused" --print-address=3 \
    3>"$work/refused-ready" </dev/null >/dev/null 2>&1 &
  refusing=$!
  read -r -t 30 -u "$refused_ready" _ || die "the refusing bus did not start"
  kill -KILL "$refusing"
  wait "$refusing" 2>/dev/null || true
fi

mounts=("${system[@]}" --proc /proc --dev /dev --tmpfs /tmp --tmpfs /run
  --ro-bind "$info" /.flatpak-info)
for path in "${readonly_paths[@]}"; do
  mounts+=(--ro-bind "$path" "$path")
done
# Last: the environment may lie inside a read-only path. Its system bus
# socket is covered: nothing of a system bus is inside.
mounts+=(--bind "$env_dir" "$env_dir")
session_env=(--setenv DBUS_SESSION_BUS_ADDRESS unix:path=/run/session-bus)
if [ "$session" = bus ]; then
  mounts+=(--bind "$session_socket" /run/session-bus)
else
  session_env=(--unsetenv DBUS_SESSION_BUS_ADDRESS)
fi
# Flatpak's place for the system bus, where it gives one.
case $system_bus in
  filtered) mounts+=(--dir /run/dbus --bind "$work/system" /run/dbus/system_bus_socket) ;;
  refused) mounts+=(--dir /run/dbus --bind "$work/refused" /run/dbus/system_bus_socket) ;;
esac
# Nothing of the environment's buses is reachable by its path.
for socket in "$env_dir/sys/bus.sock" "$env_dir/session.sock"; do
  [ ! -e "$socket" ] || mounts+=(--ro-bind /dev/null "$socket")
done

# Not exec: the trap removes the info file once the sandbox has ended.
status=0
bwrap "${mounts[@]}" --unshare-pid --die-with-parent --chdir /tmp \
  --unsetenv DBUS_SYSTEM_BUS_ADDRESS "${session_env[@]}" \
  --setenv HOME /tmp --setenv XDG_RUNTIME_DIR /run \
  -- "$@" || status=$?
exit "$status"
