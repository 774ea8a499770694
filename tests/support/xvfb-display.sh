#!/usr/bin/env bash
# Runs a test program on the xcb platform against an X server of its own: Xvfb picks a free
# display and names it through a pipe, and only that server is ended afterwards. Without Xvfb the
# test is skipped (exit 77, ctest's SKIP_RETURN_CODE for these tests).
#   xvfb-display.sh program [arguments...]
set -u
if ! command -v Xvfb >/dev/null 2>&1; then
    echo "Xvfb is not installed: the on-screen test is skipped"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
XVFB_PID=$!
read -r -t 20 display <"$work/display" || display=
if [ -z "$display" ]; then
    echo "Xvfb did not start:"
    cat "$work/xvfb.log"
    kill "$XVFB_PID" 2>/dev/null
    exit 1
fi
DISPLAY=:$display QT_QPA_PLATFORM=xcb "$@"
rc=$?
kill "$XVFB_PID" 2>/dev/null
wait "$XVFB_PID" 2>/dev/null
exit $rc
