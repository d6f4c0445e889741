#!/usr/bin/env bash
# Opens a set of hostile photo files (damaged ones, and legitimate ones that are costly to decode),
# each in a process of its own, and prints for each its size, the time, peak resident memory and
# page faults (minor + major) it cost, and the outcome; beside them the same for `vips avg` (libvips
# decoding the whole picture, at its default fail level) in the same run, and the ratio of the two
# times. The goal: a damaged file fails within 1 s (or, where its damage lies far in, within twice
# libvips's time); a legitimate one opens within twice libvips's time and within its canvas (3 bytes
# a pixel) plus 256 MB; a hostile HEIC opens or is refused within its canvas (none when refused)
# plus 256 MB and within 1 s for every 10 MB of file. The last column says whether it holds.
#
#   bench/hostile.sh [BUILD_DIR]     (default build; needs build/bench/hostile_open)
#   HOSTILE_ONLY=pattern bench/hostile.sh    (only the files whose names match the pattern)
#   HOSTILE_FILES=dir bench/hostile.sh       (the files made before by `hostile_open make dir`)
#
# The EXIF blocks for the export (`21-exif-*`: PNGs whose eXIf is longer than a JPEG segment
# carries, and JPEGs) are measured apart, in a second table: the export's metadata step on what the
# open read (`hostile_open export`: the EXIF block fitted to its segment, with Software), its own
# seconds and the memory it added at its peak, beside `exiftool -validate` on the same file in the
# same run, and the ratio of the two times. Goal: the EXIF segment is written, with no Orientation
# but 1 (the export's pixels stand upright), the step adds at most 4 times its block and 16 MB,
# takes at most 1 s for every 10 MB of block (at least 1 s) and is never slower than exiftool.
#
# A TIFF that libvips cannot read is measured against libtiff's own `tiffinfo -D` (without its
# memory cap) instead, a JPEG made of many segments (`*markers*.jpg`, which libvips saves as
# libjpeg does) against `djpeg`, and a legitimate HEIC against libheif's `heif-convert` (to a
# YCbCr file that is /dev/null).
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
files=${HOSTILE_FILES:-}
if [[ -z $files ]]; then
  "$opener" make "$work"
  files=$work
fi
have_vips=0
command -v vips > /dev/null && have_vips=1

# Runs a command under /usr/bin/time (for at most 120 s), its output in a file; prints its
# seconds, peak resident MB, page faults and exit status.
measure() {  # outcome-file command...
  local out=$1
  shift
  /usr/bin/time -o "$out.time" -f "%e %M %R %F %x" timeout 120 "$@" > "$out" 2> "$out.err" || true
  local secs kb minor major status
  # A failing command adds a line "Command exited with non-zero status N" before the figures.
  read -r secs kb minor major status < <(tail -n 1 "$out.time")
  printf '%s %d %d %s\n' "$secs" $((kb / 1024)) $((minor + major)) "$status"
}

# The texts TIFFs made to fail in libtiff's own words are refused with.
declare -A tiff_texts=(
  [23-tiff-text-64-bit-samples.tif]="image error: samples of 64 bits, which this program does not read"
  [23-tiff-text-compression-12345.tif]="image error: compressed with a method this program does not read (compression 12345)"
  [23-tiff-text-jpeg-200-scans.tif]="image error: JPEG data of too many scans in strip 0"
  [23-tiff-text-jpeg-grey-strip-0-codes-8-rows.tif]="image error: damaged JPEG data in strip 0: it codes 32 × 8 pixels of the 32 × 16 the picture shows"
  [23-tiff-text-jpeg-grey-tile-1-codes-8x8.tif]="image error: damaged JPEG data in tile 1: it codes 8 × 8 pixels of the 16 × 16 the picture shows"
  [23-tiff-text-jpeg-ycbcr-strip-1-codes-8-rows.tif]="image error: damaged JPEG data in strip 1: it codes 32 × 8 pixels of the 32 × 16 the picture shows"
  [23-tiff-text-jpeg-ycbcr-tile-0-codes-8x8.tif]="image error: damaged JPEG data in tile 0: it codes 8 × 8 pixels of the 16 × 16 the picture shows"
  [23-tiff-text-lzma-damaged.tif]="image error: damaged LZMA data in strip 0"
  [23-tiff-text-lzw-code-not-in-table.tif]="image error: damaged LZW data in strip 0"
  [23-tiff-text-ojpeg-progressive.tif]="image error: damaged old-style JPEG data in strip 0"
  [23-tiff-text-strip-byte-count-too-large.tif]="image error: damaged file: the place or size of strip 0 in it is wrong"
  [23-tiff-text-tile-byte-count-0.tif]="image error: damaged file: the place or size of tile 0 in it is wrong"
  [23-tiff-text-zstd-damaged.tif]="image error: damaged zstd data in strip 0"
  [23-tiff-text-directory-of-no-fields.tif]="image error: damaged file: its first directory is empty"
  [23-tiff-text-0-samples-a-pixel.tif]="image error: damaged file: a value that cannot be (SamplesPerPixel 0)"
  [23-tiff-text-samples-of-8-8-16-bits.tif]="image error: samples of different sizes in one pixel, which this program does not read"
  [23-tiff-text-predictor-7.tif]="image error: coded with a predictor this program does not read (predictor 7)"
  [23-tiff-text-16-bit-floating-point.tif]="image error: samples of 16-bit floating point, which this program does not read"
)

printf '%-38s %9s | %7s %7s %9s  %-44s | %7s %7s %9s  %-24s | %6s  %s\n' file bytes "ours s" \
  "ours MB" faults outcome "vips s" "vips MB" faults "vips outcome" "s/vips" goal
for f in "$files"/*; do
  name=$(basename "$f")
  [[ -n ${HOSTILE_ONLY:-} && ! $name =~ $HOSTILE_ONLY ]] && continue
  [[ $name == 21-exif-* ]] && continue
  bytes=$(stat -c %s "$f")
  read -r ours_s ours_mb ours_pf _ < <(measure "$work/.ours" "$opener" open "$f")
  ours=$(cut -f2- "$work/.ours" 2> /dev/null | head -c 44)
  [[ -z $ours ]] && ours="(no answer: $(tail -c 60 "$work/.ours.err" | tr '\n' ' '))"
  ratio=-
  if ((have_vips)); then
    # libheif's own converter, writing its YCbCr picture to nowhere, is the peer of a legitimate
    # HEIC: it decodes the whole picture through libheif as the program does (only for the
    # legitimate files: it writes every picture of a file, and the hostile ones hold thousands).
    if [[ $name == legit*.heic ]] && command -v heif-convert > /dev/null; then
      ln -sf /dev/null "$work/peer.y4m"
      read -r vips_s vips_mb vips_pf vips_status < <(measure "$work/.vips" heif-convert "$f" "$work/peer.y4m")
      if [[ $vips_status == 0 ]]; then vips="heif-convert: read"; else vips="heif-convert: failed"; fi
    elif [[ $name == *markers*.jpg ]]; then
      read -r vips_s vips_mb vips_pf vips_status < <(measure "$work/.vips" djpeg -outfile /dev/null "$f")
      if [[ $vips_status == 0 ]]; then vips="djpeg: opened"; else vips="djpeg: failed"; fi
    else
      read -r vips_s vips_mb vips_pf vips_status < <(measure "$work/.vips" vips avg "$f")
      if [[ $vips_status == 0 ]]; then vips="opened"; else vips="failed"; fi
    fi
    [[ -s $work/.vips.err && $vips != heif-convert* ]] &&
      vips="$vips: $(grep -m 1 . "$work/.vips.err" | head -c 40)"
    if [[ $vips_status != 0 && $name == *.tif ]] && command -v tiffinfo > /dev/null; then
      read -r vips_s vips_mb vips_pf vips_status < <(measure "$work/.vips" tiffinfo -M 0 -D "$f")
      if [[ $vips_status == 0 ]]; then vips="tiffinfo -D: read"; else vips="tiffinfo -D: failed"; fi
    fi
    ratio=$(awk -v a="$ours_s" -v b="$vips_s" 'BEGIN { printf "%.2f", a / (b > 0.01 ? b : 0.01) }')
  else
    vips_s=- vips_mb=- vips_pf=- vips="(vips not installed)"
  fi
  if [[ $ours =~ ^ok\ ([0-9]+)x([0-9]+) ]]; then
    canvas_mb=$((BASH_REMATCH[1] * BASH_REMATCH[2] * 3 / 1048576))
    goal=met
    ((ours_mb > canvas_mb + 256)) && goal="MISSED: memory"
    if [[ $vips_s != - ]] && awk -v a="$ours_s" -v b="$vips_s" 'BEGIN { exit !(a > 2 * b && a > 0.2) }'; then
      goal="MISSED: time"
    fi
  else
    canvas_mb=0
    # A damaged file fails within 1 s, or where its damage lies far in, within what libvips takes.
    goal=met
    if awk -v a="$ours_s" -v b="${vips_s/-/0}" 'BEGIN { exit !(a > 1 && a > 2 * b) }'; then
      goal="MISSED: time"
    fi
  fi
  # A hostile HEIC, a deflate stream going on past its strip, and a TIFF layout whose strips or
  # tiles decode to far more than its picture (`*tiff-layout-*`), opens or is refused within 1 s
  # for every 10 MB of file (at least 1 s) and within its canvas plus 256 MB, whatever libvips
  # takes over it. A damaged stream named `*-refused` is refused as damaged; any other stream going
  # on past its strip opens, and so does a layout named `*-opens`.
  if [[ ($name == *heic* && $name != legit*) || $name == *deflate-runs-on* ||
    $name == *tiff-layout-* ]]; then
    missed=()
    ((ours_mb > canvas_mb + 256)) && missed+=(memory)
    awk -v a="$ours_s" -v n="$bytes" 'BEGIN { exit !(a > 1 && a > n / 1e7) }' && missed+=(time)
    if [[ $name == *-refused.* ]]; then
      [[ $ours == "image error: damaged deflate data in "* ]] || missed+=("not refused")
    elif [[ $name == *deflate-runs-on* || $name == *-opens.* ]]; then
      [[ $ours == ok* ]] || missed+=("not opened")
    elif [[ $name == *tiff-layout-* ]]; then
      [[ $ours =~ ^(ok|image\ error) ]] || missed+=("no answer")
    else
      [[ $ours =~ ^(ok|heic-|image\ side) ]] || missed+=("no answer")
    fi
    goal=met
    ((${#missed[@]})) && goal="MISSED: $(IFS=,; echo "${missed[*]}" | sed 's/,/, /g')"
  fi
  # A legitimate file (`legit-*`) opens.
  [[ $name == legit* && $ours != ok* ]] && goal="MISSED: not opened"
  # A TIFF refused in words (`23-tiff-text-*`): its text is the one below, whole, and never a
  # library's own.
  if [[ $name == 23-tiff-text-* ]]; then
    want=${tiff_texts[$name]:-}
    got=$(cut -f2- "$work/.ours" 2> /dev/null)
    [[ -n $want && $got == "$want" ]] || goal="MISSED: text"
  fi
  printf '%-38s %9s | %7s %7s %9s  %-44s | %7s %7s %9s  %-24s | %6s  %s\n' "$name" "$bytes" \
    "$ours_s" "$ours_mb" "$ours_pf" "$ours" "$vips_s" "$vips_mb" "$vips_pf" "${vips:0:24}" \
    "$ratio" "$goal"
done

have_exiftool=0
command -v exiftool > /dev/null && have_exiftool=1
printf '\n%-30s %9s %9s | %7s %8s %6s  %-56s | %8s %8s %6s | %s\n' file bytes "block" "step s" \
  "step MB" "xblock" "export outcome" "tool s" "tool MB" "s/tool" goal
for f in "$files"/21-exif-*; do
  [[ -e $f ]] || continue
  name=$(basename "$f")
  [[ -n ${HOSTILE_ONLY:-} && ! $name =~ $HOSTILE_ONLY ]] && continue
  bytes=$(stat -c %s "$f")
  measure "$work/.ours" "$opener" export "$f" > /dev/null
  IFS=$'\t' read -r step_s outcome step_kib < "$work/.ours" || true
  block=$(sed -n 's/^exif \([0-9]*\) .*/\1/p; s/^no EXIF segment for \([0-9]*\) B.*/\1/p' <<< "$outcome")
  block=${block:-0}
  step_mb=$(awk -v k="${step_kib:-0}" 'BEGIN { printf "%.1f", k / 1024 }')
  times=$(awk -v k="${step_kib:-0}" -v b="$block" 'BEGIN { printf "%.2f", (b > 0 ? k * 1024 / b : 0) }')
  tool_s=- tool_mb=- ratio=-
  if ((have_exiftool)); then
    read -r tool_s tool_mb _ _ < <(measure "$work/.tool" exiftool -validate -a -G1 -u "$f")
    ratio=$(awk -v a="$step_s" -v b="$tool_s" 'BEGIN { printf "%.2f", a / (b > 0.01 ? b : 0.01) }')
  fi
  missed=()
  [[ $outcome == exif* ]] || missed+=("no EXIF")
  [[ $outcome =~ orientation\ [02-9] ]] && missed+=(turned)
  awk -v k="${step_kib:-0}" -v b="$block" 'BEGIN { exit !(k * 1024 > 4 * b + 16777216) }' && missed+=(memory)
  awk -v a="$step_s" -v n="$block" 'BEGIN { exit !(a > 1 && a > n / 1e7) }' && missed+=(time)
  [[ $tool_s != - ]] && awk -v a="$step_s" -v b="$tool_s" 'BEGIN { exit !(a > b) }' &&
    missed+=("slower than exiftool")
  goal=met
  ((${#missed[@]})) && goal="MISSED: $(IFS=,; echo "${missed[*]}" | sed 's/,/, /g')"
  printf '%-30s %9s %9s | %7s %8s %6s  %-56s | %8s %8s %6s | %s\n' "$name" "$bytes" "$block" \
    "$step_s" "$step_mb" "$times" "${outcome:0:56}" "$tool_s" "$tool_mb" "$ratio" "$goal"
done
