#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring, so a test can
# use a real Secret Service without touching the user's own keyring.
set -euo pipefail
if [ -z "${CS_IN_KEYRING_SESSION:-}" ]; then
    export CS_IN_KEYRING_SESSION=1
    exec dbus-run-session -- "$0" "$@"
fi
export HOME=${HOME:-$(mktemp -d)}
# The test command's runtime folder lies in /tmp, which may have been cleared since configuring.
if [ -n "${XDG_RUNTIME_DIR:-}" ]; then
    mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
fi
[ -z "${TMPDIR:-}" ] || mkdir -p "$TMPDIR"
mkdir -p "$HOME/.local/share/keyrings"
eval "$(printf 'korvanesti-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
# The collection is created on the first unlock; wait until it answers.
for _ in $(seq 1 50); do
    secret-tool search --all probe probe >/dev/null 2>&1 && break
    sleep 0.1
done
"$@"
status=$?
kill "$(pgrep -u "$(id -u)" -n gnome-keyring-d)" 2>/dev/null || true
exit $status
