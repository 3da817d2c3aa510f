#!/usr/bin/env bash
# The portable modules compile for Windows with mingw-w64: proof that no platform header leaks
# into code above the platform layer. The Windows backends are compiled by their own stage.
set -euo pipefail
cd "$(dirname "$0")/../.."

cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || { echo "missing $cxx (package g++-mingw-w64-x86-64)"; exit 1; }

# Sources above the platform layer, by module.
portable=(
  core/ipc/codec.cpp core/ipc/line_reader.cpp core/ipc/server.cpp core/ipc/client.cpp
  core/svc/service.cpp core/svc/guard.cpp core/svc/status_text.cpp core/svc/state.cpp
  core/svc/doubles.cpp core/svc/run.cpp
)
includes=(-Icore/base/include -Icore/platform/include -Icore/ipc/include -Icore/ipc -Icore/svc/include)

# mingw ships a few POSIX headers (unistd.h, sys/stat.h, pthread.h), so the compiler alone would
# let them through; portable code must not use them either.
leaks=$(grep -nE '^\s*#\s*include\s*<(unistd|fcntl|poll|pthread|dirent|windows|winsock2|ws2tcpip|signal|sys/[a-z_]+)\.h>' \
  "${portable[@]}" core/base/include/quarlo/*.h core/ipc/include/ipc/*.h core/ipc/*.h core/svc/include/svc/*.h \
  core/platform/include/platform/local_channel.h core/platform/include/platform/state_files.h || true)
if [[ -n "$leaks" ]]; then
  echo "platform headers in portable code:"
  echo "$leaks"
  exit 1
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# nlohmann/json is header-only: the build machine's copy serves, through a folder that holds
# nothing else (the host's own C headers must stay out of the Windows build).
json_hpp=$(find /usr/include -path '*nlohmann/json.hpp' | head -n1)
[[ -n "$json_hpp" ]] || { echo "missing nlohmann/json.hpp (package nlohmann-json3-dev)"; exit 1; }
json_dir="$out/json-include"
mkdir -p "$json_dir"
ln -s "$(dirname "$json_hpp")" "$json_dir/nlohmann"
pids=()
for src in "${portable[@]}"; do
  obj="$out/$(echo "$src" | tr / _).o"
  "$cxx" -std=c++20 -Wall -Wextra -Werror -O1 "${includes[@]}" -isystem "$json_dir" -c "$src" -o "$obj" \
    >"$obj.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "windows build failed: ${portable[$i]}"
    cat "$out/$(echo "${portable[$i]}" | tr / _).o.log"
    status=1
  fi
done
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
