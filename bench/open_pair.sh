#!/usr/bin/env bash
# Opens one photo file with the hostile_open of two builds (say a branch's and main's) and with a
# peer, taking turns RUNS times (default 7), each open a process of its own; prints the median
# time (of the process, and of the decode as hostile_open times it) and peak resident memory of
# each and the ratios of the medians. The peer is libheif's
# `heif-convert` (to a YCbCr file that is /dev/null) for a HEIC, `vips avg` for the rest. Taking
# turns in one run keeps the machine's load alike for all three: compare the ratios, not the
# times of two runs.
#
#   bench/open_pair.sh BUILD_A BUILD_B FILE [RUNS]
#   e.g. build/bench/hostile_open make /tmp/h
#        bench/open_pair.sh build ../main/build /tmp/h/legit-heic-24mp-grid.heic
set -euo pipefail
if (($# < 3)); then
  echo "usage: bench/open_pair.sh BUILD_A BUILD_B FILE [RUNS]" >&2
  exit 2
fi
a=$1/bench/hostile_open b=$2/bench/hostile_open file=$3 runs=${4:-7}
for opener in "$a" "$b"; do
  if [[ ! -x $opener ]]; then
    echo "open_pair: $opener is missing (cmake --build BUILD --target hostile_open)" >&2
    exit 1
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s /dev/null "$work/peer.y4m"
if [[ $file == *.heic ]]; then
  peer=(heif-convert "$file" "$work/peer.y4m")
else
  peer=(vips avg "$file")
fi

# Appends "seconds peak-MB status decode-seconds" of one run to a file (the decode's own time as
# hostile_open prints it, to the millisecond; the process's for the peer); the outcome of the last
# run is kept.
measure() {  # figures-file outcome-file command...
  local figures=$1 out=$2
  shift 2
  /usr/bin/time -o "$work/time" -f "%e %M %x" "$@" > "$out" 2> /dev/null || true
  local secs kb status inner
  read -r secs kb status < <(tail -n 1 "$work/time")
  inner=$(cut -f1 "$out" 2> /dev/null | head -n 1)
  [[ $inner =~ ^[0-9.]+$ ]] || inner=$secs
  echo "$secs $((kb / 1024)) $status $inner" >> "$figures"
}
# The order changes every round: the first open of a round runs a little slower.
for ((i = 0; i < runs; i++)); do
  if ((i % 2 == 0)); then
    measure "$work/a" "$work/a.out" "$a" open "$file"
    measure "$work/b" "$work/b.out" "$b" open "$file"
  else
    measure "$work/b" "$work/b.out" "$b" open "$file"
    measure "$work/a" "$work/a.out" "$a" open "$file"
  fi
  measure "$work/peer" "$work/peer.out" "${peer[@]}"
done
median() {  # file column
  sort -n -k "$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}
printf '%-6s %10s %10s %8s  %s\n' "" "process s" "decode s" "peak MB" outcome
for who in a b peer; do
  outcome=$(cut -f2- "$work/$who.out" | head -c 40)
  [[ $who == peer ]] && outcome="${peer[0]}: exit $(tail -n 1 "$work/peer" | cut -d' ' -f3)"
  printf '%-6s %10s %10s %8s  %s\n' "$who" "$(median "$work/$who" 1)" "$(median "$work/$who" 4)" \
    "$(median "$work/$who" 2)" "$outcome"
done
# The two builds by their decode's own time; each against the peer by the whole process's.
awk -v a="$(median "$work/a" 4)" -v b="$(median "$work/b" 4)" -v ap="$(median "$work/a" 1)" \
  -v bp="$(median "$work/b" 1)" -v p="$(median "$work/peer" 1)" \
  'BEGIN { printf "a/b %.3f (decode)  a/peer %.3f  b/peer %.3f (process)\n", a / b, ap / p, bp / p }'
