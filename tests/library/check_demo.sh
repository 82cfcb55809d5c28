#!/usr/bin/env bash
# The demo program ends by itself with exactly one completion.
set -eu
java=$1 libdir=$2 jar=$3
# The VM ends with this check, a CTest timeout included.
out=$(setpriv --pdeathsig KILL -- "$(dirname "$0")/../support/run_in_group.sh" \
  env LD_PRELOAD="${ORVANE_VM_PRELOAD:-}" "$java" -Xcheck:jni -Djava.library.path="$libdir" \
  -cp "$jar" orvane.demo.LocateOnce 2000 2>&1)
echo "$out"
if grep -E -q 'WARNING in native method|FATAL ERROR in native method|Sanitizer|runtime error:' <<<"$out"; then
  exit 1
fi
[ "$(grep -c '^complete demo ' <<<"$out")" = 1 ]
