#!/usr/bin/env bash
# Regenerates the program icon's PNG set from its SVG source. The PNGs are kept in the repository,
# so a build never needs this script; run it after changing resources/icons/quillbox.svg.
# Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
icons="$root/resources/icons"
source="$icons/quillbox.svg"

if ! command -v rsvg-convert >/dev/null; then
    echo "render-icons.sh: rsvg-convert not found (install librsvg2-bin)" >&2
    exit 1
fi

for size in 16 24 32 48 64 72 96 128; do
    out="$icons/${size}x${size}/quillbox.png"
    mkdir -p "$(dirname "$out")"
    # rsvg-convert writes 8-bit RGBA (32 bits per pixel with alpha), which the icon set requires.
    rsvg-convert --width "$size" --height "$size" --format png --output "$out" "$source"
    echo "$out"
done
