"""The figures the busy-load benchmark prints: teams, throttling, row selection."""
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
