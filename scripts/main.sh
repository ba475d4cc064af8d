#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: an end-to-end
# encrypted computation from Python.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTRINE_BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"

PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" \
  exec /usr/bin/python3 "$root/examples/main_job.py"
