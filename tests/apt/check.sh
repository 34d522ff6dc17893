#!/usr/bin/env bash
# The private apt of tests/apt/private.sh (tests/uvc/run.sh's apt of Debian 13's backports) on a
# machine whose apt.conf.d turns on apt-file's Contents index, runs a hook after each update and
# names a proxy: its update fetches the Packages index alone, runs no hook of the machine's and
# keeps the proxy. Then apt_with_retries (scripts/lib.sh) over that apt: a mirror caught mid-sync
# once is tried again and read, one that never finishes fails with apt's own message, and a
# lasting failure is not tried again. All offline, against a file: repository of its own in a
# temporary directory, unsigned (trusted=yes: what is checked is which files are fetched).
# Usage: tests/apt/check.sh
# Exits 77 (skipped, and says why) where a tool it needs is missing.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../scripts/lib.sh
source "$HERE/../../scripts/lib.sh"
SCRIPT_NAME=private-apt
# shellcheck source=private.sh
source "$HERE/private.sh"

for tool in apt-get apt-cache apt-config dpkg gzip sha256sum; do
    if ! command -v "$tool" >/dev/null; then
        step "SKIP private_apt: $tool is not installed, and the check needs it"
        exit 77
    fi
done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
ARCH=$(dpkg --print-architecture)
REPO=$WORK/repo
SUITE=$REPO/dists/local
# A short pause keeps the retries' own path (sleep, the count) in the run.
export CAMSNAP_APT_RETRY_PAUSE=1
WHAT="apt update of the local repository"

# The machine as the private apt finds it: APT_CONFIG stands in for /etc/apt/apt.conf and moves
# apt.conf.d to a directory holding apt-file's configuration, a hook and a proxy.
fake_machine() {
    local parts=$WORK/machine/apt.conf.d
    mkdir -p "$parts"
    cp "$HERE/50apt-file.conf" "$parts/"
    printf 'APT::Update::Post-Invoke-Success { "touch %s"; };\n' "$WORK/machine-hook-ran" \
        >"$parts/20hook"
    printf 'Acquire::http::Proxy "http://proxy.invalid:3128/";\n' >"$parts/10proxy"
    printf 'Dir::Etc::Parts "%s";\n' "$parts" >"$WORK/machine/apt.conf"
    export APT_CONFIG=$WORK/machine/apt.conf
}

# An index of the repository, as Debian's archive ships it: the file and its gzip.
write_index() {
    mkdir -p "$(dirname "$SUITE/$1")"
    cat >"$SUITE/$1"
    gzip -n -c "$SUITE/$1" >"$SUITE/$1.gz"
}

# main/binary-ARCH/Packages of a repository holding VERSION of one package; the description
# grows with the version, so that two versions' indices differ in size as well.
write_packages() {
    local version=$1
    printf '%s\n' "Package: camsnap-probe" "Version: $version" "Architecture: $ARCH" \
        "Maintainer: camsnap tests <tests@camsnap.invalid>" \
        "Filename: pool/camsnap-probe_${version}_$ARCH.deb" "Size: 1000" \
        "SHA256: $(printf '%064d' 0)" "Description: $(printf 'version %s, ' $(seq "$version"))" |
        write_index "main/binary-$ARCH/Packages"
}

write_contents() {
    printf 'usr/bin/camsnap-probe    misc/camsnap-probe\n' | write_index "main/Contents-$ARCH"
}

# The Release file over the indices as they are now: apt looks an index up by its uncompressed
# name, then fetches a compressed one.
write_release() {
    local file
    {
        printf '%s\n' "Origin: camsnap-tests" "Label: camsnap-tests" "Suite: local" \
            "Codename: local" "Date: $(date -Ru)" "Architectures: $ARCH" "Components: main" \
            "SHA256:"
        for file in "main/binary-$ARCH/Packages" "main/binary-$ARCH/Packages.gz" \
            "main/Contents-$ARCH" "main/Contents-$ARCH.gz"; do
            printf ' %s %s %s\n' "$(sha256sum <"$SUITE/$file" | cut -d ' ' -f 1)" \
                "$(stat -c %s "$SUITE/$file")" "$file"
        done
    } >"$SUITE/Release"
}

# A private apt in DIR reading the repository's SUITE_NAME.
new_private_apt() {
    private_apt_setup "$1" "$ARCH" "deb [trusted=yes] file:$REPO ${2:-local} main"
}

# The version of camsnap-probe that the lists of the private apt in DIR hold.
listed_version() {
    private_apt "$1" apt-cache show camsnap-probe 2>/dev/null | sed -n 's/^Version: //p' | head -n 1
}

# The mirror is mid-sync until the update after the SYNCING_FOR-th: its Release file already
# names the new Packages (version VERSION), the file is still the old one. The count lives in a
# file because apt_with_retries runs each attempt in a subshell.
# shellcheck disable=SC2317 # called through apt_with_retries
update_during_sync() {
    local dir=$1 version=$2 syncing_for=$3 count
    count=$(($(cat "$WORK/attempts") + 1))
    printf '%s\n' "$count" >"$WORK/attempts"
    [ "$count" -le "$syncing_for" ] || write_packages "$version"
    private_apt "$dir" apt-get update -qq
}

# The mirror starts syncing VERSION, its Release file first, after holding VERSION - 1.
start_sync() {
    write_packages "$1"
    write_release
    write_packages "$(($1 - 1))"
    printf '0\n' >"$WORK/attempts"
}

# The retry lines and apt's errors of an attempt's OUTPUT, for the log.
show() {
    grep -E "^($SCRIPT_NAME|E):" <<<"$1" || true
}

# How many lines of TEXT match the extended regular expression PATTERN.
count() {
    grep -c -E "$1" <<<"$2" || true
}

# An update's outcome as the checks compare it: failed or its status, its retry lines, and the
# lines of apt's own that match PATTERN.
outcome() {
    local status=$1 output=$2 pattern=$3
    if [ "$status" -ne 0 ]; then printf 'failed'; else printf 'status 0'; fi
    printf ' %s %s\n' "$(count "^$SCRIPT_NAME: $WHAT: a transient failure" "$output")" \
        "$(count "$pattern" "$output")"
}

fake_machine
write_packages 2
write_contents
write_release

check "the machine's apt reads apt-file's Contents index" \
    "$(apt-config dump | grep -c '^Acquire::IndexTargets::deb::Contents-deb::MetaKey ')" 1

new_private_apt "$WORK/apt"
private_apt "$WORK/apt" apt-get update -qq >"$WORK/update.log" 2>&1 ||
    { cat "$WORK/update.log"; die "the private apt's update failed"; }
check "the Packages index fetched" "$(listed_version "$WORK/apt")" 2
check "Contents files fetched" \
    "$(find "$WORK/apt/lists" -name '*Contents*' -printf '%f ' | sed 's/ $//')" ""
check "the machine's hook run after the update" \
    "$([ -e "$WORK/machine-hook-ran" ] && echo yes || echo no)" no
check "the machine's proxy" \
    "$(private_apt "$WORK/apt" apt-config dump |
        sed -n 's/^Acquire::http::Proxy "\(.*\)";$/\1/p')" "http://proxy.invalid:3128/"

# A mirror caught mid-sync once: one retry line, then the new index.
start_sync 3
status=0
output=$(apt_with_retries "$WHAT" \
    update_during_sync "$WORK/apt" 3 1 2>&1) || status=$?
show "$output"
check "mid-sync once: outcome, retry lines, the version read" \
    "$(outcome "$status" "$output" '^E:') $(listed_version "$WORK/apt")" "status 0 1 0 3"

# A mirror that stays mid-sync: every attempt made, then apt's own message.
start_sync 4
status=0
output=$(apt_with_retries "$WHAT" \
    update_during_sync "$WORK/apt" 4 "$APT_ATTEMPTS" 2>&1) || status=$?
show "$output"
check "mid-sync throughout: outcome, retry lines, apt's message" \
    "$(outcome "$status" "$output" \
        '^E: Failed to fetch .*(Hash Sum mismatch|File has unexpected size)')" \
    "failed $((APT_ATTEMPTS - 1)) 1"

# A suite that is not there is no mirror's passing state: apt's message at once.
new_private_apt "$WORK/apt-gone" gone
status=0
output=$(apt_with_retries "$WHAT" \
    private_apt "$WORK/apt-gone" apt-get update -qq 2>&1) || status=$?
show "$output"
check "a lasting failure: outcome, retry lines, apt's message" \
    "$(outcome "$status" "$output" '^E: Failed to fetch .*File not found')" "failed 0 1"
exit "$CHECKS_FAILED"
