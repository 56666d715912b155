#!/bin/sh
# The README's quick start and its nelkctl examples, run as a new user runs them: the commands
# stand in the README word for word (the test fails when one is edited there and not here), the
# stations are the README's example folders on their own lines 127.0.0.1:7460 and :7461. A
# network namespace of its own keeps those lines away from anything else on this machine, and
# a private session bus the automation names; HOME is a fresh folder.
set -u
README="$NELK_SOURCE_DIR/README.md"
if [ -z "${NELK_README_STAGE:-}" ]; then
    command -v ip >/dev/null 2>&1 || { echo "SKIP: ip (iproute2) is missing"; exit 77; }
    if [ "$(id -u)" -eq 0 ]; then set -- unshare --net; else set -- unshare --user --map-root-user --net; fi
    "$@" true 2>/dev/null || { echo "SKIP: no network namespace of our own here"; exit 77; }
    NELK_README_STAGE=net exec "$@" sh "$0"
fi
if [ "$NELK_README_STAGE" = net ]; then
    ip link set lo up || exit 1
    NELK_README_STAGE=bus exec dbus-run-session -- sh "$0"
fi

W=$(mktemp -d /tmp/nelk-readme-XXXXXX)
export HOME="$W/home"
mkdir -p "$HOME"
unset XDG_DATA_HOME XDG_CONFIG_HOME NELK_HOME NELK_DBUS_SERVICE NELK_DBUS_BUS
export PATH="$HOME/.local/bin:$PATH"
export QT_QPA_PLATFORM=offscreen
PIDS=""
FAILED=0
cleanup() {
    for p in $PIDS; do kill "$p" 2>/dev/null; done
    rm -rf "$W"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; FAILED=1; }
pass() { echo "PASS: $*"; }
# in_readme COMMAND: the command stands in the README as written.
in_readme() { grep -qF -- "$1" "$README" || fail "the README no longer says: $1"; }
# run COMMAND: as the README says it, from the top of the clone.
run() {
    in_readme "$1"
    if (cd "$NELK_SOURCE_DIR" && eval "$1") >"$W/out" 2>&1; then pass "$1"; else fail "$1: $(cat "$W/out")"; fi
}
wait_for() { # file text seconds
    i=0
    until grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1)); [ $i -gt $(($3 * 10)) ] && return 1
        sleep 0.1
    done
}

# 1. The README builds and installs with make; the build is there already, so its install step.
in_readme "make install PREFIX=\$HOME/.local"
cmake --install "$NELK_BUILD_DIR" --prefix "$HOME/.local" >"$W/install.log" 2>&1 || { cat "$W/install.log"; exit 1; }

# 2. The office from its example.
run "mkdir -p ~/.local/share/nelk"
run "cp -r examples/office/. ~/.local/share/nelk/"
run "chmod 600 ~/.local/share/nelk/Users/USERS.ini"

# 3. Without a systemd user session, in a terminal of its own.
in_readme "\`~/.local/bin/nelk\`"
~/.local/bin/nelk >"$W/office.out" 2>&1 &
PIDS="$PIDS $!"
wait_for "$W/office.out" "NELK: started" 60 || { cat "$W/office.out"; fail "the office did not start"; exit 1; }

# 5. The branch calls at once.
run "cp -r examples/branch ~/nelk-branch"
run "chmod 600 ~/nelk-branch/Users/USERS.ini"
BRANCH="NELK_HOME=~/nelk-branch NELK_DBUS_SERVICE=org.nelk.NELK.branch ~/.local/bin/nelk"
in_readme "$BRANCH"
eval "$BRANCH" >"$W/branch.out" 2>&1 &
PIDS="$PIDS $!"
wait_for "$HOME/nelk-branch/comm.log" "	COMPLETE	" 120 || fail "the branch's call did not complete: $(cat "$HOME/nelk-branch/comm.log")"
wait_for "$HOME/nelk-branch/comm.log" "STOP PORT" 60 || fail "the branch did not hang up"

# 6. What arrived where.
for check in "ls ~/nelk-branch/Users/office/InBox/*/|price-list.txt" \
             "ls ~/.local/share/nelk/Users/branch/InBox/*/|DAILY-REPORT.TXT"; do
    command=${check%%|*}
    in_readme "$command"
    out=$(eval "$command" 2>&1)
    if printf '%s\n' "$out" | grep -qx "${check#*|}"; then pass "$command"; else fail "$command: $out"; fi
done

# "To call again".
run "~/.local/bin/nelkctl --service org.nelk.NELK.branch call branch"

# The README's nelkctl block, line by line, against the branch: each command must end with 0.
# "events" and "watch" run until Ctrl+C and get one; "enable | disable" is either of the two.
awk '/^### nelkctl/ { s = 1 } s && /^```/ { if (b) exit; b = 1; next } s && b' "$README" >"$W/nelkctl.lines"
[ -s "$W/nelkctl.lines" ] || fail "no nelkctl block in the README"
while IFS= read -r line; do
    command=$(printf '%s' "$line" | sed 's/[[:space:]]*# .*$//')
    [ -n "$command" ] || continue
    case "$command" in
    export\ *) eval "$command"; pass "$command"; continue ;;
    *"enable | disable") set -- "${command%% enable*} enable" "${command%% enable*} disable" ;;
    *) set -- "$command" ;;
    esac
    for c in "$@"; do
        case "$c" in
        *" events" | *" watch") eval "timeout --preserve-status -s INT 3 $c" >"$W/out" 2>&1; got=$? ;;
        *) eval "$c" >"$W/out" 2>&1; got=$? ;;
        esac
        if [ "$got" -eq 0 ]; then pass "$c"; else fail "$c: exit $got: $(cat "$W/out")"; fi
    done
done <"$W/nelkctl.lines"
grep -q "nelkctl quit" "$W/nelkctl.lines" || ~/.local/bin/nelkctl --service org.nelk.NELK.branch quit >/dev/null 2>&1

[ $FAILED -eq 0 ] && echo "all passed"
exit $FAILED
