# Sourced by the scripts that try the Windows build under Wine.

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*"; }

# Polls until a command succeeds: seconds, then the command; fails when the time is up.
waitfor() {
    local until=$(($(date +%s) + $1))
    shift
    while ! "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -lt "$until" ] || return 1
        sleep 0.1
    done
}
