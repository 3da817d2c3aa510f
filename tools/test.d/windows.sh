#!/usr/bin/env bash
# The Windows build: portable code names no platform header; everything the Windows build has
# (the service program, kiv.dll, their tests) is cross-compiled with mingw-w64; and every test
# case runs under Wine, in one prefix made for this run in a temporary folder, with one
# wineserver kept up across the cases.
#   BUILD_DIR=build/x   the Linux build folder; the Windows one is BUILD_DIR-mingw
#   JOBS=N              parallel compiles and test cases (default: the machine's cores)
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/test.d/lib/mingw.sh

mingw_require
command -v wine >/dev/null || { echo "missing wine (packages wine, wine64)"; exit 1; }
jobs=${JOBS:-$(nproc)}

# Code above the platform layer, and the interfaces it reaches the platform through. mingw
# ships a few POSIX headers, so the compiler alone would let them through.
portable=(core/ipc/*.cpp core/ipc/*.h core/ipc/include/ipc/*.h core/base/include/quarlo/*.h
          core/svc/service.cpp core/svc/guard.cpp core/svc/status_text.cpp core/svc/state.cpp core/svc/doubles.cpp
          core/svc/updater.cpp core/svc/release.cpp core/svc/download.cpp core/svc/relaunch.cpp
          core/svc/run.cpp core/svc/install.cpp core/svc/managed.cpp core/svc/main.cpp core/svc/wiring.cpp
          core/svc/include/svc/*.h
          core/kiv/*.cpp core/kiv/*.h core/kiv/include/kiv/kiv.h
          core/platform/include/platform/*.h core/platform/ip.cpp core/platform/wfp_filters.cpp
          core/wg/src/hchacha20.cpp core/wg/src/hchacha20.h core/wg/src/coalesce.h core/wg/tests/coalesce_test.cpp
          core/wg/src/crypto_common.cpp core/wg/src/crypto_backend.h core/wg/tests/engine_kit.h core/kiv/tests/kiv_exports.h)
mingw_no_platform_headers 'unistd|fcntl|poll|pthread|dirent|dlfcn|windows|winsock2|ws2tcpip|winsvc|signal|systemd/[a-z-]+|sys/[a-z_]+' \
  "${portable[@]}" || exit 1
echo "windows: ${#portable[@]} portable files name no platform header"

dir="${BUILD_DIR:-build/ci}-mingw"
log=$(mktemp)
scratch=$(mktemp -d)
xvfb=""
cleanup() {
  [[ -n "${WINEPREFIX:-}" ]] && wineserver -k 2>/dev/null || true
  [[ -n "$xvfb" ]] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$scratch" "$log"
}
trap cleanup EXIT

# -O2 without debug information: small programs that link quickly (GCC 12 at -O3 warns falsely
# inside std::string). Tests and folders are named, as a folder of an older stage may hold others.
if ! { cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
         -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DQUARLO_WERROR=ON -DQUARLO_BENCH=OFF -DQUARLO_TESTS=ON \
         -DQUARLO_SUBSYSTEMS= &&
       cmake --build "$dir" -j "$jobs"; } >"$log" 2>&1; then
  cat "$log"
  echo "windows: the cross build failed"
  exit 1
fi
echo "windows: cross build done ($dir/bin)"

# The prefix: the user's own ~/.wine is never touched. The prefix is made by a wineserver of its own, which is let go (Wine's service
# manager started while the prefix was still being made cannot start services); then one
# wineserver is kept up across the cases with Wine's own processes, the service manager among
# them, as a cold start costs each case half a second.
# Wine keeps its server's socket folder under TMPDIR: in the scratch folder it goes with the run.
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" TMPDIR="$scratch/tmp"
mkdir -p "$TMPDIR"
unset WAYLAND_DISPLAY
# The prefix runs on an Xvfb of its own, for the runner's window cases: Wine's desktop takes
# its screen from the process that starts it, so every case shares it. A crash never waits
# on a dialog (ShowCrashDialog=0 below). The server picks a free display number and writes it
# to the file once it listens.
command -v Xvfb >/dev/null || { echo "missing Xvfb (package xvfb)"; exit 1; }
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$scratch/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [[ -s "$scratch/display" ]] && break; sleep 0.1; done
[[ -s "$scratch/display" ]] || { echo "windows: Xvfb did not start"; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' <"$scratch/display")"
{ wineboot -i && wineserver -w; } >"$log" 2>&1 || { cat "$log"; echo "windows: wineboot failed"; exit 1; }
wineserver -p
# The Russian locale the cases run under (wine-run.sh), compiled into the prefix.
{ mkdir -p "$WINEPREFIX/quarlo-locale" && localedef -i ru_RU -f UTF-8 "$WINEPREFIX/quarlo-locale/ru_RU.UTF-8"; } >"$log" 2>&1 ||
  { cat "$log"; echo "windows: localedef ru_RU.UTF-8 failed (package locales)"; exit 1; }
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
# A 150 % display for the runner's window cases: 144 DPI, which Wine takes from LogPixels.
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1

status=0
(cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 300) || status=1
exit $status
