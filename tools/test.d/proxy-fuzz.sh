#!/usr/bin/env bash
# A short fuzz smoke run of what the fallback channel reads from outside: the record the app
# sends, the server's VLESS responses and UDP frames, the adapter's packets and the bytes
# sniffing reads (seconds each, not minutes). Skipped when clang's libFuzzer runtime is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "proxy-fuzz: clang or libFuzzer runtime missing, skipped"
  exit 0
fi
dir=${FUZZ_BUILD_DIR:-build/proxy-fuzz}
targets=(proxy_fuzz_vless proxy_fuzz_packet tunnel_fuzz_fb_record)
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DQUARLO_FUZZ=ON -DQUARLO_TESTS=OFF -DQUARLO_BENCH=OFF \
  -DQUARLO_WERROR=ON -DQUARLO_SUBSYSTEMS="core/base;core/platform;core/proxy;core/tunnel" >/dev/null
cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"
seconds=${FUZZ_SECONDS:-15}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in "${targets[@]}"; do
  bin=$(find "$dir" -name "$target" -type f -perm -u+x | head -1)
  mkdir -p "$work/$target"
  echo "== $target for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" "$work/$target" \
      >"$work/$target.log" 2>&1; then
    tail -40 "$work/$target.log"
    exit 1
  fi
  tail -3 "$work/$target.log"
done
