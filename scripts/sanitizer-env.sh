# Sourced by the scripts that run the Python module under a sanitizer.
#   sanitizer_build KIND BUILD   configures and builds BUILD with the sanitizer KIND
#   sanitizer_preload KIND       prints the LD_PRELOAD the interpreter needs for it
#   ASAN_COMMON, UBSAN_COMMON    the options every run under AddressSanitizer takes

ASAN_COMMON="halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
UBSAN_COMMON="print_stacktrace=1:halt_on_error=1"

sanitizer_build() {
  local kind="$1" build="$2" root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  # -O1 keeps stack traces exact at a fraction of the -O0 run time; the engine keeps its -O3.
  cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DVOSTRINE_SANITIZE="$kind" \
    -DVOSTRINE_BUILD_BENCHMARKS=OFF \
    -DVOSTRINE_BUILD_EXAMPLES=OFF \
    -DPython_EXECUTABLE=/usr/bin/python3 >/dev/null || return 1
  cmake --build "$build" --parallel "$(nproc)"
}

# The interpreter is not instrumented and does not link libstdc++: the sanitizer
# runtime must be loaded first, and libstdc++ with it so that its interceptors
# (__cxa_throw) find the functions they wrap.
sanitizer_preload() {
  local library preload="" lib path
  [ "$1" = address ] && library=libasan.so || library=libtsan.so
  for lib in "$library" libstdc++.so; do
    path="$(readlink -f "$(g++ -print-file-name=$lib)")"
    if [ ! -f "$path" ]; then
      echo "not found: $lib" >&2
      return 1
    fi
    preload="${preload:+$preload:}$path"
  done
  echo "$preload"
}
