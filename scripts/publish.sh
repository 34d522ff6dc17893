#!/usr/bin/env bash
# Publishes a release's packages (scripts/release.sh's OUT_DIR) into a signed apt repository,
# made and kept by reprepro in REPO_DIR (its conf/ and db/, the maintainer's), served from
# REPO_DIR/public: dists/bookworm and dists/trixie, component main, each release's
# architectures and the source package, InRelease and Release.gpg signed with the maintainer's
# key. Beside dists/ and pool/ it writes what a board's user adds to apt:
#   camsnap-archive-keyring.pgp      the signing key's public part (binary)
#   RELEASE/camsnap.sources          a deb822 source for that release, trusting that key alone
#   camsnap.pref                     apt preferences: camsnap's own packages from here, nothing else
# Any static web server can serve REPO_DIR/public; a board's apt checks every file against the
# signed Release, whose Valid-Until tells a mirror frozen in time.
# Usage: scripts/publish.sh REPO_DIR RELEASE_DIR   (add the release's packages, sign)
#        scripts/publish.sh --refresh REPO_DIR      (sign again, with a new Valid-Until)
#   CAMSNAP_SIGNING_KEY      the signing key's fingerprint, in gpg's keyring (GNUPGHOME)
#   CAMSNAP_REPOSITORY_URL   where boards will find REPO_DIR/public (written into camsnap.sources)
#   CAMSNAP_REPOSITORY_VALID how long a signed Release stays valid (reprepro's ValidFor, 30d)
# A version already published is never published again with other bytes: a change is a new
# version.
set -euo pipefail

SCRIPT_NAME=publish
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE_DIR=$(cd "$HERE/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$HERE/lib.sh"
# shellcheck source-path=SCRIPTDIR source=../tests/vm/roots.sh
source "$SOURCE_DIR/tests/vm/roots.sh"

TOOLS=(reprepro gnupg dpkg-dev)
ORIGIN=camsnap
VALID_FOR=${CAMSNAP_REPOSITORY_VALID:-30d}
KEYRING=camsnap-archive-keyring.pgp
# Where the README's commands put the keyring on a board.
BOARD_KEYRING=/etc/apt/keyrings/$KEYRING

usage() {
    cat >&2 <<'EOF'
Usage: scripts/publish.sh REPO_DIR RELEASE_DIR
       scripts/publish.sh --refresh REPO_DIR
Adds the packages of RELEASE_DIR (scripts/release.sh's output) to the apt repository in
REPO_DIR, made if need be, and signs it with the key CAMSNAP_SIGNING_KEY names; --refresh signs
it again with a new Valid-Until. CAMSNAP_REPOSITORY_URL is where boards will find it.
EOF
    exit 2
}

signing_key() {
    [ -n "${CAMSNAP_SIGNING_KEY:-}" ] ||
        die "CAMSNAP_SIGNING_KEY is not set: name the maintainer's signing key (its fingerprint)"
    gpg --batch --list-secret-keys "$CAMSNAP_SIGNING_KEY" >/dev/null 2>&1 ||
        die "no secret key $CAMSNAP_SIGNING_KEY in gpg's keyring"
    printf '%s\n' "$CAMSNAP_SIGNING_KEY"
}

write_distributions() {
    local repo=$1 key=$2 release
    mkdir -p "$repo/conf"
    for release in bookworm trixie; do
        cat <<EOF
Origin: $ORIGIN
Label: $ORIGIN
Codename: $release
Architectures: $(release_architectures "$release") source
Components: main
Description: camsnap for Debian $(release_number "$release") ($release)
SignWith: $key
ValidFor: $VALID_FOR

EOF
    done >"$repo/conf/distributions"
}

# What a board adds to apt, beside the repository.
write_client_files() {
    local repo=$1 key=$2 url=$3 release
    gpg --batch --export "$key" >"$repo/$KEYRING"
    for release in bookworm trixie; do
        mkdir -p "$repo/$release"
        cat >"$repo/$release/camsnap.sources" <<EOF
Types: deb
URIs: $url
Suites: $release
Components: main
Signed-By: $BOARD_KEYRING
EOF
    done
    cat >"$repo/camsnap.pref" <<EOF
# The camsnap repository gives camsnap's own packages and nothing else: a package of any other
# name published there is never installed.
Package: camsnap camsnap-dbgsym
Pin: release o=$ORIGIN
Pin-Priority: 500

Package: *
Pin: release o=$ORIGIN
Pin-Priority: -1
EOF
}

# reprepro would refuse it too, in many lines: a published file's name with other bytes.
check_not_published() {
    local repo=$1 deb=$2 pooled
    pooled=$repo/public/pool/main/c/camsnap/$(basename "$deb")
    [ -f "$pooled" ] || return 0
    cmp -s "$deb" "$pooled" ||
        die "$(basename "$deb") is already published with other bytes: a change needs a new version"
}

include_release() {
    local repo=$1 dir=$2 release number deb dsc included=0
    dsc=$(compgen -G "$dir/camsnap_*.dsc" | head -n 1) || die "no camsnap_*.dsc in $dir"
    for release in bookworm trixie; do
        number=$(release_number "$release")
        for deb in "$dir"/camsnap_*~deb"${number}"u*_*.deb "$dir"/camsnap-dbgsym_*~deb"${number}"u*_*.deb; do
            [ -e "$deb" ] || continue
            check_not_published "$repo" "$deb"
        done
    done
    for release in bookworm trixie; do
        number=$(release_number "$release")
        for deb in "$dir"/camsnap_*~deb"${number}"u*_*.deb "$dir"/camsnap-dbgsym_*~deb"${number}"u*_*.deb; do
            [ -e "$deb" ] || continue
            reprepro -b "$repo" --outdir "$repo/public" --silent includedeb "$release" "$deb"
            included=$((included + 1))
        done
        reprepro -b "$repo" --outdir "$repo/public" --silent includedsc "$release" "$dsc"
    done
    [ "$included" -gt 0 ] || die "no camsnap_*~debNNu*_*.deb in $dir"
    step "$(basename "$dsc" .dsc) and its $included binary packages are published"
}

main() {
    local refresh="" repo key url
    [ "${1:-}" = --refresh ] && { refresh=1; shift; }
    if [ -n "$refresh" ]; then [ $# -eq 1 ] || usage; else [ $# -eq 2 ] || usage; fi
    case "$1" in -*) usage ;; esac
    ensure_packages "${TOOLS[@]}"
    key=$(signing_key)
    mkdir -p "$1"
    repo=$(cd "$1" && pwd)
    url=${CAMSNAP_REPOSITORY_URL:-file:$repo/public}
    write_distributions "$repo" "$key"
    [ -n "$refresh" ] || include_release "$repo" "$(cd "$2" && pwd)"
    # Every release's Release signed anew, those without a change too.
    reprepro -b "$repo" --outdir "$repo/public" --silent export
    write_client_files "$repo/public" "$key" "$url"
    step "repository $repo/public signed by $key, valid until $(sed -n 's/^Valid-Until: //p' "$repo/public/dists/trixie/Release")"
}

main "$@"
