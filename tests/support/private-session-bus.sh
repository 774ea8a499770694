# Sourced by the session scripts: a D-Bus session bus of our own, with its own configuration
# (no service is started on demand, so nothing but what the script starts can own a name) and
# its own home. Ends only the daemon it started, by its PID.
#
#   start_private_bus WORK_DIR   exports DBUS_SESSION_BUS_ADDRESS, sets BUS_PID
#   stop_private_bus

start_private_bus() {
    local work=$1
    mkdir -p "$work/bus-home"
    cat >"$work/bus.conf" <<EOF_CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF_CONF
    HOME=$work/bus-home dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=3 \
        3>"$work/bus.address" 2>"$work/bus.log" &
    BUS_PID=$!
    for _ in $(seq 1 100); do
        [ -s "$work/bus.address" ] && break
        sleep 0.05
    done
    if [ ! -s "$work/bus.address" ]; then
        echo "private D-Bus session did not start" >&2
        cat "$work/bus.log" >&2
        return 1
    fi
    DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus.address")
    export DBUS_SESSION_BUS_ADDRESS
}

stop_private_bus() {
    if [ -n "${BUS_PID:-}" ]; then
        kill "$BUS_PID" 2>/dev/null || true
        wait "$BUS_PID" 2>/dev/null || true
        BUS_PID=
    fi
}

# Waits until NAME has an owner on the session bus; false after about 5 s.
wait_for_bus_name() {
    for _ in $(seq 1 100); do
        dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q "boolean true" && return 0
        sleep 0.05
    done
    return 1
}
