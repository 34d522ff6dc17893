# An apt of a suite's own on this machine, for an archive the machine's apt does not read (a
# newer release's suite, a test's repository): its sources, lists, cache and configuration live
# in one directory, and the machine's apt.conf.d is not read at all, so that what other packages
# drop there (apt-file's Contents indices, AppStream's metadata, PackageKit's hooks) neither
# lengthens nor fails its runs. Only how to reach the archive and how far to trust its Release
# file's dates come from the machine's configuration; its keyrings and credentials stay the
# machine's (Dir::Etc is not moved).
# Used through tests/vm/roots.sh (the roots' emulators from Debian 12's backports, and
# tests/uvc/run.sh's kernel from Debian 13's) and checked by tests/apt/check.sh. The sourcing
# script sources scripts/lib.sh first.
#   private_apt_setup DIR ARCHITECTURE SOURCE_LINE...   writes DIR's configuration and sources
#   private_apt DIR COMMAND...                           runs COMMAND (apt-get, apt-cache, or
#                                                        timeout apt-get …) with DIR's apt
# shellcheck shell=bash

# The machine's settings a private apt keeps, by name: the transports (proxies, time-outs,
# certificates) and the checks of the Release file's dates, which depend on the machine's clock
# and the mirror it was given (one frozen at a date needs Check-Valid-Until off).
PRIVATE_APT_KEPT='^Acquire::((http|https|ftp|socks)(::| )|(ForceIPv4|ForceIPv6|Retries'
PRIVATE_APT_KEPT+='|Check-Valid-Until|Check-Date|Max-ValidTime|Min-ValidTime|Max-FutureTime)[ :])'

# The kept settings as apt's own configuration syntax, from the configuration the machine's apt
# would read in this environment.
private_apt_machine_settings() {
    apt-config dump --no-empty | grep -E "$PRIVATE_APT_KEPT" || true
}

private_apt_setup() {
    local dir=$1 arch=$2 settings
    shift 2
    # In the caller's environment: an APT_CONFIG of its own is part of the machine's settings.
    settings=$(private_apt_machine_settings)
    mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
    touch "$dir/status"
    printf '%s\n' "$@" >"$dir/sources.list"
    # APT_CONFIG is read before apt.conf.d, so Dir::Etc::Parts set here keeps that directory
    # out; given with -o it would come too late. Languages none leaves Packages the only index.
    # As root apt fetches as _apt, who may not reach DIR (a temporary or a root-owned directory).
    cat >"$dir/apt.conf" <<EOF
Dir::Etc::Main "/dev/null";
Dir::Etc::Parts "/dev/null";
Dir::Etc::Preferences "/dev/null";
Dir::Etc::PreferencesParts "/dev/null";
Dir::Etc::SourceList "$dir/sources.list";
Dir::Etc::SourceParts "/dev/null";
Dir::State::Lists "$dir/lists";
Dir::State::Status "$dir/status";
Dir::Cache "$dir/cache";
APT::Architectures { "$arch"; };
Acquire::Languages "none";
APT::Sandbox::User "root";
$settings
EOF
}

private_apt() {
    local dir=$1
    shift
    APT_CONFIG=$dir/apt.conf "$@"
}
