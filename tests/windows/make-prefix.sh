#!/usr/bin/env bash
# Makes the tests' Wine prefix (once per build tree) and registers the test
# location service DLL as the Windows.Devices.Geolocation.Geolocator class.
# usage: make-prefix.sh <wine> <wineserver> <prefix> <test service dll>
set -eu
wine=$1
wineserver=$2
prefix=$3
service=$4
run() { "$(dirname "$0")/wine-run.sh" "$wine" "$prefix" "$@"; }

if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$prefix"
  run wineboot --init >/dev/null 2>&1
fi
path=$(run winepath -w "$service" 2>/dev/null | tr -d '\r')
key='HKLM\Software\Microsoft\WindowsRuntime\ActivatableClassId\Windows.Devices.Geolocation.Geolocator'
run reg add "$key" /v DllPath /t REG_SZ /d "$path" /f >/dev/null 2>&1
# The prefix claims Windows 10, the oldest system the library supports.
run winecfg /v win10 >/dev/null 2>&1 || { echo "setting the Windows version failed" >&2; exit 1; }
# A Geolocation service entry as Windows has it (manual start, stopped), for
# the check program's service checks; Wine has none of its own.
# Made through the service manager, which a new prefix may not run yet; the
# session is then ended so that everything is on disk, and the entry must be
# there in the next session (bounded), as every later program sees it.
if ! run sc query lfsvc >/dev/null 2>&1; then
  run sc create lfsvc binpath= 'C:\windows\system32\svchost.exe -k LocalSystemNetworkRestricted' \
    start= demand >/dev/null 2>&1 || true
fi
run wineboot --shutdown >/dev/null 2>&1 || true
WINEPREFIX=$prefix "$wineserver" -w
deadline=$((SECONDS + 30))
until run sc query lfsvc >/dev/null 2>&1; do
  [ "$SECONDS" -lt "$deadline" ] || { echo "creating the lfsvc service failed" >&2; exit 1; }
  sleep 0.2
done
registered=$(run reg query "$key" /v DllPath 2>/dev/null | tr -d '\r')
case "$registered" in
  *"$path"*) echo "prefix ready: Geolocator class served by $path" ;;
  *) echo "registering the test service failed" >&2; exit 1 ;;
esac
