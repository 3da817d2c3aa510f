# What the window tests share: steps, failing with the logs of the world, and the runner's view
# trace (QUARLO_TRACE_VIEW=1: one line per shown text). Sourced after tools/demo/env.sh.
step() { echo "== $*"; }
fail() {
  echo "FAIL: $*" >&2
  for log in runner service backend; do
    [[ -s "$work/$log.log" ]] && { echo "--- $log.log" >&2; tail -n 40 "$work/$log.log" >&2; }
  done
  exit 1
}
trace() { grep -a '^quarlo: view: ' "$work/runner.log" | sed 's/^quarlo: view: //' || true; }
traced() { trace | grep -qxF -- "$1"; }
traced_re() { trace | grep -qE -- "$1"; }
# A condition evaluated anew each time env_wait_for tries it.
nonempty() { [[ -n "$("$@")" ]]; }
