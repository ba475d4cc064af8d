#!/usr/bin/env bash
# Runs a fuzzer of the Python module for as long as asked, from a fresh build.
#   bash scripts/fuzz.sh tensor --seconds 3600 --jobs 4
#   bash scripts/fuzz.sh surface --seconds 600 --seed 42
#   bash scripts/fuzz.sh --sanitize surface --seconds 3600   # under AddressSanitizer + UBSan
# The options after the fuzzer's name go to tests/fuzz/fuzzrunner.py (--help lists them).
# Exits with 1 when any case failed; the reproducers' folder is printed at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=sanitizer-env.sh
source "$root/scripts/sanitizer-env.sh"

sanitize=0
if [ "${1:-}" = --sanitize ]; then
  sanitize=1
  shift
fi
if [ $# -lt 1 ]; then
  echo "usage: $0 [--sanitize] tensor|surface [fuzzrunner options]" >&2
  exit 2
fi

bash "$root/scripts/install-deps.sh"
if [ "$sanitize" = 1 ]; then
  build="${VOSTRINE_BUILD_DIR:-$root/build-sanitize-address}"
  sanitizer_build address "$build"
  preload="$(sanitizer_preload address)"
  # The interpreter's own allocations are never freed: no leak checks.
  export ASAN_OPTIONS="$ASAN_COMMON:detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="$UBSAN_COMMON${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  export PYTHONMALLOC=malloc LD_PRELOAD="$preload"
else
  build="${VOSTRINE_BUILD_DIR:-$root/build}"
  bash "$root/scripts/build.sh" >/dev/null
fi

export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
exec /usr/bin/python3 "$root/tests/fuzz/fuzzrunner.py" "$@"
