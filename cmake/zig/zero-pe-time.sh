#!/bin/sh
# Zeroes the link time (TimeDateStamp) in the COFF header of a PE file.
# usage: zero-pe-time.sh <file>
set -eu
file=$1
u32() { od -An -tu4 -j "$1" -N4 "$file" | tr -d ' '; }
pe=$(u32 60)
signature=$(od -An -c -j "$pe" -N4 "$file" | tr -d ' ')
[ "$signature" = 'PE\0\0' ] || { echo "zero-pe-time: $file is not a PE file" >&2; exit 1; }
printf '\0\0\0\0' | dd of="$file" bs=1 seek=$((pe + 8)) count=4 conv=notrunc status=none
