#!/usr/bin/env bash
# Runs a command beside three private D-Bus session buses, none of them the one it runs on, each
# with a Secret Service that fails in its own way, and a socket address where no bus listens:
#   CS_NO_BUS_ADDRESS        a socket that is not there
#   CS_EMPTY_BUS_ADDRESS     a bus on which nothing owns org.freedesktop.secrets
#   CS_REFUSING_BUS_ADDRESS  a service that answers every call with an error
#   CS_HANGING_BUS_ADDRESS   a service that never answers
#
#   secret-service-faults.sh SERVICE_PROGRAM COMMAND [ARGS...]
set -euo pipefail
service=$1
shift
source "$(dirname "$0")/private-session-bus.sh"

[ -z "${TMPDIR:-}" ] || mkdir -p "$TMPDIR"
work=$(mktemp -d)
pids=()
cleanup() {
    # Only the daemons started here, by their PIDs.
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# bus NAME [SERVICE ARGS...]: a bus of its own, with the service on it when one is given.
bus() {
    local name=$1
    shift
    mkdir -p "$work/$name"
    start_private_bus "$work/$name"
    pids+=("$BUS_PID")
    BUS_PID=
    if [ $# -gt 0 ]; then
        HOME=$work/$name/bus-home "$@" &
        pids+=("$!")
        if ! wait_for_bus_name org.freedesktop.secrets; then
            echo "the $name Secret Service did not come up" >&2
            exit 1
        fi
    fi
}

bus empty
export CS_EMPTY_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS
bus refusing "$service" --refuse
export CS_REFUSING_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS
bus hanging "$service"
export CS_HANGING_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS
export CS_NO_BUS_ADDRESS=unix:path=$work/no-bus-here
unset DBUS_SESSION_BUS_ADDRESS
status=0
"$@" || status=$?
exit $status
