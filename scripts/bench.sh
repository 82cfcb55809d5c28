#!/usr/bin/env bash
# Builds the default preset and runs the benchmark suite, printing the table
# (also left in build/default/bench/table.md), then the GeoClue figures (table
# in build/default/bench/geoclue/table-ours.md), then the portal's (table in
# build/default/bench/portal/table.md). ORVANE_BENCH_SOAK sets the
# soak's request count: 1000000 (the full run) by default.
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in valgrind; do
  command -v "$tool" >/dev/null || echo "note: $tool missing (Debian package valgrind): its figures are skipped" >&2
done
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
cmake --build --preset default --target bench

# GeoClue: the production library against a private GeoClue daemon, beside the
# daemon's demo client in the same run (needs what the GeoClue suite needs).
echo "== GeoClue: bench/geoclue/run.sh" >&2
bench/geoclue/run.sh

# The desktop portal: the library as a sandboxed application, beside a floor
# client in the same run (needs what the portal suite needs).
echo "== portal: bench/portal/run.sh" >&2
bench/portal/run.sh
