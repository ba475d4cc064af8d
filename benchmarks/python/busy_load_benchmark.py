"""Operations on one tile and on many, at one thread and at the default team
size, optionally with a busy load of N processes beside them.

For every operation the script times calls back to back at the default team,
then as many at one thread, in this process (omp_set_num_threads through
ctypes acts on the calling thread), and prints the median of the last 20 of
each: the one-thread calls follow what the default team's taught the loops'
sites. --team N times a team of N threads alone ('default': the default
team), set before the process's first loop, the building of the operation's
inputs included. A process makes and runs only the operations it times. The
busy processes are started by the script and killed by their ids when it
ends. Operations that Python does not reach (sorting 8
values, a 4-block AES run, whole bootstraps, all on the mockup) are timed by
the C++ benchmark binary, one process per measurement, alternating
OMP_NUM_THREADS=1 and unset.

With --confine the process runs on half of its CPUs, as in a container's
cpuset or a batch job's allocation, with busy processes pinned to its own half
or to the other one.

With --scenarios the script times one operation (the 8-tile SEAL product of a
64-vector by a 512x64 matrix unless --only names others: those whose names
contain it, but of one 8x8 tile only the one it names whole; "transpose"
names the layout changes through the slot permutator, whose baby and giant
steps run in parallel chains) call by call,
each operation of each scenario in a process of its own, as a long-running
program meets it: --calls
default-team calls back to back, then as many at one thread, each row giving
the median of its last 20 calls (the steady state). Scenarios: idle (whose
first calls, those of a fresh process, are shown too); all CPUs with nice-0
processes on the last 1, 2 or 3, started before the timed process (each
compared with what the free CPUs allow and with the mean of two fresh idle
processes, the one timed just before it and one timed just after: this
machine's speed drifts over the minutes a run takes); the same load starting
while the process runs ("mid-run": 40-call stretches of calls, idle and with
the load started at the stretch's first call, alternating 5 times, reporting
the median and the worst busy/idle ratio of the stretches and how soon, once
the load stops, the median of ten calls is back within 1.1x of the idle
stretch's steady time); confined to half of the
CPUs, idle, beside busy processes on the other half or on its own; under a
2-CPU quota (a cgroup that the script makes when run as root, skipped
otherwise); confined to half with nice-19 or nice-0 busy processes on half of
its CPUs, or nice-19 ones in sessions of their own (setsid: another autogroup,
which nice does not reach); all CPUs with nice-19 processes on half of them.
Rows that need more CPUs than the process has are skipped; --where picks
scenarios by name. Each scenario row gives the team of its default-team calls
(the threads that worked a tenth of a call or more a call, read from
/proc/self/task) and their CPU time a call; the quota row the periods its
cgroup throttled during those calls. A quota binds a team only where others'
work leaves it more CPUs than the quota: on a loaded machine the team is sized
by the load, and a library that caps it at the quota times as one that does not.

Plain rows mark a default team more than 1.2x slower than one thread; --small
keeps the tensors of 2-4 tiles. The rows of one 8x8 tile (add, multiply and
encode_encrypt on the mockup, add on SEAL, each in a small insecure context of
64 slots) take a few µs a call, too few to time one at a time: each of their
samples is a batch of calls lasting about 15 ms, and their times are a call's
in it; --one-tile keeps them alone. --row NAME --json times one operation (or
scenario) and prints a JSON line, --list names the rows: scripts/compare-loops.sh
times each row with two builds this way (and some at one team a process, with
--team), and prints its table with --compare, which exits with 1 when any
round of a row failed.

Run with the build's python directory on the path, e.g.
  PYTHONPATH=build/python /usr/bin/python3 benchmarks/python/busy_load_benchmark.py --busy 8
  PYTHONPATH=build/python /usr/bin/python3 benchmarks/python/busy_load_benchmark.py --confine other
  sudo PYTHONPATH=build/python /usr/bin/python3 benchmarks/python/busy_load_benchmark.py --scenarios
"""
import argparse
import copy
import ctypes
import functools
import json
import os
import signal
import statistics
import subprocess
import sys
import time

import numpy as np

# Loaded by main() once the process has its CPUs: the OpenMP runtime sizes its
# default team from the CPUs the process may run on when it starts.
vm = None
openmp = None
DEFAULT_THREADS = None
# The team the process's loops run at between timed stretches: the default
# team, or the one --team sets before the first loop.
PROCESS_THREADS = None

SLOTS = 8192
DEPTH = 5
# Busy processes (nice 0), one pinned to each of the last k CPUs, beside the
# timed process on all of them: a team may take what the free CPUs allow, the
# idle time times n / (n - k).
BUSY_CPU_COUNTS = (1, 2, 3)
# Tensors this small gain little from a team: they must lose nothing either.
SMALL_TILE_COUNTS = (2, 3, 4)
# Calls timed back to back at each team size; a row gives the median of the
# last STEADY_CALLS of them, once the process has settled.
DEFAULT_CALLS = 40
STEADY_CALLS = 20
# Mid-run rows: stretches of calls with the load and without, alternating.
MIDRUN_STRETCHES = 5
# Calls are back to idle speed once the median of this many in a row is within
# RECOVERED_RATIO of the stretch's steady time.
RECOVERED_RUN = 10
RECOVERED_RATIO = 1.1
PR_SET_PDEATHSIG = 1
# A quota row's child finds its cgroup's cpu.stat here.
CPU_STAT_ENV = "VOSTRINE_BENCH_CPU_STAT"
# Shown of a fresh idle process: its first calls.
FIRST_CALLS_SHOWN = 8

def load_module(team=None):
    """Loads the module and sets the team the process's loops run at from the
    first: team threads, or the default team when team is None or "default"."""
    global vm, openmp, DEFAULT_THREADS, PROCESS_THREADS
    import _pyvostrinelite_cppwrappers as module
    vm = module
    # The OpenMP runtime that the library links, whichever the build chose
    # (GCC's libgomp, clang's libomp): symbols looked up through the module's
    # handle resolve in its own dependencies, not in another runtime that the
    # process may hold as well (numpy's BLAS may bring libgomp).
    openmp = ctypes.CDLL(module.__file__)
    DEFAULT_THREADS = openmp.omp_get_max_threads()
    PROCESS_THREADS = DEFAULT_THREADS if team in (None, "default") else team
    set_threads(PROCESS_THREADS)


def no_input():
    return None


class Operation:
    """setup() makes what the operation's calls need (its context too, on the
    first use of one) and returns run and prepare: prepare() makes the input
    of one call, untimed; run(x) is timed. Nothing is made before the first
    sample: a process makes and runs only the operations it times. A one-tile
    operation's calls take a few µs, too few to time one at a time: each of
    its samples times a batch of calls, sized on first use to last about
    SAMPLE_SECONDS."""

    def __init__(self, name, setup, small=False, one_tile=False):
        self.name = name
        self.setup = setup
        self.run = self.prepare = None
        # A tensor of a few tiles, where a team has little to share.
        self.small = small
        self.one_tile = one_tile
        # Calls a sample; None until a one-tile operation's first sample.
        self.batch = None if one_tile else 1

    def ready(self):
        """Makes what the calls need, unless made already."""
        if self.run is None:
            self.run, self.prepare = self.setup()

    def seconds(self):
        """One sample: the seconds of a call, the mean of a batch's."""
        self.ready()
        if self.batch is None:
            self.batch = batch_size(self.batch_seconds)
        return self.batch_seconds(self.batch)

    def batch_seconds(self, calls):
        """The mean seconds of calls calls back to back, their inputs made before."""
        inputs = [self.prepare() for _ in range(calls)]
        start = time.perf_counter()
        for x in inputs:
            self.run(x)
        return (time.perf_counter() - start) / calls


def repeated(make):
    """A setup whose calls all call what make() gives, its inputs made once."""
    def setup():
        call = make()
        return lambda _: call(), no_input
    return setup


def on_copies(make, call):
    """A setup whose calls each run call(x, *others) on a copy of a tensor x
    (the call changes it): make() gives x and the others."""
    def setup():
        x, *others = make()
        return lambda y: call(y, *others), lambda: copy.copy(x)
    return setup


# A one-tile operation's sample lasts about this long.
SAMPLE_SECONDS = 0.015


def batch_size(batch_seconds):
    """The calls a sample takes to last about SAMPLE_SECONDS: batches of 1, 2,
    4, ... calls till one lasts a tenth of that (the first calls of a process
    are slow ones) set the time of a call."""
    calls = 1
    while True:
        call = batch_seconds(calls)
        if call * calls >= SAMPLE_SECONDS / 10:
            return max(1, round(SAMPLE_SECONDS / call))
        calls *= 2


def make_context(kind, slots=SLOTS, depth=DEPTH, secure=True, integer_bits=20):
    """A context of kind: the mockup's is never secure, SEAL's when secure is set."""
    he = vm.MockupContext() if kind == "mockup" else vm.SealCkksContext()
    make = (vm.HeConfigRequirement if secure and kind != "mockup"
            else vm.HeConfigRequirement.insecure)
    he.init(make(num_slots=slots, multiplication_depth=depth, fractional_part_precision=40,
                 integer_part_precision=integer_bits))
    return he


class Tensors:
    """A context of kind whose tensors fill tiles of a shape, with its encoder
    and evaluator, made on first use: what a group's operations share."""

    def __init__(self, kind, tile, **context):
        self.kind, self.tile, self.context = kind, tile, context
        self.rng = np.random.default_rng(7)

    @functools.cached_property
    def he(self):
        return make_context(self.kind, **self.context)

    @functools.cached_property
    def encoder(self):
        return vm.TTEncoder(self.he)

    @functools.cached_property
    def evaluator(self):
        return vm.TTFunctionEvaluator(self.he)

    @functools.cached_property
    def tiles(self):
        return vm.TTShape(list(self.tile))

    def values(self, shape):
        return self.rng.uniform(-1.0, 1.0, shape)

    def encrypted(self, shape):
        """Values of shape encrypted in the context's tiles."""
        return self.encoder.encode_encrypt(self.tiles, self.values(shape))


def label_of(kind):
    return "mockup" if kind == "mockup" else "SEAL"


# The one-tile rows' tile, in a context of its slots.
ONE_TILE = "one 8x8 tile"
ONE_TILE_SHAPE = (8, 8)


def operations(kind):
    """The operations of a context of kind, those of one 8x8 tile first."""
    return one_tile_operations(kind) + slot_tile_operations(kind) + layout_operations(kind)


def one_tile_operations(kind):
    """Calls of a few µs on a tensor of one 8x8 tile, in a small insecure
    context of 64 slots: the loops' own cost shows there."""
    t = Tensors(kind, ONE_TILE_SHAPE, slots=ONE_TILE_SHAPE[0] * ONE_TILE_SHAPE[1], depth=1,
                secure=False)
    label = label_of(kind)
    # Adds in place into the same tensor, as a running sum would.
    ops = [Operation(f"{label} add, {ONE_TILE}",
                     repeated(lambda: functools.partial(t.encrypted(ONE_TILE_SHAPE).add,
                                                        t.encrypted(ONE_TILE_SHAPE))),
                     one_tile=True)]
    if kind != "mockup":
        return ops
    return ops + [
        # A product uses up the context's one level: each call gets a copy.
        Operation(f"{label} multiply, {ONE_TILE}",
                  on_copies(lambda: (t.encrypted(ONE_TILE_SHAPE), t.encrypted(ONE_TILE_SHAPE)),
                            lambda x, b: x.multiply(b)), one_tile=True),
        Operation(f"{label} encode_encrypt, {ONE_TILE}",
                  repeated(lambda: functools.partial(t.encoder.encode_encrypt, t.tiles,
                                                     t.values(ONE_TILE_SHAPE))), one_tile=True),
    ]


def slot_tile_operations(kind):
    """The operations on tiles of SLOTS slots."""
    # Tiles of 1 x 8192 slots: an (n, 8192) array fills n of them.
    t = Tensors(kind, (1, SLOTS))
    label = label_of(kind)

    def rows(n):
        return t.encrypted((n, SLOTS))

    # Tiles of 64 x 128 slots: a 64-row matrix fills one of them, and a
    # vector duplicated over the rows another.
    @functools.cache
    def matrix_tile():
        return vm.TTShape([64, SLOTS // 64])

    @functools.cache
    def vector():
        return t.encoder.encode_encrypt(matrix_tile().get_with_duplicated_dim(0),
                                        t.values((1, 64)))

    def product_by(rows_of_matrix):
        """The vector's product by a matrix of rows_of_matrix x 64, in tiles one
        below the other."""
        return repeated(lambda: functools.partial(
            vector().get_matrix_multiplication,
            t.encoder.encode(matrix_tile(), t.values((rows_of_matrix, 64))), 1))

    def sigmoid(n):
        return on_copies(lambda: (rows(n),), lambda x: t.evaluator.sigmoid_in_place(
            x, vm.SigmoidType.SIGMOID_DEGREE_3_POLYNOMIAL))

    def encode_encrypt(n):
        return repeated(lambda: functools.partial(t.encoder.encode_encrypt, t.tiles,
                                                  t.values((n, SLOTS))))

    def decrypt_decode(n):
        return repeated(lambda: functools.partial(t.encoder.decrypt_decode_double, rows(n)))

    def small_tensor_operations(n):
        """The operations of a tensor of n tiles, where a team has little to share."""
        tiles = f"{n} tiles"

        def wide():
            """n tiles of 64 x 128 slots side by side, summed over their rows."""
            return (t.encoder.encode_encrypt(matrix_tile(), t.values((64, n * (SLOTS // 64)))),)

        return [
            Operation(f"{label} add, {tiles}",
                      on_copies(lambda: (rows(n), rows(n)), lambda x, b: x.add(b)), True),
            Operation(f"{label} multiply, {tiles}",
                      on_copies(lambda: (rows(n), rows(n)), lambda x, b: x.multiply(b)), True),
            Operation(f"{label} sum over a dimension, {tiles}",
                      on_copies(wide, lambda x: x.sum_over_dim(0)), True),
            Operation(f"{label} {64 * n}x64 product, {tiles}", product_by(64 * n), True),
            Operation(f"{label} sigmoid (degree 3), {tiles}", sigmoid(n), True),
            Operation(f"{label} encode_encrypt, {tiles}", encode_encrypt(n), True),
            Operation(f"{label} decrypt_decode, {tiles}", decrypt_decode(n), True),
        ]

    ops = [
        Operation(f"{label} encode_encrypt, 1 tile", encode_encrypt(1)),
        Operation(f"{label} decrypt_decode, 1 tile", decrypt_decode(1)),
        Operation(f"{label} sigmoid (degree 3), 1 tile", sigmoid(1)),
    ]
    for n in SMALL_TILE_COUNTS:
        ops += small_tensor_operations(n)
    if kind == "mockup":
        return ops
    return ops + [
        Operation(f"{label} 64x64 product, 1 tile", product_by(64)),
        Operation(f"{label} 512x64 product, 8 tiles", product_by(512)),
        Operation(f"{label} product, 8 tiles",
                  on_copies(lambda: (rows(8), rows(8)), lambda x, b: x.multiply(b))),
        Operation(f"{label} sigmoid (degree 3), 16 tiles", sigmoid(16)),
    ]


def layout_operations(kind):
    """Transposes of one encrypted matrix into new tiles through the slot
    permutator, on SEAL in a context of 4096 slots and depth 3: its amounts
    run in parallel, or its baby and giant steps in parallel chains."""
    if kind == "mockup":
        return []
    t = Tensors(kind, (64, 64), slots=4096, depth=3, integer_bits=8)

    def transpose(rows, columns, tiles, layout):
        return repeated(lambda: functools.partial(
            vm.TTRemapOps.get_reorder_dims_and_modify_tile_layout,
            t.encoder.encode_encrypt(vm.TTShape(tiles), t.values((rows, columns))), [1, 0],
            vm.TTShape(layout)))

    return [
        Operation("SEAL transpose 64x64 in [64, 64], 4096 slots",
                  transpose(64, 64, [64, 64], [64, 64])),
        Operation("SEAL transpose 32x128 [32, 128] into [128, 32], 4096 slots",
                  transpose(32, 128, [32, 128], [128, 32])),
    ]


def steady(times):
    """The median of the last calls: the steady state."""
    return statistics.median(times[-STEADY_CALLS:])


def back_to_back(op, calls, threads):
    """Seconds of a call of op, calls samples in a row at a team size."""
    set_threads(threads)
    try:
        return [op.seconds() for _ in range(calls)]
    finally:
        set_threads(PROCESS_THREADS)


def thread_cpu_seconds():
    """The CPU time of each thread of this process so far, by thread id."""
    seconds = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                seconds[tid] = int(f.read().split()[0]) * 1e-9
        except (OSError, ValueError, IndexError):
            pass
    return seconds


def team_of(before, after, calls, median_call):
    """The threads that worked during calls calls (those whose CPU time grew
    by more than a tenth of the median call's time a call), and the CPU
    seconds of all threads a call (of a one-tile operation, calls are all
    those of its samples)."""
    grown = [t - before.get(tid, 0.0) for tid, t in after.items()]
    return sum(1 for g in grown if g > calls * median_call / 10), sum(grown) / calls


def cgroup_cpu_stat(path):
    """The counters of a cgroup's cpu.stat (nr_periods, nr_throttled, ...)."""
    with open(path) as f:
        return {k: int(v) for k, v in (line.split() for line in f if len(line.split()) == 2)}


def throttled_during(before, after):
    """What a cgroup's cpu.stat counted between two readings."""
    return {key: after[key] - before.get(key, 0) for key in after}


def team_stretch(op, calls, threads):
    """Times calls calls of op back to back at a team of threads: their
    seconds, and of their steady calls the team that worked and the CPU
    seconds a call; with the throttling that the quota's cpu.stat counted
    during them (None outside a quota row)."""
    set_threads(threads)
    # Its inputs are made at that team, before the CPU is read.
    op.ready()
    stat_path = os.environ.get(CPU_STAT_ENV)
    stat_before = cgroup_cpu_stat(stat_path) if stat_path else None
    times = back_to_back(op, calls - STEADY_CALLS, threads)
    threads_before = thread_cpu_seconds()
    times += back_to_back(op, STEADY_CALLS, threads)
    team, cpu = team_of(threads_before, thread_cpu_seconds(), STEADY_CALLS * op.batch,
                        steady(times))
    throttling = (throttled_during(stat_before, cgroup_cpu_stat(stat_path)) if stat_path
                  else None)
    return {"seconds": times, "team": team, "cpu": cpu, "throttling": throttling}


def per_call_times(op, calls):
    """Times calls calls of op back to back at the default team, then as many
    at one thread: the process's first calls are those of the default team,
    its one-thread calls follow what the default team's left behind."""
    row = team_stretch(op, calls, DEFAULT_THREADS)
    row["default"] = row.pop("seconds")
    row["one"] = back_to_back(op, calls, 1)
    return row


def in_quota_group():
    """Fails unless this process runs in the cgroup whose cpu.stat it was given."""
    group = os.path.dirname(os.environ[CPU_STAT_ENV])
    with open("/proc/self/cgroup") as f:
        # The script makes its group at the top of the hierarchy.
        if not any(line.rstrip("\n").endswith(":/" + os.path.basename(group)) for line in f):
            raise RuntimeError(f"the timed process is not in {group}")


def per_call_row(op, calls):
    """Per-call timing of op, as a JSON line."""
    if CPU_STAT_ENV in os.environ:
        in_quota_group()
    row = per_call_times(op, calls)
    print(json.dumps({"name": op.name, "default_threads": DEFAULT_THREADS, **row}), flush=True)


def set_threads(n):
    openmp.omp_set_num_threads(n)


def alternating_times(measure, rounds):
    """measure(threads) at one thread and at the default team, rounds times
    each, alternating which goes first; the two lists."""
    times = {1: [], DEFAULT_THREADS: []}
    for r in range(rounds):
        order = (1, DEFAULT_THREADS) if r % 2 == 0 else (DEFAULT_THREADS, 1)
        for threads in order:
            times[threads].append(measure(threads))
    return times[1], times[DEFAULT_THREADS]


def alternate(measure, rounds):
    """Medians at one thread and at the default team of measure(threads),
    alternating which goes first."""
    one, default = alternating_times(measure, rounds)
    return statistics.median(one), statistics.median(default)


class Selection:
    """The rows a run times: the one named row, or those whose names contain
    only, of the small tensors alone when small is set, of one 8x8 tile alone
    when one_tile is."""

    def __init__(self, only="", small=False, row=None, one_tile=False):
        self.only, self.small, self.row, self.one_tile = only, small, row, one_tile

    def wants(self, name, small=False, one_tile=False):
        if self.row is not None:
            return name == self.row
        return (self.only in name and (small or not self.small)
                and (one_tile or not self.one_tile))


def selected_operations(kinds, selection):
    """The operations of the contexts of kinds that selection keeps."""
    return [op for kind in kinds for op in operations(kind)
            if selection.wants(op.name, op.small, op.one_tile)]


def scenario_operations(kinds, only):
    """The operations a scenario times, each in a process of its own: those
    whose names contain only, of one 8x8 tile only the one that only names
    whole (a part of a name such as "add" keeps to the tensors of SLOTS slots,
    those that a team may share)."""
    return [op for kind in kinds for op in operations(kind)
            if op.name == only or (only in op.name and not op.one_tile)]


def named_operation(name):
    """The operation called name, of whichever context."""
    ops = selected_operations(["mockup", "seal"], Selection(row=name))
    if not ops:
        raise SystemExit(f"no operation {name!r}; --list names them")
    return ops[0]


def team_label(threads):
    """A team size as the rows name it: "default team", "1 thread", "2 threads"."""
    if threads == "default":
        return "default team"
    return f"{threads} thread{'s' if threads != 1 else ''}"


def python_rows(calls, kinds, selection, as_json, team=None):
    """Each operation's row: at each team size, or at team alone when it is set."""
    for op in selected_operations(kinds, selection):
        if team is None:
            both_teams_row(op, calls, as_json)
        else:
            one_team_row(op, calls, team, as_json)


def both_teams_row(op, calls, as_json):
    """op's calls back to back at the default team, then at one thread; the
    medians of their last calls, as a table row or a JSON line."""
    times = per_call_times(op, calls)
    one, default = steady(times["one"]), steady(times["default"])
    if as_json:
        print(json.dumps({"row": op.name, "one": one, "default": default,
                          "team": times["team"], "batch": op.batch}), flush=True)
    else:
        print_row(op.name, one, default, f"team {times['team']}")


def one_team_row(op, calls, team, as_json):
    """op's calls back to back at the process's team (team as --team named
    it); the median of their last calls, as a table row or a JSON line."""
    row = team_stretch(op, calls, PROCESS_THREADS)
    seconds = steady(row["seconds"])
    if as_json:
        print(json.dumps({"row": op.name, "threads": team, "seconds": seconds,
                          "team": row["team"], "batch": op.batch}), flush=True)
    else:
        print(f"| {op.name:<40} | {duration(seconds):>12} | {row['team']:>4} |", flush=True)


# The C++ benchmarks of the operations Python does not reach.
CPP_BENCHMARKS = [
    ("mockup sort of 8 values (C++)", "BM_TTFunctionEvaluatorSortBatcher8"),
    ("mockup AES-CTR, 4 blocks (C++)", "BM_AesCtrBatchInt16/4/8"),
    ("mockup bootstrap, 64 slots dense (C++)",
     "BM_BootstrapRemod/slots:64/fft:0/threads:0/forked:0"),
    ("mockup bootstrap, 64 dense, forked (C++)",
     "BM_BootstrapRemod/slots:64/fft:0/threads:0/forked:1"),
    ("mockup bootstrap, 256 slots FFT (C++)",
     "BM_BootstrapRemod/slots:256/fft:1/threads:0/forked:0"),
]


def cpp_seconds(binary, name, threads):
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    if threads == 1:
        env["OMP_NUM_THREADS"] = "1"
    out = subprocess.run([binary, f"--benchmark_filter=^{name}(/|$)", "--benchmark_format=json"],
                         env=env, check=True, capture_output=True, text=True).stdout
    result = json.loads(out)["benchmarks"][0]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[result["time_unit"]]
    return result["real_time"] * scale


def cpp_rows(binary, rounds, only):
    rows = []
    for label, name in CPP_BENCHMARKS:
        if only not in label:
            continue
        rows.append((label, *alternate(lambda threads: cpp_seconds(binary, name, threads), rounds)))
        print_row(*rows[-1])
    return rows


# A default team slower than this times one thread's time is marked.
SLOWER_MARK_RATIO = 1.2


def duration(seconds):
    """seconds in ms, or in µs below a tenth of a millisecond."""
    return f"{seconds * 1e3:.2f} ms" if seconds >= 1e-4 else f"{seconds * 1e6:.2f} µs"


def print_row(name, one, default, note=""):
    mark = " ▲ slower" if default / one > SLOWER_MARK_RATIO else ""
    print(f"| {name:<40} | {duration(one):>10} | {duration(default):>10} | "
          f"{default / one:6.2f}x | {note:<7} |{mark}", flush=True)


def start_busy_process(cpus=None, nice=0, own_session=False):
    """A process that spins on cpus (None: any), at a nice value, in the
    script's session or in one of its own."""
    def prepare():
        # Killed with the script, however it ends: a spinning orphan would
        # load every later measurement on the machine.
        ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if cpus is not None:
            os.sched_setaffinity(0, cpus)
        os.nice(nice)
    return subprocess.Popen([sys.executable, "-c", "while True: pass"], preexec_fn=prepare,
                            start_new_session=own_session)


def start_busy_load(affinities):
    """A busy process for each entry: a set of CPUs it may run on, or None."""
    return [start_busy_process(cpus) for cpus in affinities]


def confine(where, busy):
    """Confines this process to half of its CPUs unless where is "none";
    returns the CPUs it runs on and the affinities of the busy processes: one
    pinned to each CPU of its half ("own") or of the other half ("other"), or
    busy of them anywhere ("any", "none")."""
    cpus = sorted(os.sched_getaffinity(0))
    if where == "none":
        return cpus, [None] * busy
    own, other = cpus[:len(cpus) // 2], cpus[len(cpus) // 2:]
    os.sched_setaffinity(0, own)
    if where == "any":
        return own, [set(cpus)] * busy
    return own, [{cpu} for cpu in (own if where == "own" else other)]


def stop_busy_load(processes):
    for p in processes:
        try:
            os.kill(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()


class Neighbour:
    """Busy processes on cpus, at a nice value, in the script's session or
    each in a session of its own."""

    def __init__(self, cpus, nice=0, own_session=False):
        self.cpus, self.nice, self.own_session = cpus, nice, own_session

    def start(self):
        return [start_busy_process({cpu}, self.nice, self.own_session) for cpu in self.cpus]


class Scenario:
    """Where the timed process runs: on cpus (None: all of the script's),
    beside neighbours, under a quota of CPUs (None: none). busy_cpus: CPUs of
    the idle row's that its neighbours keep busy, when the row compares with
    the idle one; midrun: the neighbours start and stop while the process
    runs instead of before it starts."""

    def __init__(self, name, cpus=None, neighbours=(), quota=None, busy_cpus=0, midrun=False,
                 needs=None):
        self.name, self.cpus, self.neighbours, self.quota = name, cpus, neighbours, quota
        self.busy_cpus, self.midrun = busy_cpus, midrun
        # Why the machine cannot run the row, or None.
        self.needs = needs


def last_cpus_busy(cpus, k, midrun=False):
    """All of cpus, with nice-0 work on the last k of them."""
    n = len(cpus)
    name = (f"mid-run, nice-0 work starts on the last {k}" if midrun
            else f"{n} CPUs, nice-0 work on the last {k}")
    needs = None if k < n else f"needs more than {k} CPUs"
    return Scenario(name, neighbours=[Neighbour(cpus[-k:])], busy_cpus=k, midrun=midrun,
                    needs=needs)


def scenarios():
    cpus = sorted(os.sched_getaffinity(0))
    half, other = cpus[:len(cpus) // 2], cpus[len(cpus) // 2:]
    quarter = half[:len(half) // 2]
    n = len(cpus)
    # Confined rows need a half with CPUs on each side, and a quarter.
    halves = None if n >= 2 else "needs 2 CPUs"
    quarters = None if n >= 4 else "needs 4 CPUs"
    # The rows with busy CPUs come right after the idle one they compare with:
    # this machine's speed drifts over the minutes a whole run takes.
    return [Scenario(f"idle, {n} CPUs")] + [
        last_cpus_busy(cpus, k) for k in BUSY_CPU_COUNTS
    ] + [
        last_cpus_busy(cpus, k, midrun=True) for k in BUSY_CPU_COUNTS
    ] + [
        Scenario(f"confined to {len(half)} CPUs, idle", half, needs=halves),
        Scenario(f"confined to {len(half)}, the other {len(other)} busy", half,
                 [Neighbour(other)], needs=halves),
        Scenario(f"confined to {len(half)}, its own CPUs busy", half, [Neighbour(half)],
                 needs=halves),
        Scenario(f"2-CPU quota, {n} CPUs", quota=2),
        Scenario(f"confined to {len(half)}, nice-19 work on {len(quarter)}", half,
                 [Neighbour(quarter, nice=19)], needs=quarters),
        Scenario(f"confined to {len(half)}, nice-0 work on {len(quarter)}", half,
                 [Neighbour(quarter)], needs=quarters),
        Scenario(f"confined to {len(half)}, nice-19 in own sessions on {len(quarter)}", half,
                 [Neighbour(quarter, nice=19, own_session=True)], needs=quarters),
        Scenario(f"{n} CPUs, nice-19 work on {len(half)}", neighbours=[Neighbour(half, nice=19)],
                 needs=halves),
    ]


class QuotaGroup:
    """A cgroup of its own with a CPU quota (cgroup v1's cpu controller, or v2
    where the cpu controller is enabled), or why there can be none."""

    PERIOD_US = 100000

    def __init__(self, cpus):
        self.path, self.why_not, self.v2 = None, None, False
        if os.geteuid() != 0:
            self.why_not = "needs root to make a cgroup"
            return
        name = f"vostrine-bench-{os.getpid()}"
        v1, v2 = "/sys/fs/cgroup/cpu", "/sys/fs/cgroup"
        quota = int(cpus * self.PERIOD_US)
        try:
            if os.path.exists(os.path.join(v1, "cpu.cfs_quota_us")):
                self.path = os.path.join(v1, name)
                os.mkdir(self.path)
                self._write("cpu.cfs_period_us", str(self.PERIOD_US))
                self._write("cpu.cfs_quota_us", str(quota))
            elif "cpu" in self._read(os.path.join(v2, "cgroup.subtree_control")).split():
                self.path, self.v2 = os.path.join(v2, name), True
                os.mkdir(self.path)
                self._write("cpu.max", f"{quota} {self.PERIOD_US}")
            else:
                self.why_not = "no cgroup cpu controller to limit"
        except OSError as error:
            self.why_not = f"cannot make a cgroup: {error}"
            self.remove()

    @staticmethod
    def _read(path):
        try:
            with open(path) as f:
                return f.read()
        except OSError:
            return ""

    def _write(self, name, text):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(text)

    def join(self):
        """Moves the calling process into the group (in a child before exec)."""
        self._write("cgroup.procs", str(os.getpid()))

    def cpu_stat_path(self):
        return os.path.join(self.path, "cpu.stat")

    def throttling(self):
        text = self._read(self.cpu_stat_path())
        stat = dict(line.split() for line in text.splitlines() if len(line.split()) == 2)
        return (f"{stat.get('nr_throttled', '?')} of {stat.get('nr_periods', '?')} "
                f"periods throttled")

    def remove(self):
        if self.path and os.path.isdir(self.path):
            try:
                os.rmdir(self.path)
            except OSError:
                pass
        self.path = None


def run_scenario(scenario, calls, names):
    """Times the operations called names, each in a process of its own in
    the scenario; the rows, or a reason to skip it."""
    if scenario.needs:
        return None, scenario.needs
    group = None
    if scenario.quota is not None:
        group = QuotaGroup(scenario.quota)
        if group.why_not:
            return None, group.why_not
    # Mid-run neighbours are the timed process's own to start and stop.
    neighbours = [] if scenario.midrun else [p for n in scenario.neighbours for p in n.start()]
    try:
        if neighbours:
            time.sleep(0.5)  # the neighbours run before the timed process starts

        def prepare():
            if scenario.cpus is not None:
                os.sched_setaffinity(0, scenario.cpus)
            if group is not None:
                group.join()

        mode = ["--midrun", str(scenario.busy_cpus)] if scenario.midrun else ["--per-call"]
        env = dict(os.environ)
        if group is not None:
            env[CPU_STAT_ENV] = group.cpu_stat_path()
        rows = []
        for name in names:
            out = subprocess.run([sys.executable, os.path.abspath(__file__), *mode,
                                  "--calls", str(calls), "--row", name, "--bench", ""],
                                 preexec_fn=prepare, env=env, check=True, capture_output=True,
                                 text=True).stdout
            rows += [json.loads(line) for line in out.splitlines() if line.startswith("{")]
        return rows, group.throttling() if group else ""
    finally:
        stop_busy_load(neighbours)
        if group is not None:
            group.remove()


def midrun_times(op, k, calls):
    """Default-team calls of op back to back, in stretches of calls calls:
    idle, then with k busy processes on the last k CPUs, started at the
    stretch's first call and killed after its last, MIDRUN_STRETCHES times,
    and idle once more. Each stretch: whether it was busy, its calls'
    seconds, and when each call started, in seconds from the stretch's start."""
    cpus = sorted(os.sched_getaffinity(0))[-k:]
    set_threads(DEFAULT_THREADS)
    op.ready()
    stretches = []
    for busy in [False] + [True, False] * MIDRUN_STRETCHES:
        load = Neighbour(cpus).start() if busy else []
        try:
            threads_before = thread_cpu_seconds()
            start = time.perf_counter()
            seconds, starts = [], []
            for _ in range(calls):
                starts.append(time.perf_counter() - start)
                seconds.append(op.seconds())
            team, _ = team_of(threads_before, thread_cpu_seconds(), calls * op.batch,
                              steady(seconds))
        finally:
            stop_busy_load(load)
        stretches.append({"busy": busy, "seconds": seconds, "starts": starts, "team": team})
    return stretches


def midrun_row(op, k, calls):
    """Mid-run timing of op, as a JSON line."""
    print(json.dumps({"name": op.name, "stretches": midrun_times(op, k, calls)}), flush=True)


def spread(times):
    """The slowest of the steady calls over their median."""
    return max(times[-STEADY_CALLS:]) / steady(times)


def allowed_ratio(busy_cpus):
    """How much slower than idle a team may be when others keep busy_cpus of
    the process's CPUs busy: the idle time times n / (n - k)."""
    n = len(os.sched_getaffinity(0))
    return n / (n - busy_cpus)


def against_idle(scenario, team, before, after):
    """How a row with busy CPUs compares with the mean of the idle default
    teams timed before and after it, and what its free CPUs allow."""
    if not scenario.busy_cpus or before is None or after is None:
        return ""
    allowed = allowed_ratio(scenario.busy_cpus)
    return (f"{team / ((before + after) / 2):.2f}x idle (idle before and after "
            f"{before * 1e3:.2f} and {after * 1e3:.2f} ms; free CPUs allow {allowed:.2f}x, "
            f"within 1.15 of it: {1.15 * allowed:.2f}x)")


def idle_teams(rows):
    """The steady default-team time of each operation of an idle process."""
    return {row["name"]: steady(row["default"]) for row in rows}


def recovery(stretch):
    """The first call of an idle stretch from which the median of
    RECOVERED_RUN calls in a row is within RECOVERED_RATIO of the stretch's
    own steady time, and the seconds from the load's stop to its start; None
    when no such run comes. A median, not each call, and the
    stretch's own idle time, not that of the whole row: on an idle machine a
    fifth of the calls run more than 1.1x slower than the median, and the
    machine's speed drifts by a tenth from one stretch to the next."""
    seconds = stretch["seconds"]
    idle = steady(seconds)
    for i in range(len(seconds) - RECOVERED_RUN + 1):
        if statistics.median(seconds[i:i + RECOVERED_RUN]) <= RECOVERED_RATIO * idle:
            return i + 1, stretch["starts"][i]
    return None


def midrun_summary(scenario, row):
    """The mid-run row's figures: the idle stretches' median, each busy
    stretch's steady median over it, and the recoveries after the load."""
    stretches = row["stretches"]
    idle = statistics.median(steady(s["seconds"]) for s in stretches if not s["busy"])
    ratios = [steady(s["seconds"]) / idle for s in stretches if s["busy"]]
    recoveries = [recovery(after) for busy, after in zip(stretches, stretches[1:])
                  if busy["busy"] and not after["busy"]]
    allowed = allowed_ratio(scenario.busy_cpus)
    shown = ", ".join("never" if r is None else f"call {r[0]} ({r[1]:.2f} s)" for r in recoveries)
    latest = "never" if None in recoveries else f"{max(r[1] for r in recoveries):.2f} s"
    teams = (statistics.median(s["team"] for s in stretches if s["busy"] == busy)
             for busy in (False, True))
    return (f"| {scenario.name:<52} | idle {idle * 1e3:7.2f} ms | team idle {next(teams):g}, "
            f"busy {next(teams):g} | busy/idle median "
            f"{statistics.median(ratios):.2f}x, worst {max(ratios):.2f}x (free CPUs allow "
            f"{allowed:.2f}x, within 1.15 of it: {1.15 * allowed:.2f}x; stretches "
            f"{', '.join(f'{r:.2f}' for r in ratios)}) | back within {RECOVERED_RATIO}x of steady idle: "
            f"{shown}; latest {latest} |")


def quota_note(scenario, row):
    """The periods that the quota throttled during the default team's calls,
    and whether the quota could bind the team at all."""
    throttling = row.get("throttling")
    if throttling is None:
        return ""
    usec = throttling.get("throttled_usec", throttling.get("throttled_time", 0) // 1000)
    note = (f"{throttling.get('nr_throttled', 0)} of {throttling.get('nr_periods', 0)} periods "
            f"throttled during the default team's calls ({usec / 1e3:.0f} ms);")
    if row["team"] < scenario.quota:
        # Then a library that caps its team at the quota times as one that does not.
        note += " a team below the quota: others' work sized it, the quota did not bind;"
    return note


def scenario_header(calls):
    print(f"{calls} calls back to back at the default team, then at one thread, each row the "
          f"median of the last {STEADY_CALLS}; load average {os.getloadavg()[0]:.1f} before "
          f"the scenarios")
    header = ("scenario", "1 thread", "default", "speed-up", "team", "CPU/call",
              "slowest/median")
    print(f"| {header[0]:<52} | {header[1]:>9} | {header[2]:>9} | {header[3]:>8} | "
          f"{header[4]:>4} | {header[5]:>8} | {header[6]:>14} |")
    print(f"|{'-' * 54}|{'-' * 11}|{'-' * 11}|{'-' * 10}|{'-' * 6}|{'-' * 10}|{'-' * 16}|")


def print_scenario_row(name, row, notes):
    one, team = steady(row["one"]), steady(row["default"])
    print(f"| {name:<52} | {one * 1e3:9.2f} | {team * 1e3:9.2f} | {one / team:7.2f}x | "
          f"{row['team']:>4} | {row['cpu'] * 1e3:8.2f} | {spread(row['default']):5.2f} "
          f"({spread(row['one']):4.2f}) |{' ' + notes if notes else ''}", flush=True)


def scenario_json(scenario, row, note):
    """A scenario's row as one JSON line: its steady default-team time (of the
    busy stretches in a mid-run row) and the team."""
    if scenario.midrun:
        busy = [s for s in row["stretches"] if s["busy"]]
        figures = {"default": statistics.median(steady(s["seconds"]) for s in busy),
                   "team": statistics.median(s["team"] for s in busy)}
    else:
        figures = {"one": steady(row["one"]), "default": steady(row["default"]),
                   "team": row["team"], "note": quota_note(scenario, row) or note}
    return json.dumps({"row": scenario.name, "operation": row["name"], **figures})


def one_scenario(name, calls, names, as_json):
    """Runs the scenario called name alone (no idle rows around it)."""
    scenario = next((s for s in scenarios() if s.name == name), None)
    if scenario is None:
        raise SystemExit(f"no scenario {name!r}; --list names them")
    rows, note = run_scenario(scenario, calls, names)
    if not as_json:
        scenario_header(calls)
    if rows is None:
        print(json.dumps({"row": name, "skipped": note}) if as_json
              else f"| {name:<52} | skipped: {note}", flush=True)
        return
    for row in rows:
        if as_json:
            print(scenario_json(scenario, row, note), flush=True)
        elif scenario.midrun:
            print(midrun_summary(scenario, row), flush=True)
        else:
            print_scenario_row(name, row, " ".join(n for n in (quota_note(scenario, row), note)
                                                   if n))


def scenario_rows(calls, names, where):
    scenario_header(calls)
    all_scenarios = scenarios()
    idle = all_scenarios[0]
    idle_before = {}
    for index, scenario in enumerate(all_scenarios):
        # The idle row always runs: the rows with busy CPUs compare with it.
        if index > 0 and where not in scenario.name:
            continue
        rows, note = run_scenario(scenario, calls, names)
        if rows is None:
            print(f"| {scenario.name:<52} | skipped: {note}", flush=True)
            continue
        if index == 0:
            idle_before = idle_teams(rows)
        idle_after = {}
        if scenario.busy_cpus and not scenario.midrun:
            # The next busy row's idle process before it, too.
            idle_after = idle_teams(run_scenario(idle, calls, names)[0])
        for row in rows:
            if scenario.midrun:
                print(midrun_summary(scenario, row), flush=True)
                continue
            name = scenario.name if len(rows) == 1 else f"{scenario.name}: {row['name']}"
            notes = (quota_note(scenario, row), note,
                     against_idle(scenario, steady(row["default"]),
                                  idle_before.get(row["name"]), idle_after.get(row["name"])))
            print_scenario_row(name, row, " ".join(n for n in notes if n))
            if index == 0:
                first = ", ".join(f"{t * 1e3:.1f}" for t in row["default"][:FIRST_CALLS_SHOWN])
                print(f"|   its first calls, a fresh process (ms): {first}", flush=True)
        if idle_after:
            idle_before = idle_after
    print(f"times in ms (medians of the last {STEADY_CALLS} calls); team: the threads that "
          f"worked for a tenth of a call or more a call in the default team's steady calls; "
          f"CPU/call: the CPU ms of all threads a call there; slowest/median of the "
          f"default team (of one thread); load average at the end {os.getloadavg()[0]:.1f}")


# The benchmarks that report what the pool's helpers spend beside the caller.
HELPER_CPU_BENCHMARKS = [
    ("a loop whose teams cannot pay, 100 loops", "BM_ParallelForLosingSite"),
    ("mockup diagonal product, 100 calls", "BM_TTMatVecHelperCpu"),
]


def helper_cpu_rows(binary):
    """The helpers' CPU time beside the caller's, at the default team."""
    for label, name in HELPER_CPU_BENCHMARKS:
        out = subprocess.run([binary, f"--benchmark_filter=^{name}", "--benchmark_format=json"],
                             check=True, capture_output=True, text=True).stdout
        result = json.loads(out)["benchmarks"][0]
        print(f"{label}: helpers' CPU {result['helpers_cpu_ms']:.3f} ms a call, "
              f"{result['helpers_per_caller']:.3f} of the caller's "
              f"{result['caller_cpu_ms']:.3f} ms", flush=True)


def default_bench_binary():
    import importlib.util
    spec = importlib.util.find_spec("_pyvostrinelite_cppwrappers")
    if spec is None or spec.origin is None:
        return ""
    build = os.path.dirname(os.path.dirname(os.path.abspath(spec.origin)))
    return os.path.join(build, "benchmarks", "vostrine_bench")


# compare-loops.sh marks a row whose median is more than this times BASE's.
WORSE_RATIO = 1.10


def failed_rounds(builds, base):
    """The rounds of each build that failed: "BASE round 1", "now rounds 1, 3"."""
    return [f"{base if build == 'base' else 'now'} round{'s' if len(rounds) > 1 else ''} "
            f"{', '.join(map(str, sorted(rounds)))}"
            for build, rounds in sorted(builds.items())]


class Results:
    """compare-loops.sh's results, lines of a build ("base" or "current"), a
    placement, a round and the row's JSON line (or a failed round's: the
    error and the process's output). rows: by placement and row name, each
    build's times and teams, the notes of skipped rounds and the failed
    rounds by error; teams: the times of the rows timed at a fixed team, by
    row name, build and team."""

    def __init__(self, lines):
        self.rows, self.teams, self.rounds = {}, {}, 0
        for line in lines:
            build, place, round_, text = line.rstrip("\n").split("\t", 3)
            self.rounds = max(self.rounds, int(round_))
            self.add(build, place, int(round_), json.loads(text))

    def add(self, build, place, round_, record):
        row = self.rows.setdefault((place, record["row"]), {
            "base": [], "current": [], "base team": [], "current team": [], "notes": {},
            "failed": {}})
        # A row timed at a fixed team gives its time there, the others their
        # default team's.
        seconds = record.get("seconds", record.get("default"))
        if seconds is not None:
            row[build].append(seconds)
            row[build + " team"].append(record["team"])
            if "threads" in record:
                self.teams.setdefault(record["row"], {}).setdefault(build, {}).setdefault(
                    record["threads"], []).append(seconds)
        elif "error" in record:
            # The process's last line: a Python error's message.
            output = [t.strip() for t in record.get("output", "").splitlines() if t.strip()]
            error = record["error"] + (f": {output[-1][:200]}" if output else "")
            row["failed"].setdefault(error, {}).setdefault(build, []).append(round_)
        else:
            row["notes"][record.get("skipped", "?")] = None

    def failed(self):
        """The rows any of whose rounds failed, as "placement: name"."""
        return [f"{place}: {name}" for (place, name), row in self.rows.items() if row["failed"]]


def compare_table(results, base):
    """compare-loops.sh's table of its results: each row's median time a call
    with BASE and now, and "failed" with the error on rows that any round
    failed."""
    width = max([len(f"{p}: {r}") for p, r in results.rows] + [3])
    table = [
        f"median time a call of {results.rounds} rounds, at the default team unless the "
        f"placement names a team; ratio: now over {base}; marked: more than "
        f"{WORSE_RATIO - 1:.0%} slower now, or failed in any round; teams: the median threads "
        f"that worked, with {base} and now; spread: each build's (slowest - fastest) / median of "
        f"its rounds, a mark within it may be noise",
        f"| {'row':<{width}} | {base[:12]:>12} | {'now':>10} | {'ratio':>6} | {'teams':>11} | "
        f"{'spread':>11} |",
        f"|{'-' * (width + 2)}|{'-' * 14}|{'-' * 12}|{'-' * 8}|{'-' * 13}|{'-' * 13}|"]
    for (place, name), row in results.rows.items():
        name = f"{place}: {name}"
        notes = list(row["notes"])
        if row["failed"]:
            notes.insert(0, "✗ failed: " + "; ".join(
                f"{error} ({'; '.join(failed_rounds(builds, base))})"
                for error, builds in row["failed"].items()))
        note = " " + "; ".join(notes) if notes else ""
        if not row["base"] or not row["current"]:
            table.append(f"| {name:<{width}} | {'':>12} | {'':>10} | {'':>6} | {'':>11} | "
                         f"{'':>11} |{note}")
            continue
        old, new = statistics.median(row["base"]), statistics.median(row["current"])
        teams = "{:g} -> {:g}".format(*(statistics.median(row[b + " team"])
                                         for b in ("base", "current")))
        mark = " ▼ worse" if new > WORSE_RATIO * old else ""
        spreads = ", ".join(f"{(max(t) - min(t)) / statistics.median(t):.0%}"
                            for t in (row["base"], row["current"]))
        table.append(f"| {name:<{width}} | {duration(old):>12} | {duration(new):>10} | "
                     f"{new / old:5.2f}x | {teams:>11} | {spreads:>11} |{mark}{note}")
    return table


# The teams of compare-loops.sh's fixed-team rows, as the team table shows
# them; each but one thread is set against one thread.
FIXED_TEAMS = ("default", 1, 2)


def team_table(results, base):
    """The rows timed in fresh processes at a fixed team: per build the median
    time a call at each team, and each team's time over one thread's, marked
    above SLOWER_MARK_RATIO; nothing when no row was."""
    if not results.teams:
        return []
    width = max(len(name) for name in results.teams)
    against_one = [t for t in FIXED_TEAMS if t != 1]
    ratio_names = [f"{t}/1" for t in against_one]
    table = [
        "",
        f"fresh processes, each at one team: median time a call of their rounds; "
        f"{', '.join(ratio_names)}: that team's time over one thread's, ▲ above "
        f"{SLOWER_MARK_RATIO}x",
        f"| {'row':<{width}} | {'build':>12} | "
        + " | ".join(f"{team_label(t):>12}" for t in FIXED_TEAMS) + " | "
        + " | ".join(f"{r:>11}" for r in ratio_names) + " |",
        f"|{'-' * (width + 2)}|{'-' * 14}|" + f"{'-' * 14}|" * len(FIXED_TEAMS)
        + f"{'-' * 13}|" * len(against_one)]
    for name, builds in results.teams.items():
        for build in (b for b in ("base", "current") if b in builds):
            medians = {t: statistics.median(s) for t, s in builds[build].items()}
            times = [duration(medians[t]) if t in medians else "" for t in FIXED_TEAMS]
            ratios = [team_ratio(medians.get(t), medians.get(1)) for t in against_one]
            table.append(f"| {name:<{width}} | {base[:12] if build == 'base' else 'now':>12} | "
                         + " | ".join(f"{t:>12}" for t in times) + " | "
                         + " | ".join(f"{r:>11}" for r in ratios) + " |")
    return table


def team_ratio(team, one):
    """A team's time over one thread's, marked above SLOWER_MARK_RATIO; blank
    when either was not timed."""
    if team is None or one is None:
        return ""
    return f"{team / one:.2f}x {'▲' if team / one > SLOWER_MARK_RATIO else ' '}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--busy", type=int, default=0,
                        help="busy processes beside the benchmark (not pinned)")
    parser.add_argument("--rounds", type=int, default=5,
                        help="alternating rounds of the C++ operations (median)")
    parser.add_argument("--kinds", default="mockup,seal", help="contexts: mockup, seal or both")
    parser.add_argument("--bench", default=default_bench_binary(),
                        help="the C++ benchmark binary ('' to skip the C++ operations)")
    parser.add_argument("--only", default="", help="the operations whose names contain this")
    parser.add_argument("--confine", choices=["none", "own", "other", "any"], default="none",
                        help="run on half of the CPUs, with a busy process pinned to each CPU "
                             "of that half (own), of the other half (other), or --busy "
                             "processes anywhere (any)")
    parser.add_argument("--scenarios", action="store_true",
                        help="time one operation call by call in each scenario of "
                             "placement, neighbours and quota (see above)")
    parser.add_argument("--where", default="",
                        help="with --scenarios, only the scenarios whose names contain this "
                             "(and the idle one)")
    parser.add_argument("--calls", type=int, default=DEFAULT_CALLS,
                        help="calls (samples of a one-tile operation) timed back to back at "
                             "each team size (and in each mid-run stretch); rows give the median "
                             f"of the last {STEADY_CALLS}")
    parser.add_argument("--per-call", action="store_true",
                        help="print each call's time as JSON lines (a scenario's process)")
    parser.add_argument("--midrun", type=int, default=0, metavar="K",
                        help="time stretches of calls with and without K busy processes "
                             "started mid-run, as JSON lines (a scenario's process)")
    size = parser.add_mutually_exclusive_group()
    size.add_argument("--small", action="store_true",
                      help="only the tensors of 2-4 tiles (and no C++ operations)")
    size.add_argument("--one-tile", action="store_true",
                      help=f"only the operations on {ONE_TILE}, each sample a batch of "
                           f"calls (and no C++ operations)")
    parser.add_argument("--row", metavar="NAME",
                        help="only the operation (or with --scenarios the scenario) of this "
                             "name, no C++ operations and no idle rows around a scenario")
    parser.add_argument("--team", type=team_size, default=None, metavar="N",
                        help="time the rows at a team of N threads alone (or 'default': the "
                             "default team), set before the process's first loop; 0: at the "
                             "default team, then at one thread in the same process")
    parser.add_argument("--json", action="store_true",
                        help="print each row as a JSON line: its steady medians in seconds "
                             "and its team")
    parser.add_argument("--list", action="store_true",
                        help="print the names of the rows that would run, one a line")
    parser.add_argument("--compare", metavar="RESULTS",
                        help="print compare-loops.sh's table of its results file")
    parser.add_argument("--base", default="base",
                        help="with --compare, the name of the commit compared with")
    args = parser.parse_args()
    if args.compare:
        with open(args.compare) as f:
            results = Results(f)
        print("\n".join(compare_table(results, args.base) + team_table(results, args.base)))
        if results.failed():
            sys.exit(f"failed in some round (✗ above): {'; '.join(results.failed())}")
        return
    if args.calls < STEADY_CALLS:
        parser.error(f"--calls must be at least {STEADY_CALLS}")
    if args.team is not None and (args.scenarios or args.per_call or args.midrun):
        parser.error("--team times the plain rows: a scenario's rows time the default team "
                     "and then one thread")

    kinds = args.kinds.split(",")
    if args.scenarios:
        names = [op.name for op in scenario_operations(
            kinds, args.only or "SEAL 512x64 product, 8 tiles")]
        if not names:
            parser.error(f"no operation for the scenarios: --only {args.only!r}")
        if args.list:
            print("\n".join(s.name for s in scenarios()))
        elif args.row is not None:
            one_scenario(args.row, args.calls, names, args.json)
        else:
            scenario_rows(args.calls, names, args.where)
            if args.bench and os.path.exists(args.bench):
                helper_cpu_rows(args.bench)
        return
    if args.per_call or args.midrun:
        if args.row is None:
            parser.error("a scenario's process times the operation --row names")
        op = named_operation(args.row)
        load_module()
        if args.midrun:
            midrun_row(op, args.midrun, args.calls)
        else:
            per_call_row(op, args.calls)
        return

    selection = Selection(args.only, args.small, args.row, args.one_tile)
    if args.list:
        print("\n".join(op.name for op in selected_operations(kinds, selection)))
        return
    own, affinities = confine(args.confine, args.busy)
    load_module(args.team)
    busy = start_busy_load(affinities)
    try:
        if not args.json:
            plain_header(own, busy, args)
        python_rows(args.calls, kinds, selection, args.json, args.team)
        if (args.small or args.one_tile or args.row is not None or args.json
                or args.team is not None):
            return
        if args.bench and os.path.exists(args.bench):
            cpp_rows(args.bench, args.rounds, args.only)
        elif args.bench:
            print(f"(no {args.bench}: C++ operations skipped)")
        print(f"times a call; ratio: the default team's time over one thread's, marked above "
              f"{SLOWER_MARK_RATIO}x; load average at the end {os.getloadavg()[0]:.1f}")
    finally:
        stop_busy_load(busy)


def team_size(text):
    """--team's value: "default", a positive number of threads, or None for 0."""
    if text == "default":
        return text
    threads = int(text)
    if threads < 0:
        raise argparse.ArgumentTypeError("a team has 0 or more threads")
    return threads or None


def plain_header(own, busy, args):
    where = (f"{os.cpu_count()} cores" if args.confine == "none" else
             f"process on CPUs {own}, busy processes on "
             f"{'any CPU' if args.confine == 'any' else args.confine + ' CPUs'}")
    teams = ("each team size" if args.team is None
             else f"a team of {PROCESS_THREADS} alone")
    print(f"{len(busy)} busy processes, {where}, default team {DEFAULT_THREADS}, "
          f"{args.calls} calls back to back at {teams} (median of the last "
          f"{STEADY_CALLS}), load average {os.getloadavg()[0]:.1f}")
    operation = "operation (8192-slot tiles unless 8x8)"
    if args.team is not None:
        print(f"| {operation:<40} | {team_label(args.team):>12} | team |")
        print(f"|{'-' * 42}|{'-' * 14}|{'-' * 6}|")
        return
    print(f"| {operation:<40} | {'1 thread':>10} | {'default':>10} | {'ratio':>7} | "
          f"{'team':<7} |")
    print(f"|{'-' * 42}|{'-' * 12}|{'-' * 12}|{'-' * 9}|{'-' * 9}|")


if __name__ == "__main__":
    main()
