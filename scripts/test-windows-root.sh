#!/usr/bin/env bash
# Builds one Windows preset and runs its whole ctest suite under that
# machine's own Wine, which lives in a Debian root of that architecture:
#
#   test-windows-root.sh arm64   preset windows-arm64, ARM64 Wine in an arm64
#                                root, run through qemu-aarch64-static
#   test-windows-root.sh x86     preset windows-x86, 32-bit Wine in an i386
#                                root, run natively
#   test-windows-root.sh ARCH CTEST-ARGUMENTS...  a part of the suite, e.g.
#                                -R windows.thread_exit (the prefix comes along)
#
# The root is made when missing (debootstrap, a few minutes) and reused when
# there, in ORVANE_WINE_ROOTS (default /var/cache/orvane_location, outside the
# checkout, so a fresh clone on the same machine reuses it). Every Wine the
# tests start runs in that root through tests/windows/root/wine, inside a
# private mount and PID namespace that ends with the run: the checkout is
# mounted there at its own path. For arm64 an aarch64 binfmt_misc entry
# (flag F, so it works inside the chroot) is registered for the run and
# removed afterwards, however the run ends.
#
# Needs root. Where it cannot run (not root, no binfmt_misc, no qemu) it says
# so and fails; ORVANE_SKIP_WINE_ROOTS=1 turns that into a skip (exit 0).
# ORVANE_JOBS sets the build and ctest parallelism (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd -P)

arch=${1:-}
case $arch in
  arm64) preset=windows-arm64 debian_arch=arm64 include=wine64,libwine foreign=--foreign ;;
  x86) preset=windows-x86 debian_arch=i386 include=wine,wine32,libwine foreign= ;;
  *) echo "usage: test-windows-root.sh arm64|x86 [ctest arguments]" >&2; exit 2 ;;
esac
shift
suite="Windows $arch suite"
readonly suite_release=bookworm

cannot() {
  if [ "${ORVANE_SKIP_WINE_ROOTS:-}" = 1 ]; then
    echo "SKIPPED (ORVANE_SKIP_WINE_ROOTS=1): the $suite cannot run here: $*" >&2
    exit 0
  fi
  {
    echo "FAIL: the $suite cannot run here: $*"
    echo "      (ORVANE_SKIP_WINE_ROOTS=1 skips it, saying so)"
  } >&2
  exit 1
}

[ "$(id -u)" = 0 ] || cannot "it needs root (debootstrap, binfmt_misc, chroot)"
for tool in debootstrap dpkg-deb unshare chroot mount flock; do
  command -v "$tool" >/dev/null || cannot "$tool is missing"
done
qemu=""
if [ "$arch" = arm64 ]; then
  qemu=$(command -v qemu-aarch64-static || true)
  [ -n "$qemu" ] || cannot "qemu-aarch64-static is missing (package qemu-user-static)"
fi

roots=${ORVANE_WINE_ROOTS:-/var/cache/orvane_location}
root=$roots/wine-$debian_arch-$suite_release
# What the root is made of: a root made otherwise is made again.
recipe="debootstrap --arch=$debian_arch $foreign --variant=minbase --include=$include $suite_release"

started=$SECONDS

make_root() {
  local mirror new=$root.new
  # shellcheck disable=SC2016  # apt's own field syntax
  mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' 2>/dev/null |
    awk '$2 == "bookworm" || $2 == "bookworm-updates" { print $1; exit }')
  [ -n "$mirror" ] || cannot "apt knows no Debian $suite_release archive to make the root from"
  echo "root: making $root ($recipe)"
  rm -rf "$new"
  mkdir -p "$roots/debs-$debian_arch"
  # shellcheck disable=SC2086  # $foreign is one word or none
  debootstrap --arch="$debian_arch" $foreign --variant=minbase --include="$include" \
    --cache-dir="$roots/debs-$debian_arch" "$suite_release" "$new" "$mirror" >"$roots/debootstrap-$debian_arch.log" 2>&1 || {
    tail -20 "$roots/debootstrap-$debian_arch.log" >&2
    echo "FAIL: debootstrap of the $debian_arch root" >&2
    exit 1
  }
  if [ -n "$foreign" ]; then
    # Its second stage would run arm64 programs: the packages are unpacked
    # instead, which is all Wine needs.
    local deb
    for deb in "$new"/var/cache/apt/archives/*.deb; do
      dpkg-deb -x "$deb" "$new"
    done
  fi
  # The packages stay in the download cache beside the root.
  rm -f "$new"/var/cache/apt/archives/*.deb
  echo "$recipe" >"$new/.orvane-root"
  rm -rf "$root"
  mv "$new" "$root"
}

# One run at a time makes a root; runs that use it each have their own mounts
# (and their own /tmp in it).
mkdir -p "$roots"
exec 9>"$roots/.lock-$debian_arch"
flock 9
if [ "$(cat "$root/.orvane-root" 2>/dev/null)" != "$recipe" ]; then
  make_root
else
  echo "root: reusing $root"
fi
flock -u 9
exec 9>&-
rooted=$SECONDS

binfmt=/proc/sys/fs/binfmt_misc
# Runs at once share one binfmt_misc: each holds a shared lock for its run and
# registers an entry of its own; the last one out unmounts it if a run of this
# script mounted it.
binfmt_lock=$roots/.binfmt-lock
binfmt_marker=$roots/.binfmt-mounted
entry=""
cleanup() {
  if [ -n "$entry" ] && [ -e "$binfmt/$entry" ]; then
    echo -1 >"$binfmt/$entry" || echo "warning: could not remove binfmt_misc entry $entry" >&2
  fi
  if [ "$arch" = arm64 ] && flock -x -n 8 && [ -e "$binfmt_marker" ]; then
    umount "$binfmt" 2>/dev/null || true
    rm -f "$binfmt_marker"
  fi
}
# A signal ends the run's namespace (and with it every process of the run:
# unshare ignores SIGTERM, so it is killed, and --kill-child takes its child),
# then the cleanup runs.
ns=""
stop() {  # STATUS
  if [ -n "$ns" ]; then
    kill -KILL "$ns" 2>/dev/null || true
    wait "$ns" 2>/dev/null || true
  fi
  exit "$1"
}
trap cleanup EXIT
trap 'stop 130' INT
trap 'stop 143' TERM

if [ "$arch" = arm64 ]; then
  exec 8>"$binfmt_lock"
  flock -x 8
  if [ ! -e "$binfmt/register" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null ||
      cannot "binfmt_misc cannot be mounted (a container without it?)"
    : >"$binfmt_marker"
  fi
  [ "$(cat "$binfmt/status" 2>/dev/null)" = enabled ] || cannot "binfmt_misc is disabled"
  # ELF, 64-bit, little endian, machine 183 (aarch64). F: the interpreter is
  # opened now, so the chroot needs no copy of it.
  entry=orvane-aarch64-$$
  magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
  mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  echo ":$entry:M::$magic:$mask:$qemu:F" >"$binfmt/register" 2>/dev/null ||
    cannot "an aarch64 entry cannot be registered in binfmt_misc"
  flock -s 8
fi

jobs=${ORVANE_JOBS:-$(nproc)}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
built=$SECONDS

# The namespace's first process is the shell below: when it ends, so does
# every process of the run (the wineserver included); --kill-child ends it
# when unshare itself is killed.
rc=0
# shellcheck disable=SC2016  # expanded by the inner shell
unshare --mount --pid --fork --kill-child --propagation private -- bash -c '
  set -e
  root=$1 source_dir=$2 preset=$3 jobs=$4
  shift 4
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/tmp"
  mkdir -p "$root$source_dir"
  mount --bind "$source_dir" "$root$source_dir"
  ORVANE_WINE_ROOT=$root ctest --preset "$preset" -j "$jobs" "$@"' \
  in_root "$root" "$source_dir" "$preset" "$jobs" "$@" &
ns=$!
wait "$ns" || rc=$?
ns=""

echo "$suite: root $((rooted - started)) s, build $((built - rooted)) s, tests $((SECONDS - built)) s"
[ "$rc" = 0 ] || { echo "FAIL: the $suite" >&2; exit 1; }
echo "$suite: passed"
