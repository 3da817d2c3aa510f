#!/usr/bin/env bash
# A short run of every libFuzzer target (seconds, not minutes). Each starts from its seed corpus
# in the tree, so the regression cases of earlier findings run every time; a finding fails the
# stage and its input is kept in the build folder's fuzz-findings/.
#   FUZZ_SECONDS=N   every target runs N seconds instead of its own share
#   FUZZ_ONLY=REGEX  only the targets whose names match
#   FUZZ_BUILD_DIR   the build folder (build/fuzz)
#   FUZZ_SUBSYSTEMS  only these folders, as QUARLO_SUBSYSTEMS (default: all)
#   FUZZ_RSS_MB, FUZZ_MALLOC_MB  the process's and one allocation's limits (2048, 512)
# Skipped when clang's libFuzzer runtime is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzz: clang or libFuzzer runtime missing, skipped"
  exit 0
fi
dir=${FUZZ_BUILD_DIR:-build/fuzz}
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DQUARLO_FUZZ=ON -DQUARLO_TESTS=OFF -DQUARLO_BENCH=OFF \
  -DQUARLO_WERROR=ON -DQUARLO_SUBSYSTEMS="${FUZZ_SUBSYSTEMS:-}" >/dev/null
cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target quarlo_fuzz_all
# Memory stays bounded on long runs: the address sanitizer's quarantine of freed blocks is kept
# small and its free pages go back to the system, so what grows over a million inputs is not
# counted against the run's limit; one allocation above malloc_limit_mb is a finding (no
# reader of outside bytes needs that much), and the whole process stays under rss_limit_mb.
export ASAN_OPTIONS="quarantine_size_mb=32:thread_local_quarantine_size_kb=256:allocator_release_to_os_interval_ms=1000:malloc_context_size=10${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
limits=(-rss_limit_mb="${FUZZ_RSS_MB:-2048}" -malloc_limit_mb="${FUZZ_MALLOC_MB:-512}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
while read -r name binary corpus seconds; do
  [[ -n "${FUZZ_ONLY:-}" && ! $name =~ ${FUZZ_ONLY} ]] && continue
  seconds=${FUZZ_SECONDS:-$seconds}
  # New inputs go to the first folder, a scratch one: the corpus in the tree stays as it is.
  folders=("$work/$name")
  [[ $corpus != - ]] && folders+=("$corpus")
  mkdir -p "$work/$name"
  echo "== $name for ${seconds}s"
  if "$binary" -max_total_time="$seconds" "${limits[@]}" -print_final_stats=1 -print_funcs=0 \
      -artifact_prefix="$work/$name-" "${folders[@]}" >"$work/$name.log" 2>&1; then
    grep -E 'DONE|stat::number_of_executed_units|stat::average_exec_per_sec' "$work/$name.log" || true
  else
    status=1
    tail -n 40 "$work/$name.log"
    mkdir -p "$dir/fuzz-findings"
    for found in "$work/$name"-*; do
      [[ -e $found ]] && cp "$found" "$dir/fuzz-findings/" && echo "fuzz: input kept in $dir/fuzz-findings/$(basename "$found")"
    done
  fi
done <"$dir/fuzz-targets.txt"
exit $status
