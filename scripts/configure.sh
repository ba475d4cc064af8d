#!/usr/bin/env bash
# Configures a build folder with the project's options: build.sh and the pip
# build (setup.py) both configure through here, so each can reuse a folder the
# other made. Usage: configure.sh [BUILD_DIR]  (default $VOSTRINE_BUILD_DIR or ./build)
# VOSTRINE_SOURCE_DIR configures another checkout with these options.
set -euo pipefail
root="${VOSTRINE_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
build="${1:-${VOSTRINE_BUILD_DIR:-$root/build}}"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  -DVOSTRINE_DEBUG_INFO="${VOSTRINE_DEBUG_INFO:-OFF}" \
  -DPython_EXECUTABLE=/usr/bin/python3 >/dev/null
