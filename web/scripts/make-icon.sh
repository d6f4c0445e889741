#!/usr/bin/env bash
# Draws public/app-icon.png (1024 x 1024 RGBA): a before/after wipe on a dark rounded square.
set -euo pipefail
cd "$(dirname "$0")/.."
convert -size 1024x1024 xc:none \
  -fill '#121828' -draw 'roundrectangle 0,0 1023,1023 200,200' \
  -fill '#9aa3bc' -draw 'path "M 512,192 A 320,320 0 0,0 512,832 Z"' \
  -fill '#e5b961' -draw 'path "M 512,192 A 320,320 0 0,1 512,832 Z"' \
  -fill '#e7eaf3' -draw 'roundrectangle 496,120 528,904 16,16' \
  -fill '#121828' -draw 'circle 512,512 512,458' \
  -fill '#e7eaf3' -draw 'circle 512,512 512,470' \
  -fill '#121828' -draw 'circle 512,512 512,488' \
  -define png:color-type=6 PNG32:public/app-icon.png
