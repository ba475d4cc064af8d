#!/usr/bin/env bash
# Configures and builds the project into ./build (or $VOSTRINE_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTRINE_BUILD_DIR:-$root/build}"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  -DVOSTRINE_DEBUG_INFO="${VOSTRINE_DEBUG_INFO:-OFF}" \
  -DPython_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" --parallel "$(nproc)" "$@"
