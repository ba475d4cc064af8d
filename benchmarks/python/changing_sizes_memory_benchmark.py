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

--loop NAME runs one of three loops of changing shapes instead, its tensors
made from views of one array made before the start, and prints its minor page
faults and time once warm and its peak, both from the loop's start:
  cycle    tensors of 1, 1.25, 1.5, 1.75 and 2 MiB in turn, one alive at a
           time (1920 pages a round): 10 rounds of warm-up, 40 counted;
  steps    calls of three steps, each holding 6 MiB at once in tensors of
           1, 1.5 and 2 MiB: 5 calls of warm-up, 20 counted;
  replace  30 tensors of random lengths of 1 to 10 MiB (no length twice)
           alive, one replaced a step, for 2000 steps.
Run in a fresh process, with glibc's mmap and trim thresholds raised so that
the faults are the pool's (numpy's arrays then stay in glibc's heap), e.g.
  GLIBC_TUNABLES=glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=67108864 \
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


def timed(call):
    """(minor faults, seconds) of call()."""
    faults = minor_faults()
    start = time.perf_counter()
    call()
    return minor_faults() - faults, time.perf_counter() - start


def warm_means(samples, warm_up):
    """The mean faults and seconds of the samples after warm_up of them."""
    counted = samples[warm_up:]
    return (sum(f for f, _ in counted) / len(counted), sum(s for _, s in counted) / len(counted))


def cycle_loop(make, source):
    """Tensors of 1 to 2 MiB in quarters in turn, one alive at a time: faults
    a round and time a tensor."""
    counts = [(4 + quarter) * MIB // 4 // ELEMENT_BYTES for quarter in range(5)]

    def one_round():
        for count in counts:
            tensor = make(source[:count])
            del tensor

    samples = [timed(one_round) for _ in range(10 + 40)]
    faults, seconds = warm_means(samples, 10)
    return f"{faults:.1f} faults a round, {seconds / len(counts) * 1e3:.3f} ms a tensor"


def steps_loop(make, source):
    """Calls of three steps, each holding 6 MiB at once in tensors of one size,
    1, 1.5, then 2 MiB: faults and time a call."""
    step_counts = [(6 * MIB // size, size // ELEMENT_BYTES) for size in (MIB, 3 * MIB // 2, 2 * MIB)]

    def one_call():
        for tensors, count in step_counts:
            held = [make(source[:count]) for _ in range(tensors)]
            del held

    samples = [timed(one_call) for _ in range(5 + 20)]
    faults, seconds = warm_means(samples, 5)
    return f"{faults:.1f} faults a call, {seconds * 1e3:.2f} ms a call"


def replace_loop(make, source):
    """30 tensors of random lengths of 1 to 10 MiB (none twice) alive, one
    replaced a step, 2000 steps: faults and time a step."""
    rng = random.Random(1)
    lengths = rng.sample(range(MIB // ELEMENT_BYTES, 10 * MIB // ELEMENT_BYTES + 1), 30 + 2000)
    held = [make(source[:count]) for count in lengths[:30]]

    def replace_each():
        for count in lengths[30:]:
            held[rng.randrange(30)] = make(source[:count])

    faults, seconds = timed(replace_each)
    return f"{faults / 2000:.1f} faults a step, {seconds / 2000 * 1e3:.3f} ms a step"


LOOPS = {"cycle": cycle_loop, "steps": steps_loop, "replace": replace_loop}


def run_loop(name, make):
    """Runs a loop of LOOPS on views of one array made before the start, and
    prints its figures and its peak resident memory."""
    source = np.ones(10 * MIB // ELEMENT_BYTES)
    start = status_mib("VmRSS")
    reset_peak()
    figures = LOOPS[name](make, source)
    peak = status_mib("VmHWM")
    print(f"{name}: {figures}")
    print(f"start {start:7.1f} MiB")
    print(f"peak  {peak:7.1f} MiB  (+{peak - start:.1f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, default=300)
    parser.add_argument("--draws", type=int, default=0, help="tensors of drawn sizes a round")
    parser.add_argument("--hold", type=float, default=0, help="MiB of tensors alive at once")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--pause", type=float, default=2.0, help="seconds before the last tensor")
    parser.add_argument("--numpy-only", action="store_true")
    parser.add_argument("--loop", choices=sorted(LOOPS), help="one of the loops of changing shapes")
    args = parser.parse_args()

    if args.numpy_only:
        # Held, a copy of the array: what a tensor would hold.
        make = np.copy if args.hold else lambda array: array  # noqa: E731
    else:
        import _pyvostrinelite_cppwrappers as vm
        make = vm.DoubleTensor

    if args.loop:
        run_loop(args.loop, np.copy if args.numpy_only else make)
        return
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
