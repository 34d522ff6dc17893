#!/usr/bin/env bash
# The service unit as this build installs it: a source build's unit starts the program where
# the install put it, and systemd's own yardstick scores the unit's sandbox as safe.
# Usage: tests/service/check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=../../scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
SCRIPT_NAME=service-check
# The most systemd-analyze security may score the unit: 0 is a unit that may do nothing.
MOST_EXPOSED=1.0

[ $# -eq 2 ] || die "usage: $0 SOURCE_DIR BUILD_DIR"
SOURCE_DIR=$1
BUILD_DIR=$2
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

prefix=$WORK/opt/camsnap
cmake --install "$BUILD_DIR" --prefix "$prefix" >"$WORK/install.log" ||
    { cat "$WORK/install.log"; die "cmake --install failed"; }
check "the unit of an install into $prefix" \
    "$(grep '^ExecStart=' "$prefix/lib/systemd/system/camsnap.service")" \
    "ExecStart=$prefix/bin/camsnap -platform linuxfb"
[ -x "$prefix/bin/camsnap" ] || die "no $prefix/bin/camsnap"

# Scored as a file, without loading it (systemd 252 and later).
if ! command -v systemd-analyze >/dev/null; then
    die "no systemd-analyze: install systemd"
fi
score=$(systemd-analyze security --offline=true "$SOURCE_DIR/docs/camsnap.service" 2>&1 |
    sed -n 's/.*Overall exposure level for camsnap.service: \([0-9.]*\) .*/\1/p')
[ -n "$score" ] || die "systemd-analyze gave no score"
check "systemd-analyze security, $(systemd-analyze --version | head -n 1), at most $MOST_EXPOSED" \
    "$(awk -v s="$score" -v most="$MOST_EXPOSED" 'BEGIN { print (s <= most ? "safe" : "exposed") }') ($score)" \
    "safe ($score)"
exit "$CHECKS_FAILED"
