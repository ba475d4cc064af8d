"""Minor page faults a call of the mockup's operations on tensors of 2 and 4
tiles of 8192 slots (add, multiply, encode_encrypt, sum over a dimension), at
one thread and at the default team, after warm-up calls. A tile holds 256 KiB
of values: a library that maps them afresh on every call faults 64 pages a tile.

With --time the script prints instead the median time of a 2-tile add on one
thread (MEDIAN_CALLS calls after WARM_UP_CALLS, each on a fresh copy) and its
faults a call: one line a process, to be run in fresh processes, e.g. beside a
build run with glibc kept from trimming its heap:
  GLIBC_TUNABLES=glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=67108864

Run with the build's python directory on the path, e.g.
  PYTHONPATH=build/python /usr/bin/python3 benchmarks/python/mockup_faults_benchmark.py
"""
import copy
import ctypes
import resource
import statistics
import sys
import time

import numpy as np

import _pyvostrinelite_cppwrappers as vm

SLOTS = 8192
WARM_UP_CALLS = 5
COUNTED_CALLS = 50
MEDIAN_CALLS = 300

# The OpenMP runtime that the library links (see busy_load_benchmark.py).
openmp = ctypes.CDLL(vm.__file__)


def make_context():
    he = vm.MockupContext()
    he.init(vm.HeConfigRequirement.insecure(num_slots=SLOTS, multiplication_depth=5,
                                            fractional_part_precision=40,
                                            integer_part_precision=20))
    return he


def operations(he, tiles):
    """(name, run, prepare) of the operations on tensors of tiles tiles:
    prepare() makes the input of one call, uncounted."""
    encoder = vm.TTEncoder(he)
    rng = np.random.default_rng(7)
    rows = vm.TTShape([1, SLOTS])
    values = rng.uniform(-1.0, 1.0, (tiles, SLOTS))
    a, b = (encoder.encode_encrypt(rows, rng.uniform(-1.0, 1.0, (tiles, SLOTS)))
            for _ in range(2))
    # Tiles of 64 x 128 side by side, summed over their rows.
    wide = encoder.encode_encrypt(vm.TTShape([64, SLOTS // 64]),
                                  rng.uniform(-1.0, 1.0, (64, tiles * (SLOTS // 64))))
    return [
        ("add", lambda t: t.add(b), lambda: copy.copy(a)),
        ("multiply", lambda t: t.multiply(b), lambda: copy.copy(a)),
        ("encode_encrypt", lambda _: encoder.encode_encrypt(rows, values), lambda: None),
        ("sum over a dimension", lambda t: t.sum_over_dim(0), lambda: copy.copy(wide)),
    ]


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def measured_calls(run, prepare, calls):
    """(seconds, minor faults) of each of calls calls of run after
    WARM_UP_CALLS, its input made just before, unmeasured: as
    busy_load_benchmark.py times its rows."""
    samples = []
    for call in range(WARM_UP_CALLS + calls):
        x = prepare()
        faults = minor_faults()
        start = time.perf_counter()
        run(x)
        seconds = time.perf_counter() - start
        if call >= WARM_UP_CALLS:
            samples.append((seconds, minor_faults() - faults))
    return samples


def faults_a_call(samples):
    return statistics.mean(faults for _, faults in samples)


def print_faults():
    default_team = openmp.omp_get_max_threads()
    he = make_context()
    print(f"{'operation':<28} {'1 thread':>10} {f'{default_team} threads':>12}  (faults a call)")
    for tiles in (2, 4):
        for name, run, prepare in operations(he, tiles):
            counts = []
            for threads in (1, default_team):
                openmp.omp_set_num_threads(threads)
                counts.append(faults_a_call(measured_calls(run, prepare, COUNTED_CALLS)))
            print(f"{f'{name}, {tiles} tiles':<28} {counts[0]:>10.1f} {counts[1]:>12.1f}")


def print_add_time():
    # Only the add's own tensors are made: what else the process holds changes
    # where glibc's heap puts the tiles (see main).
    openmp.omp_set_num_threads(1)
    encoder = vm.TTEncoder(make_context())
    rng = np.random.default_rng(7)
    a, b = (encoder.encode_encrypt(vm.TTShape([1, SLOTS]), rng.uniform(-1.0, 1.0, (2, SLOTS)))
            for _ in range(2))
    samples = measured_calls(lambda t: t.add(b), lambda: copy.copy(a), MEDIAN_CALLS)
    median = statistics.median(seconds for seconds, _ in samples)
    print(f"2-tile add, 1 thread: median {median * 1e3:.3f} ms, "
          f"{faults_a_call(samples):.1f} faults a call")


def main():
    # No argparse: what a module allocates on import changes where glibc's heap
    # puts the tiles, and with it whether a build without the pool faults.
    if sys.argv[1:] == ["--time"]:
        print_add_time()
    elif sys.argv[1:]:
        sys.exit(__doc__)
    else:
        print_faults()


if __name__ == "__main__":
    main()
