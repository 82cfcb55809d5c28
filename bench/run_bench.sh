#!/usr/bin/env bash
# Runs the benchmark suite and prints the table. Called by the `bench` target,
# which sets:
#   ORVANE_JAVA ORVANE_LIBRARY_PATH ORVANE_BENCH_JAR ORVANE_NATIVE_BENCH ORVANE_BENCH_OUT
# ORVANE_BENCH_SOAK: requests in the soak (default 1000000, the full run; smaller for a
# quick look).
set -euo pipefail
java=$ORVANE_JAVA
libpath=$ORVANE_LIBRARY_PATH
jar=$ORVANE_BENCH_JAR
native=${ORVANE_NATIVE_BENCH:-}
out=$ORVANE_BENCH_OUT
soak=${ORVANE_BENCH_SOAK:-1000000}
mkdir -p "$out"
rows=$out/rows.tsv
: >"$rows"

jni_pattern='WARNING in native method|FATAL ERROR in native method|JNI (warning|error)|-Xcheck:jni'

echo "== checked pass: every part once, briefly, under -Xcheck:jni" >&2
"$java" -Xcheck:jni -Djava.library.path="$libpath" -cp "$jar" orvane.bench.Harness --quick \
  start e2e memory slow saturated soak >"$out/checked.log" 2>&1 || { cat "$out/checked.log" >&2; exit 1; }
if [ -n "$native" ]; then
  "$native" --classpath="$jar" --check-jni --benchmark_min_time=0.01 >>"$out/checked.log" 2>&1 ||
    { cat "$out/checked.log" >&2; exit 1; }
fi
if grep -E -q "$jni_pattern" "$out/checked.log"; then
  echo "FAIL: the VM reported JNI warnings:" >&2
  grep -E "$jni_pattern" "$out/checked.log" >&2
  exit 1
fi
echo "checked pass: no JNI warnings; the figures below are measured without -Xcheck:jni" >&2

if [ -n "$native" ]; then
  echo "== delivery: Google Benchmark, paired blocks of deliveries and floor deliveries" >&2
  "$native" --classpath="$jar" --benchmark_min_time=1 --benchmark_color=false |
    tee "$out/native.log" | grep '^ROW' >>"$rows"

  if command -v valgrind >/dev/null; then
    echo "== instructions: valgrind --tool=callgrind" >&2
    calls=2000
    rm -f "$out"/callgrind.out* "$out/callgrind.info"
    valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/callgrind.out" \
      "$native" --classpath="$jar" --instructions=$calls >"$out/callgrind.log" 2>&1 ||
      { cat "$out/callgrind.log" >&2; exit 1; }
    # Each dump names its phase in its trigger line and carries its total.
    declare -A ir
    for dump in "$out"/callgrind.out.*; do
      phase=$(sed -n 's/^desc: Trigger: Client Request: //p' "$dump")
      total=$(sed -n 's/^totals: *//p; s/^summary: *//p' "$dump" | head -1)
      ir[$phase]=$total
    done
    # Of nativeStart's count, what the scripted service itself takes (its three
    # platform calls, less the pool submission inside one of them).
    for dump in "$out"/callgrind.out.*; do
      grep -q 'Trigger: Client Request: nativeStart$' "$dump" || continue
      callgrind_annotate --inclusive=yes --threshold=100 "$dump" 2>/dev/null | awk -v n=$calls '
        / \[/ && /scripted_service.cpp:orvane::platform::(RequestAccessAsync|SubmitToPool|InitializeApartment)/ {
          v = $1; gsub(",", "", v); service += v }
        / \[/ && /thread_pool.cpp:orvane::ThreadPool::Submit\(/ { v = $1; gsub(",", "", v); submit += v }
        END { printf "INFO\tnativeStart: %d Ir per call are the scripted service'"'"'s own\n", (service - submit) / n }' \
        >>"$out/callgrind.info"
    done
    awk -v s="${ir[nativeStart]}" -v f="${ir[start floor]}" -v n=$calls 'BEGIN {
      printf "ROW\tinstructions per nativeStart (callgrind)\t%d\tIr\t%d\t%.2f\t-\n", s/n, f/n, s/f }' >>"$rows"
    awk -v s="${ir[delivery]}" -v f="${ir[delivery floor]}" -v n=$calls 'BEGIN {
      printf "ROW\tinstructions per delivery (callgrind)\t%d\tIr\t%d\t%.2f\t-\n", s/n, f/n, s/f }' >>"$rows"
    cut -f2- "$out/callgrind.info" >&2 || true
  else
    echo "valgrind missing: no instruction counts" >&2
  fi
else
  echo "Google Benchmark missing: no native figures" >&2
fi

echo "== VM-driven parts: start, e2e, memory, 1,000 slow requests, a saturated pool, soak of $soak" >&2
"$java" -Xms1g -Xmx1g -XX:+AlwaysPreTouch -Djava.library.path="$libpath" -cp "$jar" \
  orvane.bench.Harness --soak="$soak" start e2e memory slow saturated soak | tee "$out/harness.log" |
  grep '^ROW' >>"$rows"
grep '^INFO' "$out/harness.log" | cut -f2- >&2 || true

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
jdk=$("$java" -version 2>&1 | head -1)
{
  echo "Machine: $cpu, $(nproc) CPUs, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), $(uname -sr), $jdk"
  echo
  echo "| figure | value | floor | ratio | goal |"
  echo "|---|---:|---:|---:|---|"
  awk -F'\t' '{ unit = ($4 == "" ? "" : " " $4);
    printf "| %s | %s%s | %s%s | %s | %s |\n", $2, $3, unit, $5, unit, $6, $7 }' "$rows"
} | tee "$out/table.md"
