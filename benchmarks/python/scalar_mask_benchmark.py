"""Scalar operations of SEAL CKKS tile tensors beside the same operations with
their plaintext encoded beforehand, and what their masks cost.

On a SEAL CKKS context of 4096 slots and depth 3, tensors of 512x512 (64
complete tiles) and 500x500 (partial tiles at the edges) in 64x64 tiles:

  get_multiply_scalar   x.get_multiply_scalar(3.0)  beside  x.get_multiply_plain(p)
  add_scalar on a copy  CTileTensor(x).add_scalar(3.0, True)  beside  ... .add_plain(p)
  get_clear_unknowns    u.get_clear_unknowns()  beside  u.get_multiply_plain(ones)
                        (500x500 only: 512x512 has no unused slots)
  sigmoid3              the degree-3 sigmoid of examples/main_job.py on a copy of x,
                        beside its three masks encoded tile by tile, as the
                        scalar operations once did (512x512 only)
  move 512x1 to 1x512   TTRemapOps' reorder of a column into a row, beside the
                        encoding of its 512x512 mask tile by tile (512 only)

p holds 3.0 and ones 1.0 in every element, encoded by TTEncoder.encode at the
tensor's chain index; u is x after add_scalar(1.0, False), whose unused slots
are unknown. Target: each scalar operation within 1.15x (+0.5 ms) of the
same operation encoded beforehand.

Each process measures one tensor size at one team (the default team, or one
thread through OMP_NUM_THREADS=1): the arms of a row take turns in batches of
BATCH calls, ROUNDS rounds (the long rows LONG_ROUNDS), after a batch of
each; a call's time is the median of its calls. Its page faults are the minor
faults (getrusage ru_minflt) of a batch of its own after another batch, over
its calls. Loops keep the last result (y = f()), as a program's loop does.

With --builds A,B (build folders) every process runs once with each build's
python folder, the builds taking turns process by process, PROCESSES
processes a size and team; otherwise the module on PYTHONPATH is measured.
Time it on a quiet machine, e.g.
  PYTHONPATH=build/python /usr/bin/python3 benchmarks/python/scalar_mask_benchmark.py
  /usr/bin/python3 benchmarks/python/scalar_mask_benchmark.py --builds ../base/build,build
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

import numpy as np

SLOTS = 4096
DEPTH = 3
TILE = [64, 64]
SIZES = (512, 500)
TEAMS = ("default", 1)
BATCH = 3
ROUNDS = 5
LONG_ROUNDS = 2
PROCESSES = 3
# The target: a scalar operation within this ratio of its encoded arm, plus the margin.
TARGET_RATIO = 1.15
TARGET_MARGIN = 0.5e-3
# The arm beside which a row's operation is judged against the target.
ENCODED = "encoded"

vm = None


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def on_copy(x, change):
    """A copy of x changed in place, as a program writes it."""
    def run():
        c = vm.CTileTensor(x)
        change(c)
        return c
    return run


def make_context():
    he = vm.SealCkksContext()
    he.init(vm.HeConfigRequirement(num_slots=SLOTS, multiplication_depth=DEPTH,
                                   fractional_part_precision=38, integer_part_precision=12))
    return he


def scalar_rows(he, n):
    """{row: {arm: call}}: the scalar operations on n x n tensors."""
    encoder = vm.TTEncoder(he)
    shape = vm.TTShape(TILE)
    x = encoder.encode_encrypt(shape, np.random.default_rng(3).uniform(-1.0, 1.0, (n, n)))
    unknowns = vm.CTileTensor(x)
    unknowns.add_scalar(1.0, False)
    threes = encoder.encode(shape, np.full((n, n), 3.0), x.get_chain_index())
    ones = encoder.encode(shape, np.ones((n, n)), unknowns.get_chain_index())
    rows = {
        "get_multiply_scalar": {"scalar": lambda: x.get_multiply_scalar(3.0),
                                ENCODED: lambda: x.get_multiply_plain(threes)},
        "add_scalar on a copy": {"scalar": on_copy(x, lambda c: c.add_scalar(3.0, True)),
                                 ENCODED: on_copy(x, lambda c: c.add_plain(threes))},
    }
    if unknowns.get_shape().contains_unknown_unused_slots():
        rows["get_clear_unknowns"] = {"scalar": lambda: unknowns.get_clear_unknowns(),
                                      ENCODED: lambda: unknowns.get_multiply_plain(ones)}
    return rows, x


def long_rows(he, x):
    """{row: {arm: call}}: the sigmoid and the move, each beside its masks."""
    n = x.get_shape().get_dim(0).get_original_size()
    encoder = vm.TTEncoder(he)
    shape = vm.TTShape(TILE)
    evaluator = vm.TTFunctionEvaluator(he)
    sigmoid = vm.SigmoidType.SIGMOID_DEGREE_3_POLYNOMIAL
    filled = np.ones((n, n))
    top = x.get_chain_index()
    column = encoder.encode_encrypt(shape, np.linspace(-1.0, 1.0, n).reshape(n, 1))
    return {
        # Two products at the top chain index and a sum two levels down.
        "sigmoid3": {"scalar": on_copy(x, lambda c: evaluator.sigmoid_in_place(c, sigmoid)),
                     "its masks encoded": lambda: [encoder.encode(shape, filled, ci)
                                                   for ci in (top, top, top - 2)]},
        f"move {n}x1 to 1x{n}": {
            "scalar": lambda: vm.TTRemapOps.get_reorder_dims_and_modify_tile_layout(
                column, [1, 0], shape),
            "its mask encoded": lambda: encoder.encode(shape, np.zeros((n, n)), top)},
    }


def batch(f, calls):
    """(seconds of each call, minor faults of the batch) of calls calls of f
    that keep the last result."""
    times = []
    faults = minor_faults()
    y = None
    for _ in range(calls):
        start = time.perf_counter()
        y = f()
        times.append(time.perf_counter() - start)
    faults = minor_faults() - faults
    del y
    return times, faults


def steady_faults(f):
    """The minor faults a call of f makes in a loop of its own, after a batch
    of warm-up: what one arm's buffers cost, whatever the other arm frees."""
    batch(f, BATCH)
    return batch(f, BATCH)[1] / BATCH


def measure(arms, rounds):
    """{arm: {"seconds": median call, "faults": faults a call}}, the arms
    taking turns batch by batch for the times, each going first in turn."""
    # Warm-up: a batch of each, so that every buffer the loops reuse exists.
    for f in arms.values():
        batch(f, BATCH)
    times = {name: [] for name in arms}
    names = list(arms)
    for r in range(rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            times[name] += batch(arms[name], BATCH)[0]
    return {name: {"seconds": statistics.median(times[name]),
                   "faults": steady_faults(arms[name])} for name in arms}


def child(n):
    global vm
    import _pyvostrinelite_cppwrappers as module
    vm = module
    he = make_context()
    rows, x = scalar_rows(he, n)
    result = {row: measure(arms, ROUNDS) for row, arms in rows.items()}
    if n == SIZES[0]:
        result.update({row: measure(arms, LONG_ROUNDS) for row, arms in long_rows(he, x).items()})
    return result


def run_child(path, n, team):
    env = dict(os.environ)
    if path is not None:
        env["PYTHONPATH"] = path
    env.pop("OMP_NUM_THREADS", None)
    env.pop("OMP_THREAD_LIMIT", None)
    if team != "default":
        env["OMP_NUM_THREADS"] = str(team)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", str(n)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def ms(seconds):
    return f"{seconds * 1e3:8.2f} ms"


def cell(runs):
    """A build's cell of a row: medians over its processes."""
    def median(arm, field):
        return statistics.median(r[arm][field] for r in runs)
    scalar = median("scalar", "seconds")
    text = f"{ms(scalar)} {median('scalar', 'faults'):5.0f} faults"
    for arm in runs[0]:
        if arm == "scalar":
            continue
        other = median(arm, "seconds")
        text += f" | {arm} {ms(other)} {median(arm, 'faults'):5.0f} faults"
        if arm == ENCODED:
            ok = scalar <= TARGET_RATIO * other + TARGET_MARGIN
            text += f", {scalar / other:5.2f}x {'ok' if ok else 'MISS'}"
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--builds", help="build folders, comma-separated, taking turns")
    parser.add_argument("--processes", type=int, default=PROCESSES,
                        help="processes a size, team and build")
    parser.add_argument("--json", action="store_true",
                        help="a JSON line of every process's results at the end")
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(args.child)))
        return
    builds = ({b: os.path.join(b, "python") for b in args.builds.split(",")} if args.builds
              else {"module": None})
    results = {}
    for n in SIZES:
        for team in TEAMS:
            samples = {label: [] for label in builds}
            for p in range(args.processes):
                # Each build goes first in turn.
                labels = list(builds)
                for label in labels[p % len(labels):] + labels[:p % len(labels)]:
                    samples[label].append(run_child(builds[label], n, team))
            results[f"{n}x{n} {team}"] = samples
            team_label = "default team" if team == "default" else "one thread"
            print(f"{n}x{n} in 64x64 tiles, {team_label}: medians of {args.processes} "
                  f"processes, each the median of {ROUNDS * BATCH} calls "
                  f"({LONG_ROUNDS * BATCH} for sigmoid3 and the move)", flush=True)
            for row in samples[next(iter(builds))][0]:
                for label in builds:
                    print(f"  {row:<21} {label}: {cell([s[row] for s in samples[label]])}",
                          flush=True)
    if args.json:
        print(json.dumps(results))


if __name__ == "__main__":
    main()
