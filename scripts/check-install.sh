#!/usr/bin/env bash
# Checks the installed forms of the project from an existing build folder,
# without building any of the project again:
# - `cmake --install` into a temporary prefix, which is then moved: the layout,
#   the run paths, an application outside the checkout built with
#   find_package(vostrine) and one with pkg-config, both run without
#   LD_LIBRARY_PATH, and the module imported by /usr/bin/python3 from the
#   prefix, all with the build folder renamed away (it is put back on exit);
# - a wheel built with `python3 -m build`, and `pip install` into a virtual
#   environment, both reusing the build folder, then `pip uninstall`.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${VOSTRINE_BUILD_DIR:-$root/build}" && pwd)"
version="$(cmake -P "$root/cmake/VostrineVersion.cmake")"
soversion="$(cut -d. -f1,2 <<<"$version")"
pydir=lib/python3.11/dist-packages
# Applications are built with the build's compiler: with another one they would
# load a second OpenMP runtime (GCC's libgomp beside clang's libomp).
cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"

work="$(mktemp -d)"
away="$build.away-$$"
restore_build() {
  if [ -d "$away" ] && [ ! -e "$build" ]; then mv "$away" "$build"; fi
}
trap 'restore_build; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
unset LD_LIBRARY_PATH

passed=0
pass() { echo "ok: $1"; passed=$((passed + 1)); }
fail() {
  echo "FAILED: $1" >&2
  echo "install: $passed passed, 1 failed"
  exit 1
}
# Runs a command quietly; its output is shown if it fails.
quiet() {
  local log="$work/last.log"
  "$@" >"$log" 2>&1 || { cat "$log" >&2; return 1; }
}

# The run path entries of an ELF file, one a line.
run_paths() {
  readelf -d "$1" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p' | tr ':' '\n'
}

# Every run path entry of the ELF files under $1 is relative to the file ($ORIGIN).
check_run_paths() {
  local file entry
  while IFS= read -r file; do
    while IFS= read -r entry; do
      [[ -z "$entry" || "$entry" == '$ORIGIN'* ]] || fail "$file has the run path $entry"
    done < <(run_paths "$file")
  done < <(find "$1" -type f -name '*.so*')
}

check_installed_layout() {
  local prefix="$1" path
  for path in \
    "lib/libvostrine.so.$version" "lib/libvostrine.so.$soversion" lib/libvostrine.so \
    include/vostrine/hebase/CTile.h include/vostrine/hebase/utils/Constants.h \
    include/vostrine/math/tiletensor/TileTensor.h include/vostrine/math/TileTensor.h \
    include/vostrine/circuit \
    include/vostrine/seal/seal.h include/vostrine/seal/util \
    lib/cmake/vostrine/vostrineConfig.cmake lib/cmake/vostrine/vostrineConfigVersion.cmake \
    lib/cmake/vostrine/vostrineTargets.cmake lib/pkgconfig/vostrine.pc \
    share/vostrine/resources/optimizer/seal.json; do
    [ -e "$prefix/$path" ] || fail "no $path under the prefix"
  done
  compgen -G "$prefix/$pydir/_pyvostrinelite_cppwrappers.cpython-311-*.so" >/dev/null ||
    fail "no module under $pydir"
  [ ! -e "$prefix/include/vostrine/python" ] || fail "the module's own headers are installed"
  ! compgen -G "$prefix/$pydir/_vostrine_test_fixtures*" >/dev/null ||
    fail "the test fixtures module is installed"
  readelf -d "$prefix/lib/libvostrine.so.$version" | grep -q "SONAME.*\[libvostrine.so.$soversion\]" ||
    fail "libvostrine.so.$version has not the SONAME libvostrine.so.$soversion"
}

# --- cmake --install into a prefix that then moves ---
quiet cmake --install "$build" --prefix "$work/first-prefix" || fail "cmake --install"
mv "$work/first-prefix" "$work/prefix"
prefix="$work/prefix"
check_installed_layout "$prefix"
pass "cmake --install lays out the library, headers, packages, resources and module"
check_run_paths "$prefix"
pass "installed run paths are relative to the files (\$ORIGIN)"

mv "$build" "$away"
mkdir "$work/elsewhere"
cd "$work/elsewhere"

cp -r "$root/examples/installed" "$work/app-src"
quiet cmake -S "$work/app-src" -B "$work/app" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" || fail "configuring the example against the prefix"
quiet cmake --build "$work/app" || fail "building the example against the prefix"
VOSTRINE_RESOURCES_DIR="$prefix/share/vostrine/resources" "$work/app/encrypted_product" ||
  fail "the example built with find_package(vostrine)"
pass "an application outside the checkout builds with find_package(vostrine 1.5) and runs"

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
[ "$(pkg-config --modversion vostrine)" = "$version" ] || fail "pkg-config version"
cat >"$work/version.cpp" <<'CPP'
#include "hebase/utils/Constants.h"
#include <iostream>
int main() { std::cout << vostrine::LIBRARY_VERSION.getVersionStr() << std::endl; }
CPP
# shellcheck disable=SC2046
quiet "$cxx" -std=c++20 "$work/version.cpp" -o "$work/version" $(pkg-config --cflags --libs vostrine) \
  -Wl,-rpath,"$(pkg-config --variable=libdir vostrine)" || fail "building with pkg-config"
[ "$("$work/version")" = "$version" ] || fail "the program built with pkg-config"
pass "a program built with pkg-config's flags links and runs"

# A header included by the path it had before it moved into a folder of its own,
# beside its new path.
cat >"$work/moved.cpp" <<'CPP'
#include "hebase/utils/ParallelUtils.h"
#include "hebase/utils/parallel/ParallelUtils.h"
#include "math/TTShape.h"
#include "math/shape/TTShape.h"
#include <atomic>
#include <iostream>
int main()
{
  std::atomic<int> sum{0};
  vostrine::parallelFor(10, [&](int i) { sum += i; });
  const vostrine::TTShape shape({4, 8});
  std::cout << sum + shape.getNumDims() << std::endl;
}
CPP
# shellcheck disable=SC2046
quiet "$cxx" -std=c++20 "$work/moved.cpp" -o "$work/moved" $(pkg-config --cflags --libs vostrine) \
  -Wl,-rpath,"$(pkg-config --variable=libdir vostrine)" || fail "building with a moved header's old path"
[ "$("$work/moved")" = 47 ] || fail "the program built with a moved header's old path"
unset PKG_CONFIG_PATH
pass "a moved header's installed old include path forwards to its new one"

PYTHONPATH="$prefix/$pydir" /usr/bin/python3 "$root/tests/install/check_module.py" \
  "$prefix/$pydir" "$version" || fail "the module installed under the prefix"
pass "/usr/bin/python3 imports the installed module and computes"

cd "$root"
restore_build

# --- pip and wheel, reusing the build folder ---
export VOSTRINE_BUILD_DIR="$build"
# What the build made, with its times: the pip builds must leave it as it is.
built_files() { find "$build/src" "$build/python" -maxdepth 1 -name '*.so*' -printf '%p %T@\n' | sort; }
built_before="$(built_files)"
quiet /usr/bin/python3 -m build --no-isolation --wheel --outdir "$work/dist" "$root" ||
  fail "python3 -m build --wheel"
/usr/bin/python3 - "$work/dist" "$version" "$soversion" <<'PY' || fail "the wheel's content"
import pathlib, sys, zipfile
dist, version, soversion = sys.argv[1:]
wheels = list(pathlib.Path(dist).glob(f"vostrine-{version}-cp311-cp311-linux_x86_64.whl"))
if len(wheels) != 1:
    sys.exit(f"no single wheel for {version} in {list(pathlib.Path(dist).iterdir())}")
names = set(zipfile.ZipFile(wheels[0]).namelist())
wanted = {f"libvostrine.so.{soversion}", "vostrine-resources/optimizer/seal.json",
          f"vostrine-{version}.dist-info/METADATA"}
missing = wanted - names
if missing or not any(n.startswith("_pyvostrinelite_cppwrappers.cpython-311") for n in names):
    sys.exit(f"the wheel lacks {sorted(missing) or 'the module'}: {sorted(names)}")
PY
pass "python3 -m build --wheel makes a wheel with the module, library and resources"

venv="$work/venv"
site="$venv/lib/python3.11/site-packages"
quiet /usr/bin/python3 -m venv --system-site-packages "$venv" || fail "making the virtual environment"
quiet "$venv/bin/python" -m pip install --no-build-isolation --no-index "$root" || fail "pip install"
check_run_paths "$site"
cd "$work/elsewhere"
"$venv/bin/python" "$root/tests/install/check_module.py" "$site" "$version" --distribution vostrine ||
  fail "the module installed by pip"
cd "$root"
pass "pip installs the module, which imports from the environment and computes"
[ "$(built_files)" = "$built_before" ] || fail "the wheel or pip build rebuilt the library or module"
pass "the wheel and pip builds reuse the build folder without building again"

quiet "$venv/bin/python" -m pip uninstall -y vostrine || fail "pip uninstall"
left="$(find "$site" -maxdepth 1 \( -name '_pyvostrinelite*' -o -name 'libvostrine*' \
  -o -name 'vostrine*' \))"
[ -z "$left" ] || fail "pip uninstall left $left"
pass "pip uninstall removes what it installed"

echo "install: $passed passed, 0 failed"
