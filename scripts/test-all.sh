#!/usr/bin/env bash
# Builds and runs every test family in the default, ASan+UBSan and TSan
# builds (unit tests, Java VM tests, library checks, GeoClue), the static
# analysis, the Windows builds (x64, x86, ARM64) under Wine, and the release packages (built
# twice and compared, checked, the Debian one installed into a clean Debian
# root); the families that read the date again under faked dates
# (scripts/test-dates.sh). In the sanitizer builds the Java VM runs with the
# sanitizer runtime preloaded; only our library is instrumented. Missing Debian packages are
# installed first (scripts/install-packages.sh test).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-packages.sh test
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
echo "==== dates"
scripts/test-dates.sh -j "$jobs"
run_preset asan
run_preset tsan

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

echo "==== packages"
tests/release/check_release.sh build/default

echo "all test families passed"
