#!/usr/bin/env bash
# One direction of the cross-test with SEAL (node-seal), in a fresh folder under
# the current directory:
#   run_peer.sh node_to_engine <seal_peer>   node-seal writes, the engine checks
#   run_peer.sh engine_to_node <seal_peer>   the engine writes, node-seal checks
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
direction="${1:-}"
program="${2:-}"

if [ ! -x "$program" ] || [[ "$direction" != node_to_engine && "$direction" != engine_to_node ]]; then
  echo "usage: $0 node_to_engine|engine_to_node <seal_peer program>" >&2
  exit 2
fi
if ! command -v node >/dev/null; then
  echo "node is not installed: run scripts/install-deps.sh" >&2
  exit 1
fi
if [ ! -f "$here/node_modules/node-seal/package.json" ]; then
  echo "node-seal is not installed in $here/node_modules: run scripts/install-deps.sh" >&2
  exit 1
fi

# node is not built for the sanitizers: their runtime and options are for the engine's program only.
run_node() {
  env -u LD_PRELOAD -u ASAN_OPTIONS -u UBSAN_OPTIONS -u TSAN_OPTIONS -u LSAN_OPTIONS node "$@"
}

work="$(mktemp -d "$PWD/seal-peer.XXXXXX")"
trap 'rm -rf "$work"' EXIT

if [ "$direction" = node_to_engine ]; then
  run_node "$here/write_records.js" "$work"
  "$program" check "$work"
else
  "$program" write "$work"
  run_node "$here/check_records.js" "$work"
fi
