#!/usr/bin/env bash
# Builds with a sanitizer and runs every test (C++ and Python) under it.
#   bash scripts/sanitize.sh address   # AddressSanitizer + UndefinedBehaviorSanitizer
#   bash scripts/sanitize.sh thread    # ThreadSanitizer
# Builds into ./build-sanitize-KIND (override with VOSTRINE_BUILD_DIR). Options in
# ASAN_OPTIONS, UBSAN_OPTIONS or TSAN_OPTIONS are added to the script's own.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=sanitizer-env.sh
source "$root/scripts/sanitizer-env.sh"

kind="${1:-}"
case "$kind" in
  address | thread) ;;
  *)
    echo "usage: $0 address|thread" >&2
    exit 2
    ;;
esac
build="${VOSTRINE_BUILD_DIR:-$root/build-sanitize-$kind}"

bash "$root/scripts/install-deps.sh" || exit 1

sanitizer_build "$kind" "$build" || exit 1

preload="$(sanitizer_preload "$kind")" || exit 1

logs="$build/sanitize-logs"
rm -rf "$logs"
mkdir -p "$logs"

if [ "$kind" = address ]; then
  # LeakSanitizer cannot stop the world under a tracer (strace, gdb).
  leaks=1
  [ "$(awk '/^TracerPid:/ {print $2}' /proc/self/status)" = 0 ] || leaks=0
  common="$ASAN_COMMON"
  export UBSAN_OPTIONS="$UBSAN_COMMON${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  ctest_env=(ASAN_OPTIONS="$common:detect_leaks=$leaks${ASAN_OPTIONS:+:$ASAN_OPTIONS}")
  # The interpreter's own allocations are never freed; PYTHONMALLOC=malloc lets
  # ASan see the objects the module allocates through Python.
  # pytest captures standard error: the reports of the interpreter go to files.
  python_env=(ASAN_OPTIONS="$common:detect_leaks=0:log_path=$logs/python${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$logs/python" PYTHONMALLOC=malloc LD_PRELOAD="$preload")
else
  # Reports do not stop a test: all of them are printed and it exits with 66.
  common="exitcode=66:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"
  ctest_env=(TSAN_OPTIONS="$common${TSAN_OPTIONS:+:$TSAN_OPTIONS}")
  python_env=(TSAN_OPTIONS="$common:log_path=$logs/python${TSAN_OPTIONS:+:$TSAN_OPTIONS}" LD_PRELOAD="$preload")
fi

status=0

# The cross-tests with node-seal run node without LD_PRELOAD and without these
# options (tests/engine/peer/run_peer.sh): node is not built for the sanitizers.
env "${ctest_env[@]}" ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 1200 \
  2>&1 | tee "$logs/ctest.log"
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
# "97% tests passed, 3 tests failed out of 840"
summary="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$logs/ctest.log" | tail -1)"
if [ -n "$summary" ]; then
  ctest_failed="$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$summary")"
  ctest_total="$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")"
  ctest_passed=$((ctest_total - ctest_failed))
else
  ctest_passed=0 ctest_failed="?"
  status=1
fi

pytest_passed=0 pytest_failed=0 pytest_skipped=0
if compgen -G "$root/tests/python/test_*.py" >/dev/null; then
  (cd "$build" && env "${python_env[@]}" PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests/python") 2>&1 | tee "$logs/pytest.log"
  pytest_status="${PIPESTATUS[0]}"
  [ "$pytest_status" -eq 0 ] || status=1
  # "2 failed, 290 passed, 1 skipped in 80.12s"
  summary="$(grep -E '^(=+ )?[0-9]+ (passed|failed|skipped|error)' "$logs/pytest.log" | tail -1)"
  count() { grep -oE "[0-9]+ $1" <<<"$summary" | grep -oE '[0-9]+' || echo 0; }
  if [ -n "$summary" ]; then
    pytest_passed="$(count passed)"
    pytest_failed=$(($(count failed) + $(count errors?)))
    pytest_skipped="$(count skipped)"
  else
    pytest_failed="?"
  fi
  # A sanitizer that stops the interpreter, or reports at its exit, leaves no failed test.
  if [ "$pytest_status" -ne 0 ] && [ "$pytest_failed" = 0 ]; then
    echo "pytest: the interpreter exited with status $pytest_status"
  fi
fi

for report in "$logs"/python.*; do
  [ -f "$report" ] || continue
  echo "=== $report"
  cat "$report"
  status=1
done

reports="$(cat "$logs"/* 2>/dev/null |
  grep -cE '^(==[0-9]+==ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|.*runtime error:)' || true)"
echo
echo "sanitizer ($kind) reports: $reports; logs in $logs"
echo "ctest: $ctest_passed passed, $ctest_failed failed"
echo "pytest: $pytest_passed passed, $pytest_failed failed, $pytest_skipped skipped"
exit "$status"
