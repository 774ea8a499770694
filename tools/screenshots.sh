#!/usr/bin/env bash
# Takes docs/screenshots/workbench.png (the workbench bound to the demo site, a conversation with
# a picture open) and docs/screenshots/visitor-page.png (the same conversation in the visitor's
# browser). The workbench runs under Xvfb with a throw-away HOME, so no real settings, keyring or
# data folder is touched; the site runs on a free loopback port and ends with the tool.
#   tools/screenshots.sh [output folder]
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=$(realpath -m "${1:-docs/screenshots}")
B=${BUILD_DIR:-build}
bash scripts/deps.sh --shots
cmake -S . -B "$B" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCS_BUILD_TOOLS=ON >/dev/null
cmake --build "$B" -j"$(nproc)" --target cs_workbench_shots
TOOL=$(realpath "$B/tools/cs_workbench_shots")

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/runtime" "$home/tmp"
chmod 700 "$home/runtime"
mkdir -p "$OUT"
env -u DBUS_SESSION_BUS_ADDRESS -u QT_QPA_PLATFORM \
    HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/runtime" TMPDIR="$home/tmp" \
    xvfb-run -a -s "-screen 0 1280x800x24" "$TOOL" "$OUT" "$(command -v chromium)"
echo "written: $OUT/workbench.png $OUT/visitor-page.png"
