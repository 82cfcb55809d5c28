#!/usr/bin/env bash
# Runs a Windows program under Wine in the tests' private prefix, headless.
# usage: wine-run.sh <wine> <prefix> <program> [arguments...]
set -eu
wine=$1
export WINEPREFIX=$2
shift 2
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
exec "$wine" "$@"
