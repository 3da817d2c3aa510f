#!/bin/bash
# The real service between namespaces: how long "up" takes (round trip on the control socket,
# fresh and over a running tunnel) and iperf3 through the tunnel, both directions.
# usage: BUILD_DIR=build tests/bench/service_tunnel.sh [quarlo-wg|wggo]   (root)
set -e
B=${BUILD_DIR:-build}
P=$$; C=qbc$P; O=qbo$P; S=qbp$P; SRV=qbs$P; D=/tmp/qb$P
mkdir -p $D/state /etc/netns/$C; echo "nameserver 192.0.2.53" > /etc/netns/$C/resolv.conf
cleanup() { kill $SVC 2>/dev/null; sleep 0.5; for n in $C $O $S; do ip netns pids $n 2>/dev/null | xargs -r kill -9; ip netns del $n 2>/dev/null; done; rm -rf $D /etc/netns/$C /var/run/wireguard/$SRV.sock; }
trap cleanup EXIT
for n in $C $O $S; do ip netns add $n; ip -n $n link set lo up; done
ip link add eth0 netns $C type veth peer name o0 netns $O
ip link add o1 netns $O type veth peer name eth0 netns $S
ip -n $C addr add 10.50.0.2/24 dev eth0; ip -n $C link set eth0 up; ip -n $C route add default via 10.50.0.1
ip -n $O addr add 10.50.0.1/24 dev o0; ip -n $O link set o0 up; ip -n $O addr add 10.70.0.1/24 dev o1; ip -n $O link set o1 up; ip netns exec $O sysctl -qw net.ipv4.ip_forward=1
ip -n $S addr add 10.70.0.2/24 dev eth0; ip -n $S link set eth0 up; ip -n $S route add default via 10.70.0.1
cp=$(wg genkey); cpub=$(echo $cp | wg pubkey); sp=$(wg genkey); spub=$(echo $sp | wg pubkey); echo $sp > $D/sk
if [ "$1" = wggo ]; then ip netns exec $S env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go $SRV; else ip netns exec $S $B/tools/quarlo-wg/quarlo-wg $SRV; fi
ip netns exec $S wg set $SRV private-key $D/sk listen-port 51820 peer $cpub allowed-ips 10.8.0.2/32
ip -n $S addr add 10.8.0.1/24 dev $SRV; ip -n $S link set $SRV up
QUARLO_PIPE=$D/q.sock STATE_DIRECTORY=$D/state ip netns exec $C $B/core/svc/quarlo-service run 2>$D/log & SVC=$!
sleep 1
CONF="[Interface]\nPrivateKey = $cp\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\n[Peer]\nPublicKey = $spub\nEndpoint = 10.70.0.2:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n"
req() { /usr/bin/python3 -c "
import socket,sys,json,time
s=socket.socket(socket.AF_UNIX); s.connect('$D/q.sock')
t=time.time(); s.sendall((json.dumps($1)+'\n').encode()); r=s.makefile().readline(); print('%.1f ms'%((time.time()-t)*1000), r.strip()[:80])"; }
echo "up: the first fresh, then over a running tunnel:"
for i in 1 2 3; do req "{'cmd':'up','conf':'''$(printf "$CONF")'''}"; done
echo "down:"
req "{'cmd':'down'}"
echo "fresh up:"
for i in 1 2 3; do req "{'cmd':'down'}" >/dev/null; req "{'cmd':'up','conf':'''$(printf "$CONF")'''}"; done
echo "iperf3 client -> peer, then peer -> client:"
ip netns exec $C ping -c1 -W2 10.8.0.1 >/dev/null
ip netns exec $S iperf3 -s -1 -D -B 10.8.0.1
sleep 0.3
ip netns exec $C iperf3 -c 10.8.0.1 -t 5 | grep -E 'sender|receiver'
ip netns exec $S iperf3 -s -1 -D -B 10.8.0.1
sleep 0.3
ip netns exec $C iperf3 -c 10.8.0.1 -t 5 -R | grep -E 'sender|receiver'
