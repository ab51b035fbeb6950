#!/usr/bin/env bash
# Draws the program's icon (a test chart on a sheet, a scan line across it) with ImageMagick and
# writes the sizes that ship: the Linux desktop's PNGs and the Windows .ico. The outputs are kept
# in the repository; run this again only when the drawing changes.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

convert -size 256x256 xc:none \
  -fill '#1f3b57' -draw 'roundrectangle 8,8 247,247 36,36' \
  -fill white -draw 'rectangle 52,28 204,228' \
  -fill '#d62828' -draw 'rectangle 68,48 92,112' \
  -fill '#2a9d4b' -draw 'rectangle 96,48 120,112' \
  -fill '#1e6fd9' -draw 'rectangle 124,48 148,112' \
  -fill '#f2c12e' -draw 'rectangle 152,48 176,112' \
  -fill '#111111' -draw 'rectangle 180,48 188,112' \
  -fill '#bbbbbb' -draw 'rectangle 68,128 188,144' \
  -fill '#777777' -draw 'rectangle 68,152 188,168' \
  -fill '#333333' -draw 'rectangle 68,176 188,192' \
  -fill '#39ff88' -draw 'rectangle 24,200 232,210' \
  -fill '#39ff8855' -draw 'rectangle 24,194 232,216' \
  -depth 8 "$work/256.png"

for size in 16 32 48 64 128; do
  convert "$work/256.png" -filter Lanczos -resize "${size}x${size}" -depth 8 "$work/$size.png"
done
cp "$work/256.png" capture-probe-explorer-256.png
cp "$work/48.png" capture-probe-explorer-48.png
convert "$work/16.png" "$work/32.png" "$work/48.png" "$work/64.png" "$work/128.png" "$work/256.png" \
  -depth 8 capture-probe-explorer.ico
