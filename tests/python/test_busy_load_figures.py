"""The figures the busy-load benchmark prints: teams, throttling, row selection."""
import json
import os
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "benchmarks", "python"))
import busy_load_benchmark as bench  # noqa: E402


# 20 calls of 10 ms: a thread is in the team from 20 ms of CPU (a tenth of a
# call a call).
@pytest.mark.parametrize("before, after, team", [
    ({"1": 1.0, "2": 0.0}, {"1": 1.2, "2": 0.1}, 2),
    # A helper that only polled between loops.
    ({"1": 1.0, "2": 0.0}, {"1": 1.2, "2": 0.019}, 1),
    # A worker started during the calls counts from nothing.
    ({"1": 1.0}, {"1": 1.2, "3": 0.05}, 2),
    # A thread that worked before the calls but not during them.
    ({"1": 1.0, "2": 5.0}, {"1": 1.2, "2": 5.0}, 1),
])
def test_team_counts_threads_that_worked_during_the_calls(before, after, team):
    size, cpu = bench.team_of(before, after, 20, 0.010)
    assert size == team
    grown = sum(after.values()) - sum(before.get(tid, 0.0) for tid in after)
    assert cpu == pytest.approx(grown / 20)


def test_thread_cpu_seconds_reads_each_threads_own_time():
    done = threading.Event()

    def spin(seconds, spun):
        end = time.thread_time() + seconds
        while time.thread_time() < end:
            pass
        spun.set()
        done.wait(timeout=60)

    spins = {0.02: threading.Event(), 0.08: threading.Event()}
    threads = {s: threading.Thread(target=spin, args=(s, e)) for s, e in spins.items()}
    for thread in threads.values():
        thread.start()
    try:
        assert all(e.wait(timeout=60) for e in spins.values())
        seconds = bench.thread_cpu_seconds()
    finally:
        done.set()
        for thread in threads.values():
            thread.join(timeout=60)
    short, long = (seconds[str(threads[s].native_id)] for s in (0.02, 0.08))
    assert 0.0195 <= short < 0.08 <= long


@pytest.mark.parametrize("stat, team, expected, unbound", [
    # cgroup v1 counts throttled time in nanoseconds.
    ({"nr_periods": 50, "nr_throttled": 45, "throttled_time": 3_000_000_000}, 8,
     "45 of 50 periods throttled during the default team's calls (3000 ms);", False),
    # cgroup v2 in microseconds.
    ({"nr_periods": 40, "nr_throttled": 2, "throttled_usec": 7_000, "usage_usec": 9}, 2,
     "2 of 40 periods throttled during the default team's calls (7 ms);", False),
    ({"nr_periods": 90, "nr_throttled": 0, "throttled_usec": 0}, 1,
     "0 of 90 periods throttled during the default team's calls (0 ms);", True),
])
def test_quota_note_counts_the_default_calls_periods(stat, team, expected, unbound):
    scenario = bench.Scenario("2-CPU quota", quota=2)
    before = {key: 1000 for key in stat}
    during = bench.throttled_during(before, {key: value + 1000 for key, value in stat.items()})
    note = bench.quota_note(scenario, {"throttling": during, "team": team})
    assert note.startswith(expected)
    assert ("the quota did not bind" in note) == unbound


def test_quota_note_is_empty_outside_a_quota_row():
    assert bench.quota_note(bench.Scenario("idle"), {"throttling": None, "team": 8}) == ""


@pytest.mark.parametrize("selection, name, small, wanted", [
    (bench.Selection(), "SEAL product, 8 tiles", False, True),
    (bench.Selection(small=True), "SEAL product, 8 tiles", False, False),
    (bench.Selection(small=True), "SEAL add, 2 tiles", True, True),
    (bench.Selection(only="2 tiles", small=True), "SEAL add, 3 tiles", True, False),
    # A row is its whole name, not a part of one.
    (bench.Selection(row="SEAL add, 2 tiles"), "SEAL add, 2 tiles", True, True),
    (bench.Selection(row="SEAL add, 2 tiles"), "mockup add, 2 tiles", True, False),
    (bench.Selection(row="SEAL add"), "SEAL add, 2 tiles", True, False),
])
def test_selection(selection, name, small, wanted):
    assert selection.wants(name, small) == wanted


@pytest.mark.parametrize("selection, name, small, one_tile, wanted", [
    (bench.Selection(), "mockup add, one 8x8 tile", False, True, True),
    (bench.Selection(one_tile=True), "mockup add, one 8x8 tile", False, True, True),
    (bench.Selection(one_tile=True), "SEAL add, 2 tiles", True, False, False),
    (bench.Selection(one_tile=True), "SEAL product, 8 tiles", False, False, False),
    (bench.Selection(small=True), "mockup add, one 8x8 tile", False, True, False),
])
def test_selection_of_one_tile_rows(selection, name, small, one_tile, wanted):
    assert selection.wants(name, small, one_tile) == wanted


@pytest.mark.parametrize("only, names", [
    # A part of a name keeps to the tensors of 8192 slots.
    ("mockup add", ["mockup add, 2 tiles", "mockup add, 3 tiles", "mockup add, 4 tiles"]),
    ("add, 2 tiles", ["mockup add, 2 tiles", "SEAL add, 2 tiles"]),
    # A one-tile operation named whole.
    ("mockup add, one 8x8 tile", ["mockup add, one 8x8 tile"]),
    ("SEAL 512x64 product, 8 tiles", ["SEAL 512x64 product, 8 tiles"]),
    ("one 8x8 tile", []),
    ("transpose", ["SEAL transpose 64x64 in [64, 64], 4096 slots",
                   "SEAL transpose 32x128 [32, 128] into [128, 32], 4096 slots"]),
])
def test_scenario_operations(only, names):
    assert [op.name for op in bench.scenario_operations(["mockup", "seal"], only)] == names


# Each operation with the contexts (kind, slots) and encrypted tensors (their
# values' shapes) that making it takes.
@pytest.mark.parametrize("name, contexts, encrypted", [
    ("mockup add, 2 tiles", [("mockup", bench.SLOTS)], [(2, bench.SLOTS)] * 2),
    ("mockup multiply, one 8x8 tile", [("mockup", 64)], [bench.ONE_TILE_SHAPE] * 2),
    ("mockup encode_encrypt, 3 tiles", [("mockup", bench.SLOTS)], []),
    ("SEAL transpose 64x64 in [64, 64], 4096 slots", [("seal", 4096)], []),
])
def test_a_process_makes_only_the_operation_it_times(monkeypatch, name, contexts, encrypted):
    import _pyvostrinelite_cppwrappers as vm
    made, shapes = [], []
    make_context, encrypt = bench.make_context, bench.Tensors.encrypted

    def made_context(kind, **context):
        made.append((kind, context.get("slots", bench.SLOTS)))
        return make_context(kind, **context)

    def encrypted_tensor(tensors, shape):
        shapes.append(shape)
        return encrypt(tensors, shape)

    monkeypatch.setattr(bench, "vm", vm)
    monkeypatch.setattr(bench, "make_context", made_context)
    monkeypatch.setattr(bench.Tensors, "encrypted", encrypted_tensor)
    op = bench.named_operation(name)
    # Listing makes nothing.
    assert made == shapes == []
    op.ready()
    op.ready()
    assert (made, shapes) == (contexts, encrypted)


class FakeOpenMp:
    """The OpenMP runtime's team size, as the script sets it."""

    def __init__(self):
        self.threads = None

    def omp_set_num_threads(self, n):
        self.threads = n


# What a row's process runs at: its operation's inputs made (setup), then its
# calls, all at --team's team when it is set; without it, at the default team
# and then at one thread.
@pytest.mark.parametrize("team, process_threads, expected", [
    (2, 2, [("setup", 2)] + [("call", 2)] * bench.STEADY_CALLS),
    (1, 1, [("setup", 1)] + [("call", 1)] * bench.STEADY_CALLS),
    ("default", 8, [("setup", 8)] + [("call", 8)] * bench.STEADY_CALLS),
    (None, 8, [("setup", 8)] + [("call", 8)] * bench.STEADY_CALLS
     + [("call", 1)] * bench.STEADY_CALLS),
])
def test_a_row_runs_at_its_team_from_its_first_loop(monkeypatch, capsys, team, process_threads,
                                                    expected):
    openmp = FakeOpenMp()
    monkeypatch.setattr(bench, "openmp", openmp)
    monkeypatch.setattr(bench, "DEFAULT_THREADS", 8)
    monkeypatch.setattr(bench, "PROCESS_THREADS", process_threads)
    seen = []

    def setup():
        seen.append(("setup", openmp.threads))
        return lambda _: seen.append(("call", openmp.threads)), bench.no_input

    monkeypatch.setattr(bench, "selected_operations",
                        lambda kinds, selection: [bench.Operation("op", setup)])
    bench.python_rows(bench.STEADY_CALLS, ["mockup"], bench.Selection(row="op"), True, team)
    assert seen == expected
    record = json.loads(capsys.readouterr().out)
    assert record["row"] == "op"
    if team is None:
        assert {"one", "default"} <= record.keys() and "threads" not in record
    else:
        assert record["threads"] == team and record["seconds"] >= 0
        assert {"one", "default"}.isdisjoint(record)


@pytest.mark.parametrize("team, expected", [(None, "default"), ("default", "default"), (2, 2)])
def test_loading_the_module_sets_the_team(team, expected):
    # In a process of its own: the team and the default are the process's.
    code = ("import busy_load_benchmark as b; b.load_module(%r); "
            "print(b.openmp.omp_get_max_threads(), b.PROCESS_THREADS, b.DEFAULT_THREADS)" % team)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(bench.__file__), os.environ.get("PYTHONPATH", "")]))
    env.pop("OMP_NUM_THREADS", None)
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True,
                         text=True).stdout
    now, process, default = map(int, out.split())
    assert now == process == (default if expected == "default" else expected)


@pytest.mark.parametrize("text, team", [("default", "default"), ("0", None), ("2", 2)])
def test_team_size(text, team):
    assert bench.team_size(text) == team


def test_a_negative_team_is_refused():
    with pytest.raises(Exception, match="0 or more"):
        bench.team_size("-1")


@pytest.mark.parametrize("one_tile, call, batch", [
    (True, 3e-6, round(bench.SAMPLE_SECONDS / 3e-6)),
    # A call longer than a sample: one a sample.
    (True, 0.02, 1),
    (False, 3e-6, 1),
])
def test_a_sample_times_a_batch_of_calls_on_inputs_made_before(monkeypatch, one_tile, call, batch):
    clock = [0.0]
    made, used = [], []

    def prepare():
        clock[0] += 1e-3  # untimed
        made.append(object())
        return made[-1]

    def run(x):
        clock[0] += call
        used.append(x)

    monkeypatch.setattr(bench.time, "perf_counter", lambda: clock[0])
    op = bench.Operation("op", lambda: (run, prepare), one_tile=one_tile)
    assert op.seconds() == pytest.approx(call)
    assert op.batch == batch
    del used[:], made[:]
    assert op.seconds() == pytest.approx(call)
    assert used == made and len(used) == batch


def result_line(build, place, round_, record):
    return f"{build}\t{place}\t{round_}\t{json.dumps(record)}\n"


def test_compare_table_marks_failed_rows_and_gives_each_its_unit():
    line = result_line
    ok = {"row": "mockup add, one 8x8 tile", "default": 2.5e-6, "team": 1}
    worse = {"row": "SEAL add, 2 tiles", "default": 0.004, "team": 2}
    lines = [line(build, "idle", r, ok) for r in (1, 2, 3) for build in ("base", "current")]
    lines += [line("base", "idle", r, dict(worse, default=0.003)) for r in (1, 2, 3)]
    lines += [line("current", "idle", r, worse) for r in (1, 2, 3)]
    # Fails now in round 2 of 3: the two that ran give figures, the row is failed.
    flaky = {"row": "mockup multiply, one 8x8 tile", "default": 5e-6, "team": 1}
    lines += [line("base", "1 CPU", r, flaky) for r in (1, 2, 3)]
    lines += [line("current", "1 CPU", r, flaky) for r in (1, 3)]
    lines.append(line("current", "1 CPU", 2, {
        "row": flaky["row"], "error": "exit status 1",
        "output": "Traceback (most recent call last):\n  ...\nRuntimeError: boom\n"}))
    # No round of BASE gave a result.
    lines += [line("base", "idle", r, {"row": "SEAL add, one 8x8 tile", "error": "no result",
                                       "output": ""}) for r in (1, 2)]
    lines += [line("current", "idle", r, {"row": "SEAL add, one 8x8 tile", "default": 9e-6,
                                          "team": 1}) for r in (1, 2)]
    lines += [line(b, "scenario", 1, {"row": "2-CPU quota, 8 CPUs", "skipped": "needs root"})
              for b in ("base", "current")]
    # A row timed at a fixed team compares its time there.
    lines += [line(b, "fresh process, 1 thread", r, {
        "row": "SEAL add, 2 tiles", "threads": 1, "seconds": s, "team": 1})
        for b, s in (("base", 0.003), ("current", 0.0031)) for r in (1, 2)]
    results = bench.Results(lines)
    table = bench.compare_table(results, "8859bf5")
    assert "of 3 rounds" in table[0]
    rows = {r.split("|")[1].strip(): r for r in table[3:]}
    assert len(rows) == len(table) - 3 == 6
    expected = {
        "idle: mockup add, one 8x8 tile": (["2.50 µs", "1.00x"], ["failed", "worse"]),
        "idle: SEAL add, 2 tiles": (["3.00 ms", "4.00 ms", "1.33x", "▼ worse"], ["failed"]),
        "1 CPU: mockup multiply, one 8x8 tile":
            (["5.00 µs", "✗ failed: exit status 1: RuntimeError: boom (now round 2)"], ["worse"]),
        "idle: SEAL add, one 8x8 tile":
            (["✗ failed: no result (8859bf5 rounds 1, 2)"], ["µs"]),
        "scenario: 2-CPU quota, 8 CPUs": (["needs root"], ["failed"]),
        "fresh process, 1 thread: SEAL add, 2 tiles":
            (["3.00 ms", "3.10 ms", "1.03x", "1 -> 1"], ["failed", "worse"]),
    }
    for name, (present, absent) in expected.items():
        assert all(p in rows[name] for p in present), rows[name]
        assert not any(a in rows[name] for a in absent), rows[name]
    assert results.failed() == ["1 CPU: mockup multiply, one 8x8 tile",
                                "idle: SEAL add, one 8x8 tile"]


def test_team_table_sets_each_team_against_one_thread():
    def fixed(build, threads, seconds, rounds=(1, 2, 3), row="SEAL add, 2 tiles"):
        place = f"fresh process, {bench.team_label(threads)}"
        return [result_line(build, place, r, {"row": row, "threads": threads, "seconds": s,
                                              "team": 1})
                for r, s in zip(rounds, seconds)]

    lines = (fixed("base", "default", [5e-4, 4.8e-4, 9e-4]) + fixed("base", 1, [3e-4] * 3)
             + fixed("base", 2, [3.3e-4] * 3)
             + fixed("current", "default", [3.1e-4] * 3) + fixed("current", 1, [3e-4] * 3)
             # Only one thread's time: no ratio.
             + fixed("current", 1, [0.01], row="SEAL product, 8 tiles")
             # Rows timed as usual are not the team table's.
             + [result_line("base", "idle", 1, {"row": "mockup add, 2 tiles", "one": 1e-3,
                                                "default": 2e-3, "team": 8})])
    results = bench.Results(lines)
    table = bench.team_table(results, "9ddf1fa")
    assert "default/1, 2/1" in table[1] and "above 1.2x" in table[1]
    assert [c.strip() for c in table[2].split("|")[1:-1]] == [
        "row", "build", "default team", "1 thread", "2 threads", "default/1", "2/1"]
    cells = [[c.strip() for c in r.split("|")[1:-1]] for r in table[4:]]
    assert cells == [
        # Medians of the rounds: a slow round does not move them.
        ["SEAL add, 2 tiles", "9ddf1fa", "0.50 ms", "0.30 ms", "0.33 ms", "1.67x ▲",
         "1.10x"],
        ["SEAL add, 2 tiles", "now", "0.31 ms", "0.30 ms", "", "1.03x", ""],
        ["SEAL product, 8 tiles", "now", "", "10.00 ms", "", "", ""],
    ]
    assert bench.team_table(bench.Results(lines[-1:]), "9ddf1fa") == []


@pytest.mark.parametrize("failed", [False, True])
def test_compare_prints_the_whole_table_and_fails_when_a_row_failed(monkeypatch, capsys,
                                                                     tmp_path, failed):
    lines = [result_line(b, "idle", 1, {"row": "SEAL add, 2 tiles", "default": 3e-4, "team": 2})
             for b in ("base", "current")]
    lines += [result_line(b, "fresh process, 1 thread", 1, {
        "row": "SEAL add, 2 tiles", "threads": 1, "seconds": 3e-4, "team": 1})
        for b in ("base", "current")]
    if failed:
        lines.insert(0, result_line("current", "idle", 2, {
            "row": "SEAL add, 2 tiles", "error": "exit status 1", "output": "boom"}))
    path = tmp_path / "results"
    path.write_text("".join(lines))
    monkeypatch.setattr(sys, "argv", ["busy_load_benchmark.py", "--compare", str(path)])
    if failed:
        with pytest.raises(SystemExit) as exit_:
            bench.main()
        assert exit_.value.code not in (0, None)
    else:
        bench.main()
    out = capsys.readouterr().out
    assert ("✗ failed: exit status 1: boom" in out) == failed
    # The team table comes after the rows, failed or not.
    assert "| SEAL add, 2 tiles" in out and "| idle: SEAL add, 2 tiles" in out
