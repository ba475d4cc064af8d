#!/usr/bin/env bash
# One direction of the cross-test with SEAL (node-seal), in a fresh folder under
# the current directory:
#   run_peer.sh <package> node_to_engine <seal_peer>   node-seal writes, the engine checks
#   run_peer.sh <package> engine_to_node <seal_peer>   the engine writes, node-seal checks
# <package> is node-seal (6.0.3, SEAL 4.1) or node-seal-3.6 (4.5.7, SEAL 3.6), as in package.json.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
package="${1:-}"
direction="${2:-}"
program="${3:-}"

if [[ "$package" != node-seal && "$package" != node-seal-3.6 ]] || [ ! -x "$program" ] ||
  [[ "$direction" != node_to_engine && "$direction" != engine_to_node ]]; then
  echo "usage: $0 node-seal|node-seal-3.6 node_to_engine|engine_to_node <seal_peer program>" >&2
  exit 2
fi
if ! command -v node >/dev/null; then
  echo "node is not installed: run scripts/install-deps.sh" >&2
  exit 1
fi
if [ ! -f "$here/node_modules/$package/package.json" ]; then
  echo "$package is not installed in $here/node_modules: run scripts/install-deps.sh" >&2
  exit 1
fi

# node is not built for the sanitizers: their runtime and options are for the engine's program only.
run_node() {
  env -u LD_PRELOAD -u ASAN_OPTIONS -u UBSAN_OPTIONS -u TSAN_OPTIONS -u LSAN_OPTIONS node "$@"
}

work="$(mktemp -d "$PWD/seal-peer.XXXXXX")"
trap 'rm -rf "$work"' EXIT

if [ "$direction" = node_to_engine ]; then
  run_node "$here/write_records.js" "$work" "$package"
  "$program" check "$work"
else
  "$program" write "$work"
  run_node "$here/check_records.js" "$work" "$package"
fi
