#!/usr/bin/env bash
# The portable modules compile for Windows with mingw-w64: proof that no platform header leaks
# into code above the platform layer. The Windows backends are compiled by their own stage.
set -euo pipefail
cd "$(dirname "$0")/../.."

source tools/test.d/lib/mingw.sh

mingw_require

# Sources above the platform layer, by module.
portable=(
  core/ipc/codec.cpp core/ipc/line_reader.cpp core/ipc/server.cpp core/ipc/client.cpp
  core/svc/service.cpp core/svc/guard.cpp core/svc/status_text.cpp core/svc/state.cpp
  core/svc/doubles.cpp core/svc/run.cpp
  core/svc/updater.cpp core/svc/release.cpp core/svc/download.cpp core/svc/relaunch.cpp
)
includes=(-Icore/base/include -Icore/platform/include -Icore/ipc/include -Icore/ipc -Icore/svc/include)

mingw_no_platform_headers 'unistd|fcntl|poll|pthread|dirent|windows|winsock2|ws2tcpip|signal|sys/[a-z_]+' \
  "${portable[@]}" core/base/include/quarlo/*.h core/ipc/include/ipc/*.h core/ipc/*.h core/svc/include/svc/*.h \
  core/platform/include/platform/local_channel.h core/platform/include/platform/state_files.h \
  core/platform/include/platform/https_client.h core/platform/include/platform/sha256.h \
  core/platform/include/platform/sessions.h || exit 1

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
mingw_compile "$out" "${includes[@]}" -- "${portable[@]}" || status=1
((status == 0)) && echo "windows build: ${#portable[@]} portable sources compile"

# The toolchain file as the Windows backend will use it: the control channel library.
dir="${BUILD_DIR:-build/ci}-mingw"
if cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQUARLO_WERROR=ON \
     -DQUARLO_TESTS=OFF -DQUARLO_BENCH=OFF -DQUARLO_SUBSYSTEMS="core/base;core/platform;core/ipc" >"$out/cmake.log" 2>&1 &&
   cmake --build "$dir" -j "$(nproc)" --target quarlo_ipc >>"$out/cmake.log" 2>&1; then
  echo "windows build: quarlo_ipc builds with cmake/mingw-w64.cmake"
else
  cat "$out/cmake.log"
  echo "windows build failed: quarlo_ipc with cmake/mingw-w64.cmake"
  status=1
fi
exit $status
