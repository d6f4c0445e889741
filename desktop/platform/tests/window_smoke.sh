#!/usr/bin/env bash
# Runs the real window under a virtual X server: starts it with a photo, checks the title, the
# fitted geometry, that it shows something and that its web process paints on the CPU (Mesa draws
# in software here), that it goes on after a SIGINT it was started to ignore, asks it to close and
# checks the saved window state; then starts it again from a saved state that lies partly off the
# screen, with the user's own choice of painter.
#
#   window_smoke.sh PROGRAM REQUEST_CLOSE DRAG_SOURCE APP_ID INTERFACE_INDEX_HTML
set -euo pipefail
prog=$1 closer=$2 drag_source=$3 app_id=$4 index_html=$5

tmp=$(mktemp -d)
xvfb_pid=
wm_pid=
app_pid=
drag_pid=
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null || true
  [[ -n $drag_pid ]] && kill "$drag_pid" 2>/dev/null || true
  [[ -n $wm_pid ]] && kill "$wm_pid" 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  # The web view's helper processes may still be writing their caches for a moment.
  for _ in 1 2 3 4 5; do
    rm -rf "$tmp" 2>/dev/null && break
    sleep 0.5
  done
  true
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [[ -f $tmp/app.log ]] && { echo "--- program output:" >&2; cat "$tmp/app.log" >&2; }
  exit 1
}

# The bounds below are nets for a program that never gets there, not measures of speed: a busy
# machine must not reach them.
patience=120
# Prints how long the step just done took: on a loaded machine the log shows where the time went.
lap_from=$SECONDS
lap() {
  echo "time: $1 $((SECONDS - lap_from)) s"
  lap_from=$SECONDS
}

export HOME=$tmp XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache
unset WAYLAND_DISPLAY
state_file=$XDG_CONFIG_HOME/$app_id/.window-state.json

# A screen lower than the configured window, so the fitting has to cut it. Xvfb picks a display
# whose lock it can make, so that servers started at once never share one; -noreset keeps it as
# it is when its last client goes (a server that resets refuses the clients that connect
# meanwhile, such as the program started again right after it closed).
Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
xvfb_pid=$!
deadline=$((SECONDS + patience))
until [[ -s $tmp/display ]] || ((SECONDS > deadline)); do sleep 0.1; done
[[ -s $tmp/display ]] || fail "Xvfb did not start"
export DISPLAY=:$(head -n1 "$tmp/display")
# A window manager, as every desktop has; without frames, so that the window's own geometry is
# what is fitted to the screen.
cat >"$tmp/openbox.xml" <<XML
<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <theme><keepBorder>no</keepBorder></theme>
  <applications><application class="*"><decor>no</decor></application></applications>
</openbox_config>
XML
openbox --sm-disable --config-file "$tmp/openbox.xml" >/dev/null 2>&1 &
wm_pid=$!
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' || ((SECONDS > deadline)); do sleep 0.1; done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' || fail "the window manager did not start"
lap "X server and window manager"

convert -size 96x64 gradient:red-blue "$tmp/photo.jpg"
convert -size 64x96 gradient:green-yellow "$tmp/other.png"

# Starts the program and sets `wid` once its window carries the wanted title (a regex). SIGINT is
# ignored from its start, as in a script's background job.
start() {
  local title=$1
  env --ignore-signal=INT "$prog" "$tmp/photo.jpg" >"$tmp/app.log" 2>&1 &
  app_pid=$!
  wid=
  local deadline=$((SECONDS + patience))
  while ((SECONDS <= deadline)); do
    wid=$(xdotool search --name "$title" 2>/dev/null | head -n1 || true)
    [[ -n $wid ]] && break
    kill -0 "$app_pid" 2>/dev/null || fail "the program ended early"
    sleep 0.1
  done
  [[ -n $wid ]] || fail "no window titled like '$title': $(xdotool search --name Brindlewick getwindowname %@ 2>/dev/null | tr '\n' '|')"
}

geometry() {
  xwininfo -id "$wid" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
    /^ *Width/ {w=$NF} /^ *Height/ {h=$NF} END {print x, y, w, h}'
}

# Waits until the window has the geometry "x y w h" (the fitting follows the first map).
expect_geometry() {
  local got= deadline=$((SECONDS + patience))
  while ((SECONDS <= deadline)); do
    got=$(geometry)
    [[ $got == "$1" ]] && return 0
    sleep 0.1
  done
  fail "geometry '$got', expected '$1'"
}

close_and_wait() {
  "$closer" "$wid"
  local status=0 deadline=$((SECONDS + patience))
  while ((SECONDS <= deadline)); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$app_pid" 2>/dev/null && fail "the window did not close"
  wait "$app_pid" || status=$?
  app_pid=
  [[ $status -eq 0 ]] || fail "the program ended with status $status"
}

# With the interface built in, the page opens the launch file and titles the window with its
# name; without it the window keeps the program's own title.
if [[ -f $index_html ]]; then
  title='^Brindlewick 0\.9\.51 — photo\.jpg$'
else
  title='^Brindlewick 0\.9\.51$'
fi

# First run: no saved state; 1280 x 1170 centred, then cut to the 1024 pixels of the screen.
start "$title"
expect_geometry "0 0 1280 1024"
# The web view paints a moment after the title changes.
colours=0
deadline=$((SECONDS + patience))
while ((SECONDS <= deadline)); do
  import -window root "$tmp/shot.png"
  colours=$(convert "$tmp/shot.png" -format %k info:)
  ((colours > 8)) && break
  sleep 0.5
done
((colours > 8)) || fail "the screen looks blank ($colours colours)"
lap "first start, fitted and painted"

# The web process's environment entry that picks Skia's painter, or "-" without one.
painter() {
  local c
  for c in $(pgrep -P "$app_pid"); do
    [[ $(cat "/proc/$c/comm" 2>/dev/null) == WebKitWebProces* ]] || continue
    tr '\0' '\n' <"/proc/$c/environ" | grep '^WEBKIT_SKIA_ENABLE_CPU_RENDERING=' || echo -
    return
  done
  fail "no web process"
}
# Mesa draws in software under Xvfb: the web process paints on the CPU.
if grep -q -E 'swrast_dri|libgallium' "/proc/$app_pid/maps"; then
  [[ $(painter) == WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 ]] || fail "GPU painting on a software GL driver: $(painter)"
fi

# A SIGINT, which it was started to ignore, leaves it running: the drop below still reaches it.
kill -INT "$app_pid"

# A file dragged in from another program reaches the page, which opens it.
if [[ -f $index_html ]]; then
  "$drag_source" "$tmp/other.png" 2>/dev/null &
  drag_pid=$!
  source_wid=
  deadline=$((SECONDS + patience))
  while ((SECONDS <= deadline)); do
    source_wid=$(xdotool search --name '^drag source$' 2>/dev/null | head -n1 || true)
    [[ -n $source_wid ]] && break
    sleep 0.1
  done
  [[ -n $source_wid ]] || fail "the drag source did not start"
  # The drag's pace is the X server's and the two programs'; a drag that a busy moment lets
  # fall before the window took it is made again, and the test waits for the file to open.
  dropped=
  deadline=$((SECONDS + patience))
  while [[ -z $dropped ]] && ((SECONDS <= deadline)); do
    kill -0 "$app_pid" 2>/dev/null || fail "the program ended before the drop"
    xdotool windowraise "$source_wid"
    sleep 0.3
    xdotool mousemove 60 60 mousedown 1
    for x in 70 90 120 200 400 600 700; do
      xdotool mousemove "$x" 500
      sleep 0.1
    done
    sleep 0.3
    xdotool mouseup 1
    attempt_end=$((SECONDS + 20))
    while ((SECONDS <= attempt_end)); do
      dropped=$(xdotool search --name '^Brindlewick 0\.9\.51 — other\.png$' 2>/dev/null || true)
      [[ -n $dropped ]] && break
      sleep 0.1
    done
  done
  [[ -n $dropped ]] || fail "the dropped file was not opened: $(xdotool getwindowname "$wid")"
  kill "$drag_pid"
  drag_pid=
  lap "a dropped file"
fi
close_and_wait
[[ -f $state_file ]] || fail "no window state written"
grep -q '"main"' "$state_file" || fail "window state without main: $(cat "$state_file")"
grep -q '"height": 1024' "$state_file" || fail "unexpected window state: $(cat "$state_file")"
ls "$(dirname "$state_file")" | grep -q '\.tmp$' && fail "temporary file left behind"
lap "closed, its state saved"

# Second run: a saved state off the screen's left edge and too big: restored, then fitted.
cat >"$state_file" <<JSON
{"main": {"x": -300, "y": 40, "width": 1100, "height": 1500, "maximized": false,
          "fullscreen": false, "visible": true, "decorated": true}}
JSON
# The user's own choice of painter stands.
WEBKIT_SKIA_ENABLE_CPU_RENDERING=0 start "$title"
[[ $(painter) == WEBKIT_SKIA_ENABLE_CPU_RENDERING=0 ]] || fail "the user's painter was replaced: $(painter)"
expect_geometry "0 0 1100 1024"
close_and_wait
lap "second start from a saved state, closed"

echo "window smoke test passed"
