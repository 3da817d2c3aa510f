#!/usr/bin/env bash
# The app a user sees, end to end: the real runner quarlo under Xvfb with a tray host (trayer),
# devbackend, the real service with the real libkiv.so in a client namespace, a quarlo-wg
# peer (tools/demo/env.sh builds that world). Through the X server only, as a user would:
#   1. started with --hidden no window is ever mapped while it runs and polls; a left click on
#      the tray icon brings the window;
#   2. the home screen of the stored token shows with the keyboard on the connect button; Up
#      reaches the header's "Помощь", whose tooltip shows whole over the cards, Down comes
#      back; every tile has its four border lines; Space alone connects: the pill goes to
#      "Подключено" without "Отключено" in between, the status reads "Подключено · 00:0x",
#      and after pings through the tunnel the traffic block shows figures that are not zero;
#   3. closing the window hides it; the process, its polls and the tunnel go on;
#   4. "Выход" from the tray menu ends the app with status 0 and the tunnel up;
#   5. the next start shows "Подключено" at once; a click on the button disconnects.
# What the window shows comes from the runner's view trace (QUARLO_TRACE_VIEW=1).
#   window_e2e_test.sh BUILD_DIR [SCREENSHOT_DIR]
set -euo pipefail
build=$(cd "$1" && pwd)
shots=${2:-}
root=$(cd "$(dirname "$0")/../.." && pwd)
x11="/usr/bin/python3 $root/tools/demo/x11_window.py"
# shellcheck source=tools/demo/env.sh
source "$root/tools/demo/env.sh"
env_init
trap 'env_cleanup' EXIT

# shellcheck source=tests/app/window_checks.sh
source "$root/tests/app/window_checks.sh"
polls() { trace | grep -c '^poll ' || true; }
polls_at_least() { (($(polls) >= $1)); }
empty() { [[ -z "$("$@")" ]]; }
window_shown() { xdotool search --onlyvisible --name '^Quarlo$' 2>/dev/null | while read -r w; do
  xdotool getwindowgeometry "$w" | grep -q 'Geometry: 1100x720' && echo "$w"; done | head -n1; }
tray_icon() { xwininfo -root -tree | awk '/"panel": \("panel" "trayer"\)/{p=1} p && /"Quarlo"/ {print $1; exit}'; }
# The pointer first, then the button: Qt takes the press where it saw the pointer enter.
click_at() { # window, x, y, button
  xdotool mousemove --window "$1" "$2" "$3"
  sleep 0.3
  xdotool click "$4"
}
tunnel_up() { in_ns "$ns_client" ip link show quarlo >/dev/null 2>&1; }
# One pixel of a picture, as RRGGBB.
pixel() { convert "$1" -format "%[hex:p{$2,$3}]" info: | cut -c1-6; }
# How bright a pixel is (the sum of its channels).
bright() { local h; h=$(pixel "$@"); echo $((16#${h:0:2} + 16#${h:2:2} + 16#${h:4:2})); }
# A rectangle of the trace (x,y,width,height in the window) as whole pixels on the screen.
screen_rect() { # name
  local r; r=$(trace | sed -n "s/^$1=//p" | tail -n1)
  [[ -n "$r" ]] || return 1
  IFS=, read -r rx ry rw rh <<<"$r"
  eval "$(xdotool getwindowgeometry --shell "$win")"
  printf '%d %d %d %d\n' "$((X + ${rx%.*}))" "$((Y + ${ry%.*}))" "${rw%.*}" "${rh%.*}"
}
shoot() { # name, window or "root", [crop]
  [[ -n "$shots" ]] || return 0
  mkdir -p "$shots"
  import -window "$2" ${3:+-crop "$3"} "$shots/$1.png"
  echo "screenshot $shots/$1.png"
}

env_window_world_up
export QUARLO_TRACE_VIEW=1

step "1. --hidden: no window while it polls; the tray icon brings it"
setsid $x11 watch-maps "$work/maps.log" > "$work/watch.log" 2>&1 &
pids+=($!)
env_wait_for 5 grep -qs watching "$work/maps.log" || fail "the map watch did not start"
env_runner_start --hidden >/dev/null
env_wait_for 20 polls_at_least 4 || fail "the hidden app does not poll"
env_wait_for 10 nonempty tray_icon || fail "no tray icon in trayer's panel"
[[ -z "$(window_shown)" ]] || fail "the window shows although started with --hidden"
grep -q ' Quarlo$' "$work/maps.log" && fail "a Quarlo window was mapped: $(cat "$work/maps.log")"
echo "polls while hidden: $(polls); windows mapped: $(grep -c '^map' "$work/maps.log" || true)"
click_at "$(tray_icon)" 11 11 1
env_wait_for 10 nonempty window_shown || fail "a left click on the tray icon did not show the window"

step "2. the home screen: the keyboard on the button, the header above it, whole tiles; Space connects"
env_wait_for 10 traced 'statusText=Нажмите, чтобы подключиться' || fail "no home screen with a stored configuration"
traced 'pillText=Отключено' || fail "the pill does not read Отключено before connecting"
win=$(window_shown)
last_focus() { trace | sed -n 's/^focus=//p' | tail -n1; }
focus_on() { [[ $(last_focus) == "$1" ]]; }
env_wait_for 10 focus_on connectButton || fail "the keyboard is not on the connect button at start: '$(last_focus)'"
sleep 1  # the first frames and the emblem's reveal
shoot runner-off root 1100x720+80+60
xdotool key Up
env_wait_for 5 focus_on helpButton || fail "Up from the button did not reach Помощь: '$(last_focus)'"
tip_shown() { [[ -n "$(trace | sed -n 's/^tipRect=//p' | tail -n1)" ]]; }
env_wait_for 5 tip_shown || fail "the tooltip of Помощь did not show"
sleep 0.3
import -window root "$work/tip.png"
read -r tx ty tw th < <(screen_rect tipRect)
# The tooltip's own fill along its bottom row, which lies over the card column.
fill=0
for ((x = tx + 4; x < tx + tw - 4; x += 2)); do [[ $(pixel "$work/tip.png" "$x" $((ty + th - 3))) == 1A1D22 ]] && ((++fill)); done
((fill * 2 * 4 > (tw - 8) * 3)) || fail "the tooltip's bottom is covered: $fill of $(((tw - 8) / 2)) pixels show it"
echo "  tooltip at ${tx},${ty} ${tw}x${th}: its fill shows along its bottom"
shoot tooltip-help root "$((tw + 160))x$((th + 80))+$((tx - 120))+$((ty - 60))"
xdotool key Down
env_wait_for 5 focus_on connectButton || fail "Down from the header did not come back to the button: '$(last_focus)'"
# Each tile's border: a line brighter than the fill inside it, in the middle of each edge.
sleep 0.5  # the tooltip's fade
import -window root "$work/tiles.png"
for tile in tileSupport tileAccount tileSettings; do
  read -r bx by bw bh < <(screen_rect "${tile}Rect") || fail "the trace has no place for $tile"
  mx=$((bx + bw / 2)) my=$((by + bh / 2)) inside=$(bright "$work/tiles.png" "$((bx + 4))" "$((by + 4))")
  for edge in "$bx $my" "$((bx + bw - 1)) $my" "$mx $by" "$mx $((by + bh - 1))"; do
    # shellcheck disable=SC2086
    (($(bright "$work/tiles.png" $edge) > inside + 30)) ||
      fail "$tile has no border line at $edge (it reads $(pixel "$work/tiles.png" $edge), inside $(pixel "$work/tiles.png" $((bx + 4)) $((by + 4))))"
  done
done
echo "  every tile has its four border lines"
before=$(trace | wc -l)
xdotool key space
env_wait_for 20 traced 'pillText=Подключено' || fail "Space on the focused button did not connect"
env_wait_for 10 traced_re '^statusText=Подключено · 00:0[0-9]$' || fail "no status Подключено · 00:0x"
after_click=$(trace | tail -n +"$((before + 1))")
echo "$after_click" | grep '^pillText=' | sed 's/^/  pill after the click: /'
echo "$after_click" | grep -qxF 'pillText=Отключено' && fail "the pill read Отключено between the click and Подключено"
tunnel_up || fail "no tunnel adapter in the client namespace"
in_ns "$ns_client" ping -q -c 40 -i 0.05 -s 1200 10.60.0.2 >/dev/null || fail "no answer through the tunnel"
env_wait_for 10 traced_re '^ratesLine=↓ [1-9][0-9]* КБ/с' || fail "the traffic block shows no incoming rate"
traced_re '^amountsLine=за сеанс [0-9,]+ [МГ]Б · сегодня [0-9,]+ [МГ]Б$' || fail "the traffic block shows no amounts"
trace | grep -E '^(ratesLine|amountsLine)=' | tail -n 2 | sed 's/^/  /'
shoot runner-on root 1100x720+80+60

step "3. closing the window hides it; the app and the tunnel go on"
$x11 close Quarlo
env_wait_for 10 empty window_shown || fail "the close request did not hide the window"
kill -0 "$runner_pid" 2>/dev/null || fail "the app ended on the close request"
at_close=$(polls)
env_wait_for 10 polls_at_least $((at_close + 3)) || fail "the hidden app stopped polling"
tunnel_up || fail "the tunnel went down with the window"

step "4. Выход from the tray menu ends the app with the tunnel up"
click_at "$(tray_icon)" 11 11 3
menu_shown() { xdotool search --onlyvisible --class quarlo 2>/dev/null | while read -r w; do
  xdotool getwindowgeometry "$w" | grep -qE 'Geometry: (1100x720|22x22)' || echo "$w"; done | head -n1; }
env_wait_for 10 nonempty menu_shown || fail "a right click on the tray icon opened no menu"
sleep 0.3
menu=$(menu_shown)
eval "$(xdotool getwindowgeometry --shell "$menu")"
shoot tray-menu root "$((WIDTH + 40))x$((HEIGHT + 60))+$((X - 20))+0"
# The last item, "Выход": the open menu has the keyboard, which wraps from the top to it.
xdotool key Up
sleep 0.2
xdotool key Return
status=0
gone() { ! kill -0 "$runner_pid" 2>/dev/null; }
env_wait_for 15 gone || fail "Выход did not end the app"
wait "$runner_pid" || status=$?
((status == 0)) || fail "the app ended with status $status"
tunnel_up || fail "Выход took the tunnel down"
in_ns "$ns_client" ping -q -c 2 -W 2 10.60.0.2 >/dev/null || fail "the tunnel passes nothing after Выход"

step "5. the next start shows Подключено at once"
: > "$work/runner.log"
env_runner_start >/dev/null
first_pill() { trace | grep '^pillText=' | head -n1; }
env_wait_for 20 nonempty first_pill || fail "the restarted app shows no pill"
first=$(trace | grep '^pillText=' | head -n1)
[[ "$first" == 'pillText=Подключено' ]] || fail "the restarted app first showed $first"
env_wait_for 10 traced_re '^statusText=Подключено · ' || fail "the restarted app shows no elapsed time"
echo "  $(trace | grep '^statusText=Подключено' | head -n1)"
env_wait_for 10 nonempty window_shown || fail "the restarted app shows no window"
win=$(window_shown)
xy=$(trace | sed -n 's/^connectButton=//p' | tail -n1)
[[ -n "$xy" ]] || fail "the trace has no connect button"
sleep 0.5
click_at "$win" "${xy%,*}" "${xy#*,}" 1
env_wait_for 20 traced 'pillText=Отключено' || fail "a click on the button did not disconnect"
env_stop_pid "$runner_pid" 10
echo "PASS"
