# Shared by run.sh, test.sh and the test harnesses: say what is done, install what is missing.
# shellcheck shell=bash

step() { printf '==> %s\n' "$*"; }

# What failures are reported under; a script may set it before or after sourcing this file.
SCRIPT_NAME=${SCRIPT_NAME:-${0##*/}}

die() {
    printf '%s: %s\n' "$SCRIPT_NAME" "$*" >&2
    exit 1
}

now() { date +%s.%N; }

# Seconds since a time from now(), to a tenth.
elapsed() {
    awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'
}

# Whether process $1 still runs; a zombie still answers kill -0, its state tells.
alive() {
    local state
    [ -n "$1" ] && { read -r _ _ state _ <"/proc/$1/stat"; } 2>/dev/null && [ "$state" != Z ]
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    else
        sudo "$@"
    fi
}

# The packages of the list that dpkg does not report as installed.
missing_packages() {
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${db:Status-Status}\n' "$package" 2>/dev/null | grep -qx installed; then
            printf '%s\n' "$package"
        fi
    done
}

APT_UPDATED=${APT_UPDATED:-}

# Installs, without prompts or recommends, those of the named packages that are missing.
ensure_packages() {
    local missing
    mapfile -t missing < <(missing_packages "$@")
    [ "${#missing[@]}" -eq 0 ] && return 0
    step "installing ${missing[*]}"
    if [ -z "$APT_UPDATED" ]; then
        as_root apt-get update -qq -o DPkg::Lock::Timeout=600
        APT_UPDATED=1
    fi
    # Another apt at work (a second script, an unattended upgrade) is waited for.
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        -o DPkg::Lock::Timeout=600 "${missing[@]}"
}

LIB_FILE=${BASH_SOURCE[0]}

# ensure_packages bounded by SECONDS; a function cannot run under timeout itself, so a child
# shell brings the helpers along.
ensure_packages_within() {
    local seconds=$1
    shift
    # shellcheck disable=SC2016 # expanded by the child shell
    timeout "$seconds" bash -c 'source "$1"; shift; ensure_packages "$@"' bash "$LIB_FILE" "$@"
}

# What building the viewer needs; used by the scripts that source this file. dpkg-dev brings
# dpkg-buildflags, whose hardening flags every build takes, and with file what cpack calls.
# shellcheck disable=SC2034
BUILD_PACKAGES=(cmake make g++ pkg-config qt6-base-dev qt6-base-dev-tools dpkg-dev file)
