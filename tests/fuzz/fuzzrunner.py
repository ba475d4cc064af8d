#!/usr/bin/python3
"""Runs a fuzzer of the Python module in batches of cases, each batch in a fresh
interpreter working in a fresh temporary folder, and reports every failure with
its seeds and a reproducer script.

A fuzzer is a module (or package) NAME_fuzz beside this file with:
    PREAMBLE           source lines a reproducer starts with (imports, helpers)
    run_case(case)     draws one case from case.rng and runs it; before each call
                       into the module it records the call's source with case.trace(),
                       and may replace the last line by case.retrace() once it knows
                       the call's outcome
    reset()            optional: puts process-wide settings back after a case
    setup()            optional: once per interpreter, before the first case
    reduce(seed, message, alive)
                       optional: a smaller case that fails the same way, as
                       (description, message, trace lines), or None; alive() is
                       called now and then to show the runner it is working
    take_stats()       optional: counts of the cases run since the last call,
                       {group: {outcome: count}}; format_stats(counts) prints them

A case fails when it raises (case.fail() raises CaseFailure), when a SystemError
appears anywhere, when the interpreter dies (a signal, an abort, a sanitizer
report), or when no call returns within the call limit. Other exceptions are the
fuzzer's own business: it catches those it expects.

    fuzzrunner.py tensor --seconds 3600 --jobs 4      # a long run
    fuzzrunner.py surface --seed 7 --batches 20       # a fixed, repeatable run
    fuzzrunner.py tensor --replay 123456789           # one case again, by its seed
"""

import argparse
import json
import os
import random
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
from dataclasses import dataclass, field
from pathlib import Path

FUZZ_DIR = Path(__file__).resolve().parent
REPO_ROOT = FUZZ_DIR.parent.parent
PYTHON = "/usr/bin/python3"
PIPE_FD_VARIABLE = "VOSTRINE_FUZZ_PIPE_FD"
STDERR_TAIL_BYTES = 8000
UBSAN_REPORT = ": runtime error: "
DEATHS = ("crash", "hang", "memory", "corrupted")  # kinds that end an interpreter or show it broken


class CaseFailure(Exception):
    """A failure a fuzzer found in-process: a wrong answer, a broken invariant."""


def case_seed(fuzzer, batch_seed, index):
    """The seed of case `index` of a batch: the same on every machine and run."""
    return random.Random(f"{fuzzer}:{batch_seed}:{index}").getrandbits(63)


# ---------------------------------------------------------------- worker side


class Case:
    """What a fuzzer sees of one case: its seed, its random source, its folder."""

    def __init__(self, seed, workdir, channel, index=0):
        self.seed = seed
        self.index = index
        self.rng = random.Random(seed)
        self.workdir = Path(workdir)
        self._channel = channel
        self.lines = []

    def trace(self, line):
        """Records a reproducer line; it also tells the runner the case is alive."""
        self.lines.append(line)
        self._channel.send(trace=line)

    def retrace(self, line):
        """Replaces the last line, once the call's outcome is known."""
        self.lines[-1] = line
        self._channel.send(retrace=line)

    def fail(self, message):
        raise CaseFailure(message)


class Channel:
    """JSON lines to the runner on a pipe of their own: the module may print to
    standard output and standard error as much as it likes."""

    def __init__(self, fd):
        self._fd = fd

    def send(self, **message):
        data = (json.dumps(message) + "\n").encode()
        while data:
            data = data[os.write(self._fd, data):]


class NullChannel:
    def send(self, **message):
        pass


def load_fuzzer(name):
    sys.path.insert(0, str(FUZZ_DIR))
    return __import__(f"{name}_fuzz")


def describe_exception(error):
    return "".join(traceback.format_exception(error)).rstrip()


def contains_system_error(error):
    """A SystemError is the interpreter's report of a broken C call, wherever it hides."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, SystemError):
            return True
        error = error.__cause__ or error.__context__
    return False


def run_one_case(fuzzer, case):
    """The failure of one case as (kind, message), or None."""
    try:
        fuzzer.run_case(case)
    except CaseFailure as failure:
        return "wrong", str(failure)
    except Exception as error:  # noqa: BLE001 - every escape is a finding
        kind = "system-error" if contains_system_error(error) else "escaped"
        return kind, describe_exception(error)
    finally:
        if hasattr(fuzzer, "reset"):
            fuzzer.reset()
    return None


def reduce_failure(fuzzer, seed, found, channel):
    """A wrong answer found in-process, reduced by the fuzzer: its description,
    message and trace, or None."""
    if found[0] != "wrong" or not hasattr(fuzzer, "reduce"):
        return None
    try:
        reduced = fuzzer.reduce(seed, found[1], lambda: channel.send(alive=True))
    finally:
        if hasattr(fuzzer, "reset"):
            fuzzer.reset()
    if reduced is None:
        return None
    description, message, lines = reduced
    return {"description": description, "message": message, "trace": lines}


REDUCE_VARIABLE = "VOSTRINE_FUZZ_REDUCE"


def worker_main(name, batch_seed, first, count):
    import faulthandler

    faulthandler.enable(all_threads=True)
    channel = Channel(int(os.environ[PIPE_FD_VARIABLE]))
    fuzzer = load_fuzzer(name)
    if hasattr(fuzzer, "setup"):
        fuzzer.setup()
    for index in range(first, first + count):
        seed = case_seed(name, batch_seed, index)
        channel.send(case=index, seed=seed)
        found = run_one_case(fuzzer, Case(seed, os.getcwd(), channel, index))
        if found is not None:
            channel.send(fail=found[0], message=found[1])
            reduced = reduce_failure(fuzzer, seed, found, channel) if os.environ.get(REDUCE_VARIABLE) else None
            if reduced is not None:
                channel.send(reduced=reduced)
        if hasattr(fuzzer, "take_stats"):
            channel.send(stats=fuzzer.take_stats())
        channel.send(end=index)
    channel.send(done=True)
    sys.stdout.flush()


# ---------------------------------------------------------------- runner side


@dataclass
class Failure:
    fuzzer: str
    kind: str
    message: str
    batch_seed: int
    index: int
    seed: int
    trace: list
    reproducer: Path = None
    reduced: str = None  # what the reduction kept of the case

    def signature(self):
        """Failures of one kind with the same last message line are one finding;
        a sanitizer's report is named by its summary, and a dead interpreter,
        whose message ends the same way every time, by the call it died in."""
        lines = [line for line in self.message.strip().splitlines() if line.strip()]
        summary = [line for line in lines if line.startswith("SUMMARY: ")] or \
            [line for line in lines if UBSAN_REPORT in line]
        if summary:
            return self.kind, re.sub(r"0x[0-9a-fA-F]+", "0x#", summary[0])[:200]
        if self.kind in DEATHS and self.trace:
            return self.kind, re.sub(r"\d+", "#", self.trace[-1])[:200]
        return self.kind, lines[-1][:200] if lines else ""

    def report(self):
        text = [
            f"FAIL {self.fuzzer} [{self.kind}] batch seed {self.batch_seed}, case {self.index}, "
            f"case seed {self.seed}",
            self.message.rstrip(),
            f"replay: {PYTHON} {FUZZ_DIR / 'fuzzrunner.py'} {self.fuzzer} --replay {self.seed}",
            f"replay the batch up to it: {PYTHON} {FUZZ_DIR / 'fuzzrunner.py'} {self.fuzzer} "
            f"--seed {self.batch_seed} --batches 1 --first {0} --cases {self.index + 1}",
        ]
        if self.reproducer is not None:
            text.append(f"reproducer: {self.reproducer}")
        return "\n".join(text)


@dataclass
class Limits:
    call_seconds: float = 60.0
    memory_mb: int = 6144


@dataclass
class BatchResult:
    cases_run: int = 0
    failures: list = field(default_factory=list)
    stats: dict = field(default_factory=dict)


def merge_stats(into, stats):
    for group, outcomes in stats.items():
        counts = into.setdefault(group, {})
        for outcome, number in outcomes.items():
            counts[outcome] = counts.get(outcome, 0) + number


def preloaded_sanitizer(env):
    """The options variable of the sanitizer runtime that LD_PRELOAD puts in
    the worker (ASAN_OPTIONS, TSAN_OPTIONS), or None."""
    preload = env.get("LD_PRELOAD", "")
    if "libasan" in preload:
        return "ASAN_OPTIONS"
    if "libtsan" in preload:
        return "TSAN_OPTIONS"
    return None


def worker_environment(workdir, limits, pipe_fd):
    """The runner's environment, with every folder the library writes to inside
    the batch's folder, and the sanitizers' reports in files of the batch."""
    env = dict(os.environ)
    # The worker runs in the batch's folder: a relative entry would point there.
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(
            str(Path(entry).resolve()) if entry else entry for entry in env["PYTHONPATH"].split(os.pathsep))
    inside = Path(workdir)
    for variable in ("HOME", "TMPDIR"):
        env[variable] = str(inside)
    for variable in ("VOSTRINE_OUTPUT_DIR", "VOSTRINE_EXAMPLES_OUTPUT_DIR", "VOSTRINE_TESTS_OUTPUT_DIR",
                     "VOSTRINE_TEMP_DIR"):
        env[variable] = str(inside / "output")
    env.setdefault("VOSTRINE_RESOURCES_DIR", str(REPO_ROOT / "resources"))
    # The worker runs in the batch's folder: a relative PYTHONPATH (build/python)
    # must still find the module.
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(
            os.path.abspath(path) if path else path for path in env["PYTHONPATH"].split(os.pathsep))
    env[PIPE_FD_VARIABLE] = str(pipe_fd)
    env["PYTHONFAULTHANDLER"] = "1"
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    sanitizer_log = f"log_path={inside / 'sanitizer'}"
    preloaded = preloaded_sanitizer(env)
    if preloaded:
        # The sanitizer's own allocation limit stands for the address-space cap,
        # which its shadow memory would not fit in (limit_memory).
        limit = f"max_allocation_size_mb={limits.memory_mb}:allocator_may_return_null=1"
        env[preloaded] = ":".join(part for part in (env.get(preloaded, ""), limit, sanitizer_log) if part)
    for variable in ("UBSAN_OPTIONS", "TSAN_OPTIONS"):
        # UndefinedBehaviorSanitizer reports beside AddressSanitizer's.
        if variable != preloaded and (variable in env or preloaded == "ASAN_OPTIONS"):
            env[variable] = ":".join(part for part in (env.get(variable, ""), sanitizer_log) if part)
    return env


def limit_memory(megabytes, env):
    """Caps the worker's address space; AddressSanitizer and ThreadSanitizer
    reserve terabytes of shadow memory, so under them the cap is their own
    allocation limit instead (worker_environment)."""

    def apply():
        if not preloaded_sanitizer(env):
            cap = megabytes * 1024 * 1024
            resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    return apply


def sanitizer_reports(workdir):
    reports = []
    for path in sorted(Path(workdir).glob("sanitizer*")):
        reports.append(path.read_text(errors="replace"))
    return "\n".join(reports)


def tail(path, size=STDERR_TAIL_BYTES):
    try:
        with open(path, "rb") as file:
            file.seek(0, os.SEEK_END)
            file.seek(max(0, file.tell() - size))
            return file.read().decode(errors="replace")
    except OSError:
        return ""


def kill_group(process, first_signal):
    """Stops a worker and everything it started; SIGABRT first, so that the
    fault handler prints where a hanging worker was."""
    for sig, grace in ((first_signal, 10), (signal.SIGKILL, 30)):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            return
        try:
            process.wait(grace)
            return
        except subprocess.TimeoutExpired:
            continue


def describe_exit(returncode):
    if returncode < 0:
        try:
            return f"killed by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"killed by signal {-returncode}"
    return f"exited with status {returncode}"


class WorkerRun:
    """One interpreter running cases [first, first + count) of a batch."""

    def __init__(self, name, batch_seed, first, count, workdir, limits, reduce=True):
        self.name = name
        self.batch_seed = batch_seed
        self.first = first
        self.count = count
        self.workdir = workdir
        self.limits = limits
        self.current = None  # (index, seed) of the case under way
        self.trace = []
        self.ended = first  # cases before this one have ended
        self.failures = []
        self.stats = {}
        self.reduce = reduce

    def run(self):
        """Runs the worker; returns the index of the next case to run after a
        crash or hang, or None when the batch ran to its end."""
        read_fd, write_fd = os.pipe()
        env = worker_environment(self.workdir, self.limits, write_fd)
        if self.reduce:
            env[REDUCE_VARIABLE] = "1"
        stderr_path = Path(self.workdir) / f"stderr-{self.first}.txt"
        with open(stderr_path, "wb") as stderr, open(Path(self.workdir) / "stdout.txt", "ab") as stdout:
            process = subprocess.Popen(
                [PYTHON, str(FUZZ_DIR / "fuzzrunner.py"), "--worker", self.name,
                 str(self.batch_seed), str(self.first), str(self.count)],
                cwd=self.workdir, env=env, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                pass_fds=(write_fd,), start_new_session=True,
                preexec_fn=limit_memory(self.limits.memory_mb, env))
        os.close(write_fd)
        done, hung = self._read_messages(read_fd)
        os.close(read_fd)
        if hung:
            kill_group(process, signal.SIGABRT)
        else:
            try:
                process.wait(self.limits.call_seconds)
            except subprocess.TimeoutExpired:
                hung = True
                kill_group(process, signal.SIGABRT)
        reports = sanitizer_reports(self.workdir)
        if done and not hung and process.returncode == 0 and not reports:
            return None
        stderr_tail = tail(stderr_path)
        if not reports:
            # UndefinedBehaviorSanitizer beside AddressSanitizer writes to standard error.
            reports = "\n".join(line for line in stderr_tail.splitlines() if UBSAN_REPORT in line)
        self._record_death(process.returncode, hung, reports, stderr_tail)
        if self.current is None and self.ended == self.first:
            return None  # it died before its first case: the next interpreter would too
        next_case = self.current[0] + 1 if self.current else self.ended
        return next_case if next_case < self.first + self.count else None

    def _read_messages(self, fd):
        """Reads the worker's messages until it is done, dies or stops answering."""
        pending = b""
        while True:
            ready, _, _ = select.select([fd], [], [], self.limits.call_seconds)
            if not ready:
                return False, True
            chunk = os.read(fd, 65536)
            if not chunk:
                return False, False
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                try:
                    message = json.loads(line)
                except ValueError:
                    # Only a corrupted heap in the worker writes such a line.
                    self._add_failure("corrupted", "the worker sent an unreadable message, as a "
                                      f"corrupted heap would: {line[:200]!r}")
                    continue
                if self._handle(message):
                    return True, False

    def _handle(self, message):
        if "case" in message:
            self.current = (message["case"], message["seed"])
            self.trace = []
        elif "trace" in message:
            self.trace.append(message["trace"])
        elif "retrace" in message:
            self.trace[-1] = message["retrace"]
        elif "fail" in message:
            self._add_failure(message["fail"], message["message"])
        elif "reduced" in message:
            reduced = message["reduced"]
            failure = self.failures[-1]
            failure.trace, failure.reduced = reduced["trace"], reduced["description"]
            failure.message = reduced["message"]
        elif "stats" in message:
            merge_stats(self.stats, message["stats"])
        elif "end" in message:
            self.ended = message["end"] + 1
            self.current = None
        return message.get("done", False)

    def _add_failure(self, kind, text):
        index, seed = self.current if self.current else (self.ended, case_seed(
            self.name, self.batch_seed, self.ended))
        self.failures.append(Failure(self.name, kind, text, self.batch_seed, index, seed,
                                     list(self.trace)))

    def _record_death(self, returncode, hung, reports, stderr_tail):
        if hung:
            kind = "hang"
            summary = f"no call returned within {self.limits.call_seconds:g} s"
        elif reports:
            kind = "sanitizer"
            summary = f"sanitizer report ({describe_exit(returncode)})"
        elif "hard rss limit" in stderr_tail or "allocation-size-too-big" in stderr_tail:
            kind = "memory"
            summary = f"over the memory limit of {self.limits.memory_mb} MiB"
        else:
            kind = "crash"
            summary = f"the interpreter {describe_exit(returncode)}"
        detail = "\n".join(part for part in (summary, reports, "standard error (tail):\n" + stderr_tail)
                           if part.strip())
        self._add_failure(kind, detail)


def run_batch(name, batch_seed, first, count, limits, keep_dir=None, reduce=True):
    """Runs one batch; a crash or hang ends its interpreter and the batch goes on
    in a fresh one from the next case."""
    result = BatchResult()
    workdir = tempfile.mkdtemp(prefix=f"vostrine-fuzz-{name}-")
    try:
        next_case = first
        while next_case is not None and next_case < first + count:
            worker = WorkerRun(name, batch_seed, next_case, first + count - next_case, workdir, limits, reduce)
            resume = worker.run()
            result.failures.extend(worker.failures)
            merge_stats(result.stats, worker.stats)
            result.cases_run += (resume if resume is not None else first + count) - next_case
            next_case = resume
            for path in Path(workdir).glob("sanitizer*"):
                path.unlink()
    finally:
        if result.failures and keep_dir is not None:
            shutil.copytree(workdir, Path(keep_dir) / f"batch-{batch_seed}", dirs_exist_ok=True)
        shutil.rmtree(workdir, ignore_errors=True)
    return result


def reproducer_text(fuzzer_module, failure):
    header = [
        "#!/usr/bin/python3",
        f"# {failure.fuzzer} fuzzer, batch seed {failure.batch_seed}, case {failure.index}, "
        f"case seed {failure.seed}: {failure.kind}",
    ]
    if failure.reduced:
        header.append(f"# reduced to {failure.reduced}")
    header += ["# " + line for line in failure.message.strip().splitlines()[-12:]]
    body = list(failure.trace) or ["pass  # the case failed before its first call"]
    return "\n".join(header + [fuzzer_module.PREAMBLE.rstrip(), ""] + body) + "\n"


def write_reproducer(out_dir, fuzzer_module, failure, number):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    path = out / f"{failure.fuzzer}-{failure.kind}-{failure.seed}-{number}.py"
    path.write_text(reproducer_text(fuzzer_module, failure))
    failure.reproducer = path


class Summary:
    """Findings grouped by signature, with a reproducer for the first few of each."""

    def __init__(self, fuzzer_module, out_dir, per_signature=3):
        self.fuzzer_module = fuzzer_module
        self.out_dir = out_dir
        self.per_signature = per_signature
        self.groups = {}
        self.cases = 0
        self.batches = 0
        self.stats = {}

    def add(self, result, verbose=True):
        self.cases += result.cases_run
        self.batches += 1
        merge_stats(self.stats, result.stats)
        for failure in result.failures:
            group = self.groups.setdefault(failure.signature(), [])
            group.append(failure)
            if len(group) <= self.per_signature:
                write_reproducer(self.out_dir, self.fuzzer_module, failure, len(group))
                if verbose:
                    print(failure.report(), flush=True)
                    print(flush=True)

    def failures(self):
        return [failure for group in self.groups.values() for failure in group]

    def text(self, name, elapsed):
        lines = []
        if self.stats and hasattr(self.fuzzer_module, "format_stats"):
            lines += [self.fuzzer_module.format_stats(self.stats), ""]
        lines += [f"{name}: {self.cases} cases in {self.batches} batches, {elapsed:.0f} s, "
                  f"{len(self.failures())} failures of {len(self.groups)} kinds"]
        for (kind, last_line), group in self.groups.items():
            lines.append(f"  {len(group)} x [{kind}] {last_line}")
            lines.append(f"      first: case seed {group[0].seed}"
                         + (f", {group[0].reproducer}" if group[0].reproducer else ""))
        if self.groups:
            lines.append(f"reproducers in {self.out_dir}")
        return "\n".join(lines)


def replay(name, seed, limits, reduce=False):
    """One case in a fresh interpreter and folder, by its own seed; with
    reduce, a failure is reduced and its smaller case printed."""
    code = (
        "import os, sys\n"
        f"sys.path.insert(0, {str(FUZZ_DIR)!r})\n"
        "import fuzzrunner as r\n"
        f"fuzzer = r.load_fuzzer({name!r})\n"
        "getattr(fuzzer, 'setup', lambda: None)()\n"
        f"case = r.Case({seed}, os.getcwd(), r.NullChannel())\n"
        "found = r.run_one_case(fuzzer, case)\n"
        f"reduced = r.reduce_failure(fuzzer, {seed}, found, r.NullChannel()) if found and {reduce} else None\n"
        "lines = reduced['trace'] if reduced else case.lines\n"
        "print(fuzzer.PREAMBLE if reduced else '')\n"
        "print('\\n'.join(lines))\n"
        "print('# reduced to', reduced['description']) if reduced else None\n"
        "print('FAIL', found[0], reduced['message'] if reduced else found[1], sep='\\n') if found else print('passed')\n"
        "sys.exit(1 if found else 0)\n"
    )
    workdir = tempfile.mkdtemp(prefix=f"vostrine-fuzz-{name}-replay-")
    try:
        env = worker_environment(workdir, limits, 2)
        done = subprocess.run([PYTHON, "-c", code], cwd=workdir, env=env,
                              preexec_fn=limit_memory(limits.memory_mb, env))
        return done.returncode
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def run(name, seed=None, seconds=None, batches=None, cases=20, jobs=1, limits=None, out_dir=None,
        first=0, verbose=True, reduce=True, stop_at_failure=False):
    """Runs batches of `cases` cases until `batches` ran or `seconds` passed,
    `jobs` at a time. Batch k has seed `seed + k`. A wrong answer is reduced
    (when the fuzzer can) before its reproducer is written, unless reduce is
    false. With stop_at_failure no batch starts after one failed (a run that
    only asks whether it fails). Returns the Summary."""
    limits = limits or Limits()
    fuzzer_module = load_fuzzer(name)
    if seed is None:
        seed = random.SystemRandom().getrandbits(31)
    out_dir = Path(out_dir or tempfile.mkdtemp(prefix=f"vostrine-fuzz-{name}-failures-"))
    summary = Summary(fuzzer_module, out_dir)
    if verbose:
        print(f"{name} fuzzer: seed {seed}, {cases} cases a batch, {jobs} jobs", flush=True)
    started = time.monotonic()
    next_batch = 0

    def more():
        if batches is not None and next_batch >= batches:
            return False
        if stop_at_failure and summary.groups:
            return False
        return seconds is None or time.monotonic() - started < seconds

    from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait

    with ThreadPoolExecutor(max_workers=jobs) as pool:
        running = set()
        while running or more():
            while len(running) < jobs and more():
                running.add(pool.submit(run_batch, name, seed + next_batch, first, cases, limits,
                                        out_dir, reduce))
                next_batch += 1
            finished, running = wait(running, return_when=FIRST_COMPLETED)
            for future in finished:
                summary.add(future.result(), verbose)
    if verbose:
        print(summary.text(name, time.monotonic() - started), flush=True)
    return summary


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("fuzzer", help="tensor or surface (the module NAME_fuzz.py beside this file)")
    parser.add_argument("--seed", type=int, help="seed of the first batch (random if left out)")
    parser.add_argument("--seconds", type=float, help="start batches until this many seconds passed")
    parser.add_argument("--batches", type=int, help="run this many batches")
    parser.add_argument("--cases", type=int, default=20, help="cases a batch (default 20)")
    parser.add_argument("--first", type=int, default=0, help="index of a batch's first case")
    parser.add_argument("--jobs", type=int, default=1, help="batches run at a time (default 1)")
    parser.add_argument("--call-seconds", type=float, default=Limits.call_seconds,
                        help="a call that runs longer is a hang (default 60)")
    parser.add_argument("--memory-mb", type=int, default=Limits.memory_mb,
                        help="address-space limit of a worker (default 6144)")
    parser.add_argument("--out", help="folder for reproducers (default: a new temporary folder)")
    parser.add_argument("--replay", type=int, metavar="CASE_SEED", help="run one case again")
    parser.add_argument("--reduce", action="store_true", help="with --replay: reduce a failing case")
    parser.add_argument("--no-reduce", action="store_true", help="write reproducers of failures unreduced")
    parser.add_argument("--stop-at-failure", action="store_true", help="start no batch after one failed")
    arguments = parser.parse_args(argv)
    if arguments.replay is None and arguments.seconds is None and arguments.batches is None:
        parser.error("give --seconds, --batches or --replay")
    return arguments


def main(argv):
    if argv and argv[0] == "--worker":
        name, batch_seed, first, count = argv[1], int(argv[2]), int(argv[3]), int(argv[4])
        worker_main(name, batch_seed, first, count)
        return 0
    arguments = parse_arguments(argv)
    limits = Limits(arguments.call_seconds, arguments.memory_mb)
    if arguments.replay is not None:
        return replay(arguments.fuzzer, arguments.replay, limits, arguments.reduce)
    summary = run(arguments.fuzzer, arguments.seed, arguments.seconds, arguments.batches,
                  arguments.cases, arguments.jobs, limits, arguments.out, arguments.first,
                  reduce=not arguments.no_reduce, stop_at_failure=arguments.stop_at_failure)
    return 1 if summary.groups else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
