#!/usr/bin/env bash
# The demo: the system as far as it exists, on this machine, in network namespaces of its own
# (tools/demo/env.sh draws them). devbackend gives the tunnel parameters of a quarlo-wg peer,
# quarlo-service runs in the client namespace, and then either
#   - headless (the default without a display): quarlo-demo, the app's core objects, signs
#     in, syncs the account, connects through libkiv.so, prints the status once a second and
#     pings the host through the tunnel; or
#   - with the window (a display, or --window under an Xvfb of its own): quarlo-demo signs in
#     through the messenger into the keychain of a private desktop session and the runner
#     quarlo starts in the client namespace on that session, at the home screen, with its
#     tray icon; the big button connects.
# Everything is taken down again on exit, Ctrl-C and failure.
#
#   tools/demo.sh [--seconds N] [--gallery] [--window | --headless]
#   BUILD_DIR=build/x tools/demo.sh     another build folder (default build/demo)
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: tools/demo.sh [--seconds N] [--gallery] [--window | --headless]
  --seconds N   end after N seconds (headless: N seconds connected)
  --gallery     also render the look's gallery offscreen into a PNG (the path is printed)
  --window      the app's window: on $DISPLAY when set, else on an Xvfb of its own
                (xdotool, import and a VNC viewer of your own can look at it)
  --headless    the app's core without a window, even with a display
Needs root (it makes network namespaces). Builds what is missing in $BUILD_DIR (build/demo).
Without either switch the window comes when $DISPLAY is set.
USAGE
}

seconds=""
gallery=0
mode=""
while (($#)); do
  case "$1" in
    --seconds)
      [[ $# -ge 2 && "$2" =~ ^[1-9][0-9]*$ ]] || { echo "demo: --seconds wants a positive number" >&2; exit 2; }
      seconds=$2; shift 2 ;;
    --gallery) gallery=1; shift ;;
    --window) mode=window; shift ;;
    --headless) mode=headless; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
if [[ -z "$mode" ]]; then
  if [[ -n "${DISPLAY:-}" ]]; then mode=window; else mode=headless; fi
fi
if ((EUID != 0)); then
  echo "demo: needs root (network namespaces, TUN devices, nftables)" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-build/demo}
[[ "$build" = /* ]] || build="$root/$build"
# shellcheck source=tools/demo/env.sh
source "$root/tools/demo/env.sh"
env_init
gallery_bin="$build/tools/gallery/quarlo-gallery"
host_display=${DISPLAY:-}

ensure_built() {
  local targets=(quarlo-service kiv quarlo-wg devbackend quarlo-demo) files missing=0 f
  files=("$service_bin" "$wg_bin" "$backend_bin" "$driver_bin" "$kiv_lib")
  if [[ $mode == window ]]; then targets+=(quarlo); files+=("$runner_bin"); fi
  if ((gallery)); then targets+=(quarlo-gallery); files+=("$gallery_bin"); fi
  for f in "${files[@]}"; do [[ -x "$f" ]] || missing=1; done
  ((missing)) || return 0
  echo "demo: building ${targets[*]} in $build"
  if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
}
ensure_built

driver_pid=""
cleanup() {
  [[ -n "$driver_pid" ]] && env_stop_pid "$driver_pid" 30
  env_cleanup
  echo "demo: cleaned up"
}
trap cleanup EXIT
trap 'echo "demo: failed: line $LINENO: $BASH_COMMAND" >&2' ERR
trap 'exit 130' INT
trap 'exit 143' TERM

env_network_up
env_peer_up
# The app's window runs in the client namespace and reaches the backend on its loopback.
if [[ $mode == window ]]; then env_backend_up "$ns_client"; else env_backend_up ""; fi
env_service_up

if ((gallery)); then
  shot=$(mktemp /tmp/quarlo-gallery.XXXXXX.png)
  QT_QPA_PLATFORM=offscreen setsid "$gallery_bin" --screenshot "$shot" > "$work/gallery.log" 2>&1 &
  pids+=($!)
  echo "demo: started quarlo-gallery pid ${pids[-1]}, screenshot $shot"
fi

if [[ $mode == window ]]; then
  env_check_up
  env_desktop_up "$host_display"
  env_sign_in
  env_runner_start
  echo "demo: the app's window is on $DISPLAY; ping 10.60.0.2 from $ns_client goes through the tunnel once connected"
  [[ -z "$seconds" ]] && echo "demo: Ctrl-C ends the demo (the tunnel, if up, goes with the namespaces)"
  end=$((SECONDS + ${seconds:-999999}))
  while ((SECONDS < end)); do
    kill -0 "$runner_pid" 2>/dev/null || { echo "demo: quarlo ended"; break; }
    sleep 0.5
  done
  if [[ -s "$work/runner.log" ]]; then echo "--- quarlo's output"; cat "$work/runner.log"; fi
  echo "demo: done"
  exit 0
fi

driver_args=(--backend "$backend" --ca "$backend_pem" --backend-log "$work/backend.log"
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
((status == 0)) || env_fail "quarlo-demo ended with status $status"
if ((gallery)); then
  if [[ -s "$shot" ]]; then echo "demo: gallery screenshot $shot"
  else echo "demo: the gallery wrote no screenshot (see its output above)"; cat "$work/gallery.log"; fi
fi
echo "demo: done"
