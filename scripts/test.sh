#!/usr/bin/env bash
# Installs what is missing, builds, runs every test (C++ and Python), then
# checks the installed forms (cmake --install, pip) from that same build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTRINE_BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"

# A test that hangs fails by name instead of holding the run until its own limit.
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" \
  --timeout "${VOSTRINE_TEST_TIMEOUT:-300}"

if compgen -G "$root/tests/python/test_*.py" >/dev/null; then
  # The whole run under a limit too. At the limit pytest gets SIGINT, as from
  # Ctrl-C, and stops with the traceback of the test it was in (SIGKILL 30 s
  # later if it hangs on); --foreground keeps it in the terminal's foreground
  # group, so that Ctrl-C reaches it.
  PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" \
    timeout --foreground -s INT -k 30 "${VOSTRINE_PYTEST_TIMEOUT:-1200}" \
    /usr/bin/python3 -m pytest -q -o faulthandler_timeout=300 "$root/tests/python"
fi

# The tensor fuzzer's short run must fail against every stand-in of a fault
# (after one run against the module, each stops at its first failure: about
# two minutes on two cores in all).
PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" \
  /usr/bin/python3 "$root/tests/fuzz/standins.py"

bash "$root/scripts/check-install.sh"
