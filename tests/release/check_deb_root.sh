#!/usr/bin/env bash
# The Debian package in a clean Debian root: a minbase root of this system's
# release with Java's headless runtime from Debian's archive, the package
# installed with dpkg. A Java program that calls plain System.loadLibrary
# (no -Djava.library.path) loads the library, under -Xcheck:jni, and its
# request ends "unavailable" without a location service and normally (a fresh
# fix, then "timeout") against a private GeoClue whose bus socket lies inside
# the root.
#
# usage: check_deb_root.sh DEB DEMO_JAR AGENT_BIN FEEDER_BIN
# Needs root (debootstrap, chroot, a private mount namespace). Exit status 77:
# skipped, not root.
set -euo pipefail
deb=$(readlink -f "$1") jar=$(readlink -f "$2") agent=$(readlink -f "$3") feeder=$(readlink -f "$4")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

if [ "$(id -u)" != 0 ]; then
  echo "skipped: the clean-root check needs root (debootstrap and chroot)"
  exit 77
fi
for tool in debootstrap unshare chroot; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
root=$work/root
env_dir=$root/run/geoclue
cleanup() {
  "$source_dir/scripts/geoclue-env.sh" stop "$env_dir" 2>/dev/null || true
  # The mounts lived in a namespace of their own; never delete through one
  # that is somehow still there.
  if grep -qF " $root/" /proc/self/mountinfo; then
    echo "note: $root still has mounts; left in place" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# This system's Debian release and the archive its apt already uses.
# shellcheck disable=SC1091
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || { echo "FAIL: /etc/os-release names no release" >&2; exit 1; }
# shellcheck disable=SC2016  # apt's own field syntax
mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' 2>/dev/null |
  awk -v suite="$codename" '$2 == suite { print $1; exit }')
[ -n "$mirror" ] || { echo "FAIL: apt knows no archive for $codename" >&2; exit 1; }

started=$SECONDS
echo "root: debootstrap --variant=minbase $codename"
debootstrap --variant=minbase "$codename" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -20 "$work/debootstrap.log" >&2; echo "FAIL: debootstrap" >&2; exit 1; }
bootstrapped=$SECONDS
cp "$deb" "$root/tmp/package.deb"
cp "$jar" "$root/tmp/demo.jar"

# Runs a command inside the root with /proc and /dev, in a mount namespace that
# ends with it.
in_root() {
  # shellcheck disable=SC2016  # expanded by the inner shell
  unshare --mount --propagation private -- bash -c '
    root=$1; shift
    mount -t proc proc "$root/proc" && mount --bind /dev "$root/dev" &&
      exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"' \
    in_root "$root" "$@"
}

in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  openjdk-17-jre-headless >"$work/jdk.log" 2>&1 ||
  { tail -20 "$work/jdk.log" >&2; echo "FAIL: installing openjdk-17-jre-headless" >&2; exit 1; }
echo "root: minbase in $((bootstrapped - started)) s, the JDK in $((SECONDS - bootstrapped)) s"

in_root dpkg -i /tmp/package.deb >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; echo "FAIL: dpkg -i of the package" >&2; exit 1; }
# shellcheck disable=SC2016  # dpkg-query's own field syntax
status=$(in_root dpkg-query -W -f='${db:Status-Status}' liborvane-location-jni)
[ "$status" = installed ] || { echo "FAIL: the package is '$status', not installed" >&2; exit 1; }

failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# Runs the demo in the root; prints its output less coordinates.
demo() {  # VAR=VALUE...: the VM's environment
  local out rc=0
  out=$(in_root "$@" java -Xcheck:jni -cp /tmp/demo.jar orvane.demo.LocateOnce 3000 2>&1) || rc=$?
  sed -E 's/(latitude|longitude)=[^ ]*/\1=…/g' <<<"$out"
  [ "$rc" = 0 ] || echo "exit status $rc"
}

check_case() {  # NAME OUTPUT PATTERNS...
  local name=$1 out=$2
  shift 2
  if grep -E -q 'WARNING in native method|FATAL ERROR|hs_err_pid|exit status' <<<"$out"; then
    fail "$name: JNI warning, crash or failure:"$'\n'"$out"
    return
  fi
  local pattern
  for pattern; do
    grep -E -q "$pattern" <<<"$out" || fail "$name: no line matching '$pattern' in:"$'\n'"$out"
  done
  [ "$(grep -c '^complete demo ' <<<"$out")" = 1 ] || fail "$name: not exactly one completion:"$'\n'"$out"
  echo "$name: $(grep '^complete demo ' <<<"$out")"
}

check_case "no location service" "$(demo)" '^complete demo unavailable$'

mkdir -p "$env_dir"
"$source_dir/scripts/geoclue-env.sh" start "$env_dir" --agent-bin "$agent" --feeder-bin "$feeder" \
  >"$work/geoclue-env.log" 2>&1 ||
  { cat "$work/geoclue-env.log" >&2; echo "FAIL: starting the private GeoClue" >&2; exit 1; }
check_case "private GeoClue" "$(demo DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/geoclue/bus.sock)" \
  '^candidate demo fresh ' '^complete demo timeout$'

# The package's orvane-check, with no flags, finds the library where the
# package put it and passes against the private GeoClue.
out=$(in_root env DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/geoclue/bus.sock orvane-check 2>&1) ||
  fail "orvane-check in the root: status $?:"$'\n'"$(grep -v 'fix' <<<"$out")"
grep -Eq "^PASS  library  loads: /usr/lib/[^/]+/jni/liborvane_location.so, " <<<"$out" ||
  fail "orvane-check did not find the package's library:"$'\n'"$(grep -E '^(FAIL|SKIP)' <<<"$out")"
grep -Eq '^[0-9]+ passed, 0 failed, ' <<<"$out" && echo "orvane-check in the root: $(tail -n 1 <<<"$out")"

[ "$failed" = 0 ] || exit 1
echo "clean root: the package installs, Java loads it without flags, orvane-check finds it"
