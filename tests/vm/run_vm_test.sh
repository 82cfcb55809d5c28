#!/usr/bin/env bash
# Runs one VM test program under -Xcheck:jni and fails on a non-zero exit or on
# any JNI warning the VM prints.
# usage: run_vm_test.sh JAVA LIBRARY_DIR CLASSPATH MAIN [ARGS...]
set -u
java=$1 libdir=$2 classpath=$3 main=$4
shift 4
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$java" -Xcheck:jni -Djava.library.path="$libdir" -cp "$classpath" "$main" "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
if grep -E -q 'WARNING in native method|FATAL ERROR in native method|JNI (warning|error)|-Xcheck:jni' "$log"; then
  echo "FAIL: the VM reported JNI warnings:" >&2
  grep -E 'WARNING in native method|FATAL ERROR in native method|JNI (warning|error)|-Xcheck:jni' "$log" >&2
  exit 1
fi
exit "$status"
