#!/usr/bin/env bash
# The pages a signed-in user opens from the home screen, end to end: the real runner under Xvfb,
# devbackend, the real service with the real libkiv.so in a client namespace and a quarlo-wg
# peer (tools/demo/env.sh builds that world). Through the X server only, as a user would:
#   1. connected, the header's "Помощь" opens the help page, whose "Проверить связь" opens the
#      connection check on top; Escape closes one page after the other;
#   2. the header's "Настройки" opens the settings page with the account's line;
#   3. "Выйти" there ends on the sign-in screen with the session token gone from the keychain
#      and the tunnel down.
# What the window shows comes from the runner's view trace (QUARLO_TRACE_VIEW=1).
#   pages_e2e_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tools/demo/env.sh
source "$root/tools/demo/env.sh"
env_init
trap 'env_cleanup' EXIT
# shellcheck source=tests/app/window_checks.sh
source "$root/tests/app/window_checks.sh"

window_shown() { xdotool search --onlyvisible --name '^Quarlo$' 2>/dev/null | while read -r w; do
  xdotool getwindowgeometry "$w" | grep -q 'Geometry: 1100x720' && echo "$w"; done | head -n1; }
click_at() { # window, x, y
  xdotool mousemove --window "$1" "$2" "$3"
  sleep 0.3
  xdotool click 1
}
place() { trace | sed -n "s/^$1=//p" | tail -n1; }
click_item() { # traced item name
  local xy
  xy=$(place "$1")
  [[ -n "$xy" ]] || fail "the trace has no place of $1"
  click_at "$win" "${xy%,*}" "${xy#*,}"
}
last() { trace | sed -n "s/^$1=//p" | tail -n1; }
shows() { [[ "$(last "$1")" == "$2" ]]; }
tunnel_up() { in_ns "$ns_client" ip link show quarlo >/dev/null 2>&1; }
tunnel_down() { ! tunnel_up; }
# The session token's entry in the desktop session's keychain (QtKeychain's attributes).
token_items() {
  dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.SearchItems dict:string:string:"user","quarlo.token","server","quarlo" |
    grep -c 'object path "/org/freedesktop/secrets/collection' || true
}
# The sign-out button is below the fold: the wheel scrolls the page as a user would.
sign_out_in_view() { local xy; xy=$(place signOutButton); [[ -n "$xy" ]] && ((${xy#*,} > 80 && ${xy#*,} < 690)); }

env_window_world_up
export QUARLO_TRACE_VIEW=1
(($(token_items) > 0)) || fail "the keychain holds no session token before the run"
env_runner_start >/dev/null
env_wait_for 20 nonempty window_shown || fail "no window"
win=$(window_shown)
env_wait_for 10 traced 'statusText=Нажмите, чтобы подключиться' || fail "no home screen with a stored configuration"
sleep 1
env_wait_for 5 nonempty place connectButton || fail "no connect button in the trace"
click_item connectButton
env_wait_for 20 traced 'pillText=Подключено' || fail "the pill never reads Подключено"
tunnel_up || fail "no tunnel adapter in the client namespace"

step "1. Помощь, then its Проверить связь on top; Escape closes one after the other"
click_item helpButton
env_wait_for 10 shows pageTitle 'Помощь' || fail "the header's Помощь opened no help page"
env_wait_for 5 nonempty place helpCheckButton || fail "the help page shows no Проверить связь"
click_item helpCheckButton
env_wait_for 10 shows checkTitle 'Проверка связи' || fail "Проверить связь opened no connection check"
xdotool key Escape
env_wait_for 5 shows checkTitle '' || fail "Escape did not close the connection check"
shows pageTitle 'Помощь' || fail "the help page is not under the connection check"
xdotool key Escape
env_wait_for 5 shows pageTitle '' || fail "Escape did not close the help page"

step "2. Настройки opens the settings page"
click_item settingsButton
env_wait_for 10 shows pageTitle 'Настройки' || fail "the header's Настройки opened no settings page"
env_wait_for 10 traced_re '^accountLine=Вход через Telegram' || fail "the settings page shows no account line"

step "3. Выйти ends on the sign-in screen, the token and the tunnel gone"
xdotool mousemove --window "$win" 550 400
for _ in $(seq 1 12); do
  sign_out_in_view && break
  xdotool click 5
  sleep 0.15
done
env_wait_for 5 sign_out_in_view || fail "the sign-out button never came into view: $(place signOutButton)"
sleep 0.4
click_item signOutButton
env_wait_for 15 traced 'title=Вход' || fail "Выйти did not end on the sign-in screen"
env_wait_for 10 tunnel_down || fail "the tunnel is still up after Выйти"
env_wait_for 10 test "$(token_items)" -eq 0 || fail "the session token is still in the keychain"
kill -0 "$runner_pid" 2>/dev/null || fail "the app ended with the sign-out"
grep -q 'POST /vb/logout' "$work/backend.log" || fail "the sign-out did not end the session at the backend"
env_stop_pid "$runner_pid" 10
echo "PASS"
