#!/usr/bin/env bash
# Runs one VM test program under -Xcheck:jni and fails on a non-zero exit or on
# any JNI warning the VM prints.
# usage: run_vm_test.sh JAVA LIBRARY_DIR CLASSPATH MAIN [ARGS...]
set -u
java=$1 libdir=$2 classpath=$3 main=$4
shift 4
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# ORVANE_VM_PRELOAD: the sanitizer runtime of a sanitizer build, for the VM only.
# The run's own preload (libfaketime, under a faked date) is not for the VM,
# whose timed waits spin under it, but for the service processes a case starts
# again (ORVANE_RUN_PRELOAD).
export ORVANE_RUN_PRELOAD=${LD_PRELOAD:-}
# The VM and whatever it starts end with this runner, a CTest timeout included.
setpriv --pdeathsig KILL -- "$(dirname "$0")/../support/run_in_group.sh" \
  env LD_PRELOAD="${ORVANE_VM_PRELOAD:-}" "$java" -Xcheck:jni -Djava.library.path="$libdir" \
  -cp "$classpath" "$main" "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
pattern='WARNING in native method|FATAL ERROR in native method|JNI (warning|error)|-Xcheck:jni|handler modified|Sanitizer|runtime error:'
if grep -E -q "$pattern" "$log"; then
  echo "FAIL: the VM or a sanitizer reported:" >&2
  grep -E "$pattern" "$log" >&2
  exit 1
fi
exit "$status"
