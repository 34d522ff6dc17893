#!/usr/bin/env bash
# Which Qt the configure takes, on machines that list Qt's CMake directories in other orders.
# The layouts are prefixes of stub packages that load the machine's own Qt 5 and Qt 6, so each
# configure finds a real Qt; what it took is read from the line the configure prints.
# Usage: tests/qt/choice.sh SOURCE_DIR
# Exits 77 (skipped, and says why) where Qt 5 or Qt 6 is not installed: there is no choice then.
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=../../scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
SCRIPT_NAME=qt-choice

[ $# -eq 1 ] || die "usage: $0 SOURCE_DIR"
SOURCE_DIR=$1
QT_CMAKE=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/cmake
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

for major in 5 6; do
    if [ ! -f "$QT_CMAKE/Qt$major/Qt${major}Config.cmake" ]; then
        step "SKIP qt_choice: Qt $major is not installed in $QT_CMAKE, so there is no choice to make"
        exit 77
    fi
done

# PREFIX/lib/cmake/QtN[SUFFIX] (find_package looks in every directory whose name starts with
# the package's) whose files load the real ones, which then find the rest of Qt from there.
stub_qt() {
    local major=$2 file dir=$1/lib/cmake/Qt$2${3:-}
    mkdir -p "$dir"
    for file in "Qt${major}Config.cmake" "Qt${major}ConfigVersion.cmake"; do
        printf 'include("%s")\n' "$QT_CMAKE/Qt$major/$file" >"$dir/$file"
    done
}

# What a single find_package over both names takes in a layout: without it, a layout that
# lists Qt 6 first would prove nothing.
names_take() {
    local dir=$WORK/probe-$RANDOM
    mkdir -p "$dir"
    cat >"$dir/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(probe NONE)
find_package(QT NAMES Qt6 Qt5 REQUIRED COMPONENTS Widgets)
message(STATUS "names take Qt${QT_VERSION_MAJOR}")
EOF
    cmake -S "$dir" -B "$dir/build" "$@" 2>&1 | sed -n 's/^-- names take //p'
}

# The Qt the project's configure takes, as "QtN DIR".
project_takes() {
    local dir=$WORK/build-$RANDOM
    cmake -S "$SOURCE_DIR" -B "$dir" -DBUILD_TESTING=OFF -DCAMSNAP_BENCH=OFF "$@" >"$dir.log" 2>&1 ||
        { cat "$dir.log"; die "the configure failed: $*"; }
    sed -n 's/^-- Qt [0-9.]*: \(Qt[56]\)::Widgets from \(.*\)$/\1 \2/p' "$dir.log"
}

stub_qt "$WORK/qt5" 5
stub_qt "$WORK/qt6" 6

# One prefix with both, where the file system lists Qt 5 first: the order is the directory's
# (by name hash on ext4, by creation on tmpfs), so names and creation orders are tried in turn.
listed_first() {
    find "$WORK/both/lib/cmake" -mindepth 1 -maxdepth 1 -printf '%f\n' | head -n 1
}
for suffix in "" -a -b -c -d -e -f -g -h -i -j -k -l -m -n -o -p; do
    rm -rf "$WORK/both"
    stub_qt "$WORK/both" 5 "$suffix"
    stub_qt "$WORK/both" 6
    [ "$(listed_first)" = "Qt5$suffix" ] && break
    rm -rf "$WORK/both"
    stub_qt "$WORK/both" 6
    stub_qt "$WORK/both" 5 "$suffix"
    [ "$(listed_first)" = "Qt5$suffix" ] && break
done
BOTH_QT5=$WORK/both/lib/cmake/Qt5$suffix
[ "$(listed_first)" = "Qt5$suffix" ] || die "no layout of one prefix lists Qt 5 first here"

FAILED=0
check() {
    local row=$1 expected=$2 taken
    shift 2
    taken=$(project_takes "$@")
    if [ "$taken" = "$expected" ]; then
        step "PASS $row: $taken"
    else
        step "FAIL $row: took '${taken:-nothing}', expected '$expected'"
        FAILED=1
    fi
}

first_prefix=(-DCMAKE_PREFIX_PATH="$WORK/qt5;$WORK/qt6")
[ "$(names_take "${first_prefix[@]}")" = Qt5 ] || die "the layout does not list Qt 5 first"
step "Qt 5's prefix first: find_package(QT NAMES Qt6 Qt5) takes Qt5"
check "Qt 5's prefix listed before Qt 6's" "Qt6 $WORK/qt6/lib/cmake/Qt6" "${first_prefix[@]}"

both=(-DCMAKE_PREFIX_PATH="$WORK/both")
[ "$(names_take "${both[@]}")" = Qt5 ] || die "the prefix with both does not list Qt 5 first"
step "one prefix listing $(find "$WORK/both/lib/cmake" -mindepth 1 -maxdepth 1 -printf '%f ')\
: find_package(QT NAMES Qt6 Qt5) takes Qt5"
check "both in one prefix, Qt 5 listed first" "Qt6 $WORK/both/lib/cmake/Qt6" "${both[@]}"
check "the machine's own layout" "Qt6 $QT_CMAKE/Qt6"
check "Qt 5 asked for" "Qt5 $BOTH_QT5" "${both[@]}" -DCAMSNAP_QT_NAMES=Qt5
check "Qt 6 absent" "Qt5 $WORK/qt5/lib/cmake/Qt5" -DCMAKE_PREFIX_PATH="$WORK/qt5;$WORK/qt6" \
    -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON
exit "$FAILED"
