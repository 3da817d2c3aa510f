#!/bin/bash
# Peak resident memory of the real service while it downloads a large installer: the service
# runs in a namespace whose loopback carries the build's update server (a devbackend serving a
# made-up installer of SIZE_MB) and whose trust store holds that server's certificate.
# usage: BUILD_DIR=build SIZE_MB=200 tests/bench/update_memory.sh   (root; the build's update
# server must be an address, as the default 127.0.0.1:8443 is)
set -e
B=${BUILD_DIR:-build}
MB=${SIZE_MB:-200}
HOST=$(grep -m1 '^QUARLO_API_PRIMARY:' $B/CMakeCache.txt | cut -d= -f2)
P=$$; N=qum$P; D=/tmp/qum$P
mkdir -p $D/state $D/rec /etc/netns/$N/ssl/certs; echo "nameserver 192.0.2.53" > /etc/netns/$N/resolv.conf
cleanup() { kill $SVC $BACK 2>/dev/null; sleep 0.5; ip netns pids $N 2>/dev/null | xargs -r kill -9; ip netns del $N 2>/dev/null; rm -rf $D /etc/netns/$N; }
trap cleanup EXIT
ip netns add $N; ip -n $N link set lo up
ip netns exec $N $B/tools/devbackend/devbackend --listen $HOST --cert-out $D/cert.pem >$D/backend.log 2>&1 & BACK=$!
for i in $(seq 50); do grep -q listening $D/backend.log 2>/dev/null && break; sleep 0.1; done
cp $D/cert.pem /etc/netns/$N/ssl/certs/ca-certificates.crt
ip netns exec $N curl -s --cacert $D/cert.pem -X POST -d "{\"installer_size\": $((MB * 1048576))}" https://$HOST/dev/release >/dev/null
QUARLO_PIPE=$D/q.sock STATE_DIRECTORY=$D/state ip netns exec $N $B/core/svc/quarlo-service run 2>$D/log & SVC=$!
req() { /usr/bin/python3 -c "
import socket,json
s=socket.socket(socket.AF_UNIX); s.connect('$D/q.sock'); s.sendall((json.dumps($1)+'\n').encode()); print(json.loads(s.makefile().readline()).get('upd',''))"; }
for i in $(seq 50); do [ -S $D/q.sock ] && break; sleep 0.1; done
sleep 0.5
idle=$(awk '/VmRSS/ {print $2}' /proc/$SVC/status)
start=$(date +%s.%N)
req "{'cmd':'update'}" >/dev/null
while :; do s=$(req "{'cmd':'upstate'}"); case "$s" in err:*|run) break;; esac; sleep 0.2; done
end=$(date +%s.%N)
peak=$(awk '/VmHWM/ {print $2}' /proc/$SVC/status)
echo "installer: $MB MiB in $(awk "BEGIN {printf \"%.1f\", $end - $start}") s, ended with: $s"
echo "service resident memory: idle $idle KiB, peak $peak KiB, peak above idle $((peak - idle)) KiB"
