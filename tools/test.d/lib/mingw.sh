# Sourced by the Windows stages in tools/test.d: the cross compiler, the check that portable code
# names no platform header, and a compile of each portable source. Kept out of tools/test.d/*.sh
# so tools/test.sh does not run it as a stage of its own.

mingw_cxx=x86_64-w64-mingw32-g++-posix

mingw_require() {
  command -v "$mingw_cxx" >/dev/null || { echo "missing $mingw_cxx (package g++-mingw-w64-x86-64)"; exit 1; }
}

# mingw_no_platform_headers 'unistd|fcntl|...' FILE...
# mingw ships a few POSIX headers (unistd.h, sys/stat.h, pthread.h), so the compiler alone would
# let them through; portable code must not use them either.
mingw_no_platform_headers() {
  local names=$1 leaks
  shift
  leaks=$(grep -nE "^\s*#\s*include\s*<($names)\.h>" "$@" || true)
  if [[ -n "$leaks" ]]; then
    echo "platform headers in portable code:"
    echo "$leaks"
    return 1
  fi
}

# mingw_compile OUT_DIR -I... -- SOURCE...
# Compiles every source on its own, in parallel, into OUT_DIR; names each one that fails, with
# the compiler's output. nlohmann/json is header-only: the build machine's copy serves, through
# a folder that holds nothing else (the host's own C headers must stay out of the Windows build).
mingw_compile() {
  local out=$1 includes=() sources=() pids=() status=0 i obj json_hpp json_dir
  shift
  while [[ $# -gt 0 && $1 != -- ]]; do includes+=("$1"); shift; done
  shift
  sources=("$@")
  json_hpp=$(find /usr/include -path '*nlohmann/json.hpp' | head -n1)
  [[ -n "$json_hpp" ]] || { echo "missing nlohmann/json.hpp (package nlohmann-json3-dev)"; return 1; }
  json_dir="$out/json-include"
  mkdir -p "$json_dir"
  ln -sfn "$(dirname "$json_hpp")" "$json_dir/nlohmann"
  for i in "${!sources[@]}"; do
    obj="$out/$(echo "${sources[$i]}" | tr / _).o"
    "$mingw_cxx" -std=c++20 -Wall -Wextra -Werror -O1 "${includes[@]}" -isystem "$json_dir" -c "${sources[$i]}" \
      -o "$obj" >"$obj.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      echo "windows build failed: ${sources[$i]}"
      cat "$out/$(echo "${sources[$i]}" | tr / _).o.log"
      status=1
    fi
  done
  return $status
}
