#!/usr/bin/env bash
# A plain configure, build and install yields the production library, its
# header and the check program, and nothing test-only.
set -eu
source_dir=$1 work=$2
rm -rf "$work" && mkdir -p "$work"
cmake -S "$source_dir" -B "$work/build" >/dev/null
cmake --build "$work/build" -j "$(nproc)" >/dev/null
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
installed=$(cd "$work/prefix" && find . -type f -o -type l | sort)
expected="./bin/orvane-check
./include/orvane_location.h
./lib/liborvane_location.so"
if [ "$installed" != "$expected" ]; then
  printf 'unexpected install tree:\n%s\n' "$installed" >&2
  exit 1
fi
# The installed program runs where it was installed.
"$work/prefix/bin/orvane-check" --version >/dev/null
echo "install: library, header and check program only"
