#!/usr/bin/env bash
# Builds the release packages into dist/ of this checkout:
#   orvane_location-VERSION-windows-x64.zip, ...-windows-x86.zip, ...-windows-arm64.zip
#       the DLL, orvane-check.exe where the tree has it, the header, the Windows
#       guide and SHA256SUMS (ARM64: built with the pinned zig);
#   orvane_location-VERSION-linux-x86_64.tar.gz
#       the library, orvane-check where the tree has it, the header, SHA256SUMS;
#   liborvane-location-jni_VERSION_amd64.deb
#       the library in /usr/lib/<multiarch>/jni/, where Debian's Java finds it, and
#       orvane-check in /usr/bin/.
# VERSION is the one in CMakeLists.txt's project(). The same commit gives the
# same bytes wherever and whenever it is built: file times are the commit's
# (SOURCE_DATE_EPOCH, which may be set instead where there is no git history),
# archive members are sorted, with fixed owners and modes.
#
# usage: package.sh [--jobs N]
set -euo pipefail
cd "$(dirname "$0")/.."

die() {
  echo "package: $*" >&2
  exit 1
}

jobs=$(nproc)
while [ $# -gt 0 ]; do
  case $1 in
    --jobs) [ $# -ge 2 ] || die "--jobs needs a number"; jobs=$2; shift ;;
    *) die "unknown argument $1 (usage: package.sh [--jobs N])" ;;
  esac
  shift
done

for tool in cmake zip tar gzip sha256sum dpkg-deb dpkg-shlibdeps dpkg-architecture \
  x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix; do
  command -v "$tool" >/dev/null ||
    die "$tool is missing (scripts/install-packages.sh test installs what the packages need)"
done

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    die "no git history here: set SOURCE_DATE_EPOCH to the release's time"
fi
case $SOURCE_DATE_EPOCH in
  '' | *[!0-9]*) die "SOURCE_DATE_EPOCH must be seconds since 1970, not '$SOURCE_DATE_EPOCH'" ;;
esac
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
umask 022

work=build/package
rm -rf "$work" dist
mkdir -p "$work" dist

build() {  # PRESET: configure afresh (no cached flags from an earlier tree), build, install into $work/PRESET
  cmake --preset "$1" --fresh >/dev/null
  cmake --build --preset "$1" -j "$jobs" >/dev/null
  cmake --install "build/$1" --prefix "$PWD/$work/$1" >/dev/null
}
for preset in package-linux package-windows-x64 package-windows-x86 package-windows-arm64; do
  echo "package: building $preset"
  build "$preset"
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/package-linux/CMakeCache.txt)
[ -n "$version" ] || die "no project version in the build's cache"

# Fixed times and modes on everything that goes into an archive.
normalize() {  # DIR
  find "$1" -type d -exec chmod 0755 {} +
  find "$1" -type f -exec chmod 0644 {} +
  find "$1" -type f \( -name '*.exe' -o -path '*/bin/*' \) -exec chmod 0755 {} +
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

checksums() {  # DIR: SHA256SUMS of every file below DIR
  local sums
  sums=$(cd "$1" && find . -type f | sed 's|^\./||' | sort | xargs -r -d '\n' sha256sum)
  printf '%s\n' "$sums" >"$1/SHA256SUMS"
}

zip_package() {  # PRESET ARCH
  local name=orvane_location-$version-windows-$2 stage=$work/$2
  local dir=$stage/$name
  mkdir -p "$dir/include"
  cp "$work/$1/bin/orvane_location.dll" "$dir/"
  [ ! -f "$work/$1/bin/orvane-check.exe" ] || cp "$work/$1/bin/orvane-check.exe" "$dir/"
  cp include/orvane_location.h "$dir/include/"
  cp docs/windows.md "$dir/"
  checksums "$dir"
  normalize "$stage"
  # -X: no owners or extra time fields; members in sorted order.
  (cd "$stage" && find "$name" | sort | zip -X -D -q -9 "$OLDPWD/dist/$name.zip" -@)
}

tar_package() {
  local name=orvane_location-$version-linux-x86_64 stage=$work/linux
  local dir=$stage/$name
  mkdir -p "$dir/lib" "$dir/include"
  cp "$work/package-linux/lib/liborvane_location.so" "$dir/lib/"
  if [ -f "$work/package-linux/bin/orvane-check" ]; then
    mkdir -p "$dir/bin" && cp "$work/package-linux/bin/orvane-check" "$dir/bin/"
  fi
  cp include/orvane_location.h "$dir/include/"
  checksums "$dir"
  normalize "$stage"
  tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --format=gnu -C "$stage" -cf - "$name" | gzip -9n >"dist/$name.tar.gz"
}

deb_package() {
  local package=liborvane-location-jni arch multiarch stage=$work/deb
  arch=$(dpkg-architecture -qDEB_HOST_ARCH)
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  local lib=$stage/root/usr/lib/$multiarch/jni doc=$stage/root/usr/share/doc/$package
  local bin=$stage/root/usr/bin
  mkdir -p "$lib" "$bin" "$doc" "$stage/root/DEBIAN" "$stage/shlibs/debian"
  cp "$work/package-linux/lib/liborvane_location.so" "$lib/"
  # The check program, for whoever supports the machine; it finds the library
  # in the JNI folder as the VM does.
  [ -f "$work/package-linux/bin/orvane-check" ] || die "the build has no orvane-check"
  cp "$work/package-linux/bin/orvane-check" "$bin/"

  # The runtime versions the library needs, as Debian's own tools compute them.
  printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" \
    >"$stage/shlibs/debian/control"
  local depends
  depends=$(cd "$stage/shlibs" && dpkg-shlibdeps -O "$OLDPWD/$lib/liborvane_location.so" \
    "$OLDPWD/$bin/orvane-check" 2>/dev/null |
    sed -n 's/^shlibs:Depends=//p')
  [ -n "$depends" ] || die "dpkg-shlibdeps found no dependencies of the library"

  cat >"$doc/copyright" <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: orvane_location

Files: *
Copyright: $(date -u -d "@$SOURCE_DATE_EPOCH" +%Y) the orvane_location developers
License: no licence stated
 The orvane_location developers have not published this library under a licence.
EOF
  cat >"$stage/changelog" <<EOF
$package ($version) unstable; urgency=medium

  * Release $version.

 -- orvane_location developers <orvane-location@users.noreply.example.org>  $(date -u -R -d "@$SOURCE_DATE_EPOCH")
EOF
  gzip -9n -c "$stage/changelog" >"$doc/changelog.gz"

  normalize "$stage/root"
  local size
  size=$(find "$stage/root" -path "$stage/root/DEBIAN" -prune -o -type f -printf '%s\n' |
    awk '{ kib += int(($1 + 1023) / 1024) } END { print kib }')
  cat >"$stage/root/DEBIAN/control" <<EOF
Package: $package
Version: $version
Architecture: $arch
Section: java
Priority: optional
Maintainer: orvane_location developers <orvane-location@users.noreply.example.org>
Installed-Size: $size
Depends: $depends
Recommends: libsystemd0, geoclue-2.0
Description: native location backend for Java programs (JNI)
 The JNI library of the Java class
 com.velqor.k207.browser.attendance.location.JniNativeLocationBackend: one
 asynchronous location request at a time per identifier, answered with cached
 and fresh fixes from GeoClue2 over D-Bus. Java finds it with a plain
 System.loadLibrary("orvane_location").
 .
 libsystemd0 carries the D-Bus client; without it, or without GeoClue, every
 request ends "unavailable". orvane-check (in /usr/bin) checks the machine's
 location service through the library and names the cause of a failure.
EOF
  (cd "$stage/root" && find usr -type f | sort | xargs -d '\n' md5sum >DEBIAN/md5sums)
  normalize "$stage/root"
  dpkg-deb --root-owner-group -Zxz --build "$stage/root" "dist/${package}_${version}_$arch.deb" >/dev/null
}

zip_package package-windows-x64 x64
zip_package package-windows-x86 x86
zip_package package-windows-arm64 arm64
tar_package
deb_package
(cd dist && sha256sum -- *)
