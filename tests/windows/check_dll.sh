#!/usr/bin/env bash
# The Windows DLL exports exactly the load hook and the two natives, undecorated,
# and imports only Windows system DLLs: the C++ runtime is linked in statically.
# usage: check_dll.sh <objdump> <dll>
set -eu
objdump=$1
dll=$2
dump=$("$objdump" -p "$dll")

expected="JNI_OnLoad
Java_com_velqor_k207_browser_attendance_location_JniNativeLocationBackend_nativeCancel
Java_com_velqor_k207_browser_attendance_location_JniNativeLocationBackend_nativeStart"
exports=$(printf '%s\n' "$dump" |
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)
if [ "$exports" != "$expected" ]; then
  printf 'unexpected exports of %s:\n%s\n' "$dll" "$exports" >&2
  exit 1
fi

imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p')
if [ -z "$imports" ]; then
  echo "no import table found" >&2
  exit 1
fi
system='^(kernel32|msvcrt|ucrtbase|ole32|oleaut32|combase|advapi32|user32|api-ms-win-[a-z0-9-]+)\.dll$'
foreign=$(printf '%s\n' "$imports" | tr 'A-Z' 'a-z' | grep -Ev "$system" || true)
if [ -n "$foreign" ]; then
  printf '%s imports DLLs that are not part of Windows:\n%s\n' "$dll" "$foreign" >&2
  exit 1
fi
echo "exports: exactly the three entry points; imports: $(printf '%s ' $imports)"
