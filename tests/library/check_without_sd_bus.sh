#!/usr/bin/env bash
# The library needs nothing at load time beyond the C and C++ runtimes (and a
# sanitizer's), and where libsystemd is missing it still loads and a request
# ends "unavailable". libsystemd is hidden by mounting an empty file over it in
# a private mount namespace.
# usage: check_without_sd_bus.sh LIBRARY SD_BUS_LIBRARY JAVA JAR
set -eu
library=$1 sd_bus=$2 java=$3 jar=$4
needed=$(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
allowed='^(libc|libm|libstdc\+\+|libgcc_s|libdl|libpthread|ld-linux-x86-64|libasan|libubsan|libtsan)\.so'
if unexpected=$(grep -Ev "$allowed" <<<"$needed"); then
  printf 'the library needs at load time:\n%s\n' "$unexpected" >&2
  exit 1
fi
echo "needed at load time: $(tr '\n' ' ' <<<"$needed")"
if ! unshare -m true 2>/dev/null; then
  echo "skipped: no private mount namespace here (needs root or user namespaces)"
  exit 77
fi
# The VM ends with this check, a CTest timeout included.
out=$(setpriv --pdeathsig KILL -- "$(dirname "$0")/../support/run_in_group.sh" \
  unshare -m --propagation private sh -c '
  mount --bind /dev/null "$1" || exit 3
  LD_PRELOAD=${ORVANE_VM_PRELOAD:-} exec "$2" -Xcheck:jni -Djava.library.path="$(dirname "$4")" \
    -cp "$3" orvane.demo.LocateOnce 2000' sh "$(readlink -f "$sd_bus")" "$java" "$jar" "$library" 2>&1)
echo "$out"
if grep -E -q 'WARNING in native method|FATAL ERROR in native method|Sanitizer|runtime error:' <<<"$out"; then
  exit 1
fi
grep -q '^complete demo unavailable$' <<<"$out"
