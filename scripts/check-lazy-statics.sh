#!/usr/bin/env bash
# Fails when a built library holds a function-local static with a dynamic
# initializer: its guard stays taken in the child of a fork() that came while
# another thread made it, and the object is destroyed at exit under threads
# that may still use it. Such objects are made through
# seal::util::ForkSafeStatic or while the library loads instead.
# Usage: check-lazy-statics.sh LIBRARY...   (archives or shared objects)
set -euo pipefail

# Guards that come from headers of other projects, not from our code.
allowed='^_ZGVZN(St|9__gnu_cxx|8pybind11|5boost)'

status=0
for library in "$@"; do
  # Defined guard variables of function-local statics (_ZGVZ...), leaving out
  # those of thread_local ones: each thread makes its own.
  guards=$(readelf -sW "$library" 2>/dev/null |
    awk '$4 != "TLS" && $7 != "UND" && $8 ~ /^_ZGVZ/ { print $8 }' |
    grep -Ev "$allowed" | sort -u || true)
  if [[ -n "$guards" ]]; then
    echo "$library: function-local statics made on first use (use seal::util::ForkSafeStatic):"
    c++filt <<<"$guards" | sed 's/^/  /'
    status=1
  fi
done
exit "$status"
