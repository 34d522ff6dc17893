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

TOOLS=(debootstrap reprepro gnupg faketime)
# Where the README's commands find the repository, and where the root has it instead.
README_URL=https://camsnap.example.org/apt
DISK=/srv/camsnap-apt
URL=file://$DISK
# reprepro's ValidFor; a Release signed this long ago has expired.
VALID_FOR=30d
FROZEN_DAYS_AGO=40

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

# A signing key of this run's, its fingerprint printed. Made as if two months ago, so that it
# can sign the frozen mirror's Release of 40 days ago.
make_key() {
    local name=$1
    gpg --batch --quiet --passphrase '' --faked-system-time "$(($(date +%s) - 60 * 86400))" \
        --quick-gen-key "$name <camsnap@example.org>" ed25519 sign 1y 2>/dev/null
    gpg --batch --with-colons --list-secret-keys "$name" 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }'
}

# scripts/publish.sh as the maintainer runs it, with KEY, on the maintainer's directory and the
# release directory (or --refresh and the directory) that follow; --frozen runs it 40 days ago.
publish() {
    local wrapper=() key
    if [ "$1" = --frozen ]; then
        # gpg keeps the real time: its signature is checked against today's keyring.
        wrapper=(env "FAKETIME_SKIP_CMDS=gpg,gpg-agent,gpgsm" faketime -f "-${FROZEN_DAYS_AGO}d")
        shift
    fi
    key=$1
    shift
    env CAMSNAP_SIGNING_KEY="$key" CAMSNAP_REPOSITORY_URL="$URL" CAMSNAP_REPOSITORY_VALID="$VALID_FOR" \
        "${wrapper[@]}" "$SOURCE_DIR/scripts/publish.sh" "$@" | sed 's/^/    /'
}

# A copy of the maintainer's directory FROM as NAME, to go wrong in its own way.
copy_repo() {
    cp -a "$REPO_BASE/$1" "$REPO_BASE/$2"
}

# The release's amd64 package again under a higher version, beside its source package, as a
# release directory of its own.
newer_release() {
    local deb=$1 dir=$2 version unpacked
    version=$(dpkg-deb -f "$deb" Version)
    unpacked=$WORK/unpacked
    mkdir -p "$dir"
    cp "$(dirname "$deb")"/camsnap_*.dsc "$(dirname "$deb")"/camsnap_*.tar.* "$dir/"
    dpkg-deb -R "$deb" "$unpacked"
    sed -i "s/^Version: .*/Version: $version+test1/" "$unpacked/DEBIAN/control"
    dpkg-deb -b "$unpacked" "$dir/camsnap_${version}+test1_amd64.deb" >/dev/null
    rm -rf "$unpacked"
    printf '%s\n' "$version+test1"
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

# A shell block of the README's, as a user types it: the Nth under the heading of the
# repository, with this run's repository for the project's.
readme_commands() {
    awk -v wanted="$1" '/^### From the camsnap repository/ { heading = 1; next }
        heading && /^#/ { exit }
        heading && /^```sh$/ { block++; if (block == wanted) { inside = 1; next } }
        inside && /^```$/ { exit }
        inside { print }' "$SOURCE_DIR/README.md" | sed "s|$README_URL|$URL|g"
}

# README block N run in the root, shown first; apt's questions are answered as a user does.
run_readme() {
    local block=$1 log=$WORK/readme-$1.log
    readme_commands "$block" | sed 's/^/    $ /'
    readme_commands "$block" >"$ROOT/tmp/readme-$block.sh"
    in_root "$ROOT" sh -e "/tmp/readme-$block.sh" < <(yes) >"$log" 2>&1 ||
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
    mkdir -p "$REPO_BASE"
    export GNUPGHOME=$WORK/gnupg
    mkdir -m 0700 "$GNUPGHOME"

    step "the maintainer's repository, and what goes wrong with it"
    good_key=$(make_key "camsnap test archive")
    other_key=$(make_key "another archive")
    publish "$good_key" "$REPO_BASE/first" "$deb_dir"
    copy_repo first decoy
    add_decoy decoy "$good_key"
    newer=$(newer_release "$deb" "$WORK/newer")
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
    cp "$deb" "$REPO_BASE/tampered/public/pool/main/c/camsnap/camsnap_${newer}_amd64.deb"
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
