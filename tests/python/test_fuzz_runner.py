"""The fuzzers' runner reports each kind of failure with the case that caused it
and goes on with the rest of the batch."""

import subprocess
import sys
from pathlib import Path

import pytest

FUZZ_DIR = Path(__file__).resolve().parent.parent / "fuzz"
sys.path.insert(0, str(FUZZ_DIR))

import fuzzrunner  # noqa: E402
import selftest_fuzz  # noqa: E402

CASES = 5
EVERY = 3  # cases 0 and 3 of each batch misbehave


@pytest.mark.parametrize(
    "mode, kind, message",
    [
        ("wrong", "wrong", "is not"),
        ("system-error", "system-error", "returned a result with an exception set"),
        ("escape", "escaped", "KeyError"),
        ("crash", "crash", "killed by SIGABRT"),
        ("hang", "hang", "no call returned within 2 s"),
        ("sanitizer", "sanitizer", "heap-use-after-free"),
        ("ubsan", "sanitizer", "runtime error: signed integer overflow"),
        ("corrupted", "corrupted", "unreadable message"),
    ],
)
def test_each_failure_is_reported_with_its_case(monkeypatch, tmp_path, mode, kind, message):
    monkeypatch.setenv("VOSTRINE_FUZZ_SELFTEST", mode)
    monkeypatch.setenv("VOSTRINE_FUZZ_SELFTEST_EVERY", str(EVERY))
    summary = fuzzrunner.run("selftest", seed=11, batches=2, cases=CASES, jobs=2,
                             limits=fuzzrunner.Limits(call_seconds=2), out_dir=tmp_path,
                             verbose=False)
    assert summary.cases == 2 * CASES  # a dead interpreter's batch goes on in a new one
    failures = summary.failures()
    assert sorted((f.batch_seed, f.index) for f in failures) == [(11, 0), (11, 3), (12, 0), (12, 3)]
    for failure in failures:
        assert failure.kind == kind
        assert message in failure.message
        assert failure.seed == fuzzrunner.case_seed("selftest", failure.batch_seed, failure.index)
    # the first few of a kind come with a reproducer: the case's calls, a
    # wrong answer's reduced to what the fuzzer's reduction kept
    for failure in failures[:summary.per_signature]:
        lines = failure.reproducer.read_text().splitlines()
        if kind == "wrong":
            assert "# reduced to one line" in lines and selftest_fuzz.REDUCED[0] in lines
            continue
        value = fuzzrunner.Case(failure.seed, ".", fuzzrunner.NullChannel()).rng.randrange(1000)
        assert f"value = {value}" in lines
        if kind not in ("crash", "hang"):  # a dead interpreter may not have sent its last lines
            assert f"assert value == {value}" in lines and "outcome pending" not in lines
    assert {key[0] for key in summary.groups} == {kind}


def test_a_passing_run_reports_nothing(monkeypatch, tmp_path):
    monkeypatch.setenv("VOSTRINE_FUZZ_SELFTEST", "pass")
    summary = fuzzrunner.run("selftest", seed=1, batches=3, cases=4, out_dir=tmp_path, verbose=False)
    assert (summary.cases, summary.batches, summary.failures()) == (12, 3, [])
    # the counts of every batch's interpreter add up, and the summary prints them
    assert summary.stats == {"cases": {"pass": 12}}
    assert "pass: 12" in summary.text("selftest", 0).splitlines()


def test_workers_run_under_the_memory_limit(monkeypatch, tmp_path):
    if fuzzrunner.preloaded_sanitizer(dict(__import__("os").environ)):
        pytest.skip("the sanitizer's own allocation limit applies")
    monkeypatch.setenv("VOSTRINE_FUZZ_SELFTEST", "memory")
    monkeypatch.setenv("VOSTRINE_FUZZ_SELFTEST_EVERY", "1")
    limits = fuzzrunner.Limits(memory_mb=selftest_fuzz.MEMORY_LIMIT_MB)
    summary = fuzzrunner.run("selftest", seed=1, batches=1, cases=1, limits=limits,
                             out_dir=tmp_path, verbose=False)
    assert summary.failures() == []


@pytest.mark.parametrize("preload, options, address_space", [
    ("", None, "65536"),
    ("/usr/lib/x86_64-linux-gnu/libasan.so.8", "ASAN_OPTIONS", "unlimited"),
    ("/usr/lib/x86_64-linux-gnu/libtsan.so.2", "TSAN_OPTIONS", "unlimited"),
])
def test_a_sanitized_worker_takes_the_sanitizers_allocation_limit(monkeypatch, tmp_path, preload, options,
                                                                  address_space):
    # A sanitizer's shadow memory does not fit in a capped address space: its
    # runtime would abort before the worker ran a case.
    monkeypatch.setenv("LD_PRELOAD", preload)
    monkeypatch.delenv("ASAN_OPTIONS", raising=False)
    monkeypatch.delenv("TSAN_OPTIONS", raising=False)
    env = fuzzrunner.worker_environment(tmp_path, fuzzrunner.Limits(memory_mb=64), 3)
    for variable in ("ASAN_OPTIONS", "TSAN_OPTIONS"):
        assert ("max_allocation_size_mb=64" in env.get(variable, "")) == (variable == options), variable
    shown = subprocess.run(["sh", "-c", "ulimit -v"], env={"PATH": "/usr/bin:/bin"}, capture_output=True,
                           text=True, preexec_fn=fuzzrunner.limit_memory(64, env), check=True)
    assert shown.stdout.strip() == address_space


def test_a_case_replays_by_its_seed(monkeypatch):
    monkeypatch.setenv("VOSTRINE_FUZZ_SELFTEST", "wrong")
    monkeypatch.setenv("VOSTRINE_FUZZ_SELFTEST_EVERY", "1")
    seed = fuzzrunner.case_seed("selftest", 3, 0)
    done = subprocess.run([sys.executable, str(FUZZ_DIR / "fuzzrunner.py"), "selftest", "--replay",
                           str(seed)], capture_output=True, text=True, timeout=120)
    value = fuzzrunner.Case(seed, ".", fuzzrunner.NullChannel()).rng.randrange(1000)
    assert done.returncode == 1
    assert f"{value} is not {value + 1}" in done.stdout


def test_workers_find_modules_on_a_relative_path(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("PYTHONPATH", "relative/folder")
    env = fuzzrunner.worker_environment(tmp_path / "batch", fuzzrunner.Limits(), 3)
    assert env["PYTHONPATH"] == str(tmp_path / "relative" / "folder")


@pytest.mark.parametrize(
    "kind, message, trace, signature",
    [
        ("escaped", "Traceback ...\nKeyError: 7\n", ["x = 1"], ("escaped", "KeyError: 7")),
        # a dead interpreter's message ends with the same list of modules every
        # time: the call it died in tells findings apart
        ("crash", "killed by SIGSEGV\nExtension modules: numpy\n", ["v1 = f(2)", "v12 = g(a3)"],
         ("crash", "v# = g(a#)")),
        ("hang", "no call returned\n", ["v7 = h()"], ("hang", "v# = h()")),
        ("sanitizer", "==9==ERROR: AddressSanitizer: heap-use-after-free\n"
         "SUMMARY: AddressSanitizer: heap-use-after-free a.cpp:3 in f\nExtension modules: numpy\n",
         ["v1 = f()"], ("sanitizer", "SUMMARY: AddressSanitizer: heap-use-after-free a.cpp:3 in f")),
        ("sanitizer", "a.cpp:4:9: runtime error: load of misaligned address 0x60b00029bcc1 for type\n"
         "    #0 0x7fb8 in f a.cpp:4\n", ["v1 = f()"],
         ("sanitizer", "a.cpp:4:9: runtime error: load of misaligned address 0x# for type")),
    ],
)
def test_failures_are_grouped_by_what_tells_them_apart(kind, message, trace, signature):
    failure = fuzzrunner.Failure("selftest", kind, message, 1, 0, 5, trace)
    assert failure.signature() == signature
