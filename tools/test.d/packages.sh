#!/usr/bin/env bash
# The Debian package and the Linux installer on a clean Debian 12 root made by mmdebstrap
# (kept under the build folder between runs; a week old, it is made again). In the root, with
# apt: the package pulls its dependencies, the service prints its usage, the runner starts
# offscreen and ends with status 0 when asked, the unit is enabled, the menu finds the entry
# and the icon; a next version replaces the files; the real service updates itself with the
# real quarlo-setup from a devbackend in a namespace of its own; remove keeps the state folder
# and purge leaves no file behind. Nothing of this touches the host: the root's mounts live in
# private mount namespaces, the service's traffic in its own network namespace.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
build=${BUILD_DIR:-build/ci}
[[ $build = /* ]] || build=$repo/$build
cache=$build/package-test
work=$(mktemp -d /var/tmp/quarlo-packages.XXXXXX)
root=$work/root
ns=qpkg$$
pids=()

say() { echo "packages: $*"; }
fail() { say "FAIL: $*"; exit 1; }
cleanup() {
  local p
  # A service the stand-in for systemd started in the root.
  [[ -s $root/run/quarlo-test/service.pid ]] && pids+=("$(cat "$root/run/quarlo-test/service.pid")")
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
eventually() { # seconds, command...
  local until=$((SECONDS + $1)); shift
  until "$@"; do ((SECONDS < until)) || return 1; sleep 0.2; done
}

# A command inside the root: /proc of its own and apt's downloads kept in the cache, both
# mounted in a mount namespace that ends with the command.
in_root() { (in_root_exec "$@"); }
# The same as the last command of a (background) subshell, so its pid is the command's.
in_root_exec() {
  exec unshare -m --propagation private -- /bin/sh -c '
    root=$1 archives=$2; shift 2
    mount -t proc proc "$root/proc" && mount --bind "$archives" "$root/var/cache/apt/archives" &&
      exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"' \
    in_root "$root" "$cache/archives" "$@"
}
apt_in_root() { in_root env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0 "$@"; }
installed_version() { in_root dpkg-query -W -f='${Status} ${Version}' quarlo 2>/dev/null | sed -n 's/^install ok installed //p'; }
has_version() { [[ $(installed_version) == "$1" ]]; }
# The root's files, without what apt, dpkg and the kernel keep changing.
listing() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./tmp -o -path ./run -o -path ./var/log \
    -o -path ./var/cache -o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./etc/ld.so.cache \) -prune -o -print | sort)
}

say "packages from $build"
deb1=$(tools/package.sh deb "$build" 2>"$work/package.log") || { cat "$work/package.log"; fail "tools/package.sh deb"; }
deb2=$(PACKAGE_VERSION=1.1.25+1003 tools/package.sh deb "$build" 2>>"$work/package.log") || { cat "$work/package.log"; fail "the next package"; }
setup3=$(PACKAGE_VERSION=1.1.26+1004 tools/package.sh setup "$build" 2>>"$work/package.log") || { cat "$work/package.log"; fail "tools/package.sh setup"; }
[[ $(dpkg-deb -f "$deb1" Version) == "$(sed -n 's/^QUARLO_VERSION:STRING=//p' "$build/CMakeCache.txt")+$(sed -n 's/^QUARLO_BUILD_NUMBER:STRING=//p' "$build/CMakeCache.txt")" ]] ||
  fail "the package's version is not the build's"

say "lintian, desktop-file-validate"
lint=$(lintian "$deb1" 2>&1 | grep -v 'running with root privileges' || true)
[[ -n $lint ]] && echo "$lint"
grep -q '^E:' <<<"$lint" && fail "lintian reports errors"
mkdir "$work/deb1" && dpkg-deb -x "$deb1" "$work/deb1"
desktop-file-validate "$work/deb1/usr/share/applications/quarlo.desktop" || fail "desktop-file-validate"

say "clean root"
mkdir -p "$cache/archives/partial"
if [[ -z $(find "$cache/bookworm.tar" -mtime -7 2>/dev/null) ]]; then
  mmdebstrap --quiet --variant=apt --skip=cleanup/apt/lists bookworm "$cache/bookworm.new.tar" \
    "deb http://deb.debian.org/debian bookworm main" "deb http://deb.debian.org/debian bookworm-updates main" \
    "deb http://deb.debian.org/debian-security bookworm-security main"
  mv "$cache/bookworm.new.tar" "$cache/bookworm.tar"
fi
mkdir "$root" && tar -C "$root" -xf "$cache/bookworm.tar"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb1" "$deb2" "$setup3" "$root/tmp/"
before=$(listing)
in_root dpkg-query -W libqt6quick6 >/dev/null 2>&1 && fail "the clean root already has Qt"

say "apt installs the package with its dependencies"
apt_in_root install --no-install-recommends "/tmp/$(basename "$deb1")" >"$work/apt1.log" 2>&1 || { cat "$work/apt1.log"; fail "apt install"; }
[[ $(installed_version) == "$(dpkg-deb -f "$deb1" Version)" ]] || fail "quarlo is not installed"
in_root dpkg-query -W libqt6quick6 >/dev/null || fail "the dependencies were not pulled"

say "the service's usage"
set +e
usage=$(in_root /usr/lib/quarlo/quarlo-service 2>&1)
rc=$?
set -e
[[ $rc == 1 && $usage == "команды: install | uninstall | run" ]] || fail "quarlo-service said '$usage' ($rc)"

say "the runner offscreen, asked to end"
# The user's own files (preferences) go to a home under /tmp: a purge never touches homes.
install -d -m 700 "$root/tmp/runtime" "$root/tmp/home"
in_root_exec env QT_QPA_PLATFORM=offscreen HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/runtime QUARLO_REPORT_FIRST_FRAME=1 quarlo >"$work/runner.log" 2>&1 &
runner=$!
pids+=("$runner")
eventually 40 grep -q 'first frame at' "$work/runner.log" || { cat "$work/runner.log"; fail "no first frame"; }
kill -TERM "$runner"
set +e
wait "$runner"
rc=$?
set -e
[[ $rc == 0 ]] || { cat "$work/runner.log"; fail "the runner ended with $rc"; }

say "the unit is enabled; the menu's entry and icon"
[[ $(systemctl --root="$root" is-enabled quarlo.service) == enabled ]] || fail "quarlo.service is not enabled"
cmp "$root/lib/systemd/system/quarlo.service" <("$build/packaging/quarlo-service-files" unit /usr/lib/quarlo/quarlo-service) ||
  fail "the packaged unit differs from what the service writes"
for f in usr/share/applications/quarlo.desktop usr/share/icons/hicolor/48x48/apps/quarlo.png \
  usr/share/icons/hicolor/scalable/apps/quarlo.svg usr/share/polkit-1/rules.d/50-quarlo.rules; do
  [[ -s $root/$f ]] || fail "/$f is missing"
done
[[ $(readlink -f "$root/usr/bin/quarlo") == "$root/usr/lib/quarlo/quarlo" ]] || fail "quarlo is not on the PATH"

say "the next version over it replaces the files"
inode=$(stat -c %i "$root/usr/lib/quarlo/quarlo-service")
apt_in_root install --no-install-recommends "/tmp/$(basename "$deb2")" >"$work/apt2.log" 2>&1 || { cat "$work/apt2.log"; fail "apt upgrade"; }
[[ $(installed_version) == 1.1.25+1003 ]] || fail "the upgrade did not install 1.1.25+1003"
[[ $(stat -c %i "$root/usr/lib/quarlo/quarlo-service") != "$inode" ]] || fail "the service program was not replaced"
zcat "$root/usr/share/doc/quarlo/changelog.gz" | grep -q '1.1.25+1003' || fail "the changelog was not replaced"

say "quarlo-setup refuses what it does not know"
set +e
in_root "/tmp/quarlo-setup" /VERYSILENT /BOGUS >/dev/null 2>&1
rc=$?
set -e
[[ $rc == 2 && $(installed_version) == 1.1.25+1003 ]] || fail "quarlo-setup took an unknown argument ($rc)"

say "the service updates itself with the real quarlo-setup"
ip netns add "$ns"
ip -n "$ns" link set lo up
primary=$(sed -n 's/^QUARLO_API_PRIMARY:STRING=//p' "$build/CMakeCache.txt")
[[ $primary == *:* ]] || primary=$primary:443
setsid ip netns exec "$ns" "$build/tools/devbackend/devbackend" --listen "$primary" --cert-out "$work/backend.pem" \
  --installer "$setup3" --release 1.1.26:1004 >"$work/backend.log" 2>&1 &
pids+=($!)
eventually 10 grep -q 'listening on' "$work/backend.log" || { cat "$work/backend.log"; fail "devbackend did not start"; }
# The root's whole trust store is the update server's certificate (the root has no other).
[[ ! -e $root/etc/ssl ]] || fail "the clean root has /etc/ssl; the trust store would be mixed"
mkdir -p "$root/etc/ssl/certs"
cp "$work/backend.pem" "$root/etc/ssl/certs/ca-certificates.crt"
service_up() {
  setsid ip netns exec "$ns" unshare -m --propagation private -- /bin/sh -c '
    mount -t proc proc "$1/proc" && exec chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
      /usr/lib/quarlo/quarlo-service run' service "$root" >>"$work/service.log" 2>&1 &
  service=$!
  pids+=("$service")
  eventually 10 test -S "$root/run/quarlo/quarlo.sock" || { cat "$work/service.log"; fail "the service did not open its channel"; }
}
ask() { python3 - "$root/run/quarlo/quarlo.sock" "$1" <<'PY'
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(10)
s.connect(sys.argv[1])
s.sendall(json.dumps({"cmd": sys.argv[2]}).encode() + b"\n")
data = b""
while not data.endswith(b"\n"):
    piece = s.recv(4096)
    if not piece:
        break
    data += piece
d = json.loads(data)
print(d.get("upd", "") if sys.argv[2] == "upstate" else json.dumps(d))
PY
}
# systemd's stand-in: the root has no service manager (a chroot, and this machine's PID 1 is no
# systemd), so deb-systemd-invoke and systemctl are diverted to a script that writes down each
# call and runs the unit's program on start, stop and restart as systemd would.
mkdir -p "$root/run/systemd/system" "$root/run/quarlo-test"
in_root dpkg-divert --local --rename --add /usr/bin/deb-systemd-invoke >/dev/null 2>&1
[[ ! -e $root/usr/bin/systemctl ]] || fail "the clean root has a systemctl"
cat >"$root/usr/bin/deb-systemd-invoke" <<'SH'
#!/bin/sh
echo "$(basename "$0") $*" >>/run/quarlo-test/calls
pidfile=/run/quarlo-test/service.pid
running() { [ -s $pidfile ] && state=$(cut -d' ' -f3 "/proc/$(cat $pidfile)/stat" 2>/dev/null) && [ "$state" != Z ]; }
stop() { if running; then kill "$(cat $pidfile)"; while running; do sleep 0.1; done; fi; rm -f $pidfile; }
start() { running && return 0; setsid /usr/lib/quarlo/quarlo-service run </dev/null >>/run/quarlo-test/service.log 2>&1 & echo $! >$pidfile; }
for arg; do
  case "$arg" in start) start; exit 0 ;; stop) stop; exit 0 ;; restart) stop; start; exit 0 ;; esac
done
SH
chmod 755 "$root/usr/bin/deb-systemd-invoke"
cp "$root/usr/bin/deb-systemd-invoke" "$root/usr/bin/systemctl"
service_up
echo "$service" >"$root/run/quarlo-test/service.pid"
new_service() { [[ -s $root/run/quarlo-test/service.pid && $(cat "$root/run/quarlo-test/service.pid") != "$service" ]]; }
ask update >/dev/null
t0=$SECONDS; eventually 60 has_version 1.1.26+1004 || {
  echo "progress: $(ask upstate)"; cat "$work/service.log" "$work/backend.log" "$root/var/lib/quarlo/update/quarlo-setup.log"; fail "quarlo-setup did not install 1.1.26+1004"
}
say "installed after $((SECONDS - t0)) s"
eventually 20 new_service || fail "the upgrade did not restart the service"
wait "$service" 2>/dev/null || true
grep -qx 'deb-systemd-invoke restart quarlo.service' "$root/run/quarlo-test/calls" || fail "the postinst did not restart the unit"
# quarlo-setup starts the unit after apt returns, which can be a moment after the postinst's
# restart already brought the new service up.
setup_started_unit() { grep -qx 'systemctl start quarlo.service' "$root/run/quarlo-test/calls"; }
eventually 20 setup_started_unit || fail "quarlo-setup did not start the unit"
# The restarted service takes up the relaunch and serves again.
eventually 10 test ! -e "$root/var/lib/quarlo/update/relaunch" || fail "the new service did not take up the relaunch"
eventually 10 test -S "$root/run/quarlo/quarlo.sock" || fail "the new service has no channel"
answer=$(ask status)
[[ $answer == "{"* && $answer != *'"error"'* ]] || fail "the new service answers status with $answer"
ls "$root/tmp" | grep -q '^quarlo-setup\.' && fail "quarlo-setup left its folder behind"

say "remove keeps the state folder, purge leaves nothing"
apt_in_root remove quarlo >"$work/apt3.log" 2>&1 || { cat "$work/apt3.log"; fail "apt remove"; }
[[ -d $root/var/lib/quarlo && ! -e $root/usr/lib/quarlo/quarlo-service ]] || fail "remove: state folder gone or programs left"
grep -qx 'deb-systemd-invoke stop quarlo.service' "$root/run/quarlo-test/calls" || fail "the removal did not stop the unit"
[[ ! -s $root/run/quarlo-test/service.pid ]] || fail "the service runs on after the removal"
apt_in_root purge quarlo >"$work/apt4.log" 2>&1 || { cat "$work/apt4.log"; fail "apt purge"; }
rm -f "$root/usr/bin/deb-systemd-invoke" "$root/usr/bin/systemctl"
in_root dpkg-divert --local --rename --remove /usr/bin/deb-systemd-invoke >/dev/null
rm -rf "$root/run/systemd" "$root/run/quarlo-test"
apt_in_root autoremove --purge >"$work/apt5.log" 2>&1 || { cat "$work/apt5.log"; fail "apt autoremove"; }
rm -rf "$root/etc/ssl" "$root/tmp/"*
after=$(listing)
if [[ $before != "$after" ]]; then
  diff <(echo "$before") <(echo "$after") | head -n 40
  fail "the root's files differ after the purge"
fi
say "ok"
