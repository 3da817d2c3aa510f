#!/usr/bin/env bash
# A short fuzz smoke run of the device's receive path, configuration protocol and offload split
# and join (seconds, not minutes). Skipped when clang's libFuzzer runtime is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "wg-fuzz: clang or libFuzzer runtime missing, skipped"
  exit 0
fi
dir=${FUZZ_BUILD_DIR:-build/wg-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DQUARLO_FUZZ=ON -DQUARLO_TESTS=OFF -DQUARLO_BENCH=OFF \
  -DQUARLO_WERROR=ON -DQUARLO_SUBSYSTEMS="core/base;core/wg" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target wg_fuzz_datagram wg_fuzz_config wg_fuzz_offload
seconds=${FUZZ_SECONDS:-15}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in wg_fuzz_datagram wg_fuzz_config wg_fuzz_offload; do
  mkdir -p "$work/$target"
  echo "== $target for ${seconds}s"
  "$dir/core/wg/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" "$work/$target" 2>&1 | tail -3
done
