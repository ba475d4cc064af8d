"""Resident memory of a process that makes and drops DoubleTensors of many
sizes, one at a time, as a program on data of changing shapes does: by
default 300 sizes from 64 KiB to 2.4 MiB (370 MiB in all) in a shuffled order,
then, after a pause of 2 s, one more tensor of 1 MiB.

Prints the process's resident memory at the start (after its imports), its
peak over the tensors (VmHWM, reset at the start) and after the last tensor,
each with what it added to the start. --numpy-only makes the numpy arrays
alone, for numpy's own share; --rounds 2 runs a second round of sizes one
element larger. Run in a fresh process, e.g.
  PYTHONPATH=build/python /usr/bin/python3 benchmarks/python/changing_sizes_memory_benchmark.py
"""
import argparse
import random
import re
import time

import numpy as np

MIB = 1 << 20
ELEMENT_BYTES = 8


def status_mib(field):
    with open("/proc/self/status") as status:
        return int(re.search(field + r":\s+(\d+) kB", status.read()).group(1)) / 1024


def reset_peak():
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")


def element_counts(sizes, smallest, largest, seed):
    """sizes element counts evenly from smallest to largest bytes, shuffled."""
    step = (largest - smallest) / (sizes - 1)
    counts = [int(smallest + i * step) // ELEMENT_BYTES for i in range(sizes)]
    random.Random(seed).shuffle(counts)
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--pause", type=float, default=2.0, help="seconds before the last tensor")
    parser.add_argument("--numpy-only", action="store_true")
    args = parser.parse_args()

    if args.numpy_only:
        make = lambda array: None  # noqa: E731
    else:
        import _pyvostrinelite_cppwrappers as vm
        make = vm.DoubleTensor

    counts = element_counts(args.sizes, 64 << 10, int(2.4 * MIB), seed=1)
    start = status_mib("VmRSS")
    reset_peak()
    for extra in range(args.rounds):
        for count in counts:
            values = np.ones(count + extra)
            tensor = make(values)
            del tensor, values
    peak = status_mib("VmHWM")
    time.sleep(args.pause)
    tensor = make(np.ones(MIB // ELEMENT_BYTES))
    del tensor
    after = status_mib("VmRSS")

    total = sum(counts) * ELEMENT_BYTES * args.rounds / MIB
    print(f"{'numpy arrays' if args.numpy_only else 'DoubleTensors'} of {args.sizes} sizes, "
          f"{args.rounds} round(s), {total:.0f} MiB in all")
    print(f"start {start:7.1f} MiB")
    print(f"peak  {peak:7.1f} MiB  (+{peak - start:.1f})")
    print(f"after {after:7.1f} MiB  (+{after - start:.1f}, {args.pause:g} s later and one more tensor)")


if __name__ == "__main__":
    main()
