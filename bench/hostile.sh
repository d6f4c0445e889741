#!/usr/bin/env bash
# Opens a set of hostile photo files (and one legitimate 30000 x 30000 photo), each in a process
# of its own, and prints for each its size, the time and peak resident memory it cost, and the
# outcome; beside them the same for `vips copy` (libvips at its default fail level) in the same
# run. The goal: every damaged file fails within 1 s, using no more memory than its decoded rows
# need plus 64 MB; the legitimate photo opens.
#
#   bench/hostile.sh [BUILD_DIR]     (default build; needs build/bench/hostile_open)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
opener=$build/bench/hostile_open
if [[ ! -x $opener ]]; then
  echo "hostile: $opener is missing (cmake --build $build --target hostile_open)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$opener" make "$work"
have_vips=0
command -v vips > /dev/null && have_vips=1

# Runs a command under /usr/bin/time (for at most 120 s), its output in a file; prints its
# seconds and peak resident MB.
measure() {  # outcome-file command...
  local out=$1
  shift
  /usr/bin/time -o "$out.time" -f "%e %M" timeout 120 "$@" > "$out" 2> "$out.err" || true
  local secs kb
  # A failing command adds a line "Command exited with non-zero status N" before the figures.
  read -r secs kb < <(tail -n 1 "$out.time")
  printf '%s %d\n' "$secs" $((kb / 1024))
}

printf '%-38s %9s | %7s %7s  %-44s | %7s %7s  %s\n' file bytes "ours s" "ours MB" outcome \
  "vips s" "vips MB" "vips outcome"
for f in "$work"/*; do
  name=$(basename "$f")
  bytes=$(stat -c %s "$f")
  read -r ours_s ours_mb < <(measure "$work/.ours" "$opener" open "$f")
  ours=$(cut -f2- "$work/.ours" 2> /dev/null | head -c 44)
  [[ -z $ours ]] && ours="(no answer: $(tail -c 60 "$work/.ours.err" | tr '\n' ' '))"
  if ((have_vips)); then
    read -r vips_s vips_mb < <(measure "$work/.vips" vips copy "$f" "$work/.out.v")
    if [[ -s $work/.out.v ]]; then vips="opened"; else vips="failed"; fi
    [[ -s $work/.vips.err ]] && vips="$vips: $(grep -m 1 . "$work/.vips.err" | head -c 60)"
    rm -f "$work/.out.v"
  else
    vips_s=- vips_mb=- vips="(vips not installed)"
  fi
  printf '%-38s %9s | %7s %7s  %-44s | %7s %7s  %s\n' "$name" "$bytes" "$ours_s" "$ours_mb" \
    "$ours" "$vips_s" "$vips_mb" "$vips"
done
