"""The figures the busy-load benchmark prints: teams, throttling, row selection."""
import json
import os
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


# What --list prints and which contexts it makes, of stand-in operations.
@pytest.mark.parametrize("selection, names, contexts", [
    (bench.Selection(), ["mockup add, one 8x8 tile", "mockup add, 2 tiles",
                         "mockup product, 8 tiles"], {"one tile", "8192 slots"}),
    (bench.Selection(small=True), ["mockup add, 2 tiles"], {"8192 slots"}),
    (bench.Selection(one_tile=True), ["mockup add, one 8x8 tile"], {"one tile"}),
    # A --row process makes only its row's context, and finds the row there.
    (bench.Selection(row="mockup add, one 8x8 tile"), ["mockup add, one 8x8 tile"],
     {"one tile"}),
    (bench.Selection(row="mockup add, 2 tiles"), ["mockup add, 2 tiles"], {"8192 slots"}),
])
def test_listed_rows_and_contexts_made(monkeypatch, selection, names, contexts):
    made = set()

    def one_tile(kind):
        made.add("one tile")
        return [bench.Operation(f"{kind} add, {bench.ONE_TILE}", None, one_tile=True)]

    def slot_tiles(kind):
        made.add("8192 slots")
        return [bench.Operation(f"{kind} add, 2 tiles", None, small=True),
                bench.Operation(f"{kind} product, 8 tiles", None)]

    monkeypatch.setattr(bench, "one_tile_operations", one_tile)
    monkeypatch.setattr(bench, "slot_tile_operations", slot_tiles)
    assert [op.name for op in bench.selected_operations(["mockup"], selection)] == names
    assert made == contexts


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
    op = bench.Operation("op", run, prepare, one_tile=one_tile)
    assert op.seconds() == pytest.approx(call)
    assert op.batch == batch
    del used[:], made[:]
    assert op.seconds() == pytest.approx(call)
    assert used == made and len(used) == batch


def test_compare_table_marks_failed_rows_and_gives_each_its_unit():
    def line(build, place, round_, record):
        return f"{build}\t{place}\t{round_}\t{json.dumps(record)}\n"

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
    table = bench.compare_table(lines, "8859bf5")
    assert "of 3 rounds" in table[0]
    rows = {r.split("|")[1].strip(): r for r in table[3:]}
    assert len(rows) == len(table) - 3 == 5
    expected = {
        "idle: mockup add, one 8x8 tile": (["2.50 µs", "1.00x"], ["failed", "worse"]),
        "idle: SEAL add, 2 tiles": (["3.00 ms", "4.00 ms", "1.33x", "▼ worse"], ["failed"]),
        "1 CPU: mockup multiply, one 8x8 tile":
            (["5.00 µs", "✗ failed: exit status 1: RuntimeError: boom (now round 2)"], ["worse"]),
        "idle: SEAL add, one 8x8 tile":
            (["✗ failed: no result (8859bf5 rounds 1, 2)"], ["µs"]),
        "scenario: 2-CPU quota, 8 CPUs": (["needs root"], ["failed"]),
    }
    for name, (present, absent) in expected.items():
        assert all(p in rows[name] for p in present), rows[name]
        assert not any(a in rows[name] for a in absent), rows[name]
