#!/usr/bin/env bash
# Installs the Debian packages that the demo or the tests need and that are
# not installed yet; installs nothing when all are there.
#
# usage:
#   install-packages.sh demo|test            install what is missing
#   install-packages.sh --missing demo|test  print the missing packages, one a line
#   install-packages.sh --list demo|test     print the group's packages, one a line
# options:
#   --admindir DIR   read the package database in DIR instead of dpkg's own
#
# Groups: demo is what the run command builds and runs (the library, the demo
# program and the private GeoClue service); test adds what every test family
# needs (static analysis, the Windows cross builds and Wine, the model checker,
# the benchmarks, the release packages and their checks).
# As root it runs apt-get; otherwise through sudo where that is available;
# otherwise it prints the command to run as root and exits non-zero. On a
# system without apt and dpkg it names what is needed and stops.
set -euo pipefail

# name, group, what it gives.
readonly package_table="
build-essential          demo  C++20 compiler (g++ 12 or later) and make
cmake                    demo  CMake 3.25 or later
pkg-config               demo  pkg-config
openjdk-17-jdk-headless  demo  Java 17 JDK (java, javac, jar, libjvm)
googletest               demo  GoogleTest sources
libgtest-dev             demo  GoogleTest (the presets build the test programs)
libgmock-dev             demo  GoogleMock
geoclue-2.0              demo  the GeoClue2 daemon
libglib2.0-dev           demo  GLib and GIO headers (GeoClue test agent and NMEA feeder)
libglib2.0-bin           demo  gdbus
libsystemd-dev           demo  sd-bus headers and libsystemd
dbus                     demo  dbus-daemon (the private system bus)
util-linux               demo  unshare and setsid
mount                    demo  mount
git                      test  git
clang-tidy               test  clang-tidy and run-clang-tidy
clang-format             test  clang-format
clang                    test  clang++ (the fix reader's fuzzer)
libclang-rt-14-dev       test  libFuzzer and the sanitizer runtimes for clang
valgrind                 test  valgrind (benchmark instruction counts)
libbenchmark-dev         test  Google Benchmark
geoclue-2-demo           test  GeoClue's demo client where-am-i (benchmarks)
mingw-w64                test  mingw-w64 cross toolchain for Windows x64
g++-mingw-w64-x86-64-posix test  x86_64-w64-mingw32-g++-posix
wine64                   test  64-bit Wine (the Windows suite)
g++-mingw-w64-i686-posix test  i686-w64-mingw32-g++-posix (the Windows x86 package)
mingw-w64-i686-dev       test  mingw-w64 headers and libraries for Windows x86
zip                      test  zip (the Windows packages)
unzip                    test  unzip (checking the packages)
lintian                  test  lintian (checking the Debian package)
debootstrap              test  debootstrap (a clean Debian root for the Debian package)
xdg-desktop-portal       test  the desktop portal and its permission store (the portal suite)
bubblewrap               test  bwrap, the portal suite's sandbox
xdg-dbus-proxy           test  the filtering bus proxy a Flatpak sandbox gets (the portal suite)
spin                     test  spin (the request protocol's model)
"

die() {
  echo "install-packages: $*" >&2
  exit 2
}

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# The group's rows: "test" includes "demo".
rows_of() {  # GROUP
  local name group what
  while read -r name group what; do
    [ -n "$name" ] || continue
    if [ "$1" = test ] || [ "$group" = "$1" ]; then
      printf '%s\t%s\n' "$name" "$what"
    fi
  done <<<"$package_table"
}

names_of() {  # GROUP
  rows_of "$1" | cut -f1
}

# A package counts as there when an instance of this machine's architecture
# (or "all") is installed; one waiting only for triggers has its files in place.
# Anything else (absent, removed with its configuration left, half installed or
# half configured, another architecture's only) is missing.
missing_of() {  # GROUP ADMINDIR(empty for dpkg's own)
  local group=$1 admindir=$2 query=(dpkg-query) native names
  mapfile -t names < <(names_of "$group")
  if [ -n "$admindir" ]; then
    [ -r "$admindir/status" ] || die "no readable package database in $admindir"
    query+=("--admindir=$admindir")
  fi
  native=$(dpkg --print-architecture)
  local -A present=()
  # shellcheck disable=SC2016  # dpkg-query's own field syntax
  local fields='${Package}\t${Architecture}\t${db:Status-Status}\n'
  local name arch status listed rc=0
  # Exit status 1 means some name is not in the database at all: an answer
  # (missing). Anything above is a database dpkg cannot read.
  listed=$("${query[@]}" -W -f="$fields" "${names[@]}" 2>/dev/null) || rc=$?
  if [ "$rc" -gt 1 ]; then
    "${query[@]}" -W "${names[@]}" 2>&1 >/dev/null | grep -v 'no packages found' >&2 || true
    die "dpkg-query cannot read the package database"
  fi
  while IFS=$'\t' read -r name arch status; do
    case $status in
      installed | triggers-pending | triggers-awaited) ;;
      *) continue ;;
    esac
    if [ "$arch" = "$native" ] || [ "$arch" = all ]; then
      present[$name]=1
    fi
  done <<<"$listed"
  for name in "${names[@]}"; do
    [ -n "${present[$name]:-}" ] || echo "$name"
  done
}

is_debian_like() {
  command -v apt-get >/dev/null && command -v dpkg-query >/dev/null || return 1
  [ -r /etc/os-release ] || return 1
  local id="" id_like=""
  # shellcheck disable=SC1091
  id=$(. /etc/os-release && echo "${ID:-}") && id_like=$(. /etc/os-release && echo "${ID_LIKE:-}")
  case " $id $id_like " in
    *" debian "* | *" ubuntu "*) return 0 ;;
  esac
  return 1
}

not_debian() {  # GROUP
  {
    echo "install-packages: this system is not Debian or Ubuntu, so nothing was checked or installed."
    echo "Install these with the system's package manager (Debian's package names in brackets):"
    rows_of "$1" | while IFS=$'\t' read -r name what; do
      echo "  - $what [$name]"
    done
    echo "then build and test with the CMake presets directly (see Building in the README)."
  } >&2
  exit 1
}

install_group() {  # GROUP
  local group=$1
  is_debian_like || not_debian "$group"
  # A substitution, not a pipe: a package database that cannot be read stops
  # here instead of reading as "nothing missing".
  local missing listed
  listed=$(missing_of "$group" "")
  mapfile -t missing < <(printf '%s' "$listed")
  [ ${#missing[@]} -gt 0 ] || return 0

  local apt=(apt-get -y --no-install-recommends) as_root=()
  if [ "$(id -u)" != 0 ]; then
    # Without a terminal sudo can go on only where it asks for no password.
    if command -v sudo >/dev/null && { [ -t 0 ] || sudo -n true 2>/dev/null; }; then
      as_root=(sudo)
    else
      {
        echo "install-packages: missing packages: ${missing[*]}"
        echo "Run this as root, then run this command again:"
        echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}"
      } >&2
      exit 1
    fi
  fi
  echo "install-packages: installing ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q ||
    die "apt-get update failed"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive "${apt[@]}" -q install "${missing[@]}" ||
    die "apt-get install failed"
  listed=$(missing_of "$group" "")
  [ -z "$listed" ] || die "still not installed after apt-get: $(paste -sd " " <<<"$listed")"
}

mode=install group="" admindir=""
while [ $# -gt 0 ]; do
  case $1 in
    --missing) mode=missing ;;
    --list) mode=list ;;
    --admindir) [ $# -ge 2 ] || usage; admindir=$2; shift ;;
    demo | test) [ -z "$group" ] || usage; group=$1 ;;
    *) usage ;;
  esac
  shift
done
[ -n "$group" ] || usage
[ -z "$admindir" ] || [ "$mode" = missing ] || die "--admindir goes with --missing only"

case $mode in
  list) names_of "$group" ;;
  missing) missing_of "$group" "$admindir" ;;
  install) install_group "$group" ;;
esac
