"""Time and added peak memory of the byte paths of a large public context:
save_to_buffer, load_he_context (from bytes and from a bytearray) and
save_to_file, each against one fresh copy of the record's bytes.

The parent makes a SEAL CKKS context (by default 8192 slots, depth 4, the
default public functions) and saves it to a scratch file. Every run of a case
is a fresh process on one thread, which reads the record or the context back
and then runs the operation once. Before the run it resets the peak
resident size (writing "5" to /proc/self/clear_refs); the added peak is VmHWM
after the run minus VmRSS before it, and what the result keeps is VmRSS after
the run minus VmRSS before it. tracemalloc would not see the library's own
allocations.

Run with the build's python directory on the path, e.g.
  PYTHONPATH=build/python /usr/bin/python3 benchmarks/python/record_io_benchmark.py
"""
import argparse
import gc
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20


def status_kib(field):
    with open("/proc/self/status") as status:
        return int(re.search(field + r":\s+(\d+) kB", status.read()).group(1))


def reset_peak():
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")


def run_case(case, record_path, runs):
    """Runs one case in this process; returns the seconds and added peak bytes of each run."""
    import _pyvostrinelite_cppwrappers as vm

    with open(record_path, "rb") as f:
        record = f.read()
    scratch = record_path + ".saved"
    if case == "fresh copy":
        source = bytearray(record)
        operation = lambda: bytes(source)  # noqa: E731
    elif case == "save_to_buffer":
        he = vm.load_he_context(record)
        operation = he.save_to_buffer
    elif case == "save_to_file":
        he = vm.load_he_context(record)
        operation = lambda: he.save_to_file(scratch)  # noqa: E731
    elif case == "load_he_context":
        operation = lambda: vm.load_he_context(record)  # noqa: E731
    elif case == "load_he_context(bytearray)":
        source = bytearray(record)
        operation = lambda: vm.load_he_context(source)  # noqa: E731
    else:
        raise ValueError(case)

    seconds, peaks, kept = [], [], []
    for _ in range(runs):
        gc.collect()
        reset_peak()
        before = status_kib("VmRSS")
        start = time.perf_counter()
        result = operation()
        seconds.append(time.perf_counter() - start)
        peaks.append((status_kib("VmHWM") - before) * 1024)
        kept.append((status_kib("VmRSS") - before) * 1024)
        del result
    if os.path.exists(scratch):
        os.remove(scratch)
    return {"seconds": seconds, "peaks": peaks, "kept": kept, "size": len(record)}


def child_result(case, record_path, runs):
    """Each run in its own process: the engine's memory pool keeps what a run
    allocated, so a second run in the same process would reuse it unseen."""
    env = dict(os.environ, OMP_NUM_THREADS="1")
    merged = {"seconds": [], "peaks": [], "kept": []}
    for _ in range(runs):
        output = subprocess.run(
            [sys.executable, __file__, "--child", case, "--record", record_path, "--runs", "1"],
            check=True, capture_output=True, text=True, env=env).stdout
        result = json.loads(output.splitlines()[-1])
        for key in merged:
            merged[key] += result[key]
        merged["size"] = result["size"]
    return merged


def save_record(path, slots, depth, fractional, integer):
    import _pyvostrinelite_cppwrappers as vm

    name = vm.SEAL_LIBRARY_NAME + "_" + vm.CKKS_SCHEME_NAME
    he = vm.HeContext.create(name, vm.HeConfigRequirement(slots, depth, fractional, integer))
    with open(path, "wb") as f:
        f.write(he.save_to_buffer())


CASES = ["fresh copy", "save_to_buffer", "load_he_context", "load_he_context(bytearray)",
         "save_to_file"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--slots", type=int, default=8192)
    parser.add_argument("--depth", type=int, default=4)
    parser.add_argument("--fractional", type=int, default=40)
    parser.add_argument("--integer", type=int, default=10)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--record", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        print(json.dumps(run_case(args.child, args.record, args.runs)))
        return

    with tempfile.TemporaryDirectory() as scratch:
        record_path = os.path.join(scratch, "context.bin")
        save_record(record_path, args.slots, args.depth, args.fractional, args.integer)
        results = {case: child_result(case, record_path, args.runs) for case in CASES}

    size = results["fresh copy"]["size"]
    copy_seconds = statistics.median(results["fresh copy"]["seconds"])
    print(f"record: {size / MIB:.1f} MiB ({args.slots} slots, depth {args.depth}); "
          f"median of {args.runs} runs, one thread, load average "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    # "kept" is what the result still holds (the bytes object, the loaded
    # context); the rest of the peak was transient.
    print(f"{'case':<28} {'ms':>9} {'x copy':>7} {'peak MiB':>9} {'x record':>9} "
          f"{'kept x':>7}")
    for case in CASES:
        seconds = statistics.median(results[case]["seconds"])
        peak = statistics.median(results[case]["peaks"])
        kept = statistics.median(results[case]["kept"])
        print(f"{case:<28} {seconds * 1e3:9.1f} {seconds / copy_seconds:7.2f} "
              f"{peak / MIB:9.1f} {peak / size:9.2f} {kept / size:7.2f}")


if __name__ == "__main__":
    main()
