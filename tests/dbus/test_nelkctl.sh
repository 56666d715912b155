#!/bin/sh
# gdbus, busctl and nelkctl against two nelk programs on a private session bus, the way an
# operator and a shell script meet them. Every expected output is a table below.
set -u
if [ -z "${NELK_TEST_PRIVATE_BUS:-}" ]; then
    NELK_TEST_PRIVATE_BUS=1 exec dbus-run-session -- sh "$0" "$@"
fi

NELK="$NELK_BUILD_DIR/src/nelk"
CTL="$NELK_BUILD_DIR/tools/nelkctl"
W=$(mktemp -d /tmp/nelk-shell-XXXXXX)
PIDS=""
FAILED=0
cleanup() {
    for p in $PIDS; do kill "$p" 2>/dev/null; done
    rm -rf "$W"
}
trap cleanup EXIT
export QT_QPA_PLATFORM=offscreen

fail() { echo "FAIL: $*"; FAILED=1; }
# expect NAME EXPECTED-FILE ACTUAL-FILE
expect() {
    if diff -u "$2" "$3" >"$W/diff"; then echo "PASS: $1"; else fail "$1"; cat "$W/diff"; fi
}
# code NAME WANTED ACTUAL
code() { [ "$2" = "$3" ] && echo "PASS: $1 (exit $3)" || fail "$1: exit $3, wanted $2"; }

# Each station takes a free port of its own; the branch dials the one the office took.
OFFICE_PORT=1
crlf() { sed 's/$/\r/'; }
# station NAME LISTEN-PORT USER-NAME USER-FOLDER USER-PHONE
station() {
    mkdir -p "$W/$1/Users/$4/OutBox" "$W/$1/Users/$4/InBox" "$W/$1/Users/$4/Sent"
    crlf >"$W/$1/NELK.ini" <<INI
[Messages]
EnabledMessages=False
EnabledEvents=True
[Log]
Enabled=True
[Sheduler]
Enabled=True
[Ports]
Com1=virtual
[VirtualModem]
Listen=127.0.0.1:$2
RingInterval=200
[Phonebook]
office=127.0.0.1:$OFFICE_PORT
[Properties]
CommPort=1
Settings=57600,n,8,1
Dialling=T
CountInDial=1
INI
    crlf >"$W/$1/Users/USERS.ini" <<INI
[1]
UserName=$3
Password=shell-secret-9
Folder=./$4
Phone=$5
INI
    NELK_HOME="$W/$1" XDG_DATA_HOME="$W/$1/data" NELK_DBUS_SERVICE="org.nelk.NELK.$1" "$NELK" >"$W/$1.out" 2>&1 &
    PIDS="$PIDS $!"
    eval "PID_$1=$!"
    i=0
    until grep -q "NELK: started" "$W/$1.out" 2>/dev/null; do
        i=$((i + 1)); [ $i -gt 600 ] && { fail "$1 did not start"; cat "$W/$1.out"; exit 1; }
        sleep 0.1
    done
}

station office 0 branch branch branch
OFFICE_PORT=$(sed -n 's/.*virtual modem listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$W/office.out")
[ -n "$OFFICE_PORT" ] || { fail "the office names no line"; cat "$W/office.out"; exit 1; }
station branch 0 branch office office
printf 'price list' >"$W/office/Users/branch/OutBox/prices.txt"
printf 'weekly report' >"$W/branch/Users/office/OutBox/report.txt"
O=org.nelk.NELK.office

# --- gdbus and busctl --------------------------------------------------------------------------
gdbus call --session -d $O -o /RodiZudedi -m org.freedesktop.DBus.Properties.Get org.nelk.RodiZudedi AppTitle >"$W/a" 2>&1
gdbus call --session -d $O -o /RodiZudedi -m org.nelk.RodiZudedi.RaiseEventChangeStatus 12 7 'from gdbus' 'из gdbus' >>"$W/a" 2>&1
gdbus call --session -d $O -o /RodiZudedi/UserData/Users -m org.nelk.Users.Item '<99>' >>"$W/a" 2>&1
gdbus call --session -d $O -o /RodiZudedi/UserData/Users -m org.nelk.Users.GetUserFromName branch >>"$W/a" 2>&1
busctl --user call $O /RodiZudedi/UserData org.nelk.UserData Add nssss 0 ivan ivan-secret "" 555 >>"$W/a" 2>&1
busctl --user get-property $O /RodiZudedi/UserData/Users org.nelk.Users Count >>"$W/a" 2>&1
busctl --user call $O /RodiZudedi/UserData/Users org.nelk.Users Properties ns 2 Phone >>"$W/a" 2>&1
busctl --user call $O /RodiZudedi/UserData/Users org.nelk.Users Properties ns 2 UserPassword >>"$W/a" 2>&1
busctl --user call $O /RodiZudedi/UserData org.nelk.UserData SaveUsers >>"$W/a" 2>&1
cat >"$W/e" <<'OUT'
(<'NELK'>,)
()
Error: GDBus.Error:org.nelk.Error.E9: Subscript out of range
(objectpath '/RodiZudedi/UserData/Users/U1',)
b true
i 2
v s "555"
Call failed: Permission denied: the password is read through User.UserPassword
b true
OUT
expect "gdbus and busctl calls" "$W/e" "$W/a"
grep 'from gdbus' "$W/office/comm.log" | cut -f 2- | tr -d '\r' >"$W/a"
printf '12\t7\tfrom gdbus\tиз gdbus\n' >"$W/e"
expect "a status event raised through the bus is logged" "$W/e" "$W/a"
grep -c '^\[2\]' "$W/office/Users/USERS.ini" >"$W/a"
echo 1 >"$W/e"
expect "a user added through the bus is saved" "$W/e" "$W/a"

# --- nelkctl ---------------------------------------------------------------------------------
"$CTL" --service $O users >"$W/a" 2>&1
cat >"$W/e" <<'OUT'
ID  NAME    PHONE   FOLDER
1   branch  branch  ./branch
2   ivan    555     ./ivan
OUT
expect "nelkctl users" "$W/e" "$W/a"
grep -q secret "$W/a" && fail "nelkctl users shows a password"

NELK_DBUS_SERVICE=$O "$CTL" status >"$W/a" 2>&1
cat >"$W/e" <<'OUT'
link mode:     wait
port:          open
carrier:       no
logged on:     no
current user:  ivan
transfer:      none
OUT
expect "nelkctl status (service from the environment)" "$W/e" "$W/a"

{
    "$CTL" --service $O add-task "01.01.2030 10:00" message hello "new year"
    "$CTL" --service $O add-task 2030-01-02T08:30:15 ring branch
    "$CTL" --service $O tasks
    "$CTL" --service $O --json tasks
    "$CTL" --service $O remove-task "01.01.2030 10:00:00"
    "$CTL" --service $O tasks
} >"$W/a" 2>&1
cat >"$W/e" <<'OUT'
added: 01.01.2030 10:00:00 message hello
added: 02.01.2030 08:30:15 ring branch
WHEN                 TYPE     STATUS  TRIES  PARAMETER  DESCRIPTION
01.01.2030 10:00:00  message  wait    0      hello      new year
02.01.2030 08:30:15  ring     wait    0      branch
[
    {
        "description": "new year",
        "instant": "2030-01-01T10:00:00",
        "parameter": "hello",
        "status": "wait",
        "tries": 0,
        "type": "message",
        "when": "01.01.2030 10:00:00"
    },
    {
        "description": "",
        "instant": "2030-01-02T08:30:15",
        "parameter": "branch",
        "status": "wait",
        "tries": 0,
        "type": "ring",
        "when": "02.01.2030 08:30:15"
    }
]
removed the task of 01.01.2030 10:00:00
WHEN                 TYPE  STATUS  TRIES  PARAMETER  DESCRIPTION
02.01.2030 08:30:15  ring  wait    0      branch
OUT
expect "nelkctl add-task, tasks, remove-task" "$W/e" "$W/a"
grep -q '^\[02.01.2030 08:30:15\]' "$W/office/TASKS.ini" || fail "the task list was not saved"
"$CTL" --service $O remove-task 2030-01-02T08:30:15 >/dev/null

{
    "$CTL" --service $O --json users
    "$CTL" --service $O --json status
} >"$W/a" 2>&1
cat >"$W/e" <<'OUT'
[
    {
        "folder": "./branch",
        "id": 1,
        "name": "branch",
        "phone": "branch"
    },
    {
        "folder": "./ivan",
        "id": 2,
        "name": "ivan",
        "phone": "555"
    }
]
{
    "carrier": false,
    "currentUser": "ivan",
    "linkMode": "wait",
    "loggedOn": false,
    "portOpen": true,
    "transfer": null
}
OUT
expect "nelkctl --json users, status" "$W/e" "$W/a"

# Wrong command lines end with 2, refusals and unreachable programs with 1.
: >"$W/a"
for args in "frobnicate" "status now" "remove-task x" "add-task tomorrow ring branch" \
            "add-task now dance x" "call" "remove-task 2031-01-01T00:00:00" "add-task now ring nobody" \
            "--service bad!name status" \
            "--service org.nelk.nobody status"; do
    # shellcheck disable=SC2086
    "$CTL" --service $O $args >>"$W/a" 2>&1
    echo "exit $?" >>"$W/a"
done
cat >"$W/e" <<'OUT'
nelkctl: unknown command "frobnicate"; see nelkctl --help
exit 2
nelkctl: status takes no arguments
exit 2
nelkctl: remove-task WHEN, with WHEN a task's time as "nelkctl tasks" shows it
exit 2
nelkctl: "tomorrow" is not a time (now, +MINUTES, "dd.MM.yyyy HH:mm[:ss]" or yyyy-MM-ddTHH:mm)
exit 2
nelkctl: "dance" is not a task type (ring, callback, shell, enable, disable, message)
exit 2
nelkctl: call needs a user name
exit 2
nelkctl: there is no task at 01.01.2031
exit 1
nelkctl: NELK has no user "nobody" to ring
exit 1
nelkctl: "bad!name" is not a bus name (names are like org.nelk.NELK: two or more dot-separated elements of letters, digits, _ and -, none starting with a digit)
exit 2
nelkctl: NELK is not running on the session bus (no program owns org.nelk.nobody) and cannot be started
exit 1
OUT
expect "nelkctl errors and exit codes" "$W/e" "$W/a"
"$CTL" --help | head -n 1 >"$W/a"
echo "Usage: nelkctl [--system] [--service NAME] COMMAND [ARGUMENTS]" >"$W/e"
expect "nelkctl --help" "$W/e" "$W/a"

# The branch calls the office while "nelkctl events" follows the branch.
B=org.nelk.NELK.branch
"$CTL" --service $B events >"$W/events" 2>"$W/events.err" &
EVENTS=$!
PIDS="$PIDS $EVENTS"
i=0
until grep -q following "$W/events.err"; do i=$((i + 1)); [ $i -gt 600 ] && break; sleep 0.1; done
"$CTL" --service $B call branch >"$W/a" 2>&1
code "nelkctl call" 0 $?
cat >"$W/e" <<'OUT'
calling branch
connected and logged on
received what the server had waiting
sent 1 file(s)
hung up
OUT
expect "nelkctl call" "$W/e" "$W/a"
cmp -s "$W/branch/Users/office/InBox/"*/prices.txt "$W/office/Users/branch/Sent/"*/prices.txt \
    || fail "the office's file did not arrive whole"
i=0
until grep -q "STOP PORT" "$W/events"; do i=$((i + 1)); [ $i -gt 600 ] && break; sleep 0.1; done
kill -INT $EVENTS
wait $EVENTS
code "nelkctl events ends on Ctrl+C" 0 $?
# What nelkctl events printed is what comm.log holds, event for event.
tr -d '\r' <"$W/branch/comm.log" | cut -f 2- | tail -n "$(wc -l <"$W/events")" >"$W/e"
cut -f 2- "$W/events" >"$W/a"
expect "nelkctl events prints what comm.log records" "$W/e" "$W/a"
cut -f 1-3 "$W/a" | grep -E '^(17	1|3	4|4	3|0	0)	' | sed 's/(.*//' >"$W/a2"
printf '17\t1\tRING branch\n3\t4\tConnect\n4\t3\tLOGON COMPLETE\n0\t0\tSTOP PORT\n' >"$W/e"
expect "the events of a call" "$W/e" "$W/a2"
grep -q "shell-secret" "$W/events" "$W/a" && fail "a password reached nelkctl's output"

{
    "$CTL" --service $B disable
    "$CTL" --service $B status | grep port
    "$CTL" --service $B enable
    "$CTL" --service $B hangup
} >"$W/a" 2>&1
cat >"$W/e" <<'OUT'
port closed
port:          closed
port open
hung up
OUT
expect "nelkctl disable, enable, hangup" "$W/e" "$W/a"

for s in office branch; do
    "$CTL" --service "org.nelk.NELK.$s" quit >/dev/null
    eval "wait \$PID_$s"
    code "nelkctl quit ends the $s" 0 $?
done
if [ $FAILED != 0 ]; then
    for s in office branch; do echo "--- $s"; cat "$W/$s.out"; tr -d '\r' <"$W/$s/comm.log"; done
fi
exit $FAILED
