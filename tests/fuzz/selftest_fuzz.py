"""A fuzzer of nothing, for the runner's own tests: each case does what
VOSTRINE_FUZZ_SELFTEST says ("pass", "wrong", "system-error", "crash", "hang",
"escape", "sanitizer", "ubsan", "memory", "corrupted") on the cases whose index is a multiple of VOSTRINE_FUZZ_SELFTEST_EVERY.
A wrong answer reduces to the single line "value = 0"; every case counts
itself in the statistics."""

import os
import time

MEMORY_LIMIT_MB = 1024

PREAMBLE = "import os, time"
REDUCED = ["value = 0"]

_counts = {}


def run_case(case):
    mode = os.environ.get("VOSTRINE_FUZZ_SELFTEST", "pass")
    every = int(os.environ.get("VOSTRINE_FUZZ_SELFTEST_EVERY", "1000000"))
    value = case.rng.randrange(1000)
    case.trace(f"value = {value}")
    case.trace("outcome pending")
    case.retrace(f"assert value == {value}")
    _counts[mode] = _counts.get(mode, 0) + 1
    if mode == "pass" or case.index % every != 0:
        return
    if mode == "wrong":
        case.fail(f"{value} is not {value + 1}")
    if mode == "system-error":
        raise SystemError("<built-in function f> returned a result with an exception set")
    if mode == "escape":
        raise KeyError(value)
    if mode == "crash":
        case.trace("os.abort()")
        os.abort()
    if mode == "hang":
        case.trace("time.sleep(3600)")
        time.sleep(3600)
    if mode == "sanitizer":
        with open(f"sanitizer.{os.getpid()}", "w") as report:
            report.write("==1==ERROR: AddressSanitizer: heap-use-after-free\n")
        os._exit(1)
    if mode == "ubsan":
        # What UndefinedBehaviorSanitizer beside AddressSanitizer prints.
        os.write(2, b"../src/a.cpp:3:5: runtime error: signed integer overflow\n")
        os._exit(1)
    if mode == "corrupted":
        os.write(int(os.environ["VOSTRINE_FUZZ_PIPE_FD"]), b'{"trace": {"tr\x00\n')
        return
    if mode == "memory":
        try:
            bytearray(2 * MEMORY_LIMIT_MB * 1024 * 1024)
        except MemoryError:
            return
        case.fail("an allocation beyond the memory limit succeeded")


def reduce(seed, message, alive):
    alive()
    return "one line", message, list(REDUCED)


def take_stats():
    taken = {"cases": dict(_counts)}
    _counts.clear()
    return taken


def format_stats(stats):
    return "\n".join(f"{mode}: {count}" for mode, count in sorted(stats["cases"].items()))
