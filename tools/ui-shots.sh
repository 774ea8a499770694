#!/usr/bin/env bash
# Takes the cs_ui_shots pictures on the xcb platform under Xvfb and openbox, with a throw-away HOME.
#   tools/ui-shots.sh <build folder> <output folder> <suffix>
set -euo pipefail
B=$(realpath "$1"); OUT=$(realpath -m "$2"); SUFFIX=$3
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/runtime" "$home/tmp" "$OUT"
chmod 700 "$home/runtime"
env -u DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM=xcb \
    HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/runtime" TMPDIR="$home/tmp" \
    xvfb-run -a -s "-screen 0 1400x900x24" sh -c 'openbox >/dev/null 2>&1 & sleep 0.5; "$0" "$1" "$2"' \
    "$B/tools/cs_ui_shots" "$OUT" "$SUFFIX"
