#!/usr/bin/env bash
# The update as a user starts it, end to end: the real runner quarlo under Xvfb, the real
# libkiv.so and service in a client namespace whose loopback carries the build's update server
# (devbackend, serving the recording test installer as release 1.1.25, build 1003) and whose
# system trust store holds that server's certificate (tools/demo/env.sh builds the rest).
#   1. the home screen shows the update card with the offer;
#   2. a click on "Обновить" goes through libkiv.so to the service, which downloads the
#      installer; the card shows "Загружаем: N%" as the service reports it (the download is held
#      at its middle for a moment, so a figure between 0 and 100 shows);
#   3. the service starts the installer with its silent arguments, and the card reads
#      "Устанавливаем…".
# What the window shows comes from the runner's view trace (QUARLO_TRACE_VIEW=1).
#   update_e2e_test.sh BUILD_DIR UPDATE_HOST [SCREENSHOT_DIR]
set -euo pipefail
build=$(cd "$1" && pwd)
host=$2
shots=${3:-}
root=$(cd "$(dirname "$0")/../.." && pwd)
installer_bin="$build/tools/test-installer/quarlo-test-installer"
# shellcheck source=tools/demo/env.sh
source "$root/tools/demo/env.sh"
env_init
trap 'env_cleanup' EXIT

address=${host%:*}
[[ $host == *:* ]] || host="$host:443"
if [[ ! $address =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "SKIP: the build's update server $host is a name; this test serves it on an address"
  exit 0
fi

# shellcheck source=tests/app/window_checks.sh
source "$root/tests/app/window_checks.sh"
window_shown() { xdotool search --onlyvisible --name '^Quarlo$' 2>/dev/null | head -n1; }
click_at() { # window, x, y
  xdotool mousemove --window "$1" "$2" "$3"
  sleep 0.3
  xdotool click 1
}
control() { # path, JSON body
  in_ns "$ns_client" curl -s --max-time 10 --cacert "$backend_pem" -X POST -H 'content-type: application/json' \
    --data-binary "$2" "https://$host$1"
}
installer_records() { ls "$work/records"/*.json 2>/dev/null || true; }
shoot() { # name, window, crop
  [[ -n "$shots" ]] || return 0
  mkdir -p "$shots"
  import -window "$2" -crop "$3" "$shots/$1.png"
  echo "screenshot $shots/$1.png"
}

step "the world: namespaces, the update server on $host, the service, a desktop, a signed-in user"
unset DISPLAY
env_network_up >/dev/null
env_peer_up >/dev/null
[[ $address == 127.* ]] || in_ns "$ns_client" ip addr add "$address/32" dev lo
env_backend_up "$ns_client" "$host" --installer "$installer_bin" --release 1.1.25:1003 >/dev/null
# The service trusts the system's store only; in its namespace that store is this server's
# certificate ("ip netns exec" mounts /etc/netns/NAME/ssl over /etc/ssl).
mkdir -p "/etc/netns/$ns_client/ssl/certs"
cp "$backend_pem" "/etc/netns/$ns_client/ssl/certs/ca-certificates.crt"
mkdir -p "$work/records"
QUARLO_TEST_RECORD_DIR="$work/records" env_service_up >/dev/null
env_desktop_up "" >/dev/null
env_sign_in >/dev/null
size=$(in_ns "$ns_client" curl -s --cacert "$backend_pem" "https://$host/app/latest.json" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["windows"]["size"])')
control /dev/installer "{\"stall_at\": $((size / 2)), \"stall_ms\": 4000, \"times\": 1}" >/dev/null

step "1. the home screen offers the release"
export QUARLO_TRACE_VIEW=1
env_runner_start >/dev/null
env_wait_for 20 traced 'updateTitle=Версия 1.1.25' || fail "no update card with the offer"
traced 'updateBody=Новая версия готова к установке. Подключение после обновления восстановится само.' ||
  fail "the card does not read the offer's text"
env_wait_for 10 nonempty window_shown || fail "no window"
win=$(window_shown)
sleep 1  # the first frames; the card moves down once the account's cards arrive
shoot update-offer root 1100x720+80+60

step "2. Обновить: the service downloads, the card follows"
# Where the button is now: the trace names every new place; the last one holds once it has
# stayed for a second (a busy machine brings the account's cards late).
button_place() { trace | sed -n 's/^updateButton=//p' | tail -n1; }
xy=$(button_place)
for _ in $(seq 20); do
  sleep 1
  [[ $(button_place) == "$xy" ]] && break
  xy=$(button_place)
done
[[ -n "$xy" ]] || fail "the trace has no update button"
click_at "$win" "${xy%,*}" "${xy#*,}"
env_wait_for 20 traced_re '^updateBody=Загружаем: [1-9][0-9]?%$' ||
  fail "the card never showed the service's progress between 0 and 100: $(trace | grep '^updateBody=' | tr '\n' ' ')"
sleep 0.5  # the bar's growth
shoot update-downloading root 1100x720+80+60
trace | grep '^updateBody=Загружаем' | sed 's/^/  /'

step "3. the service starts the installer"
env_wait_for 30 nonempty installer_records || fail "the installer never ran"
record=$(installer_records | head -n1)
python3 - "$record" <<'PY' || fail "the installer ran otherwise than the service starts it: $(cat "$record")"
import json, sys
r = json.load(open(sys.argv[1]))
assert r["argv"][1:] == ["/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-", "/FROMSVC=1"], r["argv"]
assert r["argv"][0].endswith("/update/quarlo-setup.exe"), r["argv"][0]
assert r["uid"] == 0
assert "INVOCATION_ID" not in r["env"] and "NOTIFY_SOCKET" not in r["env"]
PY
env_wait_for 10 traced 'updateBody=Устанавливаем. Приложение закроется и откроется само, подключение восстановится' ||
  fail "the card does not read that the installation runs"
echo "  installer: $(python3 -c 'import json,sys; print(" ".join(json.load(open(sys.argv[1]))["argv"]))' "$record")"
env_stop_pid "$runner_pid" 10
echo "PASS"
