# Sourced by the zig wrappers and scripts/install-packages.sh: where the pinned
# zig lives. ORVANE_ZIG_DIR overrides the per-user cache folder.
orvane_zig_version=0.11.0
orvane_zig_dir=${ORVANE_ZIG_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/orvane_location/zig-$orvane_zig_version}
orvane_zig=$orvane_zig_dir/zig
