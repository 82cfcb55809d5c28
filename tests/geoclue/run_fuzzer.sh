#!/usr/bin/env bash
# Builds the fix reader's fuzzer with clang (libFuzzer, ASan, UBSan) and runs
# it for a short while from a fixed seed.
# usage: run_fuzzer.sh CLANGXX SOURCE_DIR WORK_DIR SECONDS
set -euo pipefail
clangxx=$1 source_dir=$2 work_dir=$3 seconds=$4
mkdir -p "$work_dir/corpus"
geoclue=$source_dir/src/acquisition/linux/geoclue
"$clangxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$source_dir/src" -I"$source_dir/tests/geoclue" \
  "$source_dir/tests/geoclue/fix_reader_fuzz.cpp" "$geoclue/fix_reader.cpp" \
  "$geoclue/sd_bus_library.cpp" -lsystemd -ldl -o "$work_dir/fix_reader_fuzz"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  "$work_dir/fix_reader_fuzz" -seed=1 -max_total_time="$seconds" -max_len=512 \
  -print_final_stats=1 "$work_dir/corpus"
