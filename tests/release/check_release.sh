#!/usr/bin/env bash
# The release packages: scripts/package.sh writes all five into dist/; a second
# build of the same tree in another folder, later, gives the same bytes for
# every file; each archive holds what it should, with checksums that verify;
# the three DLLs (x64, x86, ARM64) export what the VM of their machine looks
# up, import no C++ runtime DLL, are of their machine type and carry the
# project's version; the Debian package passes lintian
# without errors, depends on the C and C++ runtimes alone and installs and
# loads in a clean Debian root (check_deb_root.sh).
#
# usage: check_release.sh [BUILD_DIR]
#   BUILD_DIR: a configured default build (default build/default) that has or
#   can build the demo jar and the private GeoClue's agent and feeder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."
build_dir=${1:-build/default}

failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export SOURCE_DATE_EPOCH

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "release: first build, in this checkout"
scripts/package.sh >"$work/first.log" 2>&1 || { cat "$work/first.log" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/package-linux/CMakeCache.txt)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb=liborvane-location-jni_${version}_$arch.deb
expected="$deb
orvane_location-$version-linux-x86_64.tar.gz
orvane_location-$version-windows-arm64.zip
orvane_location-$version-windows-x64.zip
orvane_location-$version-windows-x86.zip"
[ "$(ls dist)" = "$expected" ] || fail "dist/ holds:"$'\n'"$(ls dist)"$'\n'"expected:"$'\n'"$expected"

# The second build: the same files (tracked or not, less what git ignores) in a
# folder at another depth.
echo "release: second build, elsewhere"
copy=$work/another/folder/orvane_location
mkdir -p "$copy"
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$copy"
(cd "$copy" && scripts/package.sh) >"$work/second.log" 2>&1 || { cat "$work/second.log" >&2; exit 1; }

# Every member of every package, with its SHA-256: what differs, if anything.
members() {  # DIR: "package member sha256" lines
  local file dir
  for file in "$1"/*; do
    dir=$work/unpacked/$(basename "$1")-$RANDOM/$(basename "$file")
    mkdir -p "$dir"
    case $file in
      *.zip) unzip -q "$file" -d "$dir" ;;
      *.tar.gz) tar -xzf "$file" -C "$dir" ;;
      *.deb) dpkg-deb -R "$file" "$dir" ;;
    esac
    (cd "$dir" && find . -type f | sort | xargs -d '\n' sha256sum | sed "s|^|$(basename "$file") |")
  done
}
if ! diff <(cd dist && sha256sum -- *) <(cd "$copy/dist" && sha256sum -- *) >"$work/diff"; then
  fail "two builds differ:"$'\n'"$(cat "$work/diff")"$'\n'"members that differ:"$'\n'"$(
    diff <(members dist) <(members "$copy/dist") || true)"
else
  echo "reproducible: $(ls dist | wc -l) packages, the same SHA-256 from both builds"
fi

# What each archive holds, and its checksums.
unpacked=$work/check
mkdir -p "$unpacked"
check_archive() {  # ARCHIVE EXPECTED-MEMBERS (without orvane-check, which is optional)
  local archive=$1 expected=$2 dir top got
  dir=$unpacked/$archive
  mkdir -p "$dir"
  case $archive in
    *.zip) unzip -q "dist/$archive" -d "$dir" ;;
    *.tar.gz) tar -xzf "dist/$archive" -C "$dir" ;;
  esac
  top=${archive%.zip}
  top=${top%.tar.gz}
  got=$(cd "$dir" && find . -type f | sed 's|^\./||' | grep -v '/orvane-check\(\.exe\)\{0,1\}$' | sort)
  [ "$got" = "$(sed "s|^|$top/|" <<<"$expected" | sort)" ] ||
    fail "$archive holds:"$'\n'"$got"
  (cd "$dir/$top" && sha256sum --quiet -c SHA256SUMS) || fail "$archive: its SHA256SUMS do not verify"
}
windows_members="SHA256SUMS
include/orvane_location.h
orvane_location.dll
windows.md"
check_archive "orvane_location-$version-windows-x64.zip" "$windows_members"
check_archive "orvane_location-$version-windows-x86.zip" "$windows_members"
check_archive "orvane_location-$version-windows-arm64.zip" "$windows_members"
check_archive "orvane_location-$version-linux-x86_64.tar.gz" "SHA256SUMS
include/orvane_location.h
lib/liborvane_location.so"

# The DLLs: exports, imports, machine and version resource.
IFS=. read -r major minor patch <<<"$version"
resource_lines=("FILEVERSION $major, $minor, $patch, 0" "PRODUCTVERSION $major, $minor, $patch, 0"
  "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\""
  "VALUE \"OriginalFilename\", \"orvane_location.dll\"" "VALUE \"ProductName\", \"orvane_location\""
  "VALUE \"FileDescription\", \"")
# The version resource in windres's form, read from the PE file itself for
# ARM64, which GNU binutils cannot read: the fixed part's versions and the
# string table's pairs.
arm64_resource() {  # DLL
  local at words
  at=$(LC_ALL=C grep -obUaP '\xbd\x04\xef\xfe' "$1" | head -n 1 | cut -d: -f1)
  [ -n "$at" ] || return 1
  read -r -a words < <(od -An -tu4 -j $((at + 8)) -N16 "$1")
  echo "FILEVERSION $((words[0] >> 16)), $((words[0] & 0xffff)), $((words[1] >> 16)), $((words[1] & 0xffff))"
  echo "PRODUCTVERSION $((words[2] >> 16)), $((words[2] & 0xffff)), $((words[3] >> 16)), $((words[3] & 0xffff))"
  # The UTF-16 strings in order: each key is followed by its value.
  strings -el "$1" | awk '
    $0 ~ /^(FileDescription|FileVersion|InternalName|OriginalFilename|ProductName|ProductVersion)$/ { key = $0; next }
    key != "" { printf "VALUE \"%s\", \"%s\"\n", key, $0; key = "" }'
}
# machine  PE reader                   machine as the reader names it
while read -r machine reader format; do
  [ -n "$machine" ] || continue
  dll=$unpacked/orvane_location-$version-windows-$machine.zip/orvane_location-$version-windows-$machine/orvane_location.dll
  # Exactly the three entry points, undecorated: names the 32-bit VM looks up
  # ("_JNI_OnLoad@8" or "JNI_OnLoad"; the natives likewise), as the 64-bit ones.
  "$here/../windows/check_dll.sh" "$reader" "$dll" >/dev/null || fail "$machine DLL: exports or imports"
  case $reader in
    *readobj)
      "$reader" --file-headers "$dll" | grep -q "Machine: $format " || fail "$machine DLL is not $format"
      resource=$(arm64_resource "$dll") || fail "$machine DLL: no version resource"
      ;;
    *)
      "$reader" -f "$dll" | grep -q "file format $format\$" || fail "$machine DLL is not $format"
      resource=$("${reader%objdump}windres" -i "$dll" -O rc 2>&1) || fail "$machine DLL: no resources: $resource"
      ;;
  esac
  for line in "${resource_lines[@]}"; do
    grep -qF "$line" <<<"$resource" || fail "$machine DLL: its version resource lacks '$line':"$'\n'"$resource"
  done
done <<EOF
x64 x86_64-w64-mingw32-objdump pei-x86-64
x86 i686-w64-mingw32-objdump pei-i386
arm64 llvm-readobj IMAGE_FILE_MACHINE_ARM64
EOF

# The Debian package.
lintian_out=$(lintian --tag-display-limit 0 "dist/$deb" 2>&1 | grep -v '^running with root privileges' || true)
if grep -q '^E:' <<<"$lintian_out"; then
  fail "lintian reports errors:"$'\n'"$lintian_out"
else
  echo "lintian: no errors, $(grep -c '^W:' <<<"$lintian_out" || true) warnings"
  grep '^W:' <<<"$lintian_out" || true
fi
field() { dpkg-deb -f "dist/$deb" "$1"; }
# Only the C and C++ runtimes, each at a version.
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//')
grep -E -v -q '^(libc6|libgcc-s1|libstdc\+\+6) \(>= [0-9][^)]*\)$' <<<"$depends" &&
  fail "Depends has more than the C and C++ runtimes: $(field Depends)"
for runtime in libc6 libstdc++6; do
  grep -q "^$runtime " <<<"$depends" || fail "Depends lacks $runtime: $(field Depends)"
done
[ "$(field Recommends)" = "libsystemd0, geoclue-2.0" ] || fail "Recommends: $(field Recommends)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(dpkg-deb -c "dist/$deb" | awk '$NF ~ /\.so$/ { print $NF }')" = \
  "./usr/lib/$multiarch/jni/liborvane_location.so" ] || fail "the library is not in /usr/lib/$multiarch/jni/"
dpkg-deb -c "dist/$deb" | awk '{ print $NF }' | grep -qx './usr/bin/orvane-check' ||
  fail "the package has no /usr/bin/orvane-check"

cmake --build "$build_dir" -j "$(nproc)" --target orvane_demo orvane_geoclue_test_agent \
  orvane_geoclue_nmea_feeder >/dev/null
rc=0
"$here/check_deb_root.sh" "dist/$deb" "$build_dir/java/orvane_demo.jar" \
  "$build_dir/tests/geoclue/test_agent" "$build_dir/tests/geoclue/nmea_feeder" || rc=$?
case $rc in
  0) ;;
  77) [ -z "${CI:-}" ] || fail "the clean-root check was skipped under CI" ;;
  *) fail "the package in a clean Debian root" ;;
esac

[ "$failed" = 0 ] || exit 1
echo "release packages: checked"
