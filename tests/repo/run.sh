#!/usr/bin/env bash
# The release's packages published as a signed apt repository by scripts/publish.sh (with a
# throwaway key of this run's), reaching a fresh minimal root of a Debian release as files, a
# file: source on a disk of its own, signed and checked by apt as over HTTP:
#   - the README's commands, as a board's user types them, add the repository and install
#     camsnap: the release's own package;
#   - a decoy published there, ca-certificates under a higher version than Debian's (nothing
#     holds it back: it depends on nothing, and nothing wants it at a version), is never
#     installed, by apt nor by unattended-upgrades;
#   - a newer camsnap offered by a repository gone wrong is refused by apt, each with its own
#     message, and nothing is installed: a Release signed by another key, a .deb whose bytes do
#     not match the index (tampered on the mirror), a Release whose Valid-Until has passed (a
#     mirror frozen in time), the repository's disk missing (the mirror unreachable);
#   - the good repository with the newer camsnap then upgrades it, by unattended-upgrades as the
#     README sets it up, run as its timers run it;
#   - publishing the same version again with other bytes is refused.
# The root is a throwaway overlay of the kept minimal root (tests/vm/roots.sh).
# Usage: tests/repo/run.sh RELEASE DEB_DIR
#   RELEASE 12, 13 or their names; DEB_DIR holds scripts/release.sh's output.
# Needs root (chroot, mounts): it runs itself through sudo otherwise.
set -euo pipefail

SCRIPT_NAME=repository
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE_DIR=$(cd "$HERE/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib.sh
source "$SOURCE_DIR/scripts/lib.sh"
# shellcheck source-path=SCRIPTDIR source=../vm/roots.sh
source "$SOURCE_DIR/tests/vm/roots.sh"
# shellcheck source-path=SCRIPTDIR source=../../scripts/chroots.sh
source "$SOURCE_DIR/scripts/chroots.sh"
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$HERE/lib.sh"

TOOLS=("${REPO_TOOLS[@]}")
# Where the root has the repository.
DISK=/srv/camsnap-apt
REPO_URL=file://$DISK

WORK=
ROOT=
RELEASE=
REPO_BASE=
FAILED=()

clean_up() {
    trap "" INT TERM
    release_overlay
    if [ -n "$WORK" ]; then
        GNUPGHOME=$WORK/gnupg gpgconf --kill all 2>/dev/null || true
        rm -rf "$WORK"
    fi
}

# Debian's ca-certificates, which the README's commands install, under a version above any of
# Debian's (theirs are dates): empty, of no architecture, published beside camsnap.
DECOY=ca-certificates
DECOY_VERSION=99999999
add_decoy() {
    local repo=$1 key=$2 dir=$WORK/decoy
    mkdir -p "$dir/DEBIAN"
    cat >"$dir/DEBIAN/control" <<EOF
Package: $DECOY
Version: $DECOY_VERSION
Architecture: all
Maintainer: camsnap developers <camsnap@example.org>
Section: misc
Priority: optional
Description: decoy that a board must never install
EOF
    dpkg-deb -b "$dir" "$WORK/${DECOY}_${DECOY_VERSION}_all.deb" >/dev/null
    reprepro -b "$REPO_BASE/$repo" --outdir "$REPO_BASE/$repo/public" --silent \
        includedeb "$RELEASE" "$WORK/${DECOY}_${DECOY_VERSION}_all.deb"
    publish "$key" --refresh "$REPO_BASE/$repo"
}

# Whose the decoy's package is, installed and as apt's candidate: Debian's or the decoy's.
decoy_state() {
    local installed candidate
    installed=$(installed_version "$DECOY")
    candidate=$(in_root "$ROOT" apt-cache policy "$DECOY" | sed -n 's/^ *Candidate: //p')
    printf "installed %s, candidate %s\n" "$(whose "$installed")" "$(whose "$candidate")"
}

whose() {
    if [ "$1" = "$DECOY_VERSION" ]; then echo "the decoy's"; else echo "Debian's ($1)"; fi
}

# The repository's disk in the root: that of REPO, or none.
insert_disk() {
    rm -rf "$ROOT$DISK"
    [ -z "$1" ] || cp -a "$REPO_BASE/$1/public" "$ROOT$DISK"
}

# README block N run in the root, shown first; apt's questions are answered as a user does.
run_readme() {
    local block=$1 log=$WORK/readme-$1.log
    readme_commands "$block" | sed 's/^/    $ /'
    readme_commands "$block" >"$ROOT/tmp/readme-$block.sh"
    # The root is no booted system: systemctl (the README reloads systemd) leaves PID 1 alone.
    in_root "$ROOT" env SYSTEMD_OFFLINE=1 sh -e "/tmp/readme-$block.sh" < <(yes) >"$log" 2>&1 ||
        { tail -n 30 "$log"; die "the README's commands failed"; }
}

installed_version() {
    # shellcheck disable=SC2016 # dpkg's own format, not the shell's
    in_root "$ROOT" dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true
}

# apt-get in the root, its output into OUT and its lines of errors and warnings shown; the status
# is apt's.
root_apt_logged() {
    local out=$1 status=0
    shift
    root_apt "$ROOT" "$@" >"$out" 2>&1 || status=$?
    grep -E '^(E|W|Err):' "$out" | sed 's/^/      apt: /' || true
    return "$status"
}

# A case's verdict, by name: what was found against what was wanted.
verdict() {
    local name=$1 found=$2 wanted=$3
    if [ "$found" = "$wanted" ]; then
        step "PASS $name: $found"
    else
        step "FAIL $name: $found, not $wanted"
        FAILED+=("$name")
    fi
}

# The board back on the repository as it was when camsnap was installed from it, with nothing
# of another case's index: apt keeps the index it had when a repository is refused.
back_to_installed() {
    insert_disk decoy
    rm -f "$ROOT"/var/lib/apt/lists/*camsnap-apt*
    root_apt_logged "$WORK/apt-installed.log" update >/dev/null || die "apt-get update of the repository failed"
}

# A repository gone wrong: apt must say why it refuses it, in its own MESSAGE (as an error, or
# as Debian 13's warning that it keeps the index it had), and install nothing.
refused() {
    local name=$1 repo=$2 message=$3 installed log=$WORK/apt-$1 said update=0 upgrade=0
    back_to_installed
    installed=$(installed_version camsnap)
    step "$name: apt-get update, then apt-get install camsnap"
    insert_disk "$repo"
    root_apt_logged "$log.update" update || update=$?
    root_apt_logged "$log.install" install camsnap || upgrade=$?
    said=$(grep -qE -- "$message" "$log.update" "$log.install" && echo "apt's message" || echo "no message of apt's")
    verdict "$name (update $update, install $upgrade)" "$said, camsnap $(installed_version camsnap)" \
        "apt's message, camsnap $installed"
}

main() {
    [ $# -eq 2 ] || die "usage: $0 RELEASE DEB_DIR"
    run_as_root "$@"
    local deb_dir deb base started version newer good_key other_key job
    started=$(now)
    RELEASE=$(release_name "$1")
    deb_dir=$(cd "$2" && pwd)
    deb=$(release_deb "$deb_dir" "$RELEASE" amd64)
    ensure_packages "${TOOLS[@]}"
    trap clean_up EXIT
    WORK=$(mktemp -d)
    REPO_BASE=$WORK/repos
    REPO_WORK=$WORK
    mkdir -p "$REPO_BASE"
    export GNUPGHOME=$WORK/gnupg
    mkdir -m 0700 "$GNUPGHOME"

    step "the maintainer's repository, and what goes wrong with it"
    good_key=$(make_key "camsnap test archive")
    other_key=$(make_key "another archive")
    publish "$good_key" "$REPO_BASE/first" "$deb_dir"
    copy_repo first decoy
    add_decoy decoy "$good_key"
    newer=$(newer_release "$deb" "$WORK/newer" +test1)
    copy_repo decoy good
    publish "$good_key" "$REPO_BASE/good" "$WORK/newer"
    # The same version again with other bytes: refused, with one line.
    mkdir -p "$WORK/other-bytes"
    cp "$WORK/newer"/camsnap_*.dsc "$WORK/newer"/camsnap_*.tar.* "$WORK/other-bytes/"
    cp "$deb" "$WORK/other-bytes/camsnap_${newer}_amd64.deb"
    verdict "the same version with other bytes" \
        "$(publish "$good_key" "$REPO_BASE/good" "$WORK/other-bytes" 2>&1 >/dev/null | grep -c 'already published with other bytes') line, the pool's $(cmp -s "$REPO_BASE/good/public/pool/main/c/camsnap/camsnap_${newer}_amd64.deb" "$WORK/newer/camsnap_${newer}_amd64.deb" && echo unchanged || echo changed)" \
        "1 line, the pool's unchanged"
    copy_repo decoy other-key
    publish "$other_key" "$REPO_BASE/other-key" "$WORK/newer"
    # The index names the newer package; the mirror serves the older one's bytes under its name.
    copy_repo good tampered
    tamper tampered "$WORK/newer/camsnap_${newer}_amd64.deb" "$deb"
    copy_repo decoy frozen
    publish --frozen "$good_key" "$REPO_BASE/frozen" "$WORK/newer"

    base=$(ensure_root "$RELEASE" amd64 "")
    overlay_root "repository-$RELEASE" "$base"
    ROOT=$OVERLAY_ROOT
    mount_root "$ROOT" "$RELEASE" amd64
    # The root's user is root: the README's sudo is left to do nothing else.
    printf '#!/bin/sh\nexec "$@"\n' >"$ROOT/usr/bin/sudo"
    chmod 0755 "$ROOT/usr/bin/sudo"
    insert_disk decoy

    step "the README's commands in a fresh Debian $(release_number "$RELEASE") root:"
    run_readme 1
    version=$(dpkg-deb -f "$deb" Version)
    verdict "installed from the repository" "camsnap $(installed_version camsnap)" "camsnap $version"
    in_root "$ROOT" apt-cache policy "$DECOY" | grep -F " $DECOY_VERSION " -A1 | sed 's/^ */    policy: /'
    verdict "the decoy $DECOY $DECOY_VERSION" "$(decoy_state)" "$(decoy_state | sed "s/the decoy's/Debian's/g")"

    refused "another key" other-key 'NO_PUBKEY|Missing key|signature verification failed|not signed'
    refused "tampered package" tampered 'Hash Sum mismatch|unexpected size'
    refused "frozen mirror" frozen 'is expired'
    refused "unreachable mirror" "" 'no longer has a Release file|File not found|does not have a Release file'

    step "unattended-upgrades as the README sets it up:"
    # The README's commands reload a board's systemd, which the minimal root is given first.
    root_apt_logged "$WORK/apt-systemd.log" install systemd || die "installing systemd in the root failed"
    run_readme 2
    step "the good repository with camsnap $newer, unattended-upgrades run as its timers run it"
    insert_disk good
    for job in update install; do
        in_root "$ROOT" /usr/lib/apt/apt.systemd.daily "$job" >>"$WORK/unattended.log" 2>&1 || true
    done
    grep -h -E 'Packages that will be upgraded|All upgrades installed|No packages found' \
        "$ROOT"/var/log/unattended-upgrades/unattended-upgrades.log 2>/dev/null | sed 's/^/    /' || true
    verdict "upgraded by unattended-upgrades" "camsnap $(installed_version camsnap), $DECOY $(whose "$(installed_version "$DECOY")")" \
        "camsnap $newer, $DECOY $(whose "$(installed_version "$DECOY")" | sed "s/the decoy's/Debian's/")"

    step "repository suite, Debian $(release_number "$RELEASE"): $((${#FAILED[@]})) failed, in $(elapsed "$started") s"
    [ "${#FAILED[@]}" -eq 0 ] || die "failed: ${FAILED[*]}"
}

main "$@"
