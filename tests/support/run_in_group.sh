#!/usr/bin/env bash
# Runs a command in a process group of its own and ends that whole group on
# every way out of this script: the command's own end (what it left running
# goes too), a signal, and being killed outright, which no trap sees (CTest
# ends a test that outlives its timeout with SIGKILL). For that last one the
# command gets a parent-death signal, and a watchdog that outlives this script
# ends the rest of the group once the script is gone. Start this script itself
# under `setpriv --pdeathsig KILL` when its own parent may be killed outright.
# usage: run_in_group.sh COMMAND [ARGS...]; exits with the command's status.
set -u
set -m # job control: the command below leads a process group of its own
setpriv --pdeathsig KILL -- "$@" &
group=$!
set +m
# The watchdog holds the read end of a pipe whose write end only this script
# holds: it wakes when the script ends, however it ends.
exec {guard}> >(
  read -r _
  kill -KILL -- -"$group" 2>/dev/null
)
trap 'kill -KILL -- -"$group" 2>/dev/null' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
wait "$group"
