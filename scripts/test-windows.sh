#!/usr/bin/env bash
# Cross-builds the Windows DLL with mingw-w64 (preset "windows") and runs its
# tests under Wine. Skips, with exit status 0, only where the cross compiler or
# Wine is not installed; under CI (CI set) a missing tool is an error.
# Then the x86 and ARM64 builds run the same suite under their own Wine, each
# in a Debian root of its architecture (scripts/test-windows-root.sh: needs
# root, and fails where it cannot run unless ORVANE_SKIP_WINE_ROOTS=1).
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=("mingw-w64 (x86_64-w64-mingw32-g++-posix)")
if ! command -v wine64 >/dev/null && [ ! -x /usr/lib/wine/wine64 ]; then
  missing+=("wine64")
fi
if [ ${#missing[@]} -gt 0 ]; then
  if [ -n "${CI:-}" ]; then
    echo "error: the Windows tests need ${missing[*]}" >&2
    exit 1
  fi
  echo "skipped: the Windows tests need ${missing[*]}"
  exit 0
fi

jobs=$(nproc)
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs"

scripts/test-windows-root.sh x86
scripts/test-windows-root.sh arm64
