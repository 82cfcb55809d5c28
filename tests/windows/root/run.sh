# Sourced by wine and wineserver here: runs one Wine program of the Debian root
# that scripts/test-windows-root.sh sets up (ORVANE_WINE_ROOT; the checkout is
# mounted there at its own path), keeping the caller's environment.
# usage: tool=wine|wineserver; . run.sh   (the arguments are the caller's)
if [ -z "${ORVANE_WINE_ROOT:-}" ]; then
  echo "this build's Wine lives in a Debian root: run scripts/test-windows-root.sh" >&2
  exit 1
fi
wine_dir=$ORVANE_WINE_ROOT/usr/lib/wine
if [ -x "$wine_dir/wine64" ]; then
  bits=64
else
  # The i386 root's Wine makes 32-bit prefixes only.
  bits=""
  export WINEARCH=win32
fi
case $tool in
  wine) program=/usr/lib/wine/wine$bits ;;
  wineserver) program=/usr/lib/wine/wineserver${bits:-32} ;;
esac
exec chroot "$ORVANE_WINE_ROOT" "$program" "$@"
