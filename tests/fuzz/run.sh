#!/usr/bin/env bash
# Builds the capture fuzzer if needed, fuzzes for a bounded time, then replays the seed corpus
# and every kept regression input. Exits non-zero if anything fails.
#   tests/fuzz/run.sh BUILD_DIR [SECONDS]     (SECONDS of fuzzing, 60 by default)
# BUILD_DIR is configured from tests/fuzz on its own unless it already holds a build of the
# project configured with -DCAMSNAP_FUZZ=ON.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib.sh
source "$root/scripts/lib.sh"

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 BUILD_DIR [SECONDS]" >&2
    exit 2
fi
build=$1
seconds=${2:-60}
case $seconds in
'' | *[!0-9]*)
    echo "SECONDS must be a whole number: $seconds" >&2
    exit 2
    ;;
esac

step "checking the fuzzer's packages"
ensure_packages cmake make clang libclang-rt-dev

if [ ! -f "$build/CMakeCache.txt" ]; then
    step "configuring $build with clang"
    CC=clang CXX=clang++ timeout 300 cmake -S "$here" -B "$build" >/dev/null
fi
step "building the fuzzer"
timeout 900 cmake --build "$build" --target fuzz_capture -j "$(nproc)" >/dev/null
fuzzer=$(find "$build" -name fuzz_capture -type f -perm -u+x -print -quit)
if [ -z "$fuzzer" ]; then
    echo "no fuzz_capture in $build" >&2
    exit 1
fi

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
work="$build/fuzz-corpus"
artifacts="$build/fuzz-artifacts"
mkdir -p "$work" "$artifacts"
failed=0

step "fuzzing for $seconds s"
log="$build/fuzz.log"
# New inputs go to the first directory; the kept seeds are only read.
if timeout $((seconds + 120)) "$fuzzer" "$work" "$here/corpus" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" >"$log" 2>&1; then
    :
else
    failed=1
    echo "the fuzzer failed; the end of its log ($log):" >&2
    tail -n 60 "$log" >&2
    # Kept with the regressions so every later run replays it.
    for found in "$artifacts"/crash-* "$artifacts"/timeout-* "$artifacts"/oom-* \
        "$artifacts"/leak-*; do
        [ -e "$found" ] || continue
        cp "$found" "$here/regressions/"
        echo "kept $(basename "$found") in tests/fuzz/regressions/: commit it" >&2
    done
fi
# libFuzzer's own summary: the last status line, executions and coverage.
grep -E '^#[0-9]+' "$log" | tail -n 1 || true
grep -E '^Done [0-9]+ runs|^stat::number_of_executed_units|^stat::average_exec_per_sec|^stat::new_units_added|^stat::peak_rss_mb' "$log" || true

step "replaying the seed corpus and the regression inputs"
replayed=0
for input in "$here"/corpus/* "$here"/regressions/*; do
    [ -f "$input" ] || continue
    replayed=$((replayed + 1))
    if ! output=$(timeout 60 "$fuzzer" -timeout=10 -rss_limit_mb=2048 "$input" 2>&1); then
        failed=1
        echo "FAILED: ${input#"$root"/}" >&2
        printf '%s\n' "$output" | grep -vE '^(INFO|Running|Executed)' | head -n 40 >&2
    fi
done
echo "replayed $replayed inputs"

if [ "$failed" -ne 0 ]; then
    echo "fuzzing found faults" >&2
    exit 1
fi
step "no faults found"
