# What the repository suite and the board images share: a maintainer's repository published by
# scripts/publish.sh with throwaway keys, copies of it that go wrong, newer versions of a
# release's package, and the README's commands as a board's user types them.
# The sourcing script sources scripts/lib.sh first, sets SOURCE_DIR, GNUPGHOME (a directory of
# its own), REPO_BASE (where the maintainer's directories go), REPO_URL (where the clients find
# a repository) and REPO_WORK (scratch space).
# shellcheck shell=bash

# shellcheck disable=SC2034 # read by the sourcing scripts
REPO_TOOLS=(reprepro gnupg faketime)
# Where the README's commands find the repository.
README_URL=https://camsnap.example.org/apt
# reprepro's ValidFor; a Release signed this long ago has expired.
VALID_FOR=30d
FROZEN_DAYS_AGO=40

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
    env CAMSNAP_SIGNING_KEY="$key" CAMSNAP_REPOSITORY_URL="$REPO_URL" CAMSNAP_REPOSITORY_VALID="$VALID_FOR" \
        "${wrapper[@]}" "$SOURCE_DIR/scripts/publish.sh" "$@" | sed 's/^/    /'
}

# A copy of the maintainer's directory FROM as NAME, to go wrong in its own way.
copy_repo() {
    cp -a "$REPO_BASE/$1" "$REPO_BASE/$2"
}

# The release's package DEB again under its version with SUFFIX, beside its source package, as
# a release directory DIR of its own; the new version is printed.
newer_release() {
    local deb=$1 dir=$2 suffix=$3 version unpacked
    version=$(dpkg-deb -f "$deb" Version)$suffix
    unpacked=$REPO_WORK/unpacked-$$
    mkdir -p "$dir"
    cp "$(dirname "$deb")"/camsnap_*.dsc "$(dirname "$deb")"/camsnap_*.tar.* "$dir/"
    dpkg-deb -R "$deb" "$unpacked"
    sed -i "s/^Version: .*/Version: $version/" "$unpacked/DEBIAN/control"
    dpkg-deb -b "$unpacked" "$dir/camsnap_${version}_$(dpkg-deb -f "$deb" Architecture).deb" >/dev/null
    rm -rf "$unpacked"
    printf '%s\n' "$version"
}

# The mirror of NAME serves the index of the newer package DEB but the bytes of OLD under its
# name.
tamper() {
    cp "$3" "$REPO_BASE/$1/public/pool/main/c/camsnap/$(basename "$2")"
}

# A shell block of the README's, as a user types it: the Nth under the heading of the
# repository, with REPO_URL for the project's.
readme_commands() {
    awk -v wanted="$1" '/^### From the camsnap repository/ { heading = 1; next }
        heading && /^#/ { exit }
        heading && /^```sh$/ { block++; if (block == wanted) { inside = 1; next } }
        inside && /^```$/ { exit }
        inside { print }' "$SOURCE_DIR/README.md" | sed "s|$README_URL|$REPO_URL|g"
}
