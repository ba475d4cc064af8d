#!/usr/bin/env bash
# Configures and builds the project into ./build (or $VOSTRINE_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTRINE_BUILD_DIR:-$root/build}"

bash "$root/scripts/configure.sh" "$build"
cmake --build "$build" --parallel "$(nproc)" "$@"
