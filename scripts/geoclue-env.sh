#!/usr/bin/env bash
# A private GeoClue service: its own system bus (dbus-daemon), the GeoClue
# daemon in an empty network namespace reading NMEA from a Unix socket, an
# authorization agent and an NMEA feeder of our own. Nothing of it reaches
# beyond this machine. Everything started is recorded by process id and
# stopped by that id.
#
# usage:
#   geoclue-env.sh start DIR --agent-bin FILE --feeder-bin FILE [options]
#   geoclue-env.sh stop DIR [--logs DEST]
#   geoclue-env.sh address DIR        prints the private bus address
#   geoclue-env.sh kill-daemon DIR    kills the GeoClue daemon (SIGKILL) and waits for its end
#   geoclue-env.sh start-daemon DIR   starts it again and waits until it owns its name
#   geoclue-env.sh freeze-daemon DIR  stops the daemon's process group (SIGSTOP): it owns its
#                                     name and answers nothing
#   geoclue-env.sh thaw-daemon DIR    lets it go on (SIGCONT)
#   geoclue-env.sh restart DIR        stops everything and starts it again as before
#   geoclue-env.sh system-has-geoclue exit 0 when the system bus offers GeoClue
# options of start:
#   --no-daemon          bus only: GeoClue is absent
#   --activatable SECS   the bus starts the daemon on demand, and the daemon
#                        exits after SECS seconds without an active client
#   --no-agent           no agent: the daemon never answers a client
#   --agent-hold         the agent registers only on its control command
#   --agent-accuracy N   the agent's MaxAccuracyLevel (default 8, exact)
#   --deny-app ID        the daemon's configuration denies desktop id ID
#   --allow-portal       the daemon's configuration lets the desktop portal in as
#                        a system application (it asks no agent for it)
#   --feed-count N       the feeder sends N fixes in all, then nothing
#   --feed-period-ms N   one fix per N ms (default 1000)
#   --feed-clock-offset S  the feeder stamps its fixes S seconds ahead of our clock
#   --track FILE         the feeder's track ("latitude longitude" lines)
#   --logs DEST          DEST links to DIR while it runs; stop with --logs DEST
#                        then moves what it wrote there and removes DIR (DIR may
#                        be short-lived and short, for its sockets' sake)
# DIR then holds bus.sock, nmea.sock, agent.ctl, feeder.ctl, fed.log (the fixes
# sent), the processes' output and their ids.
set -euo pipefail

readonly ready_bound=20  # seconds for any one process to get ready
readonly stop_bound=5    # seconds for any one process to end after SIGTERM
readonly daemon=/usr/libexec/geoclue
readonly stock_config=/etc/geoclue/geoclue.conf

die() {
  echo "geoclue-env: $*" >&2
  exit 1
}

stat_fields() {  # PID: the fields of /proc/PID/stat after the command name
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  echo "${stat##*) }"
}

start_time_of() {  # field 22 of /proc/PID/stat: the same pid with another start is another process
  local fields
  fields=$(stat_fields "$1") || return 1
  # shellcheck disable=SC2086
  set -- $fields
  echo "${20}"
}

# True once PID has ended. An ended process whose parent does not reap it
# stays a zombie, which counts as ended.
has_ended() {
  local fields
  fields=$(stat_fields "$1") || return 0
  [ "${fields%% *}" = Z ]
}

await_end() {  # PID SECONDS
  local deadline=$((SECONDS + $2))
  until has_ended "$1"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}

record() {  # NAME PID
  local start
  start=$(start_time_of "$2") || die "$1 (pid $2) ended at once; see $dir/$1.out"
  echo "$1 $2 $start" >>"$dir/pids"
}

stop_env() {
  local dir=$1
  [ -f "$dir/pids" ] || return 0
  local name pid start
  # Last started, first stopped.
  tac "$dir/pids" | while read -r name pid start; do
    if [ "$(start_time_of "$pid" || true)" != "$start" ]; then
      continue  # already gone; the id may belong to someone else by now
    fi
    kill -TERM "$pid" 2>/dev/null || continue
    if ! await_end "$pid" "$stop_bound"; then
      echo "geoclue-env: $name (pid $pid) ignored SIGTERM; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  rm -f "$dir/pids"
}

link_logs() {  # DIR DEST
  rm -rf "$2"
  mkdir -p "$(dirname "$2")"
  ln -s "$1" "$2"
}

# What the environment wrote, its sockets and pipes left out, moved to DEST.
keep_logs() {  # DIR DEST
  if [ -L "$2" ]; then rm -f "$2"; fi
  [ -d "$1" ] || return 0
  find "$1" \( -type s -o -type p \) -delete
  rm -rf "$2"
  mkdir -p "$(dirname "$2")"
  mv "$1" "$2"
}

stop_command() {  # STOP_FUNCTION DIR [--logs DEST]
  local stop=$1 target=$2
  [ $# -eq 2 ] || { [ $# -eq 4 ] && [ "$3" = --logs ]; } || die "stop needs DIR [--logs DEST]"
  target=$(cd "$target" 2>/dev/null && pwd || echo "$target")
  "$stop" "$target"
  [ $# -eq 2 ] || keep_logs "$target" "$4"
}

await_ready() {  # NAME: one line on the readiness FIFO
  local line
  if ! read -r -t "$ready_bound" -u 9 line; then
    echo "geoclue-env: $1 not ready within ${ready_bound}s; its output:" >&2
    cat "$dir/$1.out" >&2 || true
    stop_env "$dir"
    exit 1
  fi
  printf '%s' "$line"
}

# Runs a command in a network namespace with nothing in it and a mount
# namespace of its own; as an ordinary user inside a user namespace.
namespace_prefix() {
  if [ "$EUID" = 0 ]; then
    echo "unshare --net --mount"
  else
    echo "unshare --map-root-user --net --mount"
  fi
}

check_namespaces() {
  local why
  # shellcheck disable=SC2046
  if why=$($(namespace_prefix) true 2>&1); then
    return 0
  fi
  case $why in
    *propagation*)
      # A private mount namespace needs / to be a mount point, which a plain
      # chroot's root is not.
      die "cannot create a private mount namespace ($why): where / is not a mount point" \
        "(a chroot), bind-mount the root onto itself before entering it" ;;
    *)
      [ "$(id -u)" = 0 ] && die "cannot create a private network namespace: ${why:-unshare failed}"
      die "cannot create a private network namespace (${why:-unshare failed}): run as root, or" \
        "allow unprivileged user namespaces (sysctl kernel.unprivileged_userns_clone=1 and" \
        "user.max_user_namespaces > 0)" ;;
  esac
}

write_bus_config() {  # SERVICE_DIR, empty for none
  cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus.sock</listen>
  <auth>EXTERNAL</auth>${1:+
  <servicedir>$1</servicedir>}
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
}

write_daemon_config() {  # DENIED_APP ALLOW_PORTAL
  {
    echo "[agent]"
    echo "whitelist=orvane-test-agent"
    echo "[network-nmea]"
    echo "enable=true"
    for source in 3g cdma modem-gps wifi compass; do
      echo "[$source]"
      echo "enable=false"
    done
    if [ -n "$1" ]; then
      echo "[$1]"
      echo "allowed=false"
      echo "system=false"
      echo "users="
    fi
    if [ "$2" = 1 ]; then
      echo "[xdg-desktop-portal]"
      echo "allowed=true"
      echo "system=true"
      echo "users="
    fi
  } >"$dir/geoclue.conf"
}

# The daemon, in its namespaces, with our configuration in place of the stock
# one; it records its own process id, also when the bus starts it.
run_daemon() {  # DIR IDLE_EXIT_SECONDS
  dir=$1
  record daemon $$
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus.sock"
  # shellcheck disable=SC2046
  exec $(namespace_prefix) -- sh -c \
    'mount --bind "$1" /etc/geoclue/geoclue.conf && exec "$2" -t "$3" -u "$4"' \
    sh "$dir/geoclue.conf" "$daemon" "$2" "$dir/nmea.sock"
}

start_env() {
  dir=$1
  shift
  local arguments=("$@")
  local agent_bin="" feeder_bin="" with_daemon=1 with_agent=1 agent_args=() feeder_args=()
  local denied_app="" activatable="" allow_portal=0 logs=""
  while [ $# -gt 0 ]; do
    case $1 in
      --agent-bin) agent_bin=$2; shift ;;
      --feeder-bin) feeder_bin=$2; shift ;;
      --no-daemon) with_daemon=0 ;;
      --activatable) activatable=$2; shift ;;
      --no-agent) with_agent=0 ;;
      --agent-hold) agent_args+=(--hold) ;;
      --agent-accuracy) agent_args+=(--max-accuracy "$2"); shift ;;
      --deny-app) denied_app=$2; shift ;;
      --allow-portal) allow_portal=1 ;;
      --feed-count) feeder_args+=(--count "$2"); shift ;;
      --feed-period-ms) feeder_args+=(--period-ms "$2"); shift ;;
      --feed-clock-offset) feeder_args+=(--clock-offset "$2"); shift ;;
      --track) feeder_args+=(--track "$2"); shift ;;
      --logs) logs=$2; shift ;;
      *) die "unknown option $1" ;;
    esac
    shift
  done
  command -v dbus-daemon >/dev/null || die "dbus-daemon is missing (Debian package dbus)"
  command -v gdbus >/dev/null || die "gdbus is missing (Debian package libglib2.0-bin)"
  if [ "$with_daemon" = 1 ]; then
    [ -x "$daemon" ] && [ -f "$stock_config" ] ||
      die "the GeoClue daemon is missing (Debian package geoclue-2.0)"
    [ -x "$agent_bin" ] && [ -x "$feeder_bin" ] || die "--agent-bin and --feeder-bin are required"
    check_namespaces
  fi

  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  stop_env "$dir"
  rm -rf "$dir"/*.sock "$dir"/*.ctl "$dir"/*.out "$dir/address" "$dir/ready" "$dir/services"
  # A restart keeps the fixes fed before it: they may still be served as cached.
  [ "${keep_fed_log:-0}" = 1 ] || rm -f "$dir/fed.log"
  printf '%s\n' "${arguments[@]}" >"$dir/start.args"
  [ -z "$logs" ] || link_logs "$dir" "$logs"
  mkfifo "$dir/ready"
  exec 9<>"$dir/ready"

  local services=""
  if [ "$with_daemon" = 1 ] && [ -n "$activatable" ]; then
    services=$dir/services
    mkdir -p "$services"
    printf '[D-BUS Service]\nName=org.freedesktop.GeoClue2\nExec=%s %s run-daemon %s %s\n' \
      "$BASH" "$self" "$dir" "$activatable" >"$services/org.freedesktop.GeoClue2.service"
  fi
  write_bus_config "$services"
  setsid dbus-daemon --nofork --config-file="$dir/bus.conf" --print-address=8 \
    8>"$dir/ready" </dev/null >"$dir/bus.out" 2>&1 &
  record bus $!
  await_ready bus >"$dir/address"
  echo >>"$dir/address"
  DBUS_SYSTEM_BUS_ADDRESS=$(head -n 1 "$dir/address")
  export DBUS_SYSTEM_BUS_ADDRESS

  if [ "$with_daemon" = 1 ]; then
    setsid "$feeder_bin" --socket "$dir/nmea.sock" --control "$dir/feeder.ctl" \
      --log "$dir/fed.log" --ready "$dir/ready" "${feeder_args[@]}" \
      </dev/null >"$dir/feeder.out" 2>&1 &
    record feeder $!
    await_ready feeder >/dev/null

    write_daemon_config "$denied_app" "$allow_portal"
    if [ -z "$activatable" ]; then
      start_daemon || { stop_env "$dir"; exit 1; }
    else
      agent_args+=(--auto-start)  # its registration is the sign of a working activation
    fi

    if [ "$with_agent" = 1 ]; then
      setsid "$agent_bin" --control "$dir/agent.ctl" --ready "$dir/ready" "${agent_args[@]}" \
        </dev/null >"$dir/agent.out" 2>&1 &
      record agent $!
      await_ready agent >/dev/null
    fi
  fi
  exec 9<&-
  rm -f "$dir/ready"
}

# The daemon, never exiting by itself; returns once it owns its name.
start_daemon() {
  setsid "$BASH" "$self" run-daemon "$dir" 0 </dev/null >>"$dir/daemon.out" 2>&1 &
  if ! gdbus wait --system --timeout "$ready_bound" org.freedesktop.GeoClue2 >/dev/null 2>&1; then
    echo "geoclue-env: the GeoClue daemon did not appear within ${ready_bound}s:" >&2
    cat "$dir/daemon.out" >&2
    return 1
  fi
}

kill_daemon() {
  local name pid start
  while read -r name pid start; do
    [ "$name" = daemon ] || continue
    [ "$(start_time_of "$pid" || true)" = "$start" ] || continue
    kill -KILL "$pid" 2>/dev/null || continue
    await_end "$pid" "$stop_bound" || die "the daemon (pid $pid) did not end"
  done <"$dir/pids"
}

signal_daemon() {  # SIGNAL: to the daemon's process group (it runs under setsid)
  local name pid start
  while read -r name pid start; do
    [ "$name" = daemon ] || continue
    [ "$(start_time_of "$pid" || true)" = "$start" ] || continue
    kill "-$1" -- "-$pid" 2>/dev/null || kill "-$1" "$pid"
  done <"$dir/pids"
}

in_env() {  # DIR: the environment's directory and bus for what follows
  dir=$(cd "$1" && pwd)
  DBUS_SYSTEM_BUS_ADDRESS=$(head -n 1 "$dir/address")
  export DBUS_SYSTEM_BUS_ADDRESS
}

system_has_geoclue() {
  local reply
  reply=$(env -u DBUS_SYSTEM_BUS_ADDRESS gdbus call --system --dest org.freedesktop.DBus \
    --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.ListActivatableNames \
    2>/dev/null) || return 1
  if grep -q "'org.freedesktop.GeoClue2'" <<<"$reply"; then
    return 0
  fi
  reply=$(env -u DBUS_SYSTEM_BUS_ADDRESS gdbus call --system --dest org.freedesktop.DBus \
    --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner \
    org.freedesktop.GeoClue2 2>/dev/null) || return 1
  [ "$reply" = "(true,)" ]
}

self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
# Sourced, it lends its process bookkeeping to another environment script.
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0
case ${1:-} in
  run-daemon) run_daemon "$2" "$3" ;;
  start) shift; [ $# -ge 1 ] || die "start needs DIR"; start_env "$@" ;;
  stop) shift; stop_command stop_env "$@" ;;
  address) [ $# -eq 2 ] || die "address needs DIR"; head -n 1 "$2/address" ;;
  kill-daemon) [ $# -eq 2 ] || die "kill-daemon needs DIR"; in_env "$2"; kill_daemon ;;
  freeze-daemon) [ $# -eq 2 ] || die "freeze-daemon needs DIR"; in_env "$2"; signal_daemon STOP ;;
  thaw-daemon) [ $# -eq 2 ] || die "thaw-daemon needs DIR"; in_env "$2"; signal_daemon CONT ;;
  start-daemon) [ $# -eq 2 ] || die "start-daemon needs DIR"; in_env "$2"; start_daemon ;;
  restart)
    [ $# -eq 2 ] || die "restart needs DIR"
    in_env "$2"
    mapfile -t saved <"$dir/start.args"
    stop_env "$dir"
    keep_fed_log=1 start_env "$dir" "${saved[@]}"
    ;;
  system-has-geoclue) system_has_geoclue ;;
  *) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
