#!/usr/bin/env bash
# The package list of scripts/install-packages.sh.
#
#   check_packages.sh logic SCRIPT CXX CMAKE JAVAC
#     "What is missing" against fake package databases; the install step on a
#     fake system (root, sudo, neither); then every file that
#     the run and test commands use comes from a package that its group brings
#     in (listed, a dependency of one listed, or on every bare Debian root).
#   check_packages.sh names SCRIPT
#     apt knows every listed name and can install them all together (skipped
#     where this machine has no apt package lists).
# Exit status 77: skipped (no dpkg here).
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  failed=1
}
failed=0

command -v dpkg-query >/dev/null || { echo "skipped: no dpkg on this system"; exit 77; }
mode=$1 script=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Run as root, the script under test and its fakes run as nobody wherever
# nobody can read the script: no fault of theirs can then reach the real system.
unprivileged=()
if [ "$(id -u)" = 0 ] && setpriv=$(command -v setpriv) &&
  "$setpriv" --reuid=65534 --regid=65534 --clear-groups -- bash -c ': <"$1"' _ "$script" 2>/dev/null
then
  unprivileged=("$setpriv" --reuid=65534 --regid=65534 --clear-groups -- env HOME="$work")
  chmod 755 "$work"
fi

# Writes standard input to FILE as a new file, executable: whatever is in the
# way (a link to a real tool, say) is removed first, and with noclobber the
# write fails rather than follow a link that appears meanwhile.
new_tool() {  # FILE
  rm -f -- "$1"
  (
    set -C
    cat >"$1"
  )
  chmod 755 "$1"
}

mapfile -t demo < <("$script" --list demo)
mapfile -t all < <("$script" --list test)
native=$(dpkg --print-architecture)
foreign=i386
[ "$native" != i386 ] || foreign=amd64

# One stanza of a dpkg status file. STATE is dpkg's status word.
stanza() {  # NAME ARCH STATE
  local want=install
  case $3 in config-files | not-installed) want=deinstall ;; esac
  printf 'Package: %s\nStatus: %s ok %s\nPriority: optional\nMaintainer: nobody\n' \
    "$1" "$want" "$3"
  printf 'Architecture: %s\nVersion: 1.0\nDescription: fixture\n' "$2"
  [ "$2" = all ] || echo "Multi-Arch: same"
  case $3 in
    triggers-pending) echo "Triggers-Pending: fixture-trigger" ;;
    triggers-awaited) echo "Triggers-Awaited: ${demo[1]}" ;;
  esac
  echo
}

# A database with every demo package installed but the first, whose entries
# are ENTRIES ("arch:state" words).
db_with_first() {  # DIR ENTRIES...
  local dir=$1 entry name
  shift
  mkdir -p "$dir"
  : >"$dir/status"
  for entry in "$@"; do
    stanza "${demo[0]}" "${entry%%:*}" "${entry#*:}" >>"$dir/status"
  done
  for name in "${demo[@]:1}"; do
    stanza "$name" "$native" installed >>"$dir/status"
  done
}

missing() {  # DIR GROUP
  "${unprivileged[@]}" "$script" --missing "$2" --admindir "$1"
}

check_logic() {
  [ ${#demo[@]} -gt 0 ] || fail "the demo group is empty"
  local name
  for name in "${demo[@]}"; do
    # A here-string, not a pipe: under pipefail, grep -q ending first would fail the printf.
    grep -qxF "$name" <<<"$(printf '%s\n' "${all[@]}")" || fail "$name is in demo but not in test"
  done
  [ "$(printf '%s\n' "${all[@]}" | sort | uniq -d)" = "" ] || fail "a package is listed twice"

  mkdir -p "$work/empty" && : >"$work/empty/status"
  [ "$(missing "$work/empty" test)" = "$(printf '%s\n' "${all[@]}")" ] ||
    fail "an empty database does not miss every package"
  db_with_first "$work/full" "$native:installed"
  [ "$(missing "$work/full" demo)" = "" ] || fail "a full database misses: $(missing "$work/full" demo)"
  [ "$(missing "$work/full" test | sort)" = "$(printf '%s\n' "${all[@]}" | grep -vxF -f <(printf '%s\n' "${demo[@]}") | sort)" ] ||
    fail "with the demo group installed, the test group does not miss exactly its own packages"

  # entries of the first demo package      expected
  local cases="
    $native:installed                       present
    all:installed                           present
    $native:triggers-pending                present
    $native:triggers-awaited                present
    $foreign:installed|$native:installed    present
    $native:config-files                    missing
    $native:not-installed                   missing
    $native:half-configured                 missing
    $native:half-installed                  missing
    $native:unpacked                        missing
    $foreign:installed                      missing
    $native:config-files|$foreign:installed missing
    -                                       missing
  "
  local entries expected got i=0
  while read -r entries expected; do
    [ -n "$entries" ] || continue
    i=$((i + 1))
    local words=()
    [ "$entries" = - ] || IFS='|' read -r -a words <<<"$entries"
    db_with_first "$work/case$i" "${words[@]}"
    got=$(missing "$work/case$i" demo) || { fail "$entries: --missing failed"; continue; }
    if [ "$expected" = present ]; then
      [ "$got" = "" ] || fail "$entries: reported missing: $got"
    else
      [ "$got" = "${demo[0]}" ] || fail "$entries: expected ${demo[0]} alone missing, got: $got"
    fi
  done <<<"$cases"

  # A database that is not there or that dpkg cannot parse is an error, never
  # an answer.
  mkdir -p "$work/broken" && printf 'Package: %s\nStatus: bogus\n\n' "${demo[0]}" >"$work/broken/status"
  local db out
  for db in nowhere broken; do
    if out=$(missing "$work/$db" demo 2>/dev/null); then
      fail "the $db database answered: '$out'"
    fi
  done
}

# The install step against a fake system in DIR: dpkg-query reads DIR/db,
# apt-get logs its calls to DIR/apt.log and adds what it installs to DIR/db
# (unless DIR/apt-records says no), id -u answers DIR/uid, and DIR/bin is
# the whole PATH, so no real sudo or apt-get is ever found.
fake_system() {  # DIR
  local dir=$1 tool
  mkdir -p "$dir/bin"
  for tool in bash sed cut paste cat env dpkg; do
    ln -sf "$(command -v "$tool")" "$dir/bin/$tool"
  done
  new_tool "$dir/bin/dpkg-query" <<EOF
#!$(command -v bash)
exec $(command -v dpkg-query) --admindir="$dir/db" "\$@"
EOF
  new_tool "$dir/bin/apt-get" <<EOF
#!$(command -v bash)
echo "\$*" >>"$dir/apt.log"
[ "\$(cat "$dir/apt-records")" = yes ] || exit 0
for arg; do
  case \$arg in
    -* | install | update) ;;
    *) printf 'Package: %s\nStatus: install ok installed\nPriority: optional\nMaintainer: nobody\nArchitecture: all\nVersion: 1.0\nDescription: fixture\n\n' "\$arg" >>"$dir/db/status" ;;
  esac
done
EOF
  new_tool "$dir/bin/id" <<EOF
#!$(command -v bash)
cat "$dir/uid"
EOF
}

# SUDO: none, nopassword (runs the command) or password (refuses -n and, asked
# anyway, records that it would have prompted).
fake_sudo() {  # DIR SUDO
  local dir=$1
  rm -f "$dir/bin/sudo" "$dir/sudo.log"
  case $2 in
    none) return 0 ;;
    nopassword)
      new_tool "$dir/bin/sudo" <<EOF
#!$(command -v bash)
echo "\$*" >>"$dir/sudo.log"
[ "\$*" = "-n true" ] || exec "\$@"
EOF
      ;;
    password)
      new_tool "$dir/bin/sudo" <<EOF
#!$(command -v bash)
[ "\$1" = -n ] && exit 1
echo "prompted for a password" >>"$dir/sudo.log"
exit 1
EOF
      ;;
  esac
}

check_install() {
  local dir=$work/install native tool
  native=$(dpkg --print-architecture)
  # Links in the way of every fake: the fakes replace them, and what they
  # point to stays as it was.
  echo untouched >"$work/linked"
  mkdir -p "$dir/bin"
  for tool in dpkg-query apt-get id sudo; do
    ln -s "$work/linked" "$dir/bin/$tool"
  done
  fake_system "$dir"
  # uid  sudo        dropped     apt-get records  exit  apt-get installs
  local cases="
    0     none        -           yes             0     -
    0     none        cmake,dbus  yes             0     cmake dbus
    1000  none        cmake,dbus  yes             1     -
    1000  nopassword  cmake,dbus  yes             0     cmake dbus
    1000  password    cmake,dbus  yes             1     -
    0     none        cmake       no              2     cmake
  "
  local uid sudo dropped records status installs name out rc label
  while read -r uid sudo dropped records status installs; do
    [ -n "$uid" ] || continue
    label="uid $uid, sudo $sudo, without $dropped"
    rm -rf "$dir/db" "$dir/apt.log"
    mkdir -p "$dir/db"
    : >"$dir/db/status"
    for name in "${demo[@]}"; do
      [[ ",$dropped," == *",$name,"* ]] || stanza "$name" "$native" installed >>"$dir/db/status"
    done
    echo "$uid" >"$dir/uid"
    echo "$records" >"$dir/apt-records"
    fake_sudo "$dir" "$sudo"
    rc=0
    [ ${#unprivileged[@]} -eq 0 ] || chown -R 65534:65534 "$dir"
    out=$(PATH=$dir/bin "${unprivileged[@]}" "$dir/bin/bash" "$script" demo 2>&1 </dev/null) || rc=$?
    [ "$rc" = "$status" ] || fail "$label: exit $rc, expected $status: $out"
    if [ "$installs" = - ]; then
      [ ! -s "$dir/apt.log" ] || fail "$label: apt-get was called: $(cat "$dir/apt.log")"
    else
      [ "$(sed -n 1p "$dir/apt.log" 2>/dev/null)" = "update -q" ] ||
        fail "$label: apt-get update did not come first"
      [ "$(sed -n 2p "$dir/apt.log" 2>/dev/null)" = "-y --no-install-recommends -q install $installs" ] ||
        fail "$label: apt-get did not install exactly the missing packages: $(cat "$dir/apt.log")"
    fi
    if [ "$status" = 1 ]; then
      grep -qxF "  apt-get update && apt-get install --no-install-recommends ${dropped//,/ }" <<<"$out" ||
        fail "$label: the command to run as root is not printed: $out"
    fi
    case $sudo in
      nopassword) grep -q '^env .*apt-get' "$dir/sudo.log" || fail "$label: apt-get did not go through sudo" ;;
      password) [ ! -s "$dir/sudo.log" ] || fail "$label: sudo was left to ask for a password with no terminal" ;;
    esac
  done <<<"$cases"
  [ "$(cat "$work/linked")" = untouched ] || fail "a fake was written through a link"
}

# The packages that own FILE, trying both sides of a merged /usr.
owners_of() {  # FILE
  local out
  out=$(dpkg -S "$1" 2>/dev/null) ||
    case $1 in
      /usr/*) out=$(dpkg -S "${1#/usr}" 2>/dev/null) ;;
      *) out=$(dpkg -S "/usr$1" 2>/dev/null) ;;
    esac || return 1
  grep -v '^diversion ' <<<"$out" | sed 's/: [^ ]*$//' | tr ',' '\n' | sed 's/^ *//; s/:.*$//'
}

# Everything that NAMES and what every bare root has bring in.
closure_of() {  # NAMES...
  local base
  mapfile -t base < <(dpkg-query -W -f='${Package} ${Essential} ${Priority}\n' |
    awk '$2 == "yes" || $3 == "required" { print $1 }')
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances "$@" apt "${base[@]}" 2>/dev/null |
    grep -v '^ ' | tr -d '<>' | sed 's/:.*$//' | sort -u
}

check_coverage() {
  local cxx=$1 cmake=$2 javac=$3
  closure_of "${demo[@]}" >"$work/demo.closure"
  closure_of "${all[@]}" >"$work/test.closure"
  # group  what is used (a command, an absolute path, or pc:MODULE)
  local uses="
    demo $cxx
    demo $cmake
    demo $javac
    demo make
    demo pkg-config
    demo pc:gio-unix-2.0
    demo pc:libsystemd
    demo pc:gtest
    demo pc:gmock
    demo /usr/libexec/geoclue
    demo /etc/geoclue/geoclue.conf
    demo dbus-daemon
    demo gdbus
    demo unshare
    demo setsid
    demo mount
    test git
    test readelf
    test clang-tidy
    test x86_64-w64-mingw32-g++-posix
    test x86_64-w64-mingw32-windres
    test /usr/lib/wine/wine64
    test /usr/lib/wine/wineserver64
    test valgrind
    test pc:benchmark
    test /usr/libexec/geoclue-2.0/demos/where-am-i
    test i686-w64-mingw32-g++-posix
    test i686-w64-mingw32-windres
    test i686-w64-mingw32-dlltool
    test /usr/i686-w64-mingw32/lib/libole32.a
    test zip
    test unzip
    test lintian
    test debootstrap
    test dpkg-deb
    test dpkg-shlibdeps
    test dpkg-architecture
    test /usr/libexec/xdg-desktop-portal
    test /usr/libexec/xdg-permission-store
    test bwrap
    test dbus-monitor
    test spin
    test llvm-dlltool
    test llvm-objcopy
    test llvm-readobj
    test /usr/lib/llvm-14/bin/llvm-windres
    test qemu-aarch64-static
    test cc
  "
  local group used file owners
  while read -r group used; do
    [ -n "$group" ] || continue
    case $used in
      pc:*) file=$(pkg-config --variable=pcfiledir "${used#pc:}" 2>/dev/null)/${used#pc:}.pc ;;
      /*) file=$used ;;
      *) file=$(command -v "$used" || true) ;;
    esac
    if [ ! -e "$file" ]; then
      fail "$used ($group) is not on this machine"
      continue
    fi
    file=$(readlink -f "$file")
    if ! owners=$(owners_of "$file"); then
      echo "note: $file ($used) belongs to no package here; not checked"
      continue
    fi
    grep -qxF -f <(echo "$owners") "$work/$group.closure" ||
      fail "$used comes from $(echo "$owners" | paste -sd ' '), which the $group group does not bring in"
  done <<<"$uses"
}

check_names() {
  if ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
    echo "skipped: no apt package lists on this machine (apt-get update fetches them)"
    exit 77
  fi
  # A simulation: installs nothing, needs no root.
  if ! apt-get -s -q -o Debug::NoLocking=1 install --no-install-recommends "${all[@]}" \
    >"$work/simulate.log" 2>&1; then
    cat "$work/simulate.log" >&2
    fail "apt cannot install the listed packages"
  fi
}

case $mode in
  logic)
    check_logic
    check_install
    check_coverage "$3" "$4" "$5"
    ;;
  names) check_names ;;
  *) echo "usage: check_packages.sh logic|names SCRIPT ..." >&2; exit 2 ;;
esac
if [ "$failed" != 0 ]; then
  exit 1
fi
echo "packages: ${#demo[@]} for the demo, ${#all[@]} for the tests: checked"
