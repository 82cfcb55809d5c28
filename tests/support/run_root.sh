#!/usr/bin/env bash
# The short folder the test environments (and so their Unix sockets) live in:
# a socket's address holds 108 bytes, which a deep checkout's build tree would
# overrun. Its name is predictable (one per build tree, under /tmp), so it is
# made private and must be ours; a folder of that name someone else made ends
# the run.
# usage: run_root.sh make|remove ROOT
set -euo pipefail
die() {
  echo "run_root: $*" >&2
  exit 1
}
[ $# -eq 2 ] || die "usage: run_root.sh make|remove ROOT"
root=$2
case $1 in
  make)
    [ ! -L "$root" ] || die "$root is a symbolic link"
    mkdir -m 0700 "$root" 2>/dev/null || [ -d "$root" ] || die "cannot make $root"
    [ -O "$root" ] && [ ! -L "$root" ] || die "$root belongs to another user"
    chmod 0700 "$root"
    ;;
  remove)
    [ -O "$root" ] && [ ! -L "$root" ] || exit 0
    rm -rf "$root"
    ;;
  *) die "usage: run_root.sh make|remove ROOT" ;;
esac
