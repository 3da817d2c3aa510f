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
#     tray icon; the big button connects. devbackend then listens at the build's primary
#     host inside the client namespace, so the app and the service's updater reach it as a
#     release reaches the real one, and "Обновить" runs the test installer.
# Everything is taken down again on exit, Ctrl-C and failure.
#
#   tools/demo.sh [--seconds N] [--gallery] [--window | --headless] [--signed-out]
#   BUILD_DIR=build/x tools/demo.sh     another build folder (default build/demo)
#   JOBS=N tools/demo.sh                build jobs (default: all cores)
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: tools/demo.sh [--seconds N] [--gallery] [--window | --headless] [--signed-out]
  --seconds N   end after N seconds (headless: N seconds connected)
  --gallery     also render the look's gallery offscreen into a PNG (the path is printed)
  --window      the app's window: on $DISPLAY when set, else on an Xvfb of its own
                (the VNC command to watch it is printed)
  --headless    the app's core without a window, even with a display
  --signed-out  the window starts at the sign-in screen; the messenger's confirmation
                comes by itself a moment after the app asks for it
Needs root (it makes network namespaces). Builds what changed in $BUILD_DIR (build/demo)
first, with $JOBS jobs. Without either switch the window comes when $DISPLAY is set.
"Выход" in the tray ends quarlo, not the demo: the printed start-quarlo command starts it
again in the demo's world. Ctrl-C ends the demo.
USAGE
}

seconds=""
gallery=0
mode=""
signed_out=0
while (($#)); do
  case "$1" in
    --seconds)
      [[ $# -ge 2 && "$2" =~ ^[1-9][0-9]*$ ]] || { echo "demo: --seconds wants a positive number" >&2; exit 2; }
      seconds=$2; shift 2 ;;
    --gallery) gallery=1; shift ;;
    --window) mode=window; shift ;;
    --headless) mode=headless; shift ;;
    --signed-out) signed_out=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
if [[ -z "$mode" ]]; then
  if [[ -n "${DISPLAY:-}" ]]; then mode=window; else mode=headless; fi
fi
if ((signed_out)) && [[ $mode != window ]]; then
  echo "demo: --signed-out shows the sign-in screen, so it needs the window (--window)" >&2
  exit 2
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

# Every start builds what changed since the last one (ninja does nothing when all is current),
# so the demo never runs programs older than the sources.
ensure_built() {
  local targets=(quarlo-service kiv quarlo-wg devbackend quarlo-demo)
  if [[ $mode == window ]]; then targets+=(quarlo quarlo-test-installer); fi
  if ((gallery)); then targets+=(quarlo-gallery); fi
  if [[ ! -f "$build/CMakeCache.txt" ]]; then
    echo "demo: configuring $build"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  echo "demo: building ${targets[*]} in $build"
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "${targets[@]}" | { grep -v '^ninja: no work to do' || true; }
  ((PIPESTATUS[0] == 0)) || { echo "demo: the build failed" >&2; exit 1; }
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
installer_bin="$build/tools/test-installer/quarlo-test-installer"
# The app's window and the service's updater reach the backend in the client namespace, at the
# build's own address; the headless driver reaches it on the host's loopback.
if [[ $mode == window ]]; then env_backend_at_primary --installer "$installer_bin"; else env_backend_up ""; fi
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
  [[ -z "$host_display" ]] && env_vnc_up
  if ((signed_out)); then
    env_confirming_user_up 2
    echo "demo: signed out: the app shows the sign-in screen; the messenger's confirmation comes by itself"
  else
    env_sign_in
  fi
  env_runner_start
  echo "demo: the app's window is on $DISPLAY; ping 10.60.0.2 from $ns_client goes through the tunnel once connected"
  echo "demo: quarlo again after \"Выход\": sudo $work/start-quarlo"
  [[ -z "$seconds" ]] && echo "demo: Ctrl-C ends the demo (the tunnel, if up, goes with the namespaces)"
  runner_real=$(readlink -f "$runner_bin")
  runner_in_namespace() {
    local p
    for p in $(ip netns pids "$ns_client" 2>/dev/null); do
      [[ $(readlink "/proc/$p/exe" 2>/dev/null) == "$runner_real" ]] && { echo "$p"; return 0; }
    done
    return 0
  }
  end=$((SECONDS + ${seconds:-999999}))
  running=1 installs=0
  while ((SECONDS < end)); do
    if ((running)) && ! kill -0 "$runner_pid" 2>/dev/null; then
      running=0
      echo "demo: quarlo ended; the service and the tunnel stay as they are. Start it again: sudo $work/start-quarlo"
    fi
    # A quarlo started again by hand is the app from here on.
    if ((!running)) && runner_pid=$(runner_in_namespace) && [[ -n $runner_pid ]]; then
      running=1
      echo "demo: quarlo started again, pid $runner_pid"
    fi
    shopt -s nullglob
    runs=("$work"/installer-runs/*.json)
    shopt -u nullglob
    if ((${#runs[@]} > installs)); then
      installs=${#runs[@]}
      echo "demo: the service ran the test installer: $(python3 -c 'import json,sys; print(" ".join(json.load(open(sys.argv[1]))["argv"]))' "${runs[-1]}")"
    fi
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
