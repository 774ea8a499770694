#!/usr/bin/env bash
# Runs a command against a real Secret Service without touching the user's own keyring: an
# unlocked gnome-keyring with a home of its own on a private D-Bus session bus.
set -euo pipefail
source "$(dirname "$0")/private-session-bus.sh"

# The test command's temporary folder lies in /tmp, which may have been cleared since configuring.
[ -z "${TMPDIR:-}" ] || mkdir -p "$TMPDIR"
work=$(mktemp -d)
keyring_pid=
cleanup() {
    if [ -n "$keyring_pid" ]; then
        kill "$keyring_pid" 2>/dev/null || true
        wait "$keyring_pid" 2>/dev/null || true
    fi
    stop_private_bus
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

start_private_bus "$work"
keyring_home=$work/keyring-home
mkdir -p "$keyring_home/.local/share/keyrings" "$work/keyring-runtime"
chmod 700 "$work/keyring-runtime"
# In the foreground, so that $! is the daemon itself and nothing else is ever ended.
printf 'korvanesti-test' | HOME=$keyring_home XDG_DATA_HOME=$keyring_home/.local/share \
    XDG_RUNTIME_DIR=$work/keyring-runtime \
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>"$work/keyring.log" &
keyring_pid=$!
if ! wait_for_bus_name org.freedesktop.secrets; then
    echo "gnome-keyring did not come up" >&2
    cat "$work/keyring.log" >&2
    exit 1
fi
# The collection is created on the first unlock; wait until it answers.
for _ in $(seq 1 50); do
    secret-tool search --all probe probe >/dev/null 2>&1 && break
    sleep 0.1
done
status=0
"$@" || status=$?
exit $status
