#!/usr/bin/env bash
# The production library exports exactly the load hook and the two natives.
set -eu
expected="JNI_OnLoad
Java_com_velqor_k207_browser_attendance_location_JniNativeLocationBackend_nativeCancel
Java_com_velqor_k207_browser_attendance_location_JniNativeLocationBackend_nativeStart"
actual=$(nm -D --defined-only "$1" | awk '{print $3}' | sort)
if [ "$actual" != "$expected" ]; then
  printf 'unexpected exports of %s:\n%s\n' "$1" "$actual" >&2
  exit 1
fi
echo "exports: exactly the three entry points"
