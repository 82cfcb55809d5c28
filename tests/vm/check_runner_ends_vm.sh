#!/usr/bin/env bash
# The VM runner leaves nothing running, however it ends: the VM's own end with
# a child of it still running, a signal to the runner, and the runner killed
# outright as CTest kills a test past its timeout. A fake VM stands in: it
# starts a child in its process group, reports both, then waits (or ends).
# usage: check_runner_ends_vm.sh RUNNER
set -u
runner=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/fake-java" <<'FAKE'
#!/usr/bin/env bash
sleep 1000 &
echo "$$ $!" >"$FAKE_REPORT"
[ "$FAKE_MODE" = exit ] && exit 0
wait
FAKE
chmod +x "$work/fake-java"

# A process that has ended (or only awaits its reaping) is gone.
gone() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 0
  [ "$state" = Z ]
}

# Bounded: waits for what must happen, so that a fault fails instead of hanging.
await_gone() {
  local pid deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ]; do
    for pid in "$@"; do
      gone "$pid" || { sleep 0.01; continue 2; }
    done
    return 0
  done
  return 1
}

failed=0
# mode: how the fake VM behaves; kill: the signal the runner gets, or none.
for row in "exit none" "wait TERM" "wait KILL"; do
  read -r mode signal <<<"$row"
  report=$work/report-$mode-$signal
  mkfifo "$report"
  FAKE_REPORT=$report FAKE_MODE=$mode "$runner" "$work/fake-java" "$work" "$work" Main \
    >"$work/out" 2>&1 &
  runner_pid=$!
  # The fifo is the latch: the read returns once the fake has started its child.
  read -r -t 60 vm child <"$report" || { echo "$row: the fake VM never started"; exit 1; }
  if [ "$signal" != none ]; then
    kill -"$signal" "$runner_pid"
  fi
  if await_gone "$runner_pid" "$vm" "$child"; then
    echo "$row: the runner, the VM and its child ended"
  else
    echo "$row: FAIL, still running:" $(for p in "$runner_pid" "$vm" "$child"; do gone "$p" || echo "$p"; done)
    kill -KILL "$runner_pid" "$vm" "$child" 2>/dev/null
    failed=1
  fi
  { wait "$runner_pid"; } 2>/dev/null
done
exit "$failed"
