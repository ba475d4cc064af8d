"""Resident memory of a process that makes and drops DoubleTensors of many
sizes, as a program on data of changing shapes does: by default 300 sizes
from 64 KiB to 2.4 MiB (370 MiB in all), each once a round in a shuffled
order, one tensor alive at a time, then, after a pause of 2 s, one more
tensor of 1 MiB.

Prints the process's resident memory at the start (after its imports), its
peak over the tensors (VmHWM, reset at the start) and after the last tensor,
each with what it added to the start, and the minor page faults of each
round. --draws N makes N tensors a round of sizes drawn (seeded) from the
sizes instead, so that sizes come back, e.g. --sizes 400 --draws 2000.
--hold MIB makes a round's tensors of the sizes in turn (from arrays made
before the start) and keeps them all alive until they hold MIB, then drops
them: a round whose tensors take freed buffers faults no page in, e.g.
--sizes 3 --hold 200 --rounds 5.
--numpy-only makes the numpy arrays alone, for numpy's own share; --rounds 2
runs a second round of sizes one element larger (the same sizes with --hold).
Run in a fresh process, e.g.
  PYTHONPATH=build/python /usr/bin/python3 benchmarks/python/changing_sizes_memory_benchmark.py
"""
import argparse
import itertools
import random
import re
import resource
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


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def element_counts(sizes, smallest, largest, draws, seed):
    """sizes element counts evenly from smallest to largest bytes, shuffled,
    or draws of them."""
    step = (largest - smallest) / max(sizes - 1, 1)
    counts = [int(smallest + i * step) // ELEMENT_BYTES for i in range(sizes)]
    rng = random.Random(seed)
    if draws:
        return [rng.choice(counts) for _ in range(draws)]
    rng.shuffle(counts)
    return counts


def one_at_a_time(make, counts, extra):
    """Makes and drops a tensor of each count; returns the elements made."""
    for count in counts:
        values = np.ones(count + extra)
        tensor = make(values)
        del tensor, values
    return sum(counts) + extra * len(counts)


def held_at_once(make, arrays, counts, hold_bytes):
    """Makes tensors of the counts in turn from the arrays of their counts,
    all kept alive until they hold hold_bytes, then drops them; returns the
    elements made."""
    held = []
    made = 0
    for count in itertools.cycle(counts):
        if made * ELEMENT_BYTES >= hold_bytes:
            break
        held.append(make(arrays[count]))
        made += count
    held.clear()
    return made


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, default=300)
    parser.add_argument("--draws", type=int, default=0, help="tensors of drawn sizes a round")
    parser.add_argument("--hold", type=float, default=0, help="MiB of tensors alive at once")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--pause", type=float, default=2.0, help="seconds before the last tensor")
    parser.add_argument("--numpy-only", action="store_true")
    args = parser.parse_args()

    if args.numpy_only:
        # Held, a copy of the array: what a tensor would hold.
        make = np.copy if args.hold else lambda array: array  # noqa: E731
    else:
        import _pyvostrinelite_cppwrappers as vm
        make = vm.DoubleTensor

    counts = element_counts(args.sizes, 64 << 10, int(2.4 * MIB), args.draws, seed=1)
    # Made once, so that a round's faults are the tensors'.
    arrays = {count: np.ones(count) for count in counts} if args.hold else {}
    start = status_mib("VmRSS")
    reset_peak()
    faults = []
    elements = 0
    for extra in range(args.rounds):
        before = minor_faults()
        if args.hold:
            elements += held_at_once(make, arrays, counts, args.hold * MIB)
        else:
            elements += one_at_a_time(make, counts, extra)
        faults.append(minor_faults() - before)
    peak = status_mib("VmHWM")
    time.sleep(args.pause)
    tensor = make(np.ones(MIB // ELEMENT_BYTES))
    del tensor
    after = status_mib("VmRSS")

    kind = "numpy arrays" if args.numpy_only else "DoubleTensors"
    drawn = f" ({args.draws} drawn a round)" if args.draws else ""
    alive = f"{args.hold:g} MiB alive at once" if args.hold else "one alive at a time"
    print(f"{kind} of {args.sizes} sizes{drawn}, {args.rounds} round(s), "
          f"{elements * ELEMENT_BYTES / MIB:.0f} MiB in all, {alive}")
    print(f"start {start:7.1f} MiB")
    print(f"peak  {peak:7.1f} MiB  (+{peak - start:.1f})")
    print(f"after {after:7.1f} MiB  (+{after - start:.1f}, {args.pause:g} s later and one more tensor)")
    print("minor faults a round:", " ".join(str(f) for f in faults))


if __name__ == "__main__":
    main()
