#!/usr/bin/env bash
# The cost of answering a page's call late, in a bare WebKitGTK window under a virtual X server:
# builds reply_cost.c and runs it (see the head of that file for the modes it compares). The ratio
# of `text` to `now` and the at-once mode's page faults move with the machine's load; bench/README.md
# says what held across runs and loads. Compare modes within one run.
#
#   bench/reply_cost.sh [CALLS]      (default 400 calls a mode)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
calls=${1:-400}

tmp=$(mktemp -d)
xvfb_pid=
cleanup() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp" 2>/dev/null || true
}
trap cleanup EXIT

# A target of the build (with the benchmarks on).
build=${BUILD:-$here/../build}
cmake --build "$build" --target reply_cost >/dev/null

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 300); do [[ -s $tmp/display ]] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$tmp/display")
unset WAYLAND_DISPLAY
export HOME=$tmp XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache
mkdir -p "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
"$build/bench/reply_cost" "$calls"
