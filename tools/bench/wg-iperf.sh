#!/usr/bin/env bash
# TCP throughput through a tunnel between two network namespaces, for our device (quarlo-wg)
# and for Debian's wireguard-go, in one run; prints both and their ratio.
#   tools/bench/wg-iperf.sh [path/to/quarlo-wg]     DURATION=10 STREAMS=1 to change the run
set -euo pipefail
ours=${1:-$(dirname "$0")/../../build/wg/tools/quarlo-wg/quarlo-wg}
[[ -x $ours ]] || { echo "quarlo-wg not found at $ours (build tools/quarlo-wg first)" >&2; exit 1; }
seconds=${DURATION:-10}
streams=${STREAMS:-1}
tag=$$
nsA=qbA$tag nsB=qbB$tag
umask 077
keys=$(mktemp -d)

cleanup() {
  for ns in $nsA $nsB; do
    ip netns pids $ns 2>/dev/null | xargs -r kill 2>/dev/null || true
  done
  sleep 0.3
  for ns in $nsA $nsB; do ip netns del $ns 2>/dev/null || true; done
  rm -rf "$keys"
}
trap cleanup EXIT

ip netns add $nsA
ip netns add $nsB
ip link add vbA$tag netns $nsA type veth peer name vbB$tag netns $nsB
ip -n $nsA addr add 192.168.199.1/24 dev vbA$tag
ip -n $nsB addr add 192.168.199.2/24 dev vbB$tag
for ns in $nsA $nsB; do ip -n $ns link set lo up; done
ip -n $nsA link set vbA$tag up
ip -n $nsB link set vbB$tag up
wg genkey >"$keys/a"
wg genkey >"$keys/b"
pubA=$(wg pubkey <"$keys/a")
pubB=$(wg pubkey <"$keys/b")

# run NAME COMMAND: both ends with COMMAND, iperf3 from A to B; prints Gbit/s.
run() {
  local label=$1 cmd=$2
  local ifA=q${label}A$tag ifB=q${label}B$tag
  # wireguard-go prints a banner about the kernel module on start; it says nothing here.
  WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 ip netns exec $nsA $cmd $ifA >/dev/null 2>&1
  WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 ip netns exec $nsB $cmd $ifB >/dev/null 2>&1
  ip netns exec $nsA wg set $ifA private-key "$keys/a" listen-port 51900 \
    peer "$pubB" endpoint 192.168.199.2:51901 allowed-ips 10.99.0.2/32
  ip netns exec $nsB wg set $ifB private-key "$keys/b" listen-port 51901 \
    peer "$pubA" endpoint 192.168.199.1:51900 allowed-ips 10.99.0.1/32
  ip -n $nsA addr add 10.99.0.1/24 dev $ifA
  ip -n $nsB addr add 10.99.0.2/24 dev $ifB
  ip -n $nsA link set $ifA up
  ip -n $nsB link set $ifB up
  ip netns exec $nsB iperf3 -s -1 -D -B 10.99.0.2 -p 5299
  sleep 0.3
  ip netns exec $nsA ping -c 1 -W 3 10.99.0.2 >/dev/null
  local bps
  bps=$(ip netns exec $nsA iperf3 -c 10.99.0.2 -p 5299 -t "$seconds" -P "$streams" -J |
        sed -n '/"sum_received"/,/}/s/.*"bits_per_second":[[:space:]]*\([0-9.e+]*\).*/\1/p' | head -1)
  # The devices go before the next run, so both use the same port and addresses.
  for ns in $nsA $nsB; do ip netns pids $ns | xargs -r kill; done
  sleep 0.5
  awk -v b="$bps" 'BEGIN { printf "%.3f\n", b / 1e9 }'
}

echo "iperf3 through the tunnel, ${seconds}s, ${streams} stream(s), A -> B"
g_ours=$(run o "$ours")
echo "ours (quarlo-wg):  $g_ours Gbit/s"
g_go=$(run g wireguard-go)
echo "wireguard-go:      $g_go Gbit/s"
awk -v a="$g_ours" -v b="$g_go" 'BEGIN { if (b > 0) printf "ratio ours/wireguard-go: %.2f\n", a / b; else print "ratio: n/a" }'
