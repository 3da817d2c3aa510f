# Sourced by the Windows stage in tools/test.d: the cross compiler and the check that portable
# code names no platform header. Kept out of tools/test.d/*.sh so tools/test.sh does not run it
# as a stage of its own.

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
