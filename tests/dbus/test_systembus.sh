#!/bin/sh
# The system service's bus policy (packaging/org.nelk.NELK.conf) on a private bus set up like
# the system bus: who may drive NELK there, who may only look at it. Needs root, to call as
# other accounts; skipped (77) otherwise.
#
# The account nelk and the group nelk of a real installation need not exist here, so the test
# runs the policy with nelk read as root (the service's account) and the group as the primary
# group of the account nobody; the account daemon, outside that group, stands for everybody else.
set -u
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root to call as other accounts"; exit 77; }
command -v setpriv >/dev/null 2>&1 || { echo "SKIP: setpriv is missing"; exit 77; }
command -v dbus-daemon >/dev/null 2>&1 || { echo "SKIP: dbus-daemon is missing"; exit 77; }
GROUP=$(id -gn nobody 2>/dev/null) || { echo "SKIP: no account nobody"; exit 77; }
id daemon >/dev/null 2>&1 || { echo "SKIP: no account daemon"; exit 77; }
id -Gn daemon | tr ' ' '\n' | grep -qx "$GROUP" && { echo "SKIP: daemon is in $GROUP"; exit 77; }

NELK="$NELK_BUILD_DIR/src/nelk"
CTL="$NELK_BUILD_DIR/tools/nelkctl"
POLICY="$NELK_SOURCE_DIR/packaging/org.nelk.NELK.conf"
setpriv --reuid=daemon --regid=daemon --clear-groups test -x "$CTL" \
    || { echo "SKIP: $CTL cannot be run by other accounts here"; exit 77; }

W=$(mktemp -d /tmp/nelk-sysbus-XXXXXX)
chmod 755 "$W"
PIDS=""
FAILED=0
cleanup() {
    for p in $PIDS; do kill "$p" 2>/dev/null; done
    rm -rf "$W"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; FAILED=1; }
pass() { echo "PASS: $*"; }

sed -e 's/user="nelk"/user="root"/' -e "s/group=\"nelk\"/group=\"$GROUP\"/" "$POLICY" >"$W/policy.conf"
# The system bus's own default rules (as Debian's system.conf has them), then the policy.
cat >"$W/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$W/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>
  <include>$W/policy.conf</include>
</busconfig>
CONF
dbus-daemon --config-file="$W/bus.conf" --nofork --nopidfile >"$W/bus.out" 2>&1 &
PIDS="$PIDS $!"
i=0
until [ -S "$W/bus" ]; do
    i=$((i + 1)); [ $i -gt 100 ] && { cat "$W/bus.out"; echo "FAIL: the bus did not start"; exit 1; }
    sleep 0.1
done
chmod 777 "$W/bus"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$W/bus"

mkdir -p "$W/station"
printf '[Ports]\r\nCom1=virtual\r\n[VirtualModem]\r\nListen=127.0.0.1:0\r\n' >"$W/station/NELK.ini"
NELK_HOME="$W/station" NELK_DBUS_BUS=system QT_QPA_PLATFORM=offscreen "$NELK" >"$W/nelk.out" 2>&1 &
PIDS="$PIDS $!"
i=0
until grep -q "NELK: started" "$W/nelk.out" 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 600 ] && { cat "$W/nelk.out"; echo "FAIL: nelk did not start"; exit 1; }
    sleep 0.1
done
grep -q "automation is off" "$W/nelk.out" && fail "nelk took no name on the system bus: $(cat "$W/nelk.out")"

# as ACCOUNT [GROUPS] -- COMMAND...: the command run under that account.
as() {
    who=$1; shift
    if [ "$who" = root ]; then "$@"; else setpriv --reuid="$who" --regid="$(id -g "$who")" --init-groups "$@"; fi
}

# who, command, the exit it must end with, a text its output must hold
while IFS='|' read -r who what want text; do
    [ -n "$who" ] || continue
    # shellcheck disable=SC2086
    out=$(as $who env HOME="$W" $what 2>&1)
    got=$?
    if [ "$got" = "$want" ] && printf '%s' "$out" | grep -q -- "$text"; then
        pass "$who: $what (exit $got)"
    else
        fail "$who: $what: exit $got, wanted $want with \"$text\": $out"
    fi
done <<TABLE
root|$CTL --system status|0|link mode
nobody|$CTL --system status|0|link mode
nobody|$CTL --system users|0|ID
daemon|$CTL --system status|1|
daemon|$CTL --system quit|1|
daemon|dbus-send --system --print-reply --dest=org.nelk.NELK /RodiZudedi org.freedesktop.DBus.Introspectable.Introspect|0|org.nelk.RodiZudedi
daemon|dbus-send --system --print-reply --dest=org.nelk.NELK /RodiZudedi org.freedesktop.DBus.Properties.GetAll string:org.nelk.RodiZudedi|1|AccessDenied
nobody|dbus-send --system --print-reply --dest=org.nelk.NELK /RodiZudedi org.freedesktop.DBus.Properties.Get string:org.nelk.RodiZudedi string:AppTitle|0|NELK
TABLE

# Nobody else may take the name while the service is down.
as root "$CTL" --system quit >/dev/null 2>&1
i=0
while as root dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.nelk.NELK 2>/dev/null | grep -q 'boolean true'; do
    i=$((i + 1)); [ $i -gt 100 ] && { fail "nelk did not end on quit"; break; }
    sleep 0.1
done
mkdir -p "$W/other"
chmod 777 "$W/other"
printf '[Ports]\r\nCom1=virtual\r\n[VirtualModem]\r\nListen=127.0.0.1:0\r\n' >"$W/other/NELK.ini"
chmod 666 "$W/other/NELK.ini"
# Started by setpriv itself, not through a shell function, so that $! is the station's own
# process and the kill below (and the cleanup) reach it.
setpriv --reuid=daemon --regid="$(id -g daemon)" --init-groups \
    env NELK_HOME="$W/other" NELK_DBUS_BUS=system QT_QPA_PLATFORM=offscreen HOME="$W/other" "$NELK" >"$W/other.out" 2>&1 &
OTHER=$!
PIDS="$PIDS $OTHER"
i=0
until grep -q "NELK: started" "$W/other.out" 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 600 ] && { fail "a station of another account did not start"; cat "$W/other.out"; break; }
    sleep 0.1
done
if grep -q "automation is off on the system bus" "$W/other.out"; then
    pass "another account cannot take the name, and its station runs on without automation"
else
    fail "another account's station: $(cat "$W/other.out")"
fi
kill "$OTHER" 2>/dev/null
wait "$OTHER" 2>/dev/null

[ $FAILED -eq 0 ] && echo "all passed"
exit $FAILED
