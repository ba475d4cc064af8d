"""Time and added peak memory of the byte paths of a large public context:
save_to_buffer, load_he_context (from bytes and from a bytearray) and
save_to_file, each against one fresh copy of the record's bytes.

save_to_file saves to a new name; "save_to_file over a file" replaces a file
that holds the record already (one link: a new file renamed over it), and
"save_to_file in place" saves over such a file that has a second hard link,
which keeps the save in the file itself. Their old records are written and
synced before the timing starts.

A child process makes a SEAL CKKS context (by default 8192 slots, depth 4, the
default public functions) and saves it to a scratch file. Every run of a case
is a fresh process on one thread, which reads the record or the context back
and then runs the operation once. Before the run it resets the peak
resident size (writing "5" to /proc/self/clear_refs); the added peak is VmHWM
after the run minus VmRSS before it, and what the result keeps is VmRSS after
the run minus VmRSS before it. tracemalloc would not see the library's own
allocations.

--builds takes the python folders of several builds and times them in turns,
process by process (run 1 of every build, then run 2, ...), so that a change
in the machine's load falls on all of them alike; each later build's table
gives its time over the first's. By default the one build on PYTHONPATH runs.

Run with the build's python directory on the path, e.g.
  PYTHONPATH=build/python /usr/bin/python3 benchmarks/python/record_io_benchmark.py
  /usr/bin/python3 benchmarks/python/record_io_benchmark.py --runs 5 \\
      --builds /work/base/build/python build/python --cases save_to_file "save_to_file in place"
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


def write_synced(path, data):
    with open(path, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())


def remove_if_there(*paths):
    for path in paths:
        if os.path.exists(path):
            os.remove(path)


def run_case(case, record_path, runs):
    """Runs one case in this process; returns the seconds and added peak bytes of each run."""
    import _pyvostrinelite_cppwrappers as vm

    with open(record_path, "rb") as f:
        record = f.read()
    scratch = record_path + ".saved"
    second_link = scratch + ".link"
    prepare = lambda: None  # noqa: E731
    if case == "fresh copy":
        source = bytearray(record)
        operation = lambda: bytes(source)  # noqa: E731
    elif case == "save_to_buffer":
        he = vm.load_he_context(record)
        operation = he.save_to_buffer
    elif case in ("save_to_file", "save_to_file over a file", "save_to_file in place"):
        he = vm.load_he_context(record)
        operation = lambda: he.save_to_file(scratch)  # noqa: E731

        def prepare():
            remove_if_there(scratch, second_link)
            if case != "save_to_file":
                write_synced(scratch, record)
            if case == "save_to_file in place":
                os.link(scratch, second_link)
    elif case == "load_he_context":
        operation = lambda: vm.load_he_context(record)  # noqa: E731
    elif case == "load_he_context(bytearray)":
        source = bytearray(record)
        operation = lambda: vm.load_he_context(source)  # noqa: E731
    else:
        raise ValueError(case)

    seconds, peaks, kept = [], [], []
    for _ in range(runs):
        prepare()
        gc.collect()
        reset_peak()
        before = status_kib("VmRSS")
        start = time.perf_counter()
        result = operation()
        seconds.append(time.perf_counter() - start)
        peaks.append((status_kib("VmHWM") - before) * 1024)
        kept.append((status_kib("VmRSS") - before) * 1024)
        del result
    remove_if_there(scratch, second_link)
    return {"seconds": seconds, "peaks": peaks, "kept": kept, "size": len(record)}


def child(build, *arguments):
    """The last line a fresh process of build prints, as JSON: the engine's
    memory pool keeps what a run allocated, so a second run in the same
    process would reuse it unseen."""
    env = dict(os.environ, OMP_NUM_THREADS="1")
    if build:
        env["PYTHONPATH"] = build
    output = subprocess.run([sys.executable, __file__, *arguments], check=True,
                            capture_output=True, text=True, env=env).stdout
    return json.loads(output.splitlines()[-1])


def save_record(path, slots, depth, fractional, integer):
    import _pyvostrinelite_cppwrappers as vm

    name = vm.SEAL_LIBRARY_NAME + "_" + vm.CKKS_SCHEME_NAME
    he = vm.HeContext.create(name, vm.HeConfigRequirement(slots, depth, fractional, integer))
    with open(path, "wb") as f:
        f.write(he.save_to_buffer())
    return {"size": os.path.getsize(path)}


CASES = ["fresh copy", "save_to_buffer", "load_he_context", "load_he_context(bytearray)",
         "save_to_file", "save_to_file over a file", "save_to_file in place"]


def print_table(results, cases, runs, size, baseline=None):
    copy_seconds = (statistics.median(results["fresh copy"]["seconds"])
                    if "fresh copy" in results else None)
    # "kept" is what the result still holds (the bytes object, the loaded
    # context); the rest of the peak was transient.
    print(f"{'case':<28} {'ms':>9} {'x copy':>7} {'x first':>8} {'peak MiB':>9} "
          f"{'x record':>9} {'kept x':>7}")
    for case in cases:
        seconds = statistics.median(results[case]["seconds"])
        peak = statistics.median(results[case]["peaks"])
        kept = statistics.median(results[case]["kept"])
        over_copy = f"{seconds / copy_seconds:7.2f}" if copy_seconds else f"{'-':>7}"
        over_first = (f"{seconds / statistics.median(baseline[case]['seconds']):8.3f}"
                      if baseline else f"{'-':>8}")
        print(f"{case:<28} {seconds * 1e3:9.1f} {over_copy} {over_first} {peak / MIB:9.1f} "
              f"{peak / size:9.2f} {kept / size:7.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--slots", type=int, default=8192)
    parser.add_argument("--depth", type=int, default=4)
    parser.add_argument("--fractional", type=int, default=40)
    parser.add_argument("--integer", type=int, default=10)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cases", nargs="+", choices=CASES, default=CASES)
    parser.add_argument("--builds", nargs="+", metavar="PYTHONPATH",
                        help="python folders of builds to time in turns")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--make-record", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--record", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.make_record:
        print(json.dumps(save_record(args.record, args.slots, args.depth, args.fractional,
                                     args.integer)))
        return
    if args.child:
        print(json.dumps(run_case(args.child, args.record, args.runs)))
        return

    builds = args.builds or [None]
    results = {build: {case: {"seconds": [], "peaks": [], "kept": []} for case in args.cases}
               for build in builds}
    with tempfile.TemporaryDirectory() as scratch:
        record_path = os.path.join(scratch, "context.bin")
        size = child(builds[0], "--make-record", "--record", record_path,
                     "--slots", str(args.slots), "--depth", str(args.depth),
                     "--fractional", str(args.fractional), "--integer", str(args.integer))["size"]
        for case in args.cases:
            for _ in range(args.runs):
                for build in builds:
                    result = child(build, "--child", case, "--record", record_path, "--runs", "1")
                    for key in ("seconds", "peaks", "kept"):
                        results[build][case][key] += result[key]

    print(f"record: {size / MIB:.1f} MiB ({args.slots} slots, depth {args.depth}); "
          f"median of {args.runs} runs, one thread, load average "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    for build in builds:
        if build:
            print(f"\nbuild {build}")
        print_table(results[build], args.cases, args.runs, size,
                    baseline=results[builds[0]] if build != builds[0] else None)


if __name__ == "__main__":
    main()
