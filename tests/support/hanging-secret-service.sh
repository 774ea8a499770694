#!/usr/bin/env bash
# Runs a command against a Secret Service that never answers: a private D-Bus session bus on
# which a small service owns org.freedesktop.secrets and swallows every call.
#
#   hanging-secret-service.sh SERVICE_PROGRAM COMMAND [ARGS...]
set -euo pipefail
service=$1
shift
source "$(dirname "$0")/private-session-bus.sh"

work=$(mktemp -d)
service_pid=
cleanup() {
    if [ -n "$service_pid" ]; then
        kill "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    stop_private_bus
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

start_private_bus "$work"
HOME=$work/bus-home "$service" &
service_pid=$!
if ! wait_for_bus_name org.freedesktop.secrets; then
    echo "the hanging Secret Service did not come up" >&2
    exit 1
fi
export CS_HANGING_SECRET_SERVICE=1
status=0
"$@" || status=$?
exit $status
