#!/usr/bin/env bash
# The bridge library and the service program's commands are portable: they compile for Windows
# with mingw-w64 and include no platform header (the service manager is reached only through
# platform/service_manager.h and platform/service_host.h).
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/test.d/lib/mingw.sh

mingw_require
sources=(core/kiv/call.cpp core/kiv/exports.cpp core/kiv/last_error.cpp core/kiv/start_service.cpp
         core/svc/install.cpp core/svc/managed.cpp core/svc/main.cpp)
headers=(core/kiv/*.h core/kiv/include/kiv/kiv.h core/svc/include/svc/install.h core/svc/include/svc/managed.h
         core/platform/include/platform/service_manager.h core/platform/include/platform/service_host.h)

mingw_no_platform_headers 'unistd|fcntl|poll|pthread|dirent|dlfcn|windows|winsvc|signal|systemd/[a-z-]+|sys/[a-z_]+' \
  "${sources[@]}" "${headers[@]}" || exit 1

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
mingw_compile "$out" -Icore/base/include -Icore/platform/include -Icore/ipc/include -Icore/svc/include \
  -Icore/kiv/include -- "${sources[@]}" || status=1
((status == 0)) && echo "kiv and service commands: ${#sources[@]} portable sources compile for Windows"
exit $status
