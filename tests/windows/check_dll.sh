#!/usr/bin/env bash
# The Windows DLL exports exactly the load hook and the two natives, undecorated,
# and imports only Windows system DLLs: the C++ runtime is linked in statically.
# Its PE header carries no link time, so that a rebuild gives the same bytes.
# usage: check_dll.sh <objdump or llvm-readobj> <dll>
# (GNU objdump cannot read ARM64 PE files: llvm-readobj's form is taken too.)
set -eu
reader=$1
dll=$2
case $(basename "$reader") in
  *readobj*)
    # Its blocks put in objdump's form: an export table and "DLL Name:" lines.
    dump=$("$reader" --coff-exports --coff-imports "$dll" | awk '
      /^Import \{/ { in_import = 1; next }
      /^Export \{/ { in_export = 1; next }
      /^\}/ { in_import = in_export = 0; next }
      in_import && $1 == "Name:" { print "DLL Name: " $2 }
      in_export && $1 == "Name:" { exports[++n] = $2 }
      END {
        print "[Ordinal/Name Pointer] Table"
        for (i = 1; i <= n; i++) print "  [" i - 1 "] " exports[i]
        print ""
      }')
    ;;
  *) dump=$("$reader" -p "$dll") ;;
esac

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
# TimeDateStamp, 8 bytes into the PE header (whose offset is at 0x3c).
header=$(od -An -tu4 -j 60 -N4 "$dll" | tr -d ' ')
stamp=$(od -An -tu4 -j $((header + 8)) -N4 "$dll" | tr -d ' ')
if [ "$stamp" != 0 ]; then
  echo "$dll carries a link time ($stamp): two builds would differ" >&2
  exit 1
fi
echo "exports: exactly the three entry points; imports: $(printf '%s ' $imports); no link time"
