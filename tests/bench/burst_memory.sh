#!/bin/bash
# Resident memory of the real service before, during and after a burst of clients: CLIENTS
# (200) at once, each "up", "status", "down", "status", twice, as root over the real channel.
# The service runs in a namespace of its own with a link (a veth pair) and a default route, so each
# "up" builds the whole tunnel (adapter, routes, DNS, firewall).
# usage: BUILD_DIR=build CLIENTS=200 tests/bench/burst_memory.sh   (root)
set -e
B=${BUILD_DIR:-build}
C=${CLIENTS:-200}
P=$$; N=qbm$P; D=/tmp/qbm$P
mkdir -p $D/state /etc/netns/$N; echo "nameserver 192.0.2.53" > /etc/netns/$N/resolv.conf
cleanup() { kill $SVC 2>/dev/null; sleep 0.5; ip netns pids $N 2>/dev/null | xargs -r kill -9; ip netns del $N 2>/dev/null; rm -rf $D /etc/netns/$N; }
trap cleanup EXIT
ip netns add $N; ip -n $N link set lo up
ip -n $N link add d0 type veth peer name d1; ip -n $N addr add 10.50.0.2/24 dev d0; ip -n $N link set d1 up; ip -n $N link set d0 up
ip -n $N route add default via 10.50.0.1
QUARLO_PIPE=$D/q.sock STATE_DIRECTORY=$D/state ip netns exec $N $B/core/svc/quarlo-service run 2>$D/log & SVC=$!
for i in $(seq 50); do [ -S $D/q.sock ] && break; sleep 0.1; done
sleep 0.5
rss() { awk '/VmRSS/ {print $2}' /proc/$SVC/status; }
idle=$(rss)
K=$(wg genkey); PK=$(wg genkey | wg pubkey)
CONF="[Interface]\nPrivateKey = $K\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\n\n[Peer]\nPublicKey = $PK\nEndpoint = 10.70.0.2:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n"
start=$(date +%s.%N)
/usr/bin/python3 - "$D/q.sock" "$C" "$CONF" <<'PY'
import json, socket, sys, threading
path, n, conf = sys.argv[1], int(sys.argv[2]), sys.argv[3].replace('\\n', '\n')
ok = [0]
errors = {}
lock = threading.Lock()
go = threading.Barrier(n)
def call(req):
    s = socket.socket(socket.AF_UNIX); s.settimeout(120); s.connect(path)
    s.sendall((json.dumps(req) + '\n').encode()); line = s.makefile().readline(); s.close()
    return json.loads(line)
def client():
    go.wait()
    for _ in range(2):
        for req in ({'cmd': 'up', 'conf': conf, 'ports': ''}, {'cmd': 'status'}, {'cmd': 'down'}, {'cmd': 'status'}):
            try:
                r = call(req)
                with lock:
                    ok[0] += 1
                    if r.get('error'): errors[r['error']] = errors.get(r['error'], 0) + 1
            except Exception:
                pass
threads = [threading.Thread(target=client) for _ in range(n)]
for t in threads: t.start()
for t in threads: t.join()
print(f"answers: {ok[0]} of {n * 8}; errors: {errors}")
PY
end=$(date +%s.%N)
right=$(rss)
sleep 5
settled=$(rss)
peak=$(awk '/VmHWM/ {print $2}' /proc/$SVC/status)
echo "burst: $C clients in $(awk "BEGIN {printf \"%.1f\", $end - $start}") s"
echo "service resident memory: idle $idle KiB, peak $peak KiB, right after $right KiB, 5 s later $settled KiB, settled above idle $((settled - idle)) KiB"
