#!/usr/bin/env bash
# Times what a user waits for with a 24 MP photo-like JPEG, each beside its peer in the same run:
#   - read + decode, against `djpeg -outfile /dev/null` of the same file;
#   - open + export at quality 92 (read, decode, chain, encode, write) with an empty chain, with
#     `basic` (tone curve only, and with its colour path) and with `orton`, against
#     `vips copy in.jpg out.jpg[Q=92]`.
# Runs are interleaved (peer, then each case) so that a change of load hits all alike; each figure
# is the median wall time, its ratio to the peer's median, the goal, the peak resident memory and
# the minor page faults of the median run. Everything is measured twice: with transparent huge
# pages as the system offers them, and with them turned off for the process (prctl).
#
#   bench/export_bench.sh [build-dir]     (default: build; RUNS=5, WIDTH=6000, HEIGHT=4000)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
RUNS=${RUNS:-5}
WIDTH=${WIDTH:-6000}
HEIGHT=${HEIGHT:-4000}

command -v vips >/dev/null || { echo "vips is missing (libvips-tools)"; exit 1; }
command -v djpeg >/dev/null || { echo "djpeg is missing (libjpeg-turbo-progs)"; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing"; exit 1; }
# The driver is a target of the build (with the benchmarks on), so it links as the program does.
[[ -f "$BUILD/build.ninja" ]] || cmake -S . -B "$BUILD" -G Ninja -DBW_BUILD_DESKTOP=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake -S . -B "$BUILD" -DBW_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j4 --target export_driver >/dev/null
DRIVER="$BUILD/bench/export_driver"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

IN="$WORK/in.jpg"
"$DRIVER" make "$IN" "$WIDTH" "$HEIGHT"
echo "input: ${WIDTH}x${HEIGHT}, $(stat -c %s "$IN") bytes; $(nproc) processors; median of $RUNS"
echo "transparent huge pages: $(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || echo absent)"
echo "load before: $(uptime | sed 's/.*load average: //')"

# Runs a command once; prints "<seconds> <peak KiB> <minor faults>".
once() {
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f "%M %R" -o "$WORK/res" "$@" >/dev/null
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc -l) $(tail -n 1 "$WORK/res")"
}

# Median line (by seconds) of a file of "<seconds> <KiB> <faults>" lines.
median() { sort -g "$1" | sed -n "$(( ($(wc -l <"$1") + 1) / 2 ))p"; }

# table <title> <peer name> <peer command...> -- then "name|goal|command" lines on stdin.
table() {
  local title=$1 peer=$2 prefix=$3
  shift 3
  local names=() goals=() cmds=()
  while IFS='|' read -r n g c; do names+=("$n"); goals+=("$g"); cmds+=("$c"); done
  rm -f "$WORK"/t.*
  for _ in $(seq "$RUNS"); do
    # shellcheck disable=SC2086
    once $prefix "$@" >>"$WORK/t.peer"
    for i in "${!names[@]}"; do
      # shellcheck disable=SC2086
      once $prefix ${cmds[$i]} >>"$WORK/t.$i"
    done
  done
  echo
  echo "$title"
  printf "%-14s %8s %7s %6s %5s %9s %9s\n" case seconds ratio goal met "peak MiB" faults
  read -r ps pk pf < <(median "$WORK/t.peer")
  printf "%-14s %8.3f %7.2f %6s %5s %9d %9d\n" "$peer" "$ps" 1 "" "" $((pk / 1024)) "$pf"
  for i in "${!names[@]}"; do
    read -r s k f < <(median "$WORK/t.$i")
    local r met
    r=$(echo "$s / $ps" | bc -l)
    met=$( (($(echo "$r <= ${goals[$i]}" | bc -l))) && echo yes || echo no)
    printf "%-14s %8.3f %7.2f %6s %5s %9d %9d\n" "${names[$i]}" "$s" "$r" "${goals[$i]}" "$met" \
      $((k / 1024)) "$f"
  done
}

for mode in thp nothp; do
  prefix=""
  [[ $mode == nothp ]] && prefix="$DRIVER nothp"
  table "read + decode ($mode)" djpeg "$prefix" djpeg -outfile /dev/null "$IN" <<EOF2
decode|1.3|$DRIVER decode $IN
EOF2
  table "open + export at q92 ($mode)" "vips copy" "$prefix" vips copy "$IN" "$WORK/vips.jpg[Q=92]" <<EOF2
empty|0.8|$DRIVER export $IN $WORK/out.jpg empty
basic|0.9|$DRIVER export $IN $WORK/out.jpg basic
orton|1.3|$DRIVER export $IN $WORK/out.jpg orton
basic_color|1.6|$DRIVER export $IN $WORK/out.jpg basic_color
EOF2
done
echo
echo "load after: $(uptime | sed 's/.*load average: //')"
