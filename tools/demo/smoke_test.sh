#!/usr/bin/env bash
# Keeps the demo working: runs tools/demo.sh for a few seconds against an already built tree
# and checks that the link came up, that the ping through the tunnel got answers, that the
# tunnel went down, and that nothing of the run is left (namespaces, processes, sockets, files).
#   smoke_test.sh DEMO_SH BUILD_DIR
set -uo pipefail
demo=$1
build=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT

BUILD_DIR="$build" "$demo" --headless --seconds 8 >"$out" 2>&1
rc=$?
cat "$out"
problems=()
((rc == 0)) || problems+=("the demo ended with status $rc")
grep -q '^demo: account ok' "$out" || problems+=("the account sync did not end in state ok")
grep -q '^status: link on · endpoint 10\.70\.0\.2:51820 · handshake [0-9]* s ago' "$out" ||
  problems+=("no status line with the link on, the endpoint and a handshake")
received=$(sed -n 's/^ping: \([0-9]*\) packets transmitted, \([0-9]*\) received.*/\2/p' "$out")
[[ "${received:-0}" -gt 0 ]] || problems+=("the ping through the tunnel got no answer")
grep -q '^demo: disconnected' "$out" || problems+=("the tunnel was not taken down")
grep -q '^demo: cleaned up' "$out" || problems+=("the cleanup did not run")

# What the run made, by the names and ids it printed.
read -r -a namespaces <<<"$(sed -n 's/^demo: namespaces //p' "$out")"
((${#namespaces[@]} == 3)) || problems+=("the demo did not name its three namespaces")
for ns in "${namespaces[@]}"; do
  ip netns list | grep -qw "$ns" && problems+=("namespace $ns is left")
  [[ -e "/etc/netns/$ns" ]] && problems+=("/etc/netns/$ns is left")
done
for pid in $(sed -n 's/^demo: started .* pid \([0-9]*\).*/\1/p' "$out"); do
  kill -0 "$pid" 2>/dev/null && problems+=("process $pid is still running")
done
work=$(sed -n 's/^demo: work folder //p' "$out")
[[ -n "$work" && ! -e "$work" ]] || problems+=("the work folder ${work:-?} is left (with its control socket)")
wg_dev=$(sed -n 's/^demo: started quarlo-wg \([^ ]*\) .*/\1/p' "$out")
[[ -n "$wg_dev" && ! -e "/var/run/wireguard/$wg_dev.sock" ]] || problems+=("the peer's socket of ${wg_dev:-?} is left")

if ((${#problems[@]})); then
  printf 'FAIL: %s\n' "${problems[@]}"
  exit 1
fi
echo "PASS"
