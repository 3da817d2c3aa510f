#!/usr/bin/env bash
# TCP through a tunnel between two network namespaces, in one run: raw veth (the same MSS as
# the tunnel gives), our device on both ends, Debian's wireguard-go on both ends, and our
# obfuscated pair. For each: Gbit/s, TCP retransmits, CPU-s per GiB moved per device (from
# /proc/PID/stat), resident memory idle and at its peak, and the receiver's UdpRcvbufErrors
# and TcpExtTCPOFOQueue. Root.
#   tools/bench/wg-iperf.sh [path/to/quarlo-wg]
#   DURATION=10  STREAMS="1 4"  RUNS="veth ours go obf"  (also "flood": ours under a handshake
#   flood)  REPEAT=N (each run N times, taking turns; the ratios use the medians)
#   PERF=DIR (perf profiles of our devices into DIR)  REVERSE=1 (B -> A)
#   CC=cubic (the TCP congestion control of every run; the host's own default does not count,
#   so two machines measure the same thing; CC=bbr for BBR)
#   FLOOD_CPUS=LIST (the flooder's CPUs, e.g. one outside the set the bench runs on: a real
#   attacker sends from another machine; unset, it shares the bench's CPUs)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ours=${1:-$here/../../build/wg/tools/quarlo-wg/quarlo-wg}
[[ -x $ours ]] || { echo "quarlo-wg not found at $ours (build tools/quarlo-wg first)" >&2; exit 1; }
seconds=${DURATION:-10}
streams_list=${STREAMS:-1 4}
runs=${RUNS:-veth ours go obf}
cc=${CC:-cubic}
mtu=1420
mss=$((mtu - 40))
tag=$$
nsA=qbA$tag nsB=qbB$tag
umask 077
work=$(mktemp -d)
hz=$(getconf CLK_TCK)
obfuscation=$'jc=4\njmin=40\njmax=90\ns1=17\ns2=33\nh1=3928541\nh2=7165330\nh3=1188237\nh4=9912003'

cleanup() {
  for ns in $nsA $nsB; do
    ip netns pids $ns 2>/dev/null | xargs -r kill 2>/dev/null || true
  done
  sleep 0.3
  for ns in $nsA $nsB; do ip netns del $ns 2>/dev/null || true; done
  rm -rf "$work"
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
wg genkey >"$work/a"
wg genkey >"$work/b"
pubA=$(wg pubkey <"$work/a")
pubB=$(wg pubkey <"$work/b")

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
# sample_anon PID FILE: the largest private resident memory seen while the process lives (the
# shared libraries' pages in RSS are the same in every process that maps them).
sample_anon() {
  local max=0 v
  while v=$(status_kb "$1" RssAnon 2>/dev/null) && [[ -n $v ]]; do
    ((v > max)) && max=$v && echo "$max" >"$2"
    sleep 0.2
  done
}
counter() { ip netns exec "$1" nstat -asz "$2" | awk -v k="$2" '$1 == k { print $2 }'; }

# start_device LABEL KIND NS NAME: starts a device in the foreground of a background job and
# prints its pid once its configuration socket answers.
start_device() {
  local kind=$1 ns=$2 name=$3 pid
  if [[ $kind == go ]]; then
    WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 ip netns exec "$ns" wireguard-go -f "$name" >/dev/null 2>&1 &
  else
    ip netns exec "$ns" env QUARLO_WG_MTU=$mtu "$ours" -f "$name" >/dev/null 2>&1 &
  fi
  pid=$!
  for _ in $(seq 100); do
    [[ -S /var/run/wireguard/$name.sock ]] && ip netns exec "$ns" wg show "$name" >/dev/null 2>&1 && break
    sleep 0.05
  done
  echo "$pid"
}

# transfer LABEL STREAMS CLIENT_NS SERVER_ADDR [MSS]: iperf3 for the run's duration; leaves
# its JSON in $work/LABEL.json.
transfer() {
  local label=$1 streams=$2 ns=$3 addr=$4 mssArg=${5:+-M $5} serverNs
  serverNs=$([[ $ns == "$nsA" ]] && echo $nsB || echo $nsA)
  ip netns exec "$serverNs" iperf3 -s -1 -D -B "$addr" -p 5299
  sleep 0.3
  # shellcheck disable=SC2086
  ip netns exec "$ns" iperf3 -c "$addr" -p 5299 -t "$seconds" -P "$streams" $mssArg -C "$cc" -J >"$work/$label.json"
}

json_field() { # FILE SECTION KEY: the first KEY in SECTION of iperf3's end summary
  sed -n "/\"$2\"/,/}/s/.*\"$3\":[[:space:]]*\([0-9.e+]*\).*/\1/p" "$1" | head -1
}

declare -A gbit samples cpus
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%.2f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
report_header() {
  printf '%-6s %3s %7s %6s  %-17s %-21s %-21s %7s %6s\n' run P Gbit/s retr \
    "CPU-s/GiB A B both" "idle MB RSS(anon) A B" "peak MB RSS(anon) A B" rcvbuf ofo
}

# one LABEL STREAMS KIND: KIND is veth, ours, go or obf (ours with obfuscation values).
one() {
  local label=$1 streams=$2 kind=$3
  local src=$nsA dstNs=$nsB dstAddr=10.99.0.2 ifA=q${kind}A$tag ifB=q${kind}B$tag
  [[ ${REVERSE:-0} == 1 ]] && src=$nsB dstNs=$nsA dstAddr=10.99.0.1
  local pids=() flooder=""
  if [[ $kind == veth ]]; then
    dstAddr=$([[ $src == "$nsA" ]] && echo 192.168.199.2 || echo 192.168.199.1)
  else
    local devkind=$([[ $kind == go ]] && echo go || echo ours)
    pids+=("$(start_device "$devkind" $nsA "$ifA")")
    pids+=("$(start_device "$devkind" $nsB "$ifB")")
    ip netns exec $nsA wg set "$ifA" private-key "$work/a" listen-port 51900 \
      peer "$pubB" endpoint 192.168.199.2:51901 allowed-ips 10.99.0.2/32
    ip netns exec $nsB wg set "$ifB" private-key "$work/b" listen-port 51901 \
      peer "$pubA" endpoint 192.168.199.1:51900 allowed-ips 10.99.0.1/32
    if [[ $kind == obf ]]; then
      for pair in "$nsA $ifA" "$nsB $ifB"; do
        set -- $pair
        printf '%s\n' "$obfuscation" | ip netns exec "$1" "$ours" --set "$2"
      done
    fi
    ip -n $nsA addr add 10.99.0.1/24 dev "$ifA"
    ip -n $nsB addr add 10.99.0.2/24 dev "$ifB"
    ip -n $nsA link set "$ifA" mtu $mtu up
    ip -n $nsB link set "$ifB" mtu $mtu up
    ip netns exec "$src" ping -c 2 -i 0.2 -W 3 "$dstAddr" >/dev/null
    if [[ $kind == flood ]]; then
      # From a third address, so the flood is nobody's peer.
      ip -n $nsA addr add 192.168.199.3/24 dev vbA$tag 2>/dev/null || true
      local pin=()
      [[ -n ${FLOOD_CPUS:-} ]] && pin=(taskset -c "$FLOOD_CPUS")
      ip netns exec $nsA "${pin[@]}" python3 "$here/wg-flood.py" "$pubB" 192.168.199.2 51901 "$((seconds + 2))" \
        192.168.199.3 2>"$work/flood.log" &
      flooder=$!
      sleep 0.5
    fi
  fi
  local idle=() idleAnon=() before=() rcv0 ofo0 i
  for i in "${!pids[@]}"; do
    idle+=("$(status_kb "${pids[$i]}" VmRSS)")
    idleAnon+=("$(status_kb "${pids[$i]}" RssAnon)")
    before+=("$(cpu_ticks "${pids[$i]}")")
    sample_anon "${pids[$i]}" "$work/anon$i" &
  done
  rcv0=$(counter "$dstNs" UdpRcvbufErrors)
  ofo0=$(counter "$dstNs" TcpExtTCPOFOQueue)
  local perfPid=""
  if [[ -n ${PERF:-} && ${#pids[@]} -gt 0 && $kind != go ]]; then
    mkdir -p "$PERF"
    perf record -q -g -o "$PERF/$label.data" -p "$(IFS=,; echo "${pids[*]}")" -- sleep "$seconds" 2>/dev/null &
    perfPid=$!
  fi
  transfer "$label" "$streams" "$src" "$dstAddr" "$([[ $kind == veth ]] && echo $mss)"
  [[ -n $perfPid ]] && wait "$perfPid" || true
  local bytes bps retr cpu=() peak=() peakAnon=() rcv ofo
  bytes=$(json_field "$work/$label.json" sum_received bytes)
  bps=$(json_field "$work/$label.json" sum_received bits_per_second)
  retr=$(json_field "$work/$label.json" sum_sent retransmits)
  for i in "${!pids[@]}"; do
    cpu+=("$(awk -v t="$(( $(cpu_ticks "${pids[$i]}") - ${before[$i]} ))" -v hz="$hz" -v b="$bytes" \
      'BEGIN { printf "%.2f", (t / hz) / (b / 2^30) }')")
    peak+=("$(status_kb "${pids[$i]}" VmHWM)")
    peakAnon+=("$(cat "$work/anon$i")")
  done
  rcv=$(( $(counter "$dstNs" UdpRcvbufErrors) - rcv0 ))
  ofo=$(( $(counter "$dstNs" TcpExtTCPOFOQueue) - ofo0 ))
  [[ -n $flooder ]] && { wait "$flooder" 2>/dev/null || true; }
  for ns in $nsA $nsB; do ip netns pids $ns | xargs -r kill 2>/dev/null || true; done
  for p in "${pids[@]}"; do while kill -0 "$p" 2>/dev/null; do sleep 0.05; done; done
  sleep 0.3
  gbit[$label]=$(awk -v b="$bps" 'BEGIN { printf "%.2f", b / 1e9 }')
  samples[$label]="${samples[$label]:-} ${gbit[$label]}"
  local cpuText="-" idleText="-" peakText="-"
  if [[ ${#pids[@]} -eq 2 ]]; then
    cpuText=$(awk -v a="${cpu[0]}" -v b="${cpu[1]}" 'BEGIN { printf "%s %s %.2f", a, b, a + b }')
    cpus[$label]="${cpus[$label]:-} $(awk -v a="${cpu[0]}" -v b="${cpu[1]}" 'BEGIN { printf "%.2f", a + b }')"
    mb() { awk -v a="$1" -v b="$2" -v c="$3" -v d="$4" 'BEGIN { printf "%.1f(%.1f) %.1f(%.1f)", a / 1024, b / 1024, c / 1024, d / 1024 }'; }
    idleText=$(mb "${idle[0]}" "${idleAnon[0]}" "${idle[1]}" "${idleAnon[1]}")
    peakText=$(mb "${peak[0]}" "${peakAnon[0]}" "${peak[1]}" "${peakAnon[1]}")
  fi
  printf '%-6s %3s %7s %6s  %-17s %-21s %-21s %7s %6s\n' "$kind" "$streams" "${gbit[$label]}" "$retr" \
    "$cpuText" "$idleText" "$peakText" "$rcv" "$ofo"
  [[ -n $flooder ]] && sed 's/^/  /' "$work/flood.log"
  return 0
}

ratio() { # TEXT LABEL LABEL: only when both ran
  [[ -n ${gbit[$2]:-} && -n ${gbit[$3]:-} ]] || return 0
  awk -v a="${gbit[$2]}" -v b="${gbit[$3]}" -v t="$1" 'BEGIN { if (b > 0) printf "  %s: %.2f\n", t, a / b }'
}

echo "iperf3 through the tunnel between two namespaces, ${seconds}s per run, MTU $mtu (MSS $mss)," \
  "$([[ ${REVERSE:-0} == 1 ]] && echo "B -> A" || echo "A -> B"), $cc; load $(cut -d' ' -f1-3 /proc/loadavg)"
report_header
for streams in $streams_list; do
  for _ in $(seq "${REPEAT:-1}"); do
    for kind in $runs; do one "$kind$streams" "$streams" "$kind"; done
  done
  if [[ ${REPEAT:-1} -gt 1 ]]; then
    for kind in $runs; do
      gbit[$kind$streams]=$(median <<<"${samples[$kind$streams]}")
      printf '  median %-6s %3s %7s Gbit/s   CPU-s/GiB both %s\n' "$kind" "$streams" "${gbit[$kind$streams]}" \
        "$(median <<<"${cpus[$kind$streams]:-}")"
    done
  fi
  ratio "ours / wireguard-go" "ours$streams" "go$streams"
  ratio "ours / raw veth" "ours$streams" "veth$streams"
  ratio "obfuscated / plain" "obf$streams" "ours$streams"
  ratio "under a handshake flood / plain" "flood$streams" "ours$streams"
done
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ -n ${PERF:-} ]]; then
  echo "perf profiles in $PERF (perf report -i $PERF/LABEL.data --no-children)"
fi
