#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main example.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTRINE_BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"

mkdir -p "$build/main-work"
cd "$build/main-work"
"$build/examples/foundation_demo"
