#!/usr/bin/env bash
# Builds the installable packages from the tree.
#   tools/package.sh deb [BUILD_DIR]      the Debian package      -> BUILD_DIR/packages/quarlo_VERSION_amd64.deb
#   tools/package.sh setup [BUILD_DIR]    the Linux installer     -> BUILD_DIR/packages/quarlo-setup
#   tools/package.sh windows [BUILD_DIR]  the Windows installer   -> BUILD_DIR-mingw/packages/quarlo-setup.exe
#                                         (QUARLO_ADAPTER_DLL=FILE: the adapter driver's DLL, a build input)
# BUILD_DIR (default build/package) is configured as a release-like build when it has no cache
# yet; an existing build folder (the CI's) is used as it is. The version is QUARLO_VERSION and
# QUARLO_BUILD_NUMBER of that build; PACKAGE_VERSION=V+B overrides the package's own version
# (the tests make a "next" package from the same programs with it).
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-}
build=${2:-${BUILD_DIR:-build/package}}
jobs=${JOBS:-$(nproc)}

say() { echo "package: $*" >&2; }
die() { say "$*"; exit 1; }

configure_linux() {
  if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARLO_WERROR=ON \
      -DQUARLO_TESTS=OFF -DQUARLO_BENCH=OFF >/dev/null
  fi
}

cache_value() { # build dir, name
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}

package_version() {
  if [[ -n "${PACKAGE_VERSION:-}" ]]; then
    [[ $PACKAGE_VERSION =~ ^[0-9][0-9.]*\+[0-9]+$ ]] || die "PACKAGE_VERSION must read VERSION+BUILD, not '$PACKAGE_VERSION'"
    echo "$PACKAGE_VERSION"
  else
    echo "$(cache_value "$build" QUARLO_VERSION)+$(cache_value "$build" QUARLO_BUILD_NUMBER)"
  fi
}

make_deb() {
  configure_linux
  cmake --build "$build" -j "$jobs" --target quarlo quarlo-service kiv quarlo_package_files >&2
  local version out
  version=$(package_version)
  out="$build/packages/quarlo_${version}_amd64.deb"
  rm -f "$out"
  (cd "$build" && cpack -G DEB -D CPACK_PACKAGE_VERSION="$version" >&2)
  [[ -f "$out" ]] || die "cpack made no $out"
  echo "$(cd "$(dirname "$out")" && pwd)/$(basename "$out")"
}

# The Linux installer: a shell header and, after its marker line, the Debian package.
make_setup() {
  local deb out
  deb=$(make_deb)
  out="$build/packages/quarlo-setup"
  cat packaging/setup/quarlo-setup.sh >"$out.tmp"
  printf '%s\n' "__QUARLO_PACKAGE__" >>"$out.tmp"
  cat "$deb" >>"$out.tmp"
  chmod 755 "$out.tmp"
  mv "$out.tmp" "$out"
  echo "$(cd "$(dirname "$out")" && pwd)/$(basename "$out")"
}

# The Windows installer, from the mingw build beside BUILD_DIR. The adapter driver's DLL is a
# build input: QUARLO_ADAPTER_DLL names the vendor's file (never committed; CI passes its test
# double). QUARLO_RUNNER_EXE adds the desktop runner and its Start-menu entry once it is built.
make_windows() {
  local dir="$build-mingw" version out
  command -v makensis >/dev/null || die "makensis is missing (package nsis)"
  [[ -n "${QUARLO_ADAPTER_DLL:-}" && -f "$QUARLO_ADAPTER_DLL" ]] ||
    die "QUARLO_ADAPTER_DLL must name the adapter driver's DLL (a build input)"
  if [[ ! -f "$dir/CMakeCache.txt" ]]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DQUARLO_WERROR=ON -DQUARLO_BENCH=OFF -DQUARLO_TESTS=OFF >/dev/null
  fi
  cmake --build "$dir" -j "$jobs" --target quarlo-service kiv >&2
  build=$dir
  version=$(package_version)
  out="$dir/packages/quarlo-setup.exe"
  mkdir -p "$dir/packages"
  python3 packaging/make_icons.py --ico "$dir/packages/quarlo.ico"
  local args=(-V2 -DICON="$(cd "$dir/packages" && pwd)/quarlo.ico" -DVERSION="${version%+*}" -DBUILD="${version#*+}" -DBIN_DIR="$(cd "$dir/bin" && pwd)"
              -DADAPTER_DLL="$(readlink -f "$QUARLO_ADAPTER_DLL")" -DADAPTER_NAME="$(basename "$QUARLO_ADAPTER_DLL")"
              -DOUT_FILE="$(cd "$dir/packages" && pwd)/quarlo-setup.exe")
  [[ -n "${QUARLO_RUNNER_EXE:-}" ]] && args+=(-DRUNNER="$(readlink -f "$QUARLO_RUNNER_EXE")")
  makensis "${args[@]}" packaging/windows/quarlo.nsi >&2
  echo "$(cd "$dir/packages" && pwd)/quarlo-setup.exe"
}

case "$what" in
  deb) make_deb ;;
  setup) make_setup ;;
  windows) make_windows ;;
  *) die "usage: tools/package.sh deb|setup|windows [BUILD_DIR]" ;;
esac
