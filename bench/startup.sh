#!/usr/bin/env bash
# Start-up of the window against a bare WebKitGTK window showing a small static page, both started
# the same way in the same run under a virtual X server. Each start is timed from the exec to the
# first screen that shows a painted page, and for the program also to the screen that shows its
# 20 MP launch photo. Prints the medians beside the goals:
#   interface painted <= 1.3 x the bare window; launch photo shown <= 1000 ms after that.
#
#   bench/startup.sh [PROGRAM] [RUNS]      (defaults: build/desktop/brindlewick, 7)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prog=$(realpath "${1:-$here/../build/desktop/brindlewick}")
runs=${2:-7}
[[ -x $prog ]] || { echo "no program at $prog (build the brindlewick target first)" >&2; exit 1; }

tmp=$(mktemp -d)
xvfb_pid=
cleanup() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  sleep 0.5
  rm -rf "$tmp"
}
trap cleanup EXIT

# The probe and the bare window are targets of the build (with the benchmarks on).
build=${BUILD:-$here/../build}
cmake --build "$build" --target startup_probe startup_bare >/dev/null
probe=$(realpath "$build/bench/startup_probe")
bare=$(realpath "$build/bench/startup_bare")

Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $tmp/display ]] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$tmp/display")
unset WAYLAND_DISPLAY

# The launch photo: 20 MP of magenta, which nothing else on the screen shows.
convert -size 5472x3648 gradient:'#ff30ff-#c000f0' -quality 92 "$tmp/photo.jpg"

profile() {  # a home of its own for each kind of start
  export HOME=$1 XDG_CONFIG_HOME=$1/config XDG_DATA_HOME=$1/data XDG_CACHE_HOME=$1/cache
  mkdir -p "$1"
}
start() {  # label, probe arguments...
  local out
  out=$("$probe" 30000 "$@")
  echo "$out" >>"$tmp/times.$label"
  sleep 0.3
}

# A first start of each in the home its saved-profile starts keep, so that those starts find
# their profile and caches filled (and the system's file cache warm); then the measured starts.
profile "$tmp/bare-home"
label=warmup start 0 "$bare"
profile "$tmp/warm"
label=warmup start 1 "$prog" "$tmp/photo.jpg"
for i in $(seq "$runs"); do
  profile "$tmp/bare-home"
  label=bare start 0 "$bare"
  rm -rf "$tmp/bare-first"
  profile "$tmp/bare-first"
  label=barefirst start 0 "$bare"
  profile "$tmp/warm"
  label=app start 1 "$prog" "$tmp/photo.jpg"
  rm -rf "$tmp/first"
  profile "$tmp/first"
  label=first start 1 "$prog" "$tmp/photo.jpg"
done

median() {  # column of a file
  awk -v c="$2" '{print $c}' "$1" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'
}
bare=$(median "$tmp/times.bare" 1)
barefirst=$(median "$tmp/times.barefirst" 1)
printf 'load average: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %8s %8s %10s\n' "start ($runs runs, medians)" "paint" "photo" "faults"
printf '%-34s %6s ms %8s %10s\n' "bare WebKitGTK window" "$bare" "-" "$(median "$tmp/times.bare" 3)"
printf '%-34s %6s ms %8s %10s\n' "bare window, first start (empty)" "$barefirst" "-" "$(median "$tmp/times.barefirst" 3)"
for kind in app first; do
  paint=$(median "$tmp/times.$kind" 1)
  photo=$(median "$tmp/times.$kind" 2)
  name="program, saved profile"
  peer=$bare
  if [[ $kind == first ]]; then
    name="program, first start (empty)"
    peer=$barefirst
  fi
  printf '%-34s %6s ms %5s ms %10s\n' "$name" "$paint" "$photo" "$(median "$tmp/times.$kind" 3)"
  awk -v p="$paint" -v b="$peer" -v ph="$photo" 'BEGIN {
    printf "  paint %.2f x the bare window started alike (goal <= 1.30), photo %d ms after paint (goal <= 1000)\n", p / b, ph - p }'
done
