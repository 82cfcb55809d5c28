#!/usr/bin/env bash
# The library loads where GeoClue's client library is missing, and a request
# then ends "unavailable". The client library is hidden by mounting an empty
# file over it in a private mount namespace; the NEEDED list must not name it.
# usage: check_without_geoclue.sh LIBRARY CLIENT_LIBRARY JAVA JAR
set -eu
library=$1 client=$2 java=$3 jar=$4
if readelf -d "$library" | grep -q 'NEEDED.*libgeoclue'; then
  echo "the library links GeoClue's client library at load time" >&2
  exit 1
fi
if ! unshare -m true 2>/dev/null; then
  echo "skipped: no private mount namespace here (needs root or user namespaces)"
  exit 77
fi
out=$(unshare -m --propagation private sh -c '
  mount --bind /dev/null "$1" || exit 3
  LD_PRELOAD=${ORVANE_VM_PRELOAD:-} exec "$2" -Xcheck:jni -Djava.library.path="$(dirname "$4")" \
    -cp "$3" orvane.demo.LocateOnce 2000' sh "$client" "$java" "$jar" "$library" 2>&1)
echo "$out"
if grep -E -q 'WARNING in native method|FATAL ERROR in native method|Sanitizer|runtime error:' <<<"$out"; then
  exit 1
fi
grep -q '^complete demo unavailable$' <<<"$out"
