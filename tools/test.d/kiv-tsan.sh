#!/usr/bin/env bash
# The bridge library under ThreadSanitizer: builds only what its tests need and runs them,
# the sixteen-thread test included. Any reported race fails the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir="${BUILD_DIR:-build/ci}-kiv-tsan"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DQUARLO_WERROR=ON -DQUARLO_TSAN=ON \
  -DQUARLO_BENCH=OFF -DQUARLO_SUBSYSTEMS="core/base;core/platform;core/ipc;core/kiv" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target kiv_test
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" "$dir/core/kiv/tests/kiv_test"
