#!/bin/sh
# nelkctl stats over a log and its rotated copies, as an operator reads them: totals per user
# from the statistics lines only, in the order the files were written, since a date, as JSON.
set -u
CTL="$NELK_BUILD_DIR/tools/nelkctl"
W=$(mktemp -d /tmp/nelk-stats-XXXXXX)
trap 'rm -rf "$W"' EXIT
FAILED=0
fail() { echo "FAIL: $*"; FAILED=1; }
expect() {
    if diff -u "$2" "$3" >"$W/diff"; then echo "PASS: $1"; else fail "$1"; cat "$W/diff"; fi
}
T=$(printf '\t')
line() { printf '%s\t%s\t%s\t%s\t%s\r\n' "$1" "$2" "$3" "$4" "$5"; }

# The oldest copy: a call of branch that lost a file, and the logon of someone refused.
{
    line "2026.12.20 09:00:00" 3 4 "Connect" "Установлена связь"
    line "2026.12.20 09:00:05" 19 1 "FILE RECEIVED: a.txt|USER=branch|BYTES=100|SECONDS=0.500|BPS=200" "Файл принят"
    line "2026.12.20 09:00:09" 19 2 "FILE NOT SENT: b.txt|USER=branch|BYTES=40|SECONDS=1.000|BPS=40|CAUSE=CARRIER LOST" "Файл не передан"
    line "2026.12.20 09:00:09" 11 20 "FILE NOT SENT: b.txt: CARRIER LOST" "Файл не передан"
    line "2026.12.20 09:00:10" 19 3 "CALL SUMMARY: USER=branch|CALL=OUT|SENT=0|SENT BYTES=0|RECEIVED=1|RECEIVED BYTES=100|FAILED=1|SECONDS=10.000|ENDED=CARRIER LOST" "Итог"
    line "2026.12.20 10:00:00" 19 3 "CALL SUMMARY: USER=mallory|CALL=IN|SENT=0|SENT BYTES=0|RECEIVED=0|RECEIVED BYTES=0|FAILED=0|SECONDS=9.000|ENDED=REFUSED" "Итог"
} >"$W/comm.log.2"
# The newer copy and the log itself: branch again, with a resumed file, and the office.
{
    line "2026.12.21 08:00:01" 19 1 "FILE SENT: b.txt|USER=branch|BYTES=60|SECONDS=0.300|BPS=200|CRC=OK|RESUMED=40" "Файл передан"
    line "2026.12.21 08:00:02" 19 3 "CALL SUMMARY: USER=branch|CALL=OUT|SENT=1|SENT BYTES=60|RECEIVED=0|RECEIVED BYTES=0|FAILED=0|SECONDS=2.000|ENDED=END" "Итог"
} >"$W/comm.log.1"
{
    line "2026.12.22 07:00:01" 19 1 "FILE RECEIVED: price list.txt|USER=office|BYTES=5000|SECONDS=5.000|BPS=1000|CRC=OK|RESUMED=0" "Файл принят"
    line "2026.12.22 07:00:02" 19 1 "FILE SENT: r.csv|USER=office|BYTES=7|SECONDS=0.010|BPS=700" "Файл передан"
    line "2026.12.22 07:00:03" 19 3 "CALL SUMMARY: USER=office|CALL=IN|SENT=1|SENT BYTES=7|RECEIVED=1|RECEIVED BYTES=5000|FAILED=0|SECONDS=4.000|ENDED=END" "Итог"
    line "2026.12.22 07:00:04" 12 0 "FILE SENT: not.a.statistics.line|USER=office|BYTES=999" "Сообщение"
} >"$W/comm.log"
# Not a rotated copy.
line "2026.12.22 07:00:05" 19 1 "FILE SENT: x|USER=office|BYTES=1|SECONDS=1.000|BPS=1" "" >"$W/comm.log.old"

cat >"$W/all" <<TABLE
USER     CALLS  SENT  BYTES  RECEIVED  BYTES  FAILED
branch   2      1     60     1         100    1
mallory  1      0     0      0         0      0
office   1      1     7      1         5000   0
TABLE
"$CTL" stats --log "$W/comm.log" >"$W/out" 2>&1
expect "every copy, per user" "$W/all" "$W/out"

cat >"$W/since" <<TABLE
USER    CALLS  SENT  BYTES  RECEIVED  BYTES  FAILED
branch  1      1     60     0         0      0
office  1      1     7      1         5000   0
TABLE
"$CTL" stats --since 2026-12-21 --log "$W/comm.log" >"$W/out" 2>&1
expect "since a day" "$W/since" "$W/out"
"$CTL" stats --since "21.12.2026 08:00" --log "$W/comm.log" >"$W/out" 2>&1
expect "since a moment" "$W/since" "$W/out"

"$CTL" stats --json --since 2026-12-22 --log "$W/comm.log" >"$W/out" 2>&1
tr -d ' \n' <"$W/out" >"$W/flat"
printf '{"log":"%s","since":"2026-12-22T00:00:00","users":[{"calls":1,"failed":0,"received":{"bytes":5000,"files":1},"sent":{"bytes":7,"files":1},"user":"office"}]}' \
    "$W/comm.log" >"$W/json"
expect "as JSON" "$W/json" "$W/flat"

"$CTL" stats --since yesterday --log "$W/comm.log" >/dev/null 2>&1
[ $? -eq 2 ] && echo "PASS: a date that is none" || fail "a date that is none: not exit 2"
"$CTL" stats --log "$W/nothing.log" >/dev/null 2>&1
[ $? -eq 1 ] && echo "PASS: no log" || fail "no log: not exit 1"
exit $FAILED
