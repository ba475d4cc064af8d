"""Element-wise operations of tensors of 2 tiles of 8192 slots (depth 5) as a
program writes them: c = a + b (get_add), a += b (add, a running sum),
c = a - b (get_sub) and c = a + p with a plaintext p (get_add_plain), on the
SEAL CKKS context and on the mockup.

By default the script times each of them on one thread in this process, the
best of ROUNDS medians of CALLS calls each after WARM_UP_CALLS, beside the
same tiles changed in place by their own tile operations (add, sub,
add_plain): what the tensor operation costs above its tiles' arithmetic.

With --teams OP the script times OP (e.g. get_add) in fresh processes instead,
PROCESSES at each team: the default team, one thread and 2 threads, set before
the process's first loop, the processes of the three teams alternating. Each
process makes its tensors, runs WARM_UP_CALLS calls and prints the median of
CALLS more; the table gives each process's median over the one-thread
processes' median and counts those within 1.2x. OMP_NUM_THREADS and
OMP_THREAD_LIMIT are unset for every process. Time it on a quiet machine. With
--json the medians are printed as a JSON line instead, and --merge prints the
table of such lines from several files (e.g. runs of two builds' modules taken
in turns, each build's lines merged on their own).

Run with the build's python directory on the path, e.g.
  PYTHONPATH=build/python /usr/bin/python3 benchmarks/python/elementwise_benchmark.py
  PYTHONPATH=build/python /usr/bin/python3 benchmarks/python/elementwise_benchmark.py --teams get_add
  PYTHONPATH=build/python /usr/bin/python3 benchmarks/python/elementwise_benchmark.py --teams get_add \
      --kind mockup --processes 5 --json >> mockup.jsonl
"""
import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

SLOTS = 8192
TILES = 2
WARM_UP_CALLS = 5
CALLS = 300
ROUNDS = 5
PROCESSES = 10
# A team slower than this times the one-thread processes' median is marked.
TEAM_RATIO = 1.2
TEAMS = ("default", 1, 2)

vm = None
openmp = None


def load_module(team):
    """Loads the module and sets the team of the process's loops, before the
    first: team threads, or the default team."""
    global vm, openmp
    import _pyvostrinelite_cppwrappers as module
    vm = module
    # The OpenMP runtime that the library links (see busy_load_benchmark.py).
    openmp = ctypes.CDLL(module.__file__)
    if team != "default":
        openmp.omp_set_num_threads(team)


def make_context(kind):
    he = vm.MockupContext() if kind == "mockup" else vm.SealCkksContext()
    make = vm.HeConfigRequirement.insecure if kind == "mockup" else vm.HeConfigRequirement
    he.init(make(num_slots=SLOTS, multiplication_depth=5, fractional_part_precision=40,
                 integer_part_precision=20))
    return he


class Operands:
    """Tensors a and b of TILES tiles of 1 x SLOTS slots and a plaintext p of
    the same shape, on a context of kind."""

    def __init__(self, kind):
        he = make_context(kind)
        encoder = vm.TTEncoder(he)
        rng = np.random.default_rng(7)
        shape = vm.TTShape([1, SLOTS])
        self.a, self.b = (encoder.encode_encrypt(shape, rng.uniform(-1.0, 1.0, (TILES, SLOTS)))
                          for _ in range(2))
        self.p = encoder.encode(shape, rng.uniform(-1.0, 1.0, (TILES, SLOTS)))
        self.he = he


# Each operation as a program writes it, and the tile operation that it
# cannot do without.
OPERATIONS = {
    "get_add": (lambda x: x.a.get_add(x.b), "add"),
    "add": (lambda x: x.a.add(x.b), "add"),
    "get_sub": (lambda x: x.a.get_sub(x.b), "sub"),
    "get_add_plain": (lambda x: x.a.get_add_plain(x.p), "add_plain"),
}


def tiles_in_place(x, tile_op):
    """The tiles of a changed in place by their tile operation with b's (or
    p's), one after the other."""
    a = [x.a.get_tile_by_flat_index(i) for i in range(TILES)]
    other = x.p if tile_op == "add_plain" else x.b
    pairs = [(getattr(tile, tile_op), other.get_tile_by_flat_index(i))
             for i, tile in enumerate(a)]

    def run():
        for apply, operand in pairs:
            apply(operand)
    return run


def median_of_calls(run, calls):
    """The median seconds of calls calls of run, after WARM_UP_CALLS."""
    for _ in range(WARM_UP_CALLS):
        run()
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def best_median(run, calls, rounds):
    return min(median_of_calls(run, calls) for _ in range(rounds))


def print_table(calls, rounds):
    load_module(1)
    print(f"one thread, best of {rounds} medians of {calls} calls, {TILES} tiles of {SLOTS} slots")
    print(f"| {'operation':<24} | {'time':>10} | {'tiles in place':>14} | {'ratio':>6} |")
    print(f"|{'-' * 26}|{'-' * 12}|{'-' * 16}|{'-' * 8}|")
    for kind in ("seal", "mockup"):
        x = Operands(kind)
        for name, (call, tile_op) in OPERATIONS.items():
            seconds = best_median(lambda: call(x), calls, rounds)
            tiles = best_median(tiles_in_place(x, tile_op), calls, rounds)
            label = f"{'SEAL' if kind == 'seal' else 'mockup'} {name}"
            print(f"| {label:<24} | {seconds * 1e3:7.3f} ms | {tiles * 1e3:11.3f} ms | "
                  f"{seconds / tiles:5.2f}x |", flush=True)


def child(op, kind, team, calls):
    """A fresh process's median of a call of op at its team, as a JSON line."""
    load_module(team)
    x = Operands(kind)
    call = OPERATIONS[op][0]
    print(json.dumps({"team": team, "seconds": median_of_calls(lambda: call(x), calls)}))


def fresh_process(op, kind, team, calls):
    env = dict(os.environ)
    for variable in ("OMP_NUM_THREADS", "OMP_THREAD_LIMIT"):
        env.pop(variable, None)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", op, "--kind", kind,
                          "--team", str(team), "--calls", str(calls)],
                         env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.splitlines()[-1])["seconds"]


def team_times(op, kind, calls, processes):
    """Each team's fresh processes' medians, the teams alternating."""
    times = {team: [] for team in TEAMS}
    for p in range(processes):
        # Each team goes first, second and last in turn.
        order = TEAMS[p % len(TEAMS):] + TEAMS[:p % len(TEAMS)]
        for team in order:
            times[team].append(fresh_process(op, kind, team, calls))
    return times


def print_teams(op, kind, calls, times):
    processes = len(times[1])
    one = statistics.median(times[1])
    print(f"{kind} {op}, {TILES} tiles: {processes} fresh processes a team, each the median of "
          f"{calls} calls after {WARM_UP_CALLS}; one thread's median {one * 1e3:.3f} ms")
    for team in TEAMS:
        ratios = [t / one for t in times[team]]
        within = sum(r <= TEAM_RATIO for r in ratios)
        label = "default team" if team == "default" else f"{team} thread{'s' if team != 1 else ''}"
        print(f"| {label:<12} | median {statistics.median(times[team]) * 1e3:7.3f} ms | "
              f"{min(ratios):.2f}-{max(ratios):.2f}x one thread's | within {TEAM_RATIO}x: "
              f"{within} of {processes} | {' '.join(f'{r:.2f}' for r in ratios)} |", flush=True)


def team_value(text):
    return text if text == "default" else int(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--teams", choices=sorted(OPERATIONS), metavar="OP",
                        help="time OP in fresh processes at each team")
    parser.add_argument("--kind", choices=("seal", "mockup"), default="seal",
                        help="the context of --teams")
    parser.add_argument("--calls", type=int, default=CALLS, help="timed calls a median")
    parser.add_argument("--rounds", type=int, default=ROUNDS, help="medians a row (the best)")
    parser.add_argument("--processes", type=int, default=PROCESSES,
                        help="fresh processes at each team")
    parser.add_argument("--json", action="store_true",
                        help="with --teams, a JSON line of every process's median instead")
    parser.add_argument("--merge", nargs="+", metavar="FILE",
                        help="print the --teams table of the JSON lines of these files")
    parser.add_argument("--child", choices=sorted(OPERATIONS), help=argparse.SUPPRESS)
    parser.add_argument("--team", type=team_value, default="default", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.kind, args.team, args.calls)
    elif args.merge:
        merged = {team: [] for team in TEAMS}
        for name in args.merge:
            with open(name) as f:
                for line in f:
                    record = json.loads(line)
                    for team in TEAMS:
                        merged[team] += record["times"][str(team)]
        print_teams(record["op"], record["kind"], record["calls"], merged)
    elif args.teams:
        times = team_times(args.teams, args.kind, args.calls, args.processes)
        if args.json:
            print(json.dumps({"op": args.teams, "kind": args.kind, "calls": args.calls,
                              "times": {str(team): t for team, t in times.items()}}))
        else:
            print_teams(args.teams, args.kind, args.calls, times)
    else:
        print_table(args.calls, args.rounds)


if __name__ == "__main__":
    main()
