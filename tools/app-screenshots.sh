#!/usr/bin/env bash
# The app's pictures in docs/app: the home screen in both layouts in every connection state
# (the real QML offscreen, on a scripted tunnel), the settings and help pages in both widths
# with the invitation dialog, and the real runner under Xvfb before and
# after a connect with the tray menu open (the window's end-to-end test, root), and the
# connection check (root: its tests make namespaces).
#   tools/app-screenshots.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out="$root/docs/app"
mkdir -p "$out"
QUARLO_SCREENSHOT_DIR="$out" "$build/app/account/tests/account_home_screen_test" \
  --gtest_filter='HomeScreenTest.BothLayoutsRenderEveryState'
QUARLO_SCREENSHOT_DIR="$out" "$build/app/account/tests/account_settings_screen_test" \
  --gtest_filter='SettingsScreenTest.BothWidthsLayOutEveryPage'
if ((EUID == 0)); then
  bash "$root/tests/app/window_e2e_test.sh" "$build" "$out"
  # The connection check: offscreen in namespaces of its own, and opened from "stuck" under Xvfb.
  QUARLO_SCREENSHOT_DIR="$out" "$build/app/account/tests/account_check_screen_test" \
    --gtest_filter='CheckScreen.EverythingInOrder*:CheckScreen.NoNetworkAtAll'
  bash "$root/tests/app/check_e2e_test.sh" "$build" "$out"
else
  echo "app-screenshots: the runner's pictures need root (network namespaces); skipped" >&2
fi
ls -1 "$out"
