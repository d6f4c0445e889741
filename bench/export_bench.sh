#!/usr/bin/env bash
# Times opening and exporting a 24 MP photo-like JPEG at quality 92 (read, decode, chain, encode,
# write: what a user waits for) with an empty chain, with `basic` (tone curve only, and with its
# colour path), and with `orton`, beside
# `vips copy in.jpg out.jpg[Q=92]` of the same file in the same run. Prints each best-of-N wall time
# as a ratio to vips, with the peak resident memory.
#
#   bench/export_bench.sh [build-dir]     (default: build; RUNS=3, WIDTH=6000, HEIGHT=4000)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
RUNS=${RUNS:-3}
WIDTH=${WIDTH:-6000}
HEIGHT=${HEIGHT:-4000}

command -v vips >/dev/null || { echo "vips is missing (libvips-tools)"; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing"; exit 1; }
[[ -f "$BUILD/build.ninja" ]] || cmake -S . -B "$BUILD" -G Ninja -DBW_BUILD_BENCH=OFF \
  -DBW_BUILD_DESKTOP=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j3 --target bw_engine >/dev/null

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
DRIVER="$WORK/export_driver"
g++ -std=c++23 -O2 -DNDEBUG -ffp-contract=off -I. bench/export/driver.cpp \
  "$BUILD/engine/libbw_engine.a" "$BUILD/formats/libbw_formats.a" "$BUILD/core/libbw_core.a" \
  -ltbb -ljpeg -lpng -ltiff -o "$DRIVER"

IN="$WORK/in.jpg"
"$DRIVER" make "$IN" "$WIDTH" "$HEIGHT"
echo "input: ${WIDTH}x${HEIGHT}, $(stat -c %s "$IN") bytes; $(nproc) processors; best of $RUNS"

# Runs a command RUNS times; prints "<best seconds> <peak KiB>".
measure() {
  local best="" peak=0
  for _ in $(seq "$RUNS"); do
    local t0 t1 kib
    t0=$(date +%s.%N)
    /usr/bin/time -f "%M" -o "$WORK/mem" "$@" >/dev/null
    t1=$(date +%s.%N)
    kib=$(tail -n 1 "$WORK/mem")
    local s
    s=$(echo "$t1 - $t0" | bc -l)
    if [[ -z "$best" ]] || (($(echo "$s < $best" | bc -l))); then best=$s; fi
    ((kib > peak)) && peak=$kib
  done
  echo "$best $peak"
}

read -r vips_s vips_kib < <(measure vips copy "$IN" "$WORK/vips.jpg[Q=92]")
printf "%-12s %8s %7s %9s\n" case seconds ratio "peak MiB"
printf "%-12s %8.3f %7.2f %9d\n" vips "$vips_s" 1 $((vips_kib / 1024))
for chain in empty basic basic_color orton; do
  read -r s kib < <(measure "$DRIVER" export "$IN" "$WORK/out.jpg" "$chain")
  printf "%-12s %8.3f %7.2f %9d\n" "$chain" "$s" "$(echo "$s / $vips_s" | bc -l)" $((kib / 1024))
done
