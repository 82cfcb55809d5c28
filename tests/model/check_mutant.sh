#!/usr/bin/env bash
# Seeds one fault into the request protocol's model and checks that spin
# finds it, as a violation of the property that the fault breaks.
#
# usage: check_mutant.sh VERIFY MUTANT CHECK PROPERTY WORKDIR
#   VERIFY    model/verify.sh
#   MUTANT    the fault: a MUTANT_* name of the model, without the prefix
#   CHECK     safety or liveness: the check that must find it
#   PROPERTY  the property it must be reported as, as verify.sh names it
set -euo pipefail

[ $# -eq 5 ] || { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2; exit 2; }
verify=$1 mutant=$2 check=$3 property=$4 work=$5

grep -q "MUTANT_$mutant\b" "$(dirname "$verify")/request_protocol.pml" || {
  echo "FAIL: the model has no fault MUTANT_$mutant" >&2
  exit 1
}
rc=0
out=$("$verify" --check "$check" -D "MUTANT_$mutant" --work "$work") || rc=$?
echo "$out"
case $rc in
  1) ;;
  0) echo "FAIL: $check verified the model with MUTANT_$mutant: the fault went unnoticed" >&2; exit 1 ;;
  *) echo "FAIL: verify.sh could not check MUTANT_$mutant (exit $rc)" >&2; exit 1 ;;
esac
grep -qF -- "$check: violated: $property [" <<<"$out" || {
  echo "FAIL: MUTANT_$mutant should violate \"$property\"" >&2
  exit 1
}
echo "MUTANT_$mutant: caught by $check, as \"$property\""
