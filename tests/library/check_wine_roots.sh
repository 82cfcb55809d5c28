#!/usr/bin/env bash
# scripts/test-windows-root.sh never passes where it cannot run: it fails,
# naming why, unless ORVANE_SKIP_WINE_ROOTS=1 makes that a skip that says so.
# Each case stops before anything is made or mounted.
# usage: check_wine_roots.sh SCRIPT
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# As another user than root: nobody where this runs as root, else this user.
unprivileged=()
if [ "$(id -u)" = 0 ]; then
  unprivileged=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi
# As root, on a PATH with every tool but qemu.
bin=$work/bin
mkdir -p "$bin"
for tool in bash env id dirname cat debootstrap dpkg-deb unshare chroot mount flock; do
  path=$(command -v "$tool") && ln -s "$path" "$bin/$tool"
done

# who   arch   skip  status  what it says
cases="
  user  arm64  -     1       ^FAIL: the Windows arm64 suite cannot run here: it needs root
  user  x86    -     1       ^FAIL: the Windows x86 suite cannot run here: it needs root
  user  arm64  1     0       ^SKIPPED \(ORVANE_SKIP_WINE_ROOTS=1\): the Windows arm64 suite cannot run here
  user  x86    1     0       ^SKIPPED \(ORVANE_SKIP_WINE_ROOTS=1\): the Windows x86 suite cannot run here
  user  arm64  0     1       ^FAIL: the Windows arm64 suite cannot run here
  noqemu arm64 -     1       ^FAIL: the Windows arm64 suite cannot run here: qemu-aarch64-static is missing
  noqemu arm64 1     0       ^SKIPPED .*qemu-aarch64-static is missing
  user  sparc  -     2       ^usage: test-windows-root.sh
"
while read -r who arch skip status pattern; do
  [ -n "$who" ] || continue
  label="$who $arch skip=$skip"
  env=(env -u ORVANE_SKIP_WINE_ROOTS)
  [ "$skip" = - ] || env+=("ORVANE_SKIP_WINE_ROOTS=$skip")
  case $who in
    user) run=("${unprivileged[@]}" "${env[@]}") ;;
    noqemu)
      [ "$(id -u)" = 0 ] || { echo "skipped ($label): needs root"; continue; }
      run=("${env[@]}" "PATH=$bin")
      ;;
  esac
  rc=0
  out=$("${run[@]}" bash "$script" "$arch" 2>&1) || rc=$?
  [ "$rc" = "$status" ] || fail "$label: exit status $rc, expected $status: $out"
  grep -Eq "$pattern" <<<"$out" || fail "$label: no line matching '$pattern' in: $out"
done <<<"$cases"

[ "$failed" = 0 ] || exit 1
echo "Windows root suites: refuse loudly where they cannot run, skip only when told"
