# The demo's world, shared by tools/demo.sh and the window's end-to-end test (source it):
#
#   client namespace (the service)        peer namespace (quarlo-wg)         host namespace
#   eth0 10.50.0.2 ────────────────────── c0 10.50.0.1, lo 10.70.0.2:51820
#   quarlo 10.8.0.2 ════════ tunnel ═════ qdw 10.8.0.1   h0 10.60.0.1 ────── eth0 10.60.0.2
#
# and, for the app's window, a desktop session of its own: Xvfb, a tray host, a D-Bus session
# on a socket file (abstract sockets do not cross network namespaces) with an unlocked
# keyring, and a private HOME. Every name carries the caller's pid; env_cleanup takes down
# everything made, newest first.
#
# The caller sets root and build, then calls env_init; the functions fail through env_fail.

env_init() {
  service_bin="$build/core/svc/quarlo-service"
  wg_bin="$build/tools/quarlo-wg/quarlo-wg"
  backend_bin="$build/tools/devbackend/devbackend"
  driver_bin="$build/tools/demo/quarlo-demo"
  runner_bin="$build/runner/quarlo"
  kiv_lib="$build/core/kiv/libkiv.so"
  id=$$
  ns_client="qdc$id"
  ns_peer="qdp$id"
  ns_host="qdh$id"
  wg_dev="qdw$id"
  wg_socket="/var/run/wireguard/$wg_dev.sock"
  work=$(mktemp -d /tmp/quarlo-demo.XXXXXX)
  chmod 755 "$work"
  sock="$work/q.sock"
  pids=()
  check_args=()
  runner_api_args=()
  env_cleaned=0
}

env_stop_pid() { # pid, seconds to wait after SIGTERM
  local pid=$1 limit=$2 i
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < limit * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

env_cleanup() {
  ((env_cleaned)) && return 0
  env_cleaned=1
  set +e
  # Newest first: the app before the service, the service before the peer and the backend.
  local i ns
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do env_stop_pid "${pids[i]}" 10; done
  for ns in "$ns_client" "$ns_peer" "$ns_host"; do
    if ip netns list 2>/dev/null | grep -qw "$ns"; then
      # Anything still inside was started by this script into its own namespace.
      ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
      ip netns del "$ns" 2>/dev/null
    fi
    rm -rf "/etc/netns/$ns"
  done
  rm -f "$wg_socket"
  rm -rf "$work"
}

env_fail() {
  echo "demo: failed: $*" >&2
  local log
  for log in "$work"/*.log; do
    [[ -s "$log" ]] || continue
    echo "--- $(basename "$log")" >&2
    tail -n 20 "$log" >&2
  done
  exit 1
}

env_wait_for() { # seconds, command...
  local limit=$1 i; shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

env_network_up() {
  echo "demo: namespaces $ns_client $ns_peer $ns_host"
  echo "demo: work folder $work"
  local ns
  for ns in "$ns_client" "$ns_peer" "$ns_host"; do
    ip netns add "$ns"
    # "ip netns exec" mounts this file over /etc/resolv.conf, so the service's DNS change
    # stays inside the demo.
    mkdir -p "/etc/netns/$ns"
    echo "nameserver 192.0.2.53" > "/etc/netns/$ns/resolv.conf"
    in_ns "$ns" ip link set lo up
  done
  ip link add eth0 netns "$ns_client" type veth peer name c0 netns "$ns_peer"
  ip link add h0 netns "$ns_peer" type veth peer name eth0 netns "$ns_host"
  in_ns "$ns_client" sh -ec 'ip addr add 10.50.0.2/24 dev eth0; ip link set eth0 up
    ip route add default via 10.50.0.1 metric 100'
  # The endpoint sits behind the client's gateway rather than on its link, as on the internet.
  in_ns "$ns_peer" sh -ec 'ip addr add 10.50.0.1/24 dev c0; ip link set c0 up; ip addr add 10.70.0.2/32 dev lo
    ip addr add 10.60.0.1/24 dev h0; ip link set h0 up; sysctl -qw net.ipv4.ip_forward=1'
  in_ns "$ns_host" sh -ec 'ip addr add 10.60.0.2/24 dev eth0; ip link set eth0 up
    ip route add default via 10.60.0.1'
}

env_peer_up() {
  local client_key server_key server_pub client_pub
  client_key=$(wg genkey)
  server_key=$(wg genkey)
  server_pub=$(wg pubkey <<<"$server_key")
  client_pub=$(wg pubkey <<<"$client_key")
  (umask 077; printf '%s\n' "$server_key" > "$work/server.key")

  # The peer: our own device, configured with Debian's wg and ip.
  setsid ip netns exec "$ns_peer" "$wg_bin" -f "$wg_dev" > "$work/peer.log" 2>&1 &
  pids+=($!)
  echo "demo: started quarlo-wg $wg_dev pid ${pids[-1]}"
  env_wait_for 10 test -S "$wg_socket" || env_fail "quarlo-wg did not come up"
  in_ns "$ns_peer" wg set "$wg_dev" private-key "$work/server.key" listen-port 51820 \
    peer "$client_pub" allowed-ips 10.8.0.2/32
  in_ns "$ns_peer" sh -ec "ip addr add 10.8.0.1/24 dev $wg_dev; ip link set $wg_dev up"

  # The backend gives every device the key the peer knows; no obfuscation, which Debian's wg
  # cannot set on the peer.
  cat > "$work/peer.json" <<JSON
{
  "public_key": "$server_pub",
  "endpoint": "10.70.0.2:51820",
  "client_private_key": "$client_key",
  "client_address": "10.8.0.2/32",
  "dns": ["10.8.0.1"],
  "allowed_ips": "0.0.0.0/0",
  "obfuscation": {}
}
JSON
}

# devbackend on loopback, in the given namespace ("" for the host's), on a free port or the
# given address, with any further arguments: sets backend and backend_pem.
env_backend_up() {
  local ns=$1 listen=${2:-127.0.0.1:0}
  shift $(($# < 2 ? $# : 2))
  local run=(setsid)
  [[ -n "$ns" ]] && run+=(ip netns exec "$ns")
  "${run[@]}" "$backend_bin" --listen "$listen" --cert-out "$work/backend.pem" --peer "$work/peer.json" "$@" \
    > "$work/backend.log" 2>&1 &
  pids+=($!)
  echo "demo: started devbackend pid ${pids[-1]}${ns:+ in $ns}"
  # The log is read on every try: the address appears once devbackend listens.
  env_wait_for 10 env_backend_listening || env_fail "devbackend did not start"
  backend="$(env_backend_address)"
  backend_pem="$work/backend.pem"
  runner_api_args=(--api "$backend" --api-ca "$backend_pem")
  echo "demo: backend https://$backend (log $work/backend.log)"
}
env_backend_address() { sed -n 's|.*listening on https://\([^ ]*\)$|\1|p' "$work/backend.log" | head -n1; }
env_backend_listening() { [[ -n "$(env_backend_address)" ]]; }

# The build's primary backend host ("host:port"), as the app and the service were built with.
env_primary_host() {
  local host
  host=$(sed -n 's/^QUARLO_API_PRIMARY:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
  host=${host:-127.0.0.1:8443}
  [[ $host == *:* ]] || host="$host:443"
  echo "$host"
}

# devbackend in the client namespace at the build's primary host, its certificate that
# namespace's whole trust store: the app and the service reach the same backend with no
# --api, as a release build reaches the real one (its updater included). Needs the host to be
# an IPv4 address; further arguments go to devbackend. Call before env_service_up.
env_backend_at_primary() {
  local host address
  host=$(env_primary_host)
  address=${host%:*}
  [[ $address =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
    env_fail "the build's primary backend host $host is a name; the demo serves it on an address"
  [[ $address == 127.* ]] || in_ns "$ns_client" ip addr add "$address/32" dev lo
  env_backend_up "$ns_client" "$host" "$@"
  mkdir -p "/etc/netns/$ns_client/ssl/certs"
  cp "$backend_pem" "/etc/netns/$ns_client/ssl/certs/ca-certificates.crt"
  runner_api_args=()
}

env_service_up() {
  mkdir -p "$work/state" "$work/installer-runs"
  # The test installer records each start here.
  QUARLO_PIPE="$sock" STATE_DIRECTORY="$work/state" QUARLO_TEST_RECORD_DIR="${QUARLO_TEST_RECORD_DIR:-$work/installer-runs}" \
    setsid ip netns exec "$ns_client" "$service_bin" run > "$work/service.log" 2>&1 &
  pids+=($!)
  echo "demo: started quarlo-service pid ${pids[-1]} in $ns_client"
  echo "demo: control socket $sock"
  env_wait_for 10 test -S "$sock" || env_fail "quarlo-service did not open its socket"
}

# The desktop the app's window lives on. With display set it is used as it is (a real one);
# otherwise an Xvfb of its own with a tray host. Exports DISPLAY, DBUS_SESSION_BUS_ADDRESS,
# HOME and XDG_RUNTIME_DIR for the app.
env_desktop_up() {
  local display=${1:-}
  mkdir -p "$work/home" "$work/runtime"
  chmod 700 "$work/runtime"
  if [[ -z "$display" ]]; then
    exec {xfd}<> <(:)
    setsid Xvfb -displayfd "$xfd" -screen 0 1600x1000x24 -dpi 96 -nolisten tcp > "$work/xvfb.log" 2>&1 &
    pids+=($!)
    local n=""
    read -r -t 10 n <&"$xfd" || true
    exec {xfd}>&-
    [[ -n "$n" ]] || env_fail "Xvfb did not start"
    display=":$n"
    echo "demo: started Xvfb $display pid ${pids[-1]}"
    DISPLAY=$display setsid trayer --edge top --align right --widthtype request --height 24 \
      --transparent false --tint 0x202020 > "$work/trayer.log" 2>&1 &
    pids+=($!)
    echo "demo: started trayer pid ${pids[-1]}"
  fi
  export DISPLAY=$display
  export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/home/.config"
  export XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache"
  setsid dbus-daemon --session --nofork --address="unix:path=$work/bus" > "$work/dbus.log" 2>&1 &
  pids+=($!)
  env_wait_for 10 test -S "$work/bus" || env_fail "the D-Bus session did not start"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
  echo "demo: started the D-Bus session pid ${pids[-1]} at $work/bus"
  printf 'quarlo-demo' | setsid gnome-keyring-daemon --foreground --unlock --components=secrets \
    > "$work/keyring.log" 2>&1 &
  pids+=($!)
  echo "demo: started gnome-keyring pid ${pids[-1]}"
  local owned
  owned() {
    dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
  }
  env_wait_for 10 owned || env_fail "the keyring did not take the secret service name"
}

# The messenger sign-in, as the app does it, with the token left in the session's keychain.
env_sign_in() {
  QUARLO_PIPE="$sock" ip netns exec "$ns_client" "$driver_bin" --backend "$backend" --ca "$backend_pem" \
    --backend-log "$work/backend.log" --keychain-sign-in > "$work/sign-in.log" 2>&1 ||
    env_fail "the messenger sign-in did not end with a token in the keychain"
  sed 's/^/  /' "$work/sign-in.log"
}

# The whole world for the app's window, quietly: namespaces, peer, backend in the client
# namespace, service, an Xvfb desktop of its own, and a signed-in keychain (the window's
# end-to-end test and the runner's benchmark).
env_window_world_up() {
  unset DISPLAY
  env_network_up >/dev/null
  env_peer_up >/dev/null
  env_backend_up "$ns_client" >/dev/null
  env_check_up >/dev/null
  env_service_up >/dev/null
  env_desktop_up "" >/dev/null
  env_sign_in >/dev/null
}

# The connection check's 204 address on the client namespace's loopback (the lookup is of
# "localhost", which the hosts file answers): sets check_args for the runner.
env_check_up() {
  setsid ip netns exec "$ns_client" /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/connectivity_204.py" > "$work/check204.log" 2>&1 &
  pids+=($!)
  env_wait_for 10 grep -qs '^listening on ' "$work/check204.log" || env_fail "the 204 server did not start"
  local port
  port=$(sed -n 's/^listening on //p' "$work/check204.log")
  check_args=(--check-lookup localhost --check-url "http://127.0.0.1:$port/generate_204")
  echo "demo: connectivity check at http://127.0.0.1:$port/generate_204"
}

# The runner in the client namespace, on the session above; extra arguments go to it.
env_runner_start() {
  env_runner_script >/dev/null
  QUARLO_TRACE_VIEW="${QUARLO_TRACE_VIEW:-0}" setsid "$work/start-quarlo" "$@" >> "$work/runner.log" 2>&1 &
  runner_pid=$!
  pids+=($runner_pid)
  echo "demo: started quarlo pid $runner_pid in $ns_client"
}

# A script that starts the runner in this world (namespace, desktop session, backend), so it
# can be started again by hand after it quit; prints its path.
env_runner_script() {
  local script="$work/start-quarlo" v
  {
    echo '#!/usr/bin/env bash'
    echo '# quarlo again in the demo'"'"'s world (root); extra arguments go to it.'
    printf 'exec ip netns exec %q env' "$ns_client"
    for v in DISPLAY HOME XDG_RUNTIME_DIR XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS; do
      printf ' %s=%q' "$v" "${!v:-}"
    done
    printf ' QUARLO_PIPE=%q QUARLO_TRACE_VIEW="${QUARLO_TRACE_VIEW:-0}" %q' "$sock" "$runner_bin"
    ((${#runner_api_args[@]})) && printf ' %q' "${runner_api_args[@]}"
    ((${#check_args[@]})) && printf ' %q' "${check_args[@]}"
    echo ' "$@"'
  } > "$script"
  chmod 700 "$script"
  echo "$script"
}

# The person who confirms every messenger sign-in the backend announces, a moment after it
# appears (as after pressing "Да, войти" in the messenger), for a signed-out start.
env_confirming_user_up() {
  local delay=${1:-2}
  (
    seen=" "
    while sleep 0.5; do
      while read -r url; do
        [[ $seen == *" $url "* ]] && continue
        seen+="$url "
        sleep "$delay"
        if in_ns "$ns_client" curl -s -o /dev/null --max-time 10 --cacert "$backend_pem" "$url"; then
          echo "demo: the messenger's user confirmed the sign-in (${url##*nonce=})"
        fi
      done < <(sed -n 's|.*confirm by opening \(https://[^ ]*/dev/confirm?nonce=[^ ]*\)$|\1|p' "$work/backend.log")
    done
  ) &
  pids+=($!)
}

# A VNC server on the demo's own Xvfb, on loopback only and behind a one-time password, so
# the window can be watched and used from this machine; prints how to connect.
env_vnc_up() {
  command -v x11vnc >/dev/null || { echo "demo: x11vnc missing, no VNC view (apt-get install x11vnc)"; return 0; }
  local pass port
  pass=$(head -c 12 /dev/urandom | base64 | tr -d '/+=' | head -c 8)
  (umask 077; x11vnc -storepasswd "$pass" "$work/vnc.pass" >/dev/null 2>&1)
  setsid x11vnc -display "$DISPLAY" -localhost -rfbauth "$work/vnc.pass" -forever -shared \
    -noxdamage -quiet > "$work/vnc.log" 2>&1 &
  pids+=($!)
  vnc_port() { sed -n 's/^PORT=\([0-9]*\)$/\1/p' "$work/vnc.log" | head -n1; }
  vnc_listening() { [[ -n "$(vnc_port)" ]]; }
  env_wait_for 10 vnc_listening || { echo "demo: x11vnc did not start (see $work/vnc.log)"; return 0; }
  port=$(vnc_port)
  echo "demo: watch the window: vncviewer localhost::$port (password $pass)"
}
