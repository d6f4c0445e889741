#!/usr/bin/env bash
# `make run ARGS=...` hands the program exactly one argument, however the name is spelled.
#
#   make_run_test.sh SOURCE_DIR
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/program" <<'SH'
#!/bin/sh
for a in "$@"; do printf '[%s]\n' "$a"; done
SH
chmod +x "$tmp/program"

check() {
  local got
  got=$(make -s -C "$src" -o setup run PROGRAM="$tmp/program" "$@")
  [[ $got == "$want" ]] || { echo "FAIL: make run $* gave '$got', expected '$want'" >&2; exit 1; }
}
for name in 'my photo.jpg' 'a#b.jpg' "it's \"q\".jpg" '$HOME $(x) `id`.jpg'; do
  want="[$name]"
  check ARGS="$name"
done
want=''
check
check ARGS=
echo "make run test passed"
