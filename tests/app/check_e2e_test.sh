#!/usr/bin/env bash
# The connection check as a user reaches it, end to end: the real runner quarlo under Xvfb in
# the window tests' world (tools/demo/env.sh: devbackend, the real service and libkiv.so in a
# client namespace, a quarlo-wg peer, the check's own 204 server). The peer's port is blocked,
# so the tunnel comes up without a handshake and the home screen reaches "stuck"; then, through
# the X server only:
#   1. the link under the status text opens the page "Проверка связи", which runs to a verdict
#      (row 0 "Работает" from the world's 204 server; row 4 "мимо защиты", since the backend
#      is reached on the client's loopback, outside the tunnel);
#   2. the page's back arrow returns to the home screen;
#   3. the link opens it again and Escape returns.
# What the window shows comes from the runner's view trace (QUARLO_TRACE_VIEW=1).
#   check_e2e_test.sh BUILD_DIR [SCREENSHOT_DIR]
set -euo pipefail
build=$(cd "$1" && pwd)
shots=${2:-}
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tools/demo/env.sh
source "$root/tools/demo/env.sh"
env_init
trap 'env_cleanup' EXIT
# shellcheck source=tests/app/window_checks.sh
source "$root/tests/app/window_checks.sh"
window_shown() { xdotool search --onlyvisible --name '^Quarlo$' 2>/dev/null | head -n1; }
click_at() { # window, x, y
  xdotool mousemove --window "$1" "$2" "$3"
  sleep 0.3
  xdotool click 1
}
place() { trace | sed -n "s/^$1=//p" | tail -n1; }
placed() { [[ -n "$(place "$1")" ]]; }
shoot() {
  [[ -n "$shots" ]] || return 0
  mkdir -p "$shots"
  import -window root -crop 1100x720+80+60 "$shots/$1.png"
  echo "screenshot $shots/$1.png"
}
last_title() { trace | sed -n 's/^checkTitle=//p' | tail -n1; }
page_open() { [[ "$(last_title)" == 'Проверка связи' ]]; }
page_closed() { trace | grep -q '^checkTitle=' && [[ -z "$(last_title)" ]]; }

env_window_world_up
# Nothing answers the tunnel: no handshake ever, so "connecting" turns "stuck" after a minute.
in_ns "$ns_peer" nft -f - <<'NFT'
table inet check_e2e {
  chain input { type filter hook input priority 0; udp dport 51820 drop; }
}
NFT
export QUARLO_TRACE_VIEW=1
env_runner_start >/dev/null
env_wait_for 20 nonempty window_shown || fail "no window"
env_wait_for 10 traced 'statusText=Нажмите, чтобы подключиться' || fail "no home screen with a stored configuration"
win=$(window_shown)
sleep 1
xy=$(place connectButton)
[[ -n "$xy" ]] || fail "the trace has no connect button"
click_at "$win" "${xy%,*}" "${xy#*,}"

step "the link under the status text once the link is stuck"
env_wait_for 90 placed checkLink || fail "no link to the connection check (pill: $(trace | grep '^pillText=' | tail -n1))"
traced 'pillText=Нет ответа' || fail "the pill does not read Нет ответа"
shoot check-stuck-home

step "1. the link opens the page, which runs to a verdict"
xy=$(place checkLink)
click_at "$win" "${xy%,*}" "${xy#*,}"
env_wait_for 10 page_open || fail "the link did not open Проверка связи"
env_wait_for 30 traced_re '^checkVerdict=.+' || fail "the check ended with no verdict"
trace | sed -n 's/^checkVerdict=/  verdict: /p' | tail -n1
# The runner's own arguments pointed row 0 at the world's 204 server; the backend sits on the
# client's loopback, outside the tunnel, and says so.
traced 'checkDetail0=Работает' || fail "row 0 did not reach the world's connectivity server"
traced 'checkDetail4=Трафик идёт мимо защиты. Переподключитесь' || fail "row 4 did not see the traffic pass the tunnel"
shoot check-from-stuck

step "2. the back arrow returns to the home screen"
xy=$(place backButton)
[[ -n "$xy" ]] || fail "the trace has no back arrow"
click_at "$win" "${xy%,*}" "${xy#*,}"
env_wait_for 10 page_closed || fail "the back arrow did not close the page"
env_wait_for 10 placed checkLink || fail "the home screen's link is not back"

step "3. the link opens it again; Escape returns"
xy=$(place checkLink)
click_at "$win" "${xy%,*}" "${xy#*,}"
env_wait_for 10 page_open || fail "the link did not open the page a second time"
sleep 0.5
xdotool key --window "$win" Escape
env_wait_for 10 page_closed || fail "Escape did not close the page"
env_stop_pid "$runner_pid" 10
echo "PASS"
