"""Data across the numpy boundary, each row beside its numpy reference.

Sections (all by default, or those named on the command line):
  steady   DoubleTensor(a) and t.to_numpy() of float64 arrays against numpy's
           copy that makes the same change of layout (np.asfortranarray, the
           tensor's storage order; back: np.ascontiguousarray of a Fortran-
           ordered copy; 1-D: np.copy). Mean of a loop that keeps the last
           result (y = f()), best of 5 loops, after two warm-up calls; a
           fresh process per shape. Target: within 1.5x numpy + 3 us.
  first    The first conversion of a 50 MiB array in a fresh process (and the
           first to_numpy, after the tensor is made) against np.copy's first
           call, with the page faults of that call: medians over 10 processes.
           Target: within 2x np.copy.
  peak     Peak resident memory of either conversion of a C-contiguous 400
           MiB array, above what the process held before the call, against
           the result's own bytes (np.copy beside). Target: within 4 MiB.
  keep     Loops that keep the last result: y = t.to_numpy() of 4096x64 and a
           SEAL CKKS y = enc.decrypt_decode_double(c) of 4096x64 in 64 tiles
           of 64x64 at the default team, numpy's ascontiguousarray beside:
           page faults after warm-up (target none), and how close the calls
           come to the loop's fastest (target 1.1x).
  mockup   The mockup's TTEncoder encode, encode_encrypt and
           decrypt_decode_double of a 1024x1024 and a 102400x64 array in 64x64
           tiles at the default team, against np.copy of it; a fresh process
           per shape. Target: within 5x.
  encoder  The tile-level Encoder's encode and encode_encrypt of 1024 and 4096
           float64 values on a 4096-slot SEAL CKKS context, and its encode
           and assert_equals (of a ciphertext of the same values) on a
           4096-slot mockup context, from an array and from a list (np.copy
           beside): the fastest of 60 loops of 10 calls of each, their loops
           taking turns; medians of 5 processes. Target: the array faster.
  seal     SEAL CKKS TTEncoder encode_encrypt and decrypt_decode_double of 1,
           16 and 64 tiles of 64x64, on one thread and at the default team:
           the fastest and the median of 20 calls of each of 5 processes.
           Target: no slower than the build before.
  scalars  One number argument: TTDim(v, 8) (an int parameter) and
           DoubleTensor.add_scalar(v) (a float one) of a one-element tensor,
           v a Python number, numpy scalars and a 0-d array of its value: the
           fastest of 30 loops of 200 calls of each, their loops taking
           turns; medians of 5 processes. Target: within 1.5x the call with
           the Python number.

With --builds A,B (build folders) every process runs once with each build's
python folder, the builds taking turns process by process, and each row shows
both; otherwise the module on PYTHONPATH is measured. Time it on a quiet
machine, e.g.
  PYTHONPATH=build/python /usr/bin/python3 benchmarks/python/numpy_boundary_benchmark.py steady
  /usr/bin/python3 benchmarks/python/numpy_boundary_benchmark.py --builds ../base/build,build seal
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

STEADY_SHAPES = [(4096,), (64, 64), (8, 64, 64), (4096, 64), (1024, 1024), (102400, 64)]
BIG = (102400, 64)                 # 50 MiB
MOCKUP_SHAPES = [(1024, 1024), BIG]
HUGE = (400 << 20) // (8 * 64), 64  # 400 MiB
TILE = (64, 64)
SLOTS = 4096
FIRST_PROCESSES = 10
SEAL_PROCESSES = 5
SEAL_CALLS = 20
ENCODER_PROCESSES = 5
ENCODER_METHODS = {"seal": ("encode", "encode_encrypt"), "mockup": ("encode", "assert_equals")}
SCALAR_PROCESSES = 5
SCALAR_ARGUMENTS = {
    "int": {"4": 4, "np.int64": np.int64(4), "np.uint8": np.uint8(4), "0-d array": np.array(4)},
    "float": {"1.0": 1.0, "np.float64": np.float64(1.0), "np.float32": np.float32(1.0),
              "0-d array": np.array(1.0)},
}
KEEP_WARM_UP = 5
KEEP_CALLS = 50


# ---- Measuring in this process ----

def loop_mean(f, calls, rounds=5):
    """Mean seconds of a call in a loop that keeps the last result, best of
    rounds loops, after two warm-up calls."""
    y = f()
    y = f()
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            y = f()
        best = min(best, (time.perf_counter() - start) / calls)
    del y
    return best


def calls_for(f, seconds=0.05):
    """Calls whose loop takes about the given time."""
    start = time.perf_counter()
    f()
    return max(1, int(seconds / max(time.perf_counter() - start, 1e-7)))


def steady(f):
    return loop_mean(f, calls_for(f))


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def timed_call(f):
    """(seconds, minor faults, result) of one call."""
    faults = minor_faults()
    start = time.perf_counter()
    y = f()
    return time.perf_counter() - start, minor_faults() - faults, y


def kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field + " not found")


def peak_above_now(f):
    """Bytes by which the resident memory peaked above its level before f."""
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # the peak restarts from the current level
    before = kib("VmRSS")
    y = f()
    peak = kib("VmHWM")
    del y
    return (peak - before) * 1024


def values(shape):
    return np.random.default_rng(1).uniform(-1.0, 1.0, shape)


# ---- Child processes: each prints one JSON object ----

def load_module():
    import _pyvostrinelite_cppwrappers as vm
    return vm


def context(vm, kind):
    he = vm.MockupContext() if kind == "mockup" else vm.SealCkksContext()
    requirement = vm.HeConfigRequirement.insecure if kind == "mockup" else vm.HeConfigRequirement
    he.init(requirement(num_slots=SLOTS, multiplication_depth=2, fractional_part_precision=40,
                        integer_part_precision=20))
    return he


def child_steady(shape):
    vm = load_module()
    a = values(shape)
    f = np.asfortranarray(a)
    t = vm.DoubleTensor(a)
    one_d = len(shape) == 1
    return {
        "DoubleTensor(a)": steady(lambda: vm.DoubleTensor(a)),
        "numpy in": steady((lambda: np.copy(a)) if one_d else (lambda: np.asfortranarray(a))),
        "t.to_numpy()": steady(t.to_numpy),
        "numpy out": steady((lambda: np.copy(a)) if one_d else (lambda: np.ascontiguousarray(f))),
    }


def child_first(what):
    a = values(BIG)
    if what == "np.copy":
        seconds, faults, _ = timed_call(lambda: np.copy(a))
    else:
        vm = load_module()
        if what == "DoubleTensor(a)":
            seconds, faults, _ = timed_call(lambda: vm.DoubleTensor(a))
        else:
            t = vm.DoubleTensor(a)
            seconds, faults, _ = timed_call(t.to_numpy)
    return {"seconds": seconds, "faults": faults}


def child_peak(what):
    vm = load_module()
    a = np.ones(HUGE)
    if what == "to_numpy":
        t = vm.DoubleTensor(a)
        del a
        return {"peak": peak_above_now(t.to_numpy)}
    if what == "np.copy":
        return {"peak": peak_above_now(lambda: np.copy(a))}
    return {"peak": peak_above_now(lambda: vm.DoubleTensor(a))}


def keep_loop(f):
    for _ in range(KEEP_WARM_UP):
        y = f()
    samples = []
    for _ in range(KEEP_CALLS):
        faults = minor_faults()
        start = time.perf_counter()
        y = f()
        samples.append((time.perf_counter() - start, minor_faults() - faults))
    del y
    times = sorted(s for s, _ in samples)
    fastest = times[0]
    return {"fastest": fastest, "median": statistics.median(times),
            "p90 over fastest": times[int(0.9 * len(times))] / fastest,
            "within 1.1x": sum(s <= 1.1 * fastest for s in times) / len(times),
            "faults": sum(f for _, f in samples),
            "calls faulting": sum(f > 0 for _, f in samples)}


def child_keep(what):
    a = values((4096, 64))
    if what == "numpy":
        f = np.asfortranarray(a)
        return keep_loop(lambda: np.ascontiguousarray(f))
    vm = load_module()
    if what == "to_numpy":
        t = vm.DoubleTensor(a)
        return keep_loop(t.to_numpy)
    he = context(vm, "seal")
    enc = vm.TTEncoder(he)
    c = enc.encode_encrypt(vm.TTShape(list(TILE)), a)
    return keep_loop(lambda: enc.decrypt_decode_double(c))


def child_mockup(sizes):
    vm = load_module()
    he = context(vm, "mockup")
    enc = vm.TTEncoder(he)
    a = values(sizes)
    shape = vm.TTShape(list(TILE))
    c = enc.encode_encrypt(shape, a)
    return {
        "np.copy": steady(lambda: np.copy(a)),
        "encode": steady(lambda: enc.encode(shape, a)),
        "encode_encrypt": steady(lambda: enc.encode_encrypt(shape, a)),
        "decrypt_decode_double": steady(lambda: enc.decrypt_decode_double(c)),
    }


def alternating_best(calls, block=10, blocks=60):
    """Mean seconds of a call in the fastest of blocks loops of block calls of
    each, the loops of the calls taking turns after a warm-up, so that the
    machine's changes of speed reach them alike."""
    best = {name: float("inf") for name in calls}
    for f in calls.values():
        f()
    for _ in range(blocks):
        for name, f in calls.items():
            start = time.perf_counter()
            for _ in range(block):
                f()
            best[name] = min(best[name], (time.perf_counter() - start) / block)
    return best


def encoder_call(enc, method, count):
    """The Encoder's method as a function of the values; assert_equals checks
    a ciphertext of values(count)."""
    if method != "assert_equals":
        return getattr(enc, method)
    c = enc.encode_encrypt(values(count))
    return lambda expected: enc.assert_equals(c, "t", expected)


def child_encoder(kind):
    vm = load_module()
    enc = vm.Encoder(context(vm, kind))
    result = {}
    for count in (1024, 4096):
        array = values(count)
        listed = array.tolist()
        calls = {f"np.copy {count}": lambda: np.copy(array)}
        for method in ENCODER_METHODS[kind]:
            call = encoder_call(enc, method, count)
            calls[f"{method} {count} array"] = lambda call=call: call(array)
            calls[f"{method} {count} list"] = lambda call=call: call(listed)
        result.update(alternating_best(calls))
    return result


def child_seal():
    vm = load_module()
    he = context(vm, "seal")
    enc = vm.TTEncoder(he)
    shape = vm.TTShape(list(TILE))
    result = {}
    for tiles in (1, 16, 64):
        a = values((tiles * TILE[0], TILE[1]))
        c = enc.encode_encrypt(shape, a)
        for name, f in (("encode_encrypt", lambda: enc.encode_encrypt(shape, a)),
                        ("decrypt_decode_double", lambda: enc.decrypt_decode_double(c))):
            f()
            f()
            times = []
            for _ in range(SEAL_CALLS):
                start = time.perf_counter()
                y = f()
                times.append(time.perf_counter() - start)
            del y
            result[f"{name} {tiles}"] = {"fastest": min(times),
                                         "median": statistics.median(times)}
    return result


def child_scalars():
    vm = load_module()
    tensor = vm.DoubleTensor([0.0])
    calls = {}
    for name, v in SCALAR_ARGUMENTS["int"].items():
        calls[f"int {name}"] = lambda v=v: vm.TTDim(v, 8)
    for name, v in SCALAR_ARGUMENTS["float"].items():
        calls[f"float {name}"] = lambda v=v: tensor.add_scalar(v)
    return alternating_best(calls, block=200, blocks=30)


CHILDREN = {
    "steady": lambda arg: child_steady(tuple(json.loads(arg))),
    "first": child_first,
    "peak": child_peak,
    "keep": child_keep,
    "mockup": lambda arg: child_mockup(tuple(json.loads(arg))),
    "encoder": child_encoder,
    "seal": lambda arg: child_seal(),
    "scalars": lambda arg: child_scalars(),
}


# ---- The parent: processes, builds and tables ----

class Runner:
    def __init__(self, builds):
        self.builds = builds  # label -> python folder, or None: the inherited path

    def run(self, child, arg="", team=None):
        """{build label: the child's result}, the builds in turn."""
        results = {}
        for label, path in self.builds.items():
            env = dict(os.environ)
            if path is not None:
                env["PYTHONPATH"] = path
            env.pop("OMP_NUM_THREADS", None)
            env.pop("OMP_THREAD_LIMIT", None)
            if team is not None:
                env["OMP_NUM_THREADS"] = str(team)
            out = subprocess.run([sys.executable, __file__, "--child", child, arg], env=env,
                                 check=True, capture_output=True, text=True).stdout
            results[label] = json.loads(out.strip().splitlines()[-1])
        return results

    def labels(self):
        return list(self.builds)


def us(seconds):
    return f"{seconds * 1e6:10.1f} us"


def mib(n):
    return f"{n / 2**20:8.1f} MiB"


def columns(runner, per_build):
    return "  ".join(f"{label}: {per_build(label)}" for label in runner.labels())


def section_steady(runner):
    print("steady: mean of a loop keeping the last result, best of 5 (target 1.5x numpy + 3 us)")
    for shape in STEADY_SHAPES:
        results = runner.run("steady", json.dumps(shape))
        name = "x".join(map(str, shape))
        for row, ref in (("DoubleTensor(a)", "numpy in"), ("t.to_numpy()", "numpy out")):
            def cell(label):
                r = results[label]
                ok = r[row] <= 1.5 * r[ref] + 3e-6
                return f"{us(r[row])} numpy {us(r[ref])} {r[row] / r[ref]:5.2f}x {'ok' if ok else 'MISS'}"
            print(f"  {name:>10} {row:<16} {columns(runner, cell)}")


def section_first(runner):
    print(f"first: first call in a fresh process, 50 MiB, medians of {FIRST_PROCESSES} processes "
          "(target 2x np.copy)")
    rows = ["np.copy", "DoubleTensor(a)", "to_numpy"]
    samples = {row: {label: [] for label in runner.labels()} for row in rows}
    for _ in range(FIRST_PROCESSES):
        for row in rows:
            for label, r in runner.run("first", row).items():
                samples[row][label].append(r)
    for row in rows:
        def cell(label):
            runs = samples[row][label]
            seconds = statistics.median(r["seconds"] for r in runs)
            reference = statistics.median(r["seconds"] for r in samples["np.copy"][label])
            faults = statistics.median(r["faults"] for r in runs)
            return f"{us(seconds)} {seconds / reference:5.2f}x np.copy, {faults:7.0f} faults"
        print(f"  {row:<16} {columns(runner, cell)}")


def section_peak(runner):
    result_bytes = HUGE[0] * HUGE[1] * 8
    print(f"peak: resident peak above the level before the call, {mib(result_bytes)} result "
          "(target: result + 4 MiB)")
    for row in ("np.copy", "DoubleTensor(a)", "to_numpy"):
        results = runner.run("peak", row)
        def cell(label):
            peak = results[label]["peak"]
            return f"{mib(peak)} (result {'+' if peak >= result_bytes else '-'}" \
                   f"{mib(abs(peak - result_bytes))})"
        print(f"  {row:<16} {columns(runner, cell)}")


def section_keep(runner):
    print(f"keep: {KEEP_CALLS} calls keeping the last result after {KEEP_WARM_UP} warm-up, "
          "4096x64 (targets: no fault, each call 1.1x the fastest)")
    for row in ("numpy", "to_numpy", "seal decrypt_decode_double"):
        results = runner.run("keep", row.split()[0])
        def cell(label):
            r = results[label]
            return (f"fastest {us(r['fastest'])} median {us(r['median'])}, 90% within "
                    f"{r['p90 over fastest']:4.2f}x, {r['within 1.1x']:4.0%} within 1.1x, "
                    f"{r['faults']} faults in {r['calls faulting']} calls")
        print(f"  {row:<28} {columns(runner, cell)}")


def section_mockup(runner):
    print("mockup: 64x64 tiles at the default team (target 5x np.copy)")
    for shape in MOCKUP_SHAPES:
        results = runner.run("mockup", json.dumps(shape))
        name = "x".join(map(str, shape))
        for row in ("encode", "encode_encrypt", "decrypt_decode_double"):
            def cell(label):
                r = results[label]
                return f"{us(r[row])} np.copy {us(r['np.copy'])} {r[row] / r['np.copy']:5.2f}x"
            print(f"  {name:>10} {row:<24} {columns(runner, cell)}")


def section_encoder(runner):
    print(f"encoder: tile Encoder on 4096-slot contexts, loops taking turns, medians of "
          f"{ENCODER_PROCESSES} processes (target: array faster than list)")
    for kind, methods in ENCODER_METHODS.items():
        samples = {label: [] for label in runner.labels()}
        for _ in range(ENCODER_PROCESSES):
            for label, r in runner.run("encoder", kind).items():
                samples[label].append(r)
        for count in (1024, 4096):
            for method in methods:
                def cell(label):
                    def median(row):
                        return statistics.median(r[row] for r in samples[label])
                    array, listed = median(f"{method} {count} array"), median(f"{method} {count} list")
                    return (f"array {us(array)} list {us(listed)} np.copy "
                            f"{us(median(f'np.copy {count}'))} {'ok' if array < listed else 'MISS'}")
                print(f"  {kind:<6} {method:<15} {count:5} {columns(runner, cell)}")


def section_seal(runner):
    print(f"seal: fastest / median of {SEAL_CALLS} calls, best of {SEAL_PROCESSES} processes, "
          "64x64 tiles")
    for team in (1, None):
        rows = {}
        for _ in range(SEAL_PROCESSES):
            for label, r in runner.run("seal", team=team).items():
                for row, figures in r.items():
                    best = rows.setdefault(row, {}).setdefault(label, figures)
                    rows[row][label] = {k: min(best[k], figures[k]) for k in figures}
        print(f"  team {'default' if team is None else team}")
        for row, per_build in rows.items():
            def cell(label):
                return f"{us(per_build[label]['fastest'])} median {us(per_build[label]['median'])}"
            print(f"    {row:<26} {columns(runner, cell)}")


def section_scalars(runner):
    print(f"scalars: one number argument, loops taking turns, medians of {SCALAR_PROCESSES} "
          "processes (target 1.5x the Python number)")
    samples = {label: [] for label in runner.labels()}
    for _ in range(SCALAR_PROCESSES):
        for label, r in runner.run("scalars").items():
            samples[label].append(r)
    for kind, arguments in SCALAR_ARGUMENTS.items():
        python = next(iter(arguments))
        call = "TTDim(v, 8)" if kind == "int" else "add_scalar(v)"
        for name in arguments:
            def cell(label):
                def median(row):
                    return statistics.median(r[row] for r in samples[label])
                seconds, reference = median(f"{kind} {name}"), median(f"{kind} {python}")
                ratio = seconds / reference
                return f"{seconds * 1e9:6.0f} ns {ratio:5.2f}x {'ok' if ratio <= 1.5 else 'MISS'}"
            print(f"  {call:<14} {name:<11} {columns(runner, cell)}")


SECTIONS = {
    "steady": section_steady,
    "first": section_first,
    "peak": section_peak,
    "keep": section_keep,
    "mockup": section_mockup,
    "encoder": section_encoder,
    "seal": section_seal,
    "scalars": section_scalars,
}


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--child":
        print(json.dumps(CHILDREN[sys.argv[2]](sys.argv[3] if len(sys.argv) > 3 else "")))
        return
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("sections", nargs="*", metavar="section",
                        help="of " + ", ".join(SECTIONS) + " (default: all)")
    parser.add_argument("--builds", help="build folders to compare, comma-separated")
    args = parser.parse_args()
    unknown = set(args.sections) - set(SECTIONS)
    if unknown:
        parser.error("unknown sections: " + ", ".join(sorted(unknown)))
    if args.builds:
        builds = {os.path.basename(os.path.dirname(os.path.abspath(b))) or b:
                  os.path.join(os.path.abspath(b), "python") for b in args.builds.split(",")}
    else:
        builds = {"this": None}
    runner = Runner(builds)
    for name in args.sections or SECTIONS:
        SECTIONS[name](runner)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
