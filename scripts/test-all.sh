#!/usr/bin/env bash
# Builds and runs every test family: the default build (unit, Java VM, library
# checks, GeoClue), ASan+UBSan and TSan (native unit and stress tests), the
# static analysis, and the Windows build under Wine.
#
# The Java VM tests run in the default build only: the VM cannot run under the
# sanitizer runtimes (it relies on its own SIGSEGV handling and JIT code that
# the sanitizers cannot follow), so the sanitizer builds run the same scenarios
# natively against a fake VM instead.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run_preset() {
  local preset=$1
  shift
  echo "==== preset $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" "$@"
}

run_preset default
run_preset asan -LE vm
run_preset tsan -LE vm

echo "==== clang-tidy"
mapfile -t sources < <(git ls-files 'src/*.cpp' | grep -v '^src/acquisition/windows/')
if command -v run-clang-tidy >/dev/null; then
  run-clang-tidy -quiet -p build/default -j "$jobs" "${sources[@]}" >build/clang-tidy.log 2>&1 ||
    { grep -E 'warning:|error:' build/clang-tidy.log; exit 1; }
else
  clang-tidy --quiet -p build/default "${sources[@]}"
fi
echo "clang-tidy: clean"

echo "==== windows"
if [ -x scripts/test-windows.sh ]; then
  scripts/test-windows.sh
fi

echo "all test families passed"
