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

# A test script's check, NAME GOT EXPECTED: one line, PASS or FAIL with what was expected. The
# script exits with CHECKS_FAILED, 1 once a check has failed.
CHECKS_FAILED=0
# shellcheck disable=SC2034 # read by the sourcing scripts
check() {
    if [ "$2" = "$3" ]; then
        step "PASS $1: $2"
    else
        step "FAIL $1: '$2', expected '$3'"
        CHECKS_FAILED=1
    fi
}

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

# The settings these scripts read from the environment, by name: sudo would drop them.
SETTINGS_PATTERN='^(CI|CAMSNAP_[A-Z0-9_]+|HOST_BUILD_DIR|(ARM|BOARD|FRESH|IMAGES|RELEASE|RISCV64|ROOTS|UVC|VM)_[A-Z0-9_]+)$'

# A script that needs root runs itself again through sudo when it is not root, with the
# settings handed on; sudo names the user who ran it, for hand_back.
run_as_root() {
    [ "$(id -u)" -eq 0 ] && return 0
    local name settings=()
    while read -r name; do
        [[ $name =~ $SETTINGS_PATTERN ]] && settings+=("$name=${!name}")
    done < <(compgen -e)
    exec sudo -- env "${settings[@]}" "$0" "$@"
}

# What a run through sudo wrote goes back to the user who ran it; HAND_BACK lists it.
HAND_BACK=()
hand_back() {
    [ -n "${SUDO_UID:-}" ] && [ "$SUDO_UID" != 0 ] && [ "${#HAND_BACK[@]}" -gt 0 ] || return 0
    chown -R "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" -- "${HAND_BACK[@]}" || true
}

# The source tree at SOURCE as it is now, into DEST: the files git knows and the new ones it does
# not ignore; outside a git checkout (a copy of the files alone), all but the build trees.
copy_work_tree() {
    local source=$1 dest=$2
    mkdir -p "$dest"
    if command -v git >/dev/null && git -c safe.directory="$source" -C "$source" rev-parse 2>/dev/null; then
        (cd "$source" && git -c safe.directory="$source" ls-files -z --cached --others --exclude-standard |
            while IFS= read -r -d '' file; do
                [ -e "$file" ] && printf '%s\0' "$file"
            done | tar --null -T - -cf -) | tar -xf - -C "$dest"
    else
        (cd "$source" && tar --exclude=./build --exclude='./build-*' -cf - .) | tar -xf - -C "$dest"
    fi
}

# The slow suites' roots, images and downloads, kept between runs. By its real path: mounts
# under it are listed so in /proc/mounts, and a link in the path would hide them from the
# clean-up.
# shellcheck disable=SC2034 # read by the sourcing scripts
TEST_CACHE=$(realpath -m "${CAMSNAP_TEST_CACHE:-/var/cache/camsnap-tests}")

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
# dpkg-buildflags, whose hardening flags every build takes.
# shellcheck disable=SC2034
BUILD_PACKAGES=(cmake make g++ pkg-config qt6-base-dev qt6-base-dev-tools dpkg-dev file)

# What apt says of a failure that passes by itself: a mirror caught mid-sync serves indices that
# do not yet match its Release file, a connection drops, a name does not resolve for a moment.
APT_TRANSIENT_PATTERN='File has unexpected size|Hash Sum mismatch|Mirror sync in progress'
APT_TRANSIENT_PATTERN+='|Connection failed|Connection timed out|Error reading from server'
APT_TRANSIENT_PATTERN+='|Temporary failure resolving'
APT_ATTEMPTS=3

# Runs an apt command (COMMAND..., described as WHAT) again after a pause
# (CAMSNAP_APT_RETRY_PAUSE seconds, 10 by default) while apt calls its failure transient, up to
# APT_ATTEMPTS times in all. Its standard output passes through; its errors are held back until
# the last attempt, so that a passing failure shows as one line and a lasting one as apt's own.
apt_with_retries() {
    local what=$1 pause=${CAMSNAP_APT_RETRY_PAUSE:-10} attempt=1 status errors reason
    shift
    while :; do
        status=0
        { errors=$("$@" 2>&1 >&3 3>&-); } 3>&1 || status=$?
        reason=$(grep -o -E -m 1 "($APT_TRANSIENT_PATTERN).*" <<<"$errors" |
            sed 's/ *\[IP: [^]]*\]$//' || true)
        if [ "$status" -eq 0 ] || [ -z "$reason" ] || [ "$attempt" -ge "$APT_ATTEMPTS" ]; then
            [ -z "$errors" ] || printf '%s\n' "$errors" >&2
            return "$status"
        fi
        attempt=$((attempt + 1))
        printf '%s: %s: a transient failure (%s), trying again in %s s (%d of %d)\n' \
            "$SCRIPT_NAME" "$what" "$reason" "$pause" "$attempt" "$APT_ATTEMPTS" >&2
        sleep "$pause"
    done
}
