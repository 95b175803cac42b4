#!/usr/bin/env bash
# Renders the application's icon (data/icons/*.svg) into the PNG sizes that the program compiles in
# (data/icons/png). The PNGs are committed; run this after changing a drawing. Needs rsvg-convert
# (Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../data/icons"
for size in 16 22 24 32 48 64 128 256; do
  # The small sizes have a drawing of their own, simpler than the large one.
  source=torvane.svg
  if [ "$size" -le 24 ]; then source=torvane-small.svg; fi
  rsvg-convert -w "$size" -h "$size" "$source" -o "png/torvane-$size.png"
done
