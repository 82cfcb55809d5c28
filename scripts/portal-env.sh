#!/usr/bin/env bash
# A private desktop portal: its own session bus with the desktop portal
# service, the permission store in a data directory of its own, a permission
# dialog of ours as the desktop's backend, and a monitor of the calls made to
# the portal; behind it the private GeoClue service of geoclue-env.sh (its own
# system bus, the real daemon with a section for the portal). Everything
# started is recorded by process id and stopped by that id.
#
# usage:
#   portal-env.sh start DIR --access-bin FILE --agent-bin FILE --feeder-bin FILE [options]
#   portal-env.sh stop DIR [--logs DEST]
#   portal-env.sh session-address DIR  prints the private session bus address
#   portal-env.sh kill-portal DIR      kills the portal service (SIGKILL) and waits for its end
#   portal-env.sh start-portal DIR     starts it again and waits until it owns its name
#   portal-env.sh kill-daemon DIR      kills the GeoClue daemon (see geoclue-env.sh)
#   portal-env.sh start-daemon DIR     starts the GeoClue daemon again
# options of start:
#   --answer grant|deny|hold  how the permission dialog answers (default grant);
#                        hold keeps it open until the controller answers
#   --lockdown           the desktop has location switched off
#   --no-geoclue         a system bus without GeoClue
#   --no-portal          a session bus without the portal (everything else as usual)
#   --logs DEST          as geoclue-env.sh's, for the whole environment
#   and any option of geoclue-env.sh start (--feed-count N, --feed-period-ms N, ...)
# DIR then holds session.sock, access.ctl (the dialog's control socket),
# dialogs.log (one line a dialog asked for), calls.log (the calls made to the
# portal, one line each as dbus-monitor --profile prints them), data/ (the
# permission store), sys/ (the GeoClue environment), the processes' output and
# their ids.
set -euo pipefail

scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly geoclue_env=$scripts/geoclue-env.sh
# shellcheck source-path=SCRIPTDIR source=geoclue-env.sh
. "$geoclue_env"
readonly portal=/usr/libexec/xdg-desktop-portal
readonly backend_name=org.freedesktop.impl.portal.desktop.orvanetest
readonly desktop=orvane-test

die() {
  echo "portal-env: $*" >&2
  exit 1
}

# The permission store's binary: Debian keeps it beside the portal.
permission_store() {
  local candidate
  for candidate in /usr/libexec/xdg-permission-store /usr/lib/xdg-desktop-portal/xdg-permission-store; do
    [ -x "$candidate" ] && { echo "$candidate"; return 0; }
  done
  return 1
}

write_session_config() {
  cat >"$dir/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/session.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
}

# The service's environment: our buses, our backend, our data; nothing of the
# user's session. It replaces the shell it runs in, so that the id recorded of
# a background job is the program's own.
portal_env() {
  exec env -i PATH="$PATH" HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
    XDG_RUNTIME_DIR="$dir/run" XDG_CURRENT_DESKTOP="$desktop" XDG_DESKTOP_PORTAL_DIR="$dir/portals" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/session.sock" \
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/sys/bus.sock" GIO_USE_VFS=local "$@"
}

await_name() {  # NAME LOG: the session bus has an owner of NAME
  if ! DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/session.sock" \
    gdbus wait --session --timeout "$ready_bound" "$1" >/dev/null 2>&1; then
    echo "portal-env: $1 did not appear within ${ready_bound}s; $2:" >&2
    cat "$dir/$2" >&2 || true
    return 1
  fi
}

start_portal() {
  portal_env setsid "$portal" </dev/null >>"$dir/portal.out" 2>&1 &
  record portal $!
  await_name org.freedesktop.portal.Desktop portal.out || return 1
  # The portal offers Location only where it found a permission dialog.
  local introspection
  introspection=$(DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/session.sock" gdbus introspect \
    --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop)
  if ! grep -q 'interface org.freedesktop.portal.Location ' <<<"$introspection"; then
    echo "portal-env: the portal offers no Location interface; its output:" >&2
    cat "$dir/portal.out" >&2
    return 1
  fi
}

# Records every call sent to the portal's name. The bus takes the monitor's
# name from it once it monitors: that NameLost is the sign it is ready.
start_monitor() {
  setsid dbus-monitor --address "unix:path=$dir/session.sock" --profile \
    "type='method_call',destination='org.freedesktop.portal.Desktop'" \
    </dev/null >"$dir/calls.log" 2>"$dir/monitor.out" &
  record monitor $!
  local deadline=$((SECONDS + ready_bound))
  until grep -q 'org.freedesktop.DBus[[:space:]]*NameLost' "$dir/calls.log"; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "portal-env: the monitor never started" >&2; return 1; }
    sleep 0.02
  done
}

start_portal_env() {
  dir=$1
  shift
  local access_bin="" answer=grant lockdown=0 with_portal=1 geoclue_args=() logs=""
  while [ $# -gt 0 ]; do
    case $1 in
      --access-bin) access_bin=$2; shift ;;
      --answer) answer=$2; shift ;;
      --lockdown) lockdown=1 ;;
      --logs) logs=$2; shift ;;
      --no-portal) with_portal=0 ;;
      --no-geoclue) geoclue_args+=(--no-daemon) ;;
      --agent-bin | --feeder-bin | --deny-app | --feed-count | --feed-period-ms | \
        --feed-clock-offset | --track | --agent-accuracy | --activatable)
        geoclue_args+=("$1" "$2"); shift ;;
      *) geoclue_args+=("$1") ;;
    esac
    shift
  done
  case $answer in grant | deny | hold) ;; *) die "--answer takes grant, deny or hold" ;; esac
  [ -x "$access_bin" ] || die "--access-bin is required"
  [ -x "$portal" ] || die "the desktop portal is missing (Debian package xdg-desktop-portal)"
  local store
  store=$(permission_store) || die "the permission store is missing (Debian package xdg-desktop-portal)"
  command -v dbus-monitor >/dev/null || die "dbus-monitor is missing (Debian package dbus-bin)"

  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  stop_portal_env "$dir"
  rm -rf "${dir:?}"/*.sock "$dir"/*.ctl "$dir"/*.out "$dir"/*.log "$dir/ready" "$dir/data" \
    "$dir/config" "$dir/run" "${dir:?}/home" "$dir/portals"
  [ -z "$logs" ] || link_logs "$dir" "$logs"
  "$geoclue_env" start "$dir/sys" --allow-portal "${geoclue_args[@]}"

  mkdir -p "$dir/data" "$dir/config" "$dir/home" "$dir/portals" "$dir/run"
  chmod 0700 "$dir/run"
  local interfaces="org.freedesktop.impl.portal.Access;"
  [ "$lockdown" = 0 ] || interfaces+="org.freedesktop.impl.portal.Lockdown;"
  printf '[portal]\nDBusName=%s\nInterfaces=%s\nUseIn=%s\n' \
    "$backend_name" "$interfaces" "$desktop" >"$dir/portals/$desktop.portal"
  mkfifo "$dir/ready"
  exec 9<>"$dir/ready"

  write_session_config
  setsid dbus-daemon --nofork --config-file="$dir/session.conf" --print-address=8 \
    8>"$dir/ready" </dev/null >"$dir/session-bus.out" 2>&1 &
  record session-bus $!
  await_ready session-bus >/dev/null

  portal_env setsid "$store" --replace </dev/null >"$dir/store.out" 2>&1 &
  record store $!
  await_name org.freedesktop.impl.portal.PermissionStore store.out || { stop_portal_env "$dir"; exit 1; }

  local access_args=(--name "$backend_name" --answer "$answer" --log "$dir/dialogs.log"
    --control "$dir/access.ctl" --ready "$dir/ready")
  [ "$lockdown" = 0 ] || access_args+=(--lockdown)
  portal_env setsid "$access_bin" "${access_args[@]}" </dev/null >"$dir/access.out" 2>&1 &
  record access $!
  await_ready access >/dev/null

  if [ "$with_portal" = 1 ]; then
    start_portal || { stop_portal_env "$dir"; exit 1; }
  fi
  start_monitor || { stop_portal_env "$dir"; exit 1; }
  exec 9<&-
  rm -f "$dir/ready"
}

stop_portal_env() {
  stop_env "$1"
  "$geoclue_env" stop "$1/sys"
}

has_portal() {
  [ "$(DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/session.sock" gdbus call --session \
    --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.portal.Desktop)" = "(true,)" ]
}

# Returns once the portal has ended and the bus has let go of its name.
kill_portal() {
  local name pid start
  while read -r name pid start; do
    [ "$name" = portal ] || continue
    [ "$(start_time_of "$pid" || true)" = "$start" ] || continue
    kill -KILL "$pid" 2>/dev/null || continue
    await_end "$pid" "$stop_bound" || die "the portal (pid $pid) did not end"
  done <"$dir/pids"
  local deadline=$((SECONDS + stop_bound))
  while has_portal; do
    [ "$SECONDS" -lt "$deadline" ] || die "the portal's name is still owned after its end"
    sleep 0.02
  done
}

case ${1:-} in
  start) shift; [ $# -ge 1 ] || die "start needs DIR"; start_portal_env "$@" ;;
  stop) shift; stop_command stop_portal_env "$@" ;;
  session-address) [ $# -eq 2 ] || die "session-address needs DIR"; echo "unix:path=$(cd "$2" && pwd)/session.sock" ;;
  kill-portal) [ $# -eq 2 ] || die "kill-portal needs DIR"; dir=$(cd "$2" && pwd); kill_portal ;;
  start-portal) [ $# -eq 2 ] || die "start-portal needs DIR"; dir=$(cd "$2" && pwd); start_portal ;;
  kill-daemon | start-daemon) [ $# -eq 2 ] || die "$1 needs DIR"; exec "$geoclue_env" "$1" "$2/sys" ;;
  *) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
