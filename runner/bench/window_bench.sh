#!/usr/bin/env bash
# The runner's costs under Xvfb, beside a plain Qt Quick window of the same size with one text,
# measured in the same run, with Mesa's GL and with Qt Quick's software backend:
#   - start to first frame (the caller's clock before the start against the program's own
#     "first frame at" line), and resident memory half a second after it;
#   - CPU over 10 s while shown and idle (the text art running), and hidden in the tray.
# "auto" is the runner's own choice (software where OpenGL is drawn by the CPU, as here).
# The runner is signed in (home screen, status polls through libkiv.so and the real service)
# in the demo's world (tools/demo/env.sh). Root.
#   runner/bench/window_bench.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "$1" && pwd)
runs=${2:-5}
root=$(cd "$(dirname "$0")/../.." && pwd)
plain_bin="$build/runner/bench/runner_plain_window"
# shellcheck source=tools/demo/env.sh
source "$root/tools/demo/env.sh"
env_init
trap 'env_cleanup' EXIT

env_window_world_up

now_ms() { date +%s%3N; }
rss_mb() { awk '/^VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$1/status"; }
# The process's CPU time in clock ticks (user + system, threads included).
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
# The newest process in the client namespace running the program (ip netns exec replaces
# itself with it).
first_frame_ms() { sed -n 's/.*first frame at \([0-9]*\) ms.*/\1/p' "$1" | head -n1; }

# gfx: gl or software forces Qt Quick's backend; auto leaves the choice to the program.
gfx_env() {
  case "$1" in
    gl) echo QSG_RHI_BACKEND=opengl ;;
    software) echo QT_QUICK_BACKEND=software ;;
    *) echo QUARLO_BENCH_GFX=auto ;;
  esac
}

measure() { # kind (plain|runner), gfx, extra args...; prints "pid ms rss_mb"
  local kind=$1 gfx=$2 t0 log="$work/bench.log" frame pid
  shift 2
  : > "$log"
  t0=$(now_ms)
  if [[ $kind == plain ]]; then
    ip netns exec "$ns_client" env "$(gfx_env "$gfx")" "$plain_bin" > "$log" 2>&1 &
  else
    ip netns exec "$ns_client" env "$(gfx_env "$gfx")" DISPLAY="$DISPLAY" HOME="$HOME" \
      XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" XDG_CONFIG_HOME="$XDG_CONFIG_HOME" XDG_DATA_HOME="$XDG_DATA_HOME" \
      XDG_CACHE_HOME="$XDG_CACHE_HOME" DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" \
      QUARLO_PIPE="$sock" QUARLO_REPORT_FIRST_FRAME=1 \
      "$build/runner/quarlo" --api "$backend" --api-ca "$backend_pem" "$@" > "$log" 2>&1 &
  fi
  pid=$!
  if [[ " $* " == *" --hidden "* ]]; then
    sleep 3
    frame=""
  else
    env_wait_for 20 grep -q 'first frame at' "$log" || { echo "no first frame: $(cat "$log")" >&2; kill "$pid"; return 1; }
    frame=$(first_frame_ms "$log")
    sleep 0.5
  fi
  echo "$pid $((${frame:-$t0} - t0)) $(rss_mb "$pid")"
}

cpu_percent() { # pid, seconds
  local a b
  a=$(ticks "$1")
  sleep "$2"
  b=$(ticks "$1")
  awk -v d=$((b - a)) -v hz="$hz" -v s="$2" 'BEGIN {printf "%.1f", 100 * d / hz / s}'
}

stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; sleep 0.3; }

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

printf '%-8s %-7s %-32s %-24s %s\n' graphics program "first frame ms (median; runs)" "RSS MB (median; runs)" \
  "CPU % of a core over 10 s (shown idle / hidden)"
for gfx in gl software auto; do
  for kind in plain runner; do
    [[ $gfx == auto && $kind == plain ]] && continue
    frames=() mems=()
    for ((i = 0; i < runs; i++)); do
      read -r pid ms mb < <(measure "$kind" "$gfx")
      frames+=("$ms")
      mems+=("$mb")
      stop "$pid"
    done
    read -r pid _ _ < <(measure "$kind" "$gfx")
    sleep 3
    shown=$(cpu_percent "$pid" 10)
    stop "$pid"
    hidden="-"
    if [[ $kind == runner ]]; then
      read -r pid _ _ < <(measure runner "$gfx" --hidden)
      sleep 3
      hidden=$(cpu_percent "$pid" 10)
      stop "$pid"
    fi
    printf '%-8s %-7s %-32s %-24s %s\n' "$gfx" "$kind" "$(median "${frames[@]}"); ${frames[*]}" \
      "$(median "${mems[@]}"); ${mems[*]}" "$shown / $hidden"
  done
done
