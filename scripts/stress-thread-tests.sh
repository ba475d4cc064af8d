#!/usr/bin/env bash
# Runs the tests of threads and parallel loops many times on a loaded machine:
# beside a busy process per CPU, and beside a parallel build of the project.
# None of them may fail: a test that fails by timing refuses good changes.
#   bash scripts/stress-thread-tests.sh [busy|build|both] [RUNS]   (both, 20)
# Uses the build in $VOSTRINE_BUILD_DIR (default ./build), which must exist;
# the parallel build goes to a scratch folder beside it, without ccache, and
# is started again whenever it ends before the runs do. VOSTRINE_STRESS_TESTS
# chooses the tests (a ctest regular expression).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTRINE_BUILD_DIR:-$root/build}"
mode="${1:-both}"
runs="${2:-20}"
tests="${VOSTRINE_STRESS_TESTS:-ParallelUtils|ParallelForChains|HelperPlacement|FreeCoresMeter|CpuQuota|ForkSafety|ExitWithThreads|VostrineTimer|Concurrency}"
cpus="$(nproc)"

case "$mode" in
  busy | build | both) ;;
  *)
    echo "usage: $0 [busy|build|both] [runs]" >&2
    exit 2
    ;;
esac
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "no tests in $build: build the project first (scripts/build.sh)" >&2
  exit 2
fi

# Process groups of the load, ended by their ids when the script ends.
load_groups=()
stop_load() {
  for group in "${load_groups[@]}"; do
    kill -TERM -- "-$group" 2>/dev/null
  done
  for group in "${load_groups[@]}"; do
    while kill -0 -- "-$group" 2>/dev/null; do sleep 0.2; done
  done
  load_groups=()
}
trap stop_load EXIT
trap 'exit 130' INT TERM

start_busy() {
  for ((i = 0; i < cpus; ++i)); do
    setsid bash -c 'while :; do :; done' &
    load_groups+=("$!")
  done
}

start_build() {
  local scratch="$build-stress"
  # Made again and again until the script stops it: the load lasts.
  setsid bash -c "
    while :; do
      rm -rf '$scratch'
      CCACHE_DISABLE=1 cmake -S '$root' -B '$scratch' -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPython_EXECUTABLE=/usr/bin/python3 >/dev/null 2>&1 &&
        CCACHE_DISABLE=1 cmake --build '$scratch' --parallel $cpus >/dev/null 2>&1
    done" &
  load_groups+=("$!")
}

# Runs the tests runs times; prints and returns how many runs failed.
run_tests() {
  local label="$1" failed=0 log
  log="$(mktemp)"
  for ((run = 1; run <= runs; ++run)); do
    if ctest --test-dir "$build" -R "$tests" --parallel "$cpus" --timeout 600 >"$log" 2>&1; then
      echo "$label: run $run passed ($(grep -oE '[0-9]+ tests failed out of [0-9]+' "$log" | grep -oE '[0-9]+$') tests)"
    else
      failed=$((failed + 1))
      echo "$label: run $run FAILED"
      grep -E '^\s+[0-9]+ - ' "$log" || tail -20 "$log"
    fi
  done
  rm -f "$log"
  echo "$label: $((runs - failed)) of $runs runs passed"
  return "$failed"
}

status=0
if [ "$mode" = busy ] || [ "$mode" = both ]; then
  start_busy
  sleep 1
  run_tests "beside $cpus busy processes" || status=1
  stop_load
fi
if [ "$mode" = build ] || [ "$mode" = both ]; then
  start_build
  sleep 20 # the build's compilers are running by now
  run_tests "beside a parallel build" || status=1
  stop_load
  rm -rf "$build-stress"
fi
exit "$status"
