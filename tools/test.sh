#!/usr/bin/env bash
# Installs what the project needs (Debian packages listed in tools/packages.txt), builds
# everything and runs every test. Exits non-zero on any failure.
#   tools/test.sh              full run (what CI does)
#   BUILD_DIR=build/x tools/test.sh   another build folder
#   SKIP_SANITIZE=1            skip the ASan+UBSan pass (quicker local runs)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}  # JOBS=N shares a busy machine

install_packages() {
  local missing=()
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done < tools/packages.txt
  if ! command -v npm >/dev/null; then missing+=(nodejs npm); fi
  if ((${#missing[@]})); then
    echo "== installing: ${missing[*]}"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

build() { # dir, optimisation and debug flags, extra cmake args...
  local dir=$1 flags=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARLO_WERROR=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags -DNDEBUG" "$@"
  cmake --build "$dir" -j "$jobs"
}

run_tests() { # dir
  local dir=$1 log="$1/ctest.log" rc=0
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 600) 2>&1 | tee "$log" || rc=1
  # Totals for the closing line: "NN% tests passed, F tests failed out of T".
  local line
  line=$(grep -E 'tests failed out of [0-9]+' "$log" | tail -n 1) || true
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed_total=$((failed_total + BASH_REMATCH[1]))
    passed_total=$((passed_total + BASH_REMATCH[2] - BASH_REMATCH[1]))
  else
    rc=1
  fi
  return $rc
}

# Each stage's time, for keeping the whole run within 45 minutes on two cores.
stage_start=$SECONDS
took() { echo "== $1 took $((SECONDS - stage_start)) s"; stage_start=$SECONDS; }

install_packages
took "installing packages"

status=0
passed_total=0
failed_total=0
plain=${BUILD_DIR:-build/ci}
asan=${BUILD_DIR:-build/ci}-asan
# Line tables only (-g1): a failure's stack still names files and lines, and the build is a
# third quicker than with full debug information. The sanitizer pass is built at -O1, as the
# sanitizers advise: their checks stay cheap and the build is quicker again.
echo "== build"
build "$plain" "-O2 -g1" || status=1
took "build"

# The plain tests mostly wait (one namespace test at a time, real timers), so the sanitizer
# build runs beside them, at the lowest priority so the tests keep the cores they ask for.
asan_build=""
if [[ -z "${SKIP_SANITIZE:-}" ]]; then
  mkdir -p "$asan"
  nice -n 19 bash -c "set -euo pipefail; $(declare -f build); jobs=$jobs; build \"$asan\" '-O1 -g1' -DQUARLO_SANITIZE=ON -DQUARLO_BENCH=OFF" \
    >"$asan/build.log" 2>&1 &
  asan_build=$!
fi
echo "== test"
run_tests "$plain" || status=1
took "test"

if [[ -n $asan_build ]]; then
  echo "== ASan+UBSan build (beside the plain tests)"
  if ! wait "$asan_build"; then
    status=1
    grep -E -A12 '^FAILED|error:|CMake Error' "$asan/build.log" | head -n 80
  fi
  tail -n 1 "$asan/build.log"
  took "ASan+UBSan build, after the tests"
  echo "== ASan+UBSan test"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests "$asan" || status=1
  took "ASan+UBSan test"
fi

for extra in tools/test.d/*.sh; do
  [[ -e "$extra" ]] || continue
  echo "== $extra"
  if bash "$extra"; then
    passed_total=$((passed_total + 1))
  else
    failed_total=$((failed_total + 1))
    status=1
  fi
  took "$extra"
done

# One plain closing line over every pass and stage (each stage counts as one).
echo "== all took $SECONDS s"
echo "tests: $passed_total passed, $failed_total failed"
exit $status
