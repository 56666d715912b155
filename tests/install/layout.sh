#!/bin/sh
# Installs the build into a temporary prefix, as `make install PREFIX=...` does, and checks the
# tree: programs, library, units, activation file, manual page, documents, examples. Then the
# same into a staging folder for /usr (DESTDIR, as the package is made): the files name /usr,
# never the staging folder. Arguments: build folder, version, then name=0|1 for each optional
# target (nelkctl, linesim, courel, courel-host, nelk_dbus).
set -u
BUILD=$1
VERSION=$2
shift 2
for kv in "$@"; do eval "built_$(echo "${kv%%=*}" | tr -c 'a-z0-9\n' _)=${kv#*=}"; done

TMP=$(mktemp -d "${TMPDIR:-/tmp}/nelk-install.XXXXXX")
trap 'rm -rf "$TMP"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
has() { [ -f "$1" ] || fail "missing $1"; }
hasnt() { [ ! -e "$1" ] || fail "unexpected $1"; }
line() { grep -qx -- "$2" "$1" 2>/dev/null || fail "$1 lacks the line: $2"; }
optional() { # built-flag path
    if [ "$1" = 1 ]; then has "$2"; else hasnt "$2"; fi
}

P="$TMP/prefix"
cmake --install "$BUILD" --prefix "$P" > "$TMP/install.log" 2>&1 || { cat "$TMP/install.log"; fail "install into $P"; }

[ -x "$P/bin/nelk" ] || fail "bin/nelk is not an executable"
[ "$("$P/bin/nelk" --version 2>&1)" = "nelk $VERSION" ] || fail "bin/nelk --version: $("$P/bin/nelk" --version 2>&1)"
optional "${built_nelkctl:-0}" "$P/bin/nelkctl"
optional "${built_linesim:-0}" "$P/bin/linesim"
optional "${built_courel_host:-0}" "$P/bin/courel-host"
optional "${built_courel:-0}" "$P/lib/libcourel.so"
optional "${built_courel:-0}" "$P/lib/libcourel.so.1"
optional "${built_courel:-0}" "$P/include/courel/courel.h"
optional "${built_courel:-0}" "$P/lib/pkgconfig/courel.pc"
for tool in linesim nelkctl courel-host; do
    if [ -x "$P/bin/$tool" ]; then
        [ "$("$P/bin/$tool" --version 2>&1)" = "$tool $VERSION" ] || fail "bin/$tool --version: $("$P/bin/$tool" --version 2>&1)"
    fi
done
hasnt "$P/bin/soak"
hasnt "$P/bin/nelk_bench"

USER_UNIT="$P/lib/systemd/user/nelk.service"
SYSTEM_UNIT="$P/lib/systemd/system/nelk@.service"
has "$USER_UNIT"
line "$USER_UNIT" "ExecStart=$P/bin/nelk"
line "$USER_UNIT" 'ExecReload=/bin/kill -HUP $MAINPID'
line "$USER_UNIT" "KillSignal=SIGTERM"
line "$USER_UNIT" "Restart=on-failure"
grep -q '^Environment=NELK_HOME' "$USER_UNIT" && fail "the user unit must take NELK_HOME from the environment"
has "$SYSTEM_UNIT"
line "$SYSTEM_UNIT" "ExecStart=$P/bin/nelk"
line "$SYSTEM_UNIT" "User=%i"
line "$SYSTEM_UNIT" "WorkingDirectory=~"
line "$SYSTEM_UNIT" "Environment=NELK_HOME=."
line "$SYSTEM_UNIT" "SupplementaryGroups=dialout"
for option in NoNewPrivileges=yes PrivateTmp=yes ProtectSystem=strict ProtectHome=yes Environment=NELK_DBUS_BUS=system; do
    line "$SYSTEM_UNIT" "$option"
done
has "$P/lib/sysusers.d/nelk.conf"
has "$P/lib/tmpfiles.d/nelk.conf"

SERVICE="$P/share/dbus-1/services/org.nelk.NELK.service"
optional "${built_nelk_dbus:-0}" "$SERVICE"
if [ "${built_nelk_dbus:-0}" = 1 ]; then
    line "$SERVICE" "Name=org.nelk.NELK"
    line "$SERVICE" "Exec=$P/bin/nelk -Embedding"
fi

# A manual page for every program, compressed as Debian keeps them, naming this version.
for page in nelk nelkctl linesim courel-host; do
    MAN="$P/share/man/man1/$page.1.gz"
    if [ "$page" != nelk ] && [ ! -x "$P/bin/$page" ]; then hasnt "$MAN"; continue; fi
    has "$MAN"
    gzip -dc "$MAN" | head -n 1 | grep -q "^\.TH [A-Z\\-]* 1 .*\"NELK $VERSION\"" || fail "$page.1 does not name version $VERSION"
    if command -v groff > /dev/null 2>&1; then
        warnings=$(gzip -dc "$MAN" | groff -man -Tutf8 -ww -z 2>&1)
        [ -z "$warnings" ] || fail "$page.1: $warnings"
    fi
done
hasnt "$P/share/man/man1/nelk.1"
DOC="$P/share/doc/nelk"
has "$DOC/copyright"
gzip -dc "$DOC/changelog.gz" | head -n 1 | grep -q "^nelk ($VERSION) " || fail "changelog.gz does not start with version $VERSION"
optional "${built_nelk_dbus:-0}" "$P/share/dbus-1/system.d/org.nelk.NELK.conf"
for f in README.md configuration.md protocol.md examples/office/NELK.ini examples/office/Users/USERS.ini \
         examples/branch/NELK.ini examples/branch/Users/USERS.ini examples/branch/TASKS.ini; do
    has "$DOC/$f"
done

if command -v systemd-analyze > /dev/null 2>&1; then
    # A template is verified as an instance; warnings (an unknown key) fail too.
    cp "$SYSTEM_UNIT" "$TMP/nelk@nelk.service"
    out=$(MANPATH="$P/share/man" systemd-analyze verify "$USER_UNIT" "$TMP/nelk@nelk.service" 2>&1) \
        || fail "systemd-analyze verify: $out"
    [ -z "$out" ] || fail "systemd-analyze verify: $out"
    # The system unit's hardening: an exposure of at most 2.5 of 10 (2.0 when this was written).
    if systemd-analyze security --help 2>&1 | grep -q -- '--offline'; then
        out=$(systemd-analyze security --offline=true --threshold=25 "$TMP/nelk@nelk.service" 2>&1) \
            || fail "systemd-analyze security: $(echo "$out" | tail -n 1)"
    fi
else
    echo "systemd-analyze not installed: units not verified"
fi

# As the package is made: prefix /usr, staged below DESTDIR.
STAGE="$TMP/stage"
DESTDIR="$STAGE" cmake --install "$BUILD" --prefix /usr > "$TMP/stage.log" 2>&1 || { cat "$TMP/stage.log"; fail "staged install"; }
has "$STAGE/usr/bin/nelk"
line "$STAGE/usr/lib/systemd/user/nelk.service" "ExecStart=/usr/bin/nelk"
line "$STAGE/usr/lib/systemd/system/nelk@.service" "ExecStart=/usr/bin/nelk"
if grep -rq "$STAGE" "$STAGE/usr/lib/systemd" "$STAGE/usr/share" 2>/dev/null; then
    fail "a staged file names the staging folder"
fi

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "install layout: all checks passed"
