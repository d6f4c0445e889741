#!/usr/bin/env bash
# Times libjpeg-turbo's cjpeg on a 24 MP picture at the export's two settings (quality 85 with
# 4:2:0, quality 92 with 4:4:4), then runs encode_bench, whose BM_EncodeRows encodes a 24 MP
# picture through encode_rows at the same settings. Compare the best times; the machine should be
# otherwise idle. Needs build/bench/encode_bench (configure with -DBW_BUILD_BENCH=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${BENCH_BIN:-build/bench/encode_bench}
runs=${RUNS:-5}
[[ -x "$bench" ]] || { echo "missing $bench: build with -DBW_BUILD_BENCH=ON" >&2; exit 1; }
command -v cjpeg >/dev/null || { echo "cjpeg is not installed (libjpeg-turbo-progs)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A 6000 x 4000 binary PPM with gradients and a little noise, like the benchmark's picture.
python3 - "$tmp/in.ppm" <<'PY'
import sys, random
w, h = 6000, 4000
rnd = random.Random(12345)
noise = bytes(rnd.randrange(-8, 8) & 0xFF for _ in range(4096))
with open(sys.argv[1], "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (w, h))
    for y in range(h):
        g = y * 255 // h
        row = bytearray(w * 3)
        for x in range(w):
            n = noise[(x * 7 + y * 13) & 4095]
            n = n - 256 if n > 127 else n
            row[3 * x] = min(255, max(0, x * 255 // w + n))
            row[3 * x + 1] = min(255, max(0, g + n))
            row[3 * x + 2] = min(255, max(0, (x + y) % 512 // 2 + n))
        f.write(row)
PY

best() {  # best wall time in ms of $runs runs of the command
  local b=""
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    local ms=$(((t1 - t0) / 1000000))
    [[ -z "$b" || $ms -lt $b ]] && b=$ms
  done
  echo "$b"
}

echo "cjpeg -quality 85 (4:2:0):          $(best cjpeg -quality 85 -outfile "$tmp/a.jpg" "$tmp/in.ppm") ms (includes reading the PPM)"
echo "cjpeg -quality 92 -sample 1x1 (4:4:4): $(best cjpeg -quality 92 -sample 1x1 -outfile "$tmp/b.jpg" "$tmp/in.ppm") ms (includes reading the PPM)"
"$bench" --benchmark_filter='BM_EncodeRows|BM_LibjpegReference' --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=true
