#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, and the test
# peers node-seal 6.0.3 and 4.5.7 (npm, pinned by tests/engine/peer/package-lock.json).
# Idempotent: quiet and quick when everything is already present.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build ccache clang libomp-dev
  libboost-dev libboost-filesystem-dev
  libzstd-dev zlib1g-dev libssl-dev libb2-dev
  pybind11-dev python3-dev python3-numpy python3-pytest
  libgtest-dev libgmock-dev libbenchmark-dev
  pkgconf python3-venv python3-setuptools python3-wheel python3-build
)
# A Node.js from elsewhere conflicts with Debian's npm: Debian's pair only where
# either command is missing.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The peer's packages (package.json: node-seal 6.0.3 and node-seal 4.5.7 under the
# alias node-seal-3.6): npm ci writes node_modules/.package-lock.json, newer than the
# lockfile once installed; it reruns when the lockfile changes or a package is missing.
peer="$root/tests/engine/peer"
peer_installed() {
  [ -f "$peer/node_modules/.package-lock.json" ] &&
    [ ! "$peer/package-lock.json" -nt "$peer/node_modules/.package-lock.json" ] &&
    (cd "$peer" && node -e 'const names = Object.keys(require("./package.json").dependencies);
      const present = (name) => require("fs").existsSync(`node_modules/${name}/package.json`);
      process.exit(names.every(present) ? 0 : 1);')
}
if ! peer_installed; then
  echo "Installing node-seal 6.0.3 and 4.5.7 (npm ci in tests/engine/peer)"
  (cd "$peer" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
