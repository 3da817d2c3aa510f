#!/usr/bin/env bash
# The Windows installer under Wine, in a prefix of its own: quarlo-setup.exe with the updater's
# silent switches installs the files, registers and starts the service (it answers "status" on
# its pipe) and lists the product among the installed programs; a newer installer run as the
# service's updater runs it (/FROMSVC=1) replaces the files while the service is stopped and
# leaves it running; the uninstaller removes the service, the files and the listing. The
# adapter driver's DLL is the test double (packaging/windows/adapter_double.c).
#   BUILD_DIR=build/x   the Linux build folder; the Windows one is BUILD_DIR-mingw
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/test.d/lib/mingw.sh
mingw_require
command -v wine >/dev/null || { echo "missing wine (packages wine, wine64)"; exit 1; }
command -v makensis >/dev/null || { echo "missing makensis (package nsis)"; exit 1; }

build=${BUILD_DIR:-build/ci}
scratch=$(mktemp -d)
cleanup() {
  [[ -n "${WINEPREFIX:-}" ]] && wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
say() { echo "windows-installer: $*"; }
fail() { say "FAIL: $*"; exit 1; }
eventually() { # seconds, command...
  local until=$((SECONDS + $1)); shift
  until "$@"; do ((SECONDS < until)) || return 1; sleep 0.25; done
}

# The cross build as the Windows stage configures it (this stage may run first), so both
# share the folder; only what the installers and this test need is built here.
mingw="$build-mingw"
if [[ ! -f "$mingw/CMakeCache.txt" ]]; then
  cmake -S . -B "$mingw" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DQUARLO_WERROR=ON -DQUARLO_BENCH=OFF -DQUARLO_TESTS=ON \
    -DQUARLO_SUBSYSTEMS= >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "the cross build's configure"; }
fi
cmake --build "$mingw" -j "${JOBS:-$(nproc)}" --target quarlo-service kiv pipe_client >"$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.log"; fail "the cross build"; }
mkdir "$scratch/adapter"
x86_64-w64-mingw32-gcc -shared -O2 -Wall -Wextra -Werror -o "$scratch/adapter/wintun.dll" packaging/windows/adapter_double.c
export QUARLO_ADAPTER_DLL="$scratch/adapter/wintun.dll"
first=$(tools/package.sh windows "$build" 2>"$scratch/package.log") || { cat "$scratch/package.log"; fail "tools/package.sh windows"; }
cp "$first" "$scratch/setup-1.exe"
next=$(PACKAGE_VERSION=1.1.25+1003 tools/package.sh windows "$build" 2>>"$scratch/package.log") || { cat "$scratch/package.log"; fail "the next installer"; }
cp "$next" "$scratch/setup-2.exe"
bin="$mingw/bin"

# The prefix as the Windows stage makes it: its own folder, no display, Wine's own server let
# go once the prefix is made, then one kept up for the run.
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" TMPDIR="$scratch/tmp"
mkdir -p "$TMPDIR"
unset DISPLAY WAYLAND_DISPLAY
{ wineboot -i && wineserver -w; } >"$scratch/wineboot.log" 2>&1 || { cat "$scratch/wineboot.log"; fail "wineboot"; }
wineserver -p
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1

folder="$WINEPREFIX/drive_c/Program Files/Quarlo"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quarlo'
# The service's answer to "status": a JSON object without an error (a stopped tunnel has no stats).
status_answers() {
  local answer
  answer=$(wine "$bin/pipe_client.exe" '{"cmd":"status"}' '\\.\pipe\quarlo' 2>/dev/null) || return 1
  [[ $answer == "{"* && $answer != *'"error"'* ]]
}
listed_version() { wine reg query "$key" /v DisplayVersion 2>/dev/null | tr -d '\r' | awk '/DisplayVersion/ { print $NF }'; }
# The host's process of the installed service program in this prefix (Wine's sc has no queryex).
service_pid() {
  local p
  for p in $(pgrep -f 'Quarlo.quarlo-service\.exe' || true); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && { echo "$p"; return 0; }
  done
  return 0
}

say "install with the updater's switches"; trap "cleanup" EXIT
wine "$scratch/setup-1.exe" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP- >"$scratch/setup-1.log" 2>&1 ||
  { cat "$scratch/setup-1.log"; fail "the installer failed"; }

for f in quarlo-service.exe kiv.dll libgcrypt-20.dll libgpg-error-0.dll wintun.dll uninstall.exe; do [[ -f $folder/$f ]] || fail "$f is not installed"; done
cmp -s "$folder/quarlo-service.exe" "$bin/quarlo-service.exe" || fail "the installed service program is not the build's"
eventually 20 status_answers || fail "the service does not answer status on its pipe"
[[ $(listed_version) == 1.1.24+1002 ]] || fail "not listed among installed programs (version '$(listed_version)')"

say "a newer installer from the service's updater"
before=$(stat -c %Z "$folder/quarlo-service.exe")
old_pid=$(service_pid)
sleep 1  # the change time counts in seconds
wine "$scratch/setup-2.exe" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP- /FROMSVC=1 >"$scratch/setup-2.log" 2>&1 ||
  { cat "$scratch/setup-2.log"; fail "the newer installer failed"; }
[[ $(stat -c %Z "$folder/quarlo-service.exe") != "$before" ]] || fail "the service program was not replaced"
[[ $(listed_version) == 1.1.25+1003 ]] || fail "the listing did not move to 1.1.25+1003"
eventually 20 status_answers || fail "the service is not running again"
[[ -n $old_pid && $(service_pid) != "$old_pid" ]] || fail "the service was not stopped and started again (pid $old_pid)"

say "uninstall"
wine "$folder/uninstall.exe" /S >"$scratch/uninstall.log" 2>&1 || { cat "$scratch/uninstall.log"; fail "the uninstaller failed"; }
# The uninstaller runs from a copy of itself in the temporary folder and returns at once.
eventually 30 test ! -e "$folder" || { ls -la "$folder"; fail "the program folder is left"; }
eventually 10 bash -c "! wine sc query quarlo >/dev/null 2>&1" || fail "the service is still registered"
wine reg query "$key" >/dev/null 2>&1 && fail "the product is still listed"
status_answers && fail "something still answers on the pipe"
say "ok"
