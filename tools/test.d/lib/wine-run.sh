#!/usr/bin/env bash
# ctest's emulator for the Windows build: runs one program under Wine in the prefix the caller
# made (never the user's own ~/.wine), and ends with a line saying how the program exited, so
# a test's pass pattern can insist on a clean exit as well as on its output.
if [[ -z "${WINEPREFIX:-}" || ! -d "$WINEPREFIX/drive_c" ]]; then
  echo "wine-run: WINEPREFIX must name a prepared prefix of this test run (tools/test.d/windows.sh makes one)" >&2
  exit 1
fi
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# The code page of our users' machines, 1251, which Wine takes from the locale's language: a
# path that goes through it narrow misses a folder with a Cyrillic name. The locale is the
# prefix's own (windows.sh compiles it there), so the machine needs none installed; its UTF-8
# is what lets Wine spell Cyrillic names in the Unix file system.
# (Handed to wine alone: this shell would warn that it cannot load the locale itself.)
locale=()
if [[ -d "$WINEPREFIX/quarlo-locale/ru_RU.UTF-8" ]]; then
  locale=(LOCPATH="$WINEPREFIX/quarlo-locale" LC_ALL=ru_RU.UTF-8)
fi
# A case that needs a display (QUARLO_NEEDS_DISPLAY=1 in its test properties) is refused
# without one: windows.sh runs the whole prefix on an Xvfb of its own, as Wine's desktop takes
# its screen from whichever process starts it first.
if [[ "${QUARLO_NEEDS_DISPLAY:-}" == 1 && -z "${DISPLAY:-}" ]]; then
  echo "wine-run: this case needs a display: run the prefix's wineserver with DISPLAY set (windows.sh does)" >&2
  exit 1
fi
# The output goes through files: Wine's own processes (services.exe and the like), started by
# whichever program needs them first, inherit its standard handles and would hold ctest's
# pipe open long after the program ended.
out=$(mktemp)
err=$(mktemp)
env "${locale[@]}" wine "$@" </dev/null >"$out" 2>"$err"
status=$?
cat "$out"
cat "$err" >&2
rm -f "$out" "$err"
echo "wine-run: exit status $status" >&2
exit $status
