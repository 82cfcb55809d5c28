#!/usr/bin/env bash
# Verifies the request protocol's model (request_protocol.pml beside this
# script) with spin, exhaustively.
#
# usage: verify.sh [--check safety|liveness|all] [-D NAME]... [--work DIR] [--trail]
#   --check   which check to run (default all)
#   -D NAME   define NAME in the model; a MUTANT_* name seeds that fault
#   --work    build the verifier in DIR (default: a temporary folder, removed)
#   --trail   on a violation, print spin's counterexample
#
# Checks:
#   safety    every assertion of the model, and no invalid end state (no
#             deadlock: every process ends, or waits where it may wait forever)
#   liveness  the LTL property every_request_ends, over every run
#
# Prints one line per check:
#   CHECK: verified: STATES states, MB MB, SECONDS s
#   CHECK: violated: PROPERTY [spin's words]
# Exit status: 0 all verified, 1 a property violated, 2 usage or tool failure
# (also a search that did not complete, which verifies nothing).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
model=$here/request_protocol.pml

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
  exit 2
}

check=all work="" trail=0 defines=()
while [ $# -gt 0 ]; do
  case $1 in
    --check) [ $# -ge 2 ] || usage; check=$2; shift ;;
    -D) [ $# -ge 2 ] || usage; defines+=("-D$2"); shift ;;
    --work) [ $# -ge 2 ] || usage; work=$2; shift ;;
    --trail) trail=1 ;;
    *) usage ;;
  esac
  shift
done
case $check in safety | liveness | all) ;; *) usage ;; esac

for tool in spin "${CC:-cc}"; do
  command -v "$tool" >/dev/null || {
    echo "verify: $tool is not installed (scripts/install-packages.sh test)" >&2
    exit 2
  }
done

if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

# The property an error report stands for, by what the model asserts.
property_of() {  # PAN_OUTPUT
  local line
  line=$(grep -m1 -E '^pan:[0-9]+: ' <<<"$1" || true)
  case $line in
    *wasRegistered*) echo "a registered request nobody cancelled called onNativeComplete once" ;;
    *lastRegistered*) echo "nothing found only once the request registered last has completed" ;;
    *"cachedOperation[r]!=1"*) echo "no query left Started by the cancel" ;;
    *"onNativeCompleteCalls["*"]==1"*) echo "onNativeComplete at most once" ;;
    *"onNativeCompleteCalls["*"]==0"*) echo "no candidate after onNativeComplete" ;;
    *begunAfterCancel*) echo "no callback that begins after the cancel reaches Java" ;;
    *"registryEntry!="*) echo "the registry entry gone before onNativeComplete" ;;
    *globalRef* | *javaCallsInFlight*)
      echo "the global reference deleted exactly once, after the last callback" ;;
    *"task["*) echo "exactly one continuation" ;;
    *APT_OWN_STA* | *"apartment["*) echo "the continuation in the captured context" ;;
    *"registryEntry=="*) echo "no registry entry left behind" ;;
    *"invalid end state"*) echo "no deadlock" ;;
    *"acceptance cycle"*) echo "every request ends" ;;
    *) echo "unknown" ;;
  esac
}

# Generates and compiles the verifier for CHECK in its own folder.
build() {  # CHECK
  local dir=$work/$1 flags=(-O0 -DCOLLAPSE -DMEMLIM=2048)
  [ "$1" = liveness ] || flags+=(-DNOCLAIM)
  rm -rf "$dir" && mkdir -p "$dir"
  cp "$model" "$dir/"
  (cd "$dir" && spin "${defines[@]}" -a request_protocol.pml >spin.log 2>&1) || {
    cat "$dir/spin.log" >&2
    echo "verify: spin could not translate the model" >&2
    exit 2
  }
  (cd "$dir" && "${CC:-cc}" "${flags[@]}" -o pan pan.c 2>cc.log) || {
    cat "$dir/cc.log" >&2
    echo "verify: the verifier did not compile" >&2
    exit 2
  }
}

failed=0
run() {  # CHECK
  local name=$1 dir=$work/$1 out args=()
  build "$name"
  [ "$name" = safety ] || args=(-a -N every_request_ends)
  out=$(cd "$dir" && ./pan "${args[@]}" 2>&1) || true
  echo "$out" >"$dir/pan.log"
  if grep -qE 'Search not completed|max search depth too small|out of memory|pan: reached -DMEMLIM' \
    <<<"$out" && ! grep -qE '^pan:[0-9]+: ' <<<"$out"; then
    echo "$out" >&2
    echo "verify: $name: the search did not complete" >&2
    exit 2
  fi
  if grep -qE 'errors: 0$' <<<"$out"; then
    local states mb seconds
    states=$(awk '/states, stored/ { print $1; exit }' <<<"$out")
    mb=$(awk '/total actual memory usage/ { printf "%.0f", $1; exit }' <<<"$out")
    seconds=$(awk '/pan: elapsed time/ { print $4; exit }' <<<"$out")
    echo "$name: verified: $states states, $mb MB, $seconds s"
    return
  fi
  failed=1
  echo "$name: violated: $(property_of "$out") [$(grep -m1 -E '^pan:[0-9]+: ' <<<"$out" | sed 's/^pan:[0-9]*: //')]"
  if [ "$trail" = 1 ]; then
    local replay=(-t -p -g -l)
    [ "$name" = liveness ] || replay+=(-noclaim)
    (cd "$dir" && spin "${defines[@]}" "${replay[@]}" request_protocol.pml) || true
  fi
}

case $check in
  all) run safety && run liveness ;;
  *) run "$check" ;;
esac
exit "$failed"
