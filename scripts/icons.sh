#!/usr/bin/env bash
# Renders the icon's PNG sizes from its SVG (docs/icons/), for desktops that take no SVG. The
# PNGs are kept in the tree, so that every package holds the same bytes whatever the builder's
# renderer; run this again after a change to the SVG and commit what it wrote.
# Usage: scripts/icons.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

ICON=org.example.camsnap
# The sizes Debian's menus, GNOME's and KDE's launchers and AppStream ask for.
SIZES=(48 64 128 256)

ensure_packages librsvg2-bin
for size in "${SIZES[@]}"; do
    step "docs/icons/$ICON-$size.png"
    rsvg-convert --width="$size" --height="$size" --format=png \
        --output="docs/icons/$ICON-$size.png" "docs/icons/$ICON.svg"
done
