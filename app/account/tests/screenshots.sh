#!/usr/bin/env bash
# Renders the sign-in screen's pictures into docs/app/: the three tabs (QR code shown, code
# sent, invitation hint) in a wide and a narrow window, offscreen.
#   app/account/tests/screenshots.sh [BUILD_DIR]      (default build)
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=${1:-build}
out=docs/app
mkdir -p "$out"
QUARLO_SCREENSHOTS="$PWD/$out" "$build/app/account/tests/account_signin_screen_test" --gtest_filter='WideAndNarrow/Layout.*'
ls -l "$out"/signin-*.png
