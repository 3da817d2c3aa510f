#!/usr/bin/env bash
# The bridge library and the service program's commands are portable: they compile for Windows
# with mingw-w64 and include no platform header (the service manager is reached only through
# platform/service_manager.h and platform/service_host.h).
set -euo pipefail
cd "$(dirname "$0")/../.."

cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || { echo "missing $cxx (package g++-mingw-w64-x86-64)"; exit 1; }
sources=(core/kiv/call.cpp core/kiv/exports.cpp core/kiv/last_error.cpp core/kiv/start_service.cpp
         core/svc/install.cpp core/svc/managed.cpp core/svc/main.cpp)
headers=(core/kiv/*.h core/kiv/include/kiv/kiv.h core/svc/include/svc/install.h core/svc/include/svc/managed.h
         core/platform/include/platform/service_manager.h core/platform/include/platform/service_host.h)

leaks=$(grep -nE '^\s*#\s*include\s*<(unistd|fcntl|poll|pthread|dirent|dlfcn|windows|winsvc|signal|systemd/[a-z-]+|sys/[a-z_]+)\.h>' \
  "${sources[@]}" "${headers[@]}" || true)
if [[ -n "$leaks" ]]; then
  echo "platform headers in portable code:"
  echo "$leaks"
  exit 1
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
json_hpp=$(find /usr/include -path '*nlohmann/json.hpp' | head -n1)
mkdir -p "$out/json"
ln -s "$(dirname "$json_hpp")" "$out/json/nlohmann"
status=0
for src in "${sources[@]}"; do
  if ! "$cxx" -std=c++20 -Wall -Wextra -Werror -O1 -Icore/base/include -Icore/platform/include -Icore/ipc/include \
       -Icore/svc/include -Icore/kiv/include -isystem "$out/json" -c "$src" -o "$out/x.o"; then
    echo "windows build failed: $src"
    status=1
  fi
done
((status == 0)) && echo "kiv and service commands: ${#sources[@]} portable sources compile for Windows"
exit $status
