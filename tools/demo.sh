#!/usr/bin/env bash
# The demo: the system as far as it exists, on this machine, in network namespaces of its own.
#
#   client namespace (the service)        peer namespace (quarlo-wg)         host namespace
#   eth0 10.50.0.2 ────────────────────── c0 10.50.0.1, lo 10.70.0.2:51820
#   quarlo 10.8.0.2 ════════ tunnel ═════ qdw 10.8.0.1   h0 10.60.0.1 ────── eth0 10.60.0.2
#
# devbackend runs on loopback with a peer file pointing at the peer; quarlo-service runs in
# the client namespace; quarlo-demo (the app's core objects, headless) signs in, syncs the
# account, connects through libkiv.so, prints the status once a second and pings the host
# through the tunnel. Everything is taken down again on exit, Ctrl-C and failure.
#
#   tools/demo.sh [--seconds N] [--gallery]
#   BUILD_DIR=build/x tools/demo.sh     another build folder (default build/demo)
set -euo pipefail

usage() {
  cat <<'EOF'
usage: tools/demo.sh [--seconds N] [--gallery]
  --seconds N   disconnect and end after N seconds connected (default: until Ctrl-C)
  --gallery     also render the look's gallery offscreen into a PNG (the path is printed)
Needs root (it makes network namespaces). Builds what is missing in $BUILD_DIR (build/demo).
The app window comes later; the demo drives the app's core without one.
EOF
}

seconds=""
gallery=0
while (($#)); do
  case "$1" in
    --seconds)
      [[ $# -ge 2 && "$2" =~ ^[1-9][0-9]*$ ]] || { echo "demo: --seconds wants a positive number" >&2; exit 2; }
      seconds=$2; shift 2 ;;
    --gallery) gallery=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
if ((EUID != 0)); then
  echo "demo: needs root (network namespaces, TUN devices, nftables)" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-build/demo}
[[ "$build" = /* ]] || build="$root/$build"

service_bin="$build/core/svc/quarlo-service"
wg_bin="$build/tools/quarlo-wg/quarlo-wg"
backend_bin="$build/tools/devbackend/devbackend"
driver_bin="$build/tools/demo/quarlo-demo"
kiv_lib="$build/core/kiv/libkiv.so"
gallery_bin="$build/tools/gallery/quarlo-gallery"

ensure_built() {
  local targets=(quarlo-service kiv quarlo-wg devbackend quarlo-demo) missing=0 f
  for f in "$service_bin" "$wg_bin" "$backend_bin" "$driver_bin" "$kiv_lib"; do [[ -x "$f" ]] || missing=1; done
  if ((gallery)); then
    targets+=(quarlo-gallery)
    [[ -x "$gallery_bin" ]] || missing=1
  fi
  ((missing)) || return 0
  echo "demo: building ${targets[*]} in $build"
  if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
}
ensure_built

# Unique per run: the script's pid is in every name.
id=$$
ns_client="qdc$id"
ns_peer="qdp$id"
ns_host="qdh$id"
wg_dev="qdw$id"
wg_socket="/var/run/wireguard/$wg_dev.sock"
work=$(mktemp -d /tmp/quarlo-demo.XXXXXX)
sock="$work/q.sock"
pids=()         # background processes, in start order
driver_pid=""
cleaned=0

stop_pid() { # pid, seconds to wait after SIGTERM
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

cleanup() {
  ((cleaned)) && return 0
  cleaned=1
  set +e
  [[ -n "$driver_pid" ]] && stop_pid "$driver_pid" 30
  # Newest first: the service takes its tunnel down before the peer and the backend go.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[i]}" 10; done
  for ns in "$ns_client" "$ns_peer" "$ns_host"; do
    if ip netns list | grep -qw "$ns"; then
      # Anything still inside was started by this script into its own namespace.
      ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
      ip netns del "$ns" 2>/dev/null
    fi
    rm -rf "/etc/netns/$ns"
  done
  rm -f "$wg_socket"
  rm -rf "$work"
  echo "demo: cleaned up"
}
trap cleanup EXIT
trap 'echo "demo: failed: line $LINENO: $BASH_COMMAND" >&2' ERR
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "demo: failed: $*" >&2
  for log in "$work"/*.log; do
    [[ -s "$log" ]] || continue
    echo "--- $(basename "$log")" >&2
    tail -n 20 "$log" >&2
  done
  exit 1
}

wait_for() { # seconds, command...
  local limit=$1 i; shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

echo "demo: namespaces $ns_client $ns_peer $ns_host"
echo "demo: work folder $work"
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

umask 077
client_key=$(wg genkey)
server_key=$(wg genkey)
server_pub=$(wg pubkey <<<"$server_key")
client_pub=$(wg pubkey <<<"$client_key")
printf '%s\n' "$server_key" > "$work/server.key"

# The peer: our own device, configured with Debian's wg and ip.
setsid ip netns exec "$ns_peer" "$wg_bin" -f "$wg_dev" > "$work/peer.log" 2>&1 &
pids+=($!)
echo "demo: started quarlo-wg $wg_dev pid ${pids[-1]}"
wait_for 10 test -S "$wg_socket" || fail "quarlo-wg did not come up"
in_ns "$ns_peer" wg set "$wg_dev" private-key "$work/server.key" listen-port 51820 \
  peer "$client_pub" allowed-ips 10.8.0.2/32
in_ns "$ns_peer" sh -ec "ip addr add 10.8.0.1/24 dev $wg_dev; ip link set $wg_dev up"

# The backend gives every device the key the peer knows; no obfuscation, which Debian's wg
# cannot set on the peer.
cat > "$work/peer.json" <<EOF
{
  "public_key": "$server_pub",
  "endpoint": "10.70.0.2:51820",
  "client_private_key": "$client_key",
  "client_address": "10.8.0.2/32",
  "dns": ["10.8.0.1"],
  "allowed_ips": "0.0.0.0/0",
  "obfuscation": {}
}
EOF
setsid "$backend_bin" --listen 127.0.0.1:0 --cert-out "$work/backend.pem" --peer "$work/peer.json" \
  > "$work/backend.log" 2>&1 &
pids+=($!)
echo "demo: started devbackend pid ${pids[-1]}"
backend_port() { sed -n 's|.*listening on https://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$work/backend.log" | head -n1; }
backend_ready() { [[ -n "$(backend_port)" ]]; }
wait_for 10 backend_ready || fail "devbackend did not start"
backend="127.0.0.1:$(backend_port)"
echo "demo: backend https://$backend (log $work/backend.log)"

mkdir -p "$work/state"
QUARLO_PIPE="$sock" STATE_DIRECTORY="$work/state" \
  setsid ip netns exec "$ns_client" "$service_bin" run > "$work/service.log" 2>&1 &
pids+=($!)
echo "demo: started quarlo-service pid ${pids[-1]} in $ns_client"
echo "demo: control socket $sock"
wait_for 10 test -S "$sock" || fail "quarlo-service did not open its socket"

if ((gallery)); then
  shot=$(mktemp /tmp/quarlo-gallery.XXXXXX.png)
  QT_QPA_PLATFORM=offscreen setsid "$gallery_bin" --screenshot "$shot" > "$work/gallery.log" 2>&1 &
  pids+=($!)
  echo "demo: started quarlo-gallery pid ${pids[-1]}, screenshot $shot"
fi

driver_args=(--backend "$backend" --ca "$work/backend.pem" --backend-log "$work/backend.log"
             --client-ns "$ns_client" --ping 10.60.0.2)
[[ -n "$seconds" ]] && driver_args+=(--seconds "$seconds")
[[ -z "$seconds" ]] && echo "demo: Ctrl-C disconnects and ends the demo"
# In the foreground's process group, so Ctrl-C reaches the driver, which disconnects first;
# the helpers above run in sessions of their own and are ended by the cleanup.
QUARLO_PIPE="$sock" "$driver_bin" "${driver_args[@]}" &
driver_pid=$!
status=0
# A signal interrupts this wait; the trap then leaves through the cleanup, which waits for
# the driver's own disconnect.
wait "$driver_pid" || status=$?
driver_pid=""
((status == 0)) || fail "quarlo-demo ended with status $status"
if ((gallery)); then
  if [[ -s "$shot" ]]; then echo "demo: gallery screenshot $shot"
  else echo "demo: the gallery wrote no screenshot (see its output above)"; cat "$work/gallery.log"; fi
fi
echo "demo: done"
