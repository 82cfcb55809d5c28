#!/bin/sh
# Asks the driver of run_case.sh for one environment command; its status is ours.
# usage: drive.sh COMMAND ENV_DIR
set -eu
echo "$1" >"$2/drive.in"
read -r status <"$2/drive.out"
exit "$status"
