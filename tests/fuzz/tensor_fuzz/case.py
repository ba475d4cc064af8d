"""A case as a plan of steps, its run, the per-generator counts, and the
reduction of a failing case.

A plan is the case's seed, the generator of each step and two limits that
reduction lowers (the slot count and the largest size drawn for a dim). Every
step draws from a random source of its own, seeded by the case's seed and
the step's index, so that dropping a step leaves the others' draws alone.
"""

import random
import time
from collections import Counter
from dataclasses import dataclass, replace

GENERATORS = {}


def generator(weight, covers):
    """Registers an operation generator with the module methods it calls
    ("Class.method")."""

    def register(function):
        GENERATORS[function.__name__] = (function, weight, tuple(covers))
        return function

    return register


@dataclass(frozen=True)
class Plan:
    seed: int
    steps: tuple  # (index, generator name)
    slots: int = None
    size_cap: int = None

    @classmethod
    def draw(cls, seed):
        rng = random.Random(seed)
        names = sorted(GENERATORS)
        weights = [GENERATORS[name][1] for name in names]
        count = rng.randint(1, 4)
        return cls(seed, tuple((i, rng.choices(names, weights)[0]) for i in range(count)))

    def rng(self, label):
        return random.Random(f"{self.seed}:{label}")

    def describe(self):
        text = f"steps {[f'{i}:{name}' for i, name in self.steps]}"
        if self.slots:
            text += f", {self.slots} slots"
        if self.size_cap:
            text += f", sizes at most {self.size_cap}"
        return text


# generator name -> Counter of outcomes ("computed", "refused: RULE", "dropped: REASON");
# groups starting with "@" count something else (the last levels of a call, contexts)
_stats = {}
LAST_LEVELS_GROUP = "@ last levels: "
CONTEXT_GROUP = "@ contexts"


def count(name, outcome):
    _stats.setdefault(name, Counter())[outcome] += 1


def take_stats():
    taken = {name: dict(counter) for name, counter in _stats.items()}
    _stats.clear()
    return taken


def execute(case, plan):
    from .run import Dropped, Refused, Run

    run = Run(case, plan)
    try:
        run.rng = plan.rng("context")
        run.setup_context()
        run.rng = plan.rng("first")
        try:
            run.pool.append(run.fresh())
        except Dropped as reason:
            count("first tensor", f"dropped: {reason}")
            return
        for index, name in plan.steps:
            run.rng = plan.rng(index)
            try:
                GENERATORS[name][0](run)
                count(name, "computed")
                if run.slots >= 512:
                    count(CONTEXT_GROUP, "steps computed on 512 slots or more")
                if run.automatic:
                    count(CONTEXT_GROUP, "steps computed with automatic bootstrapping")
            except Refused as rule:
                count(name, f"refused: {rule}")
            except Dropped as reason:
                count(name, f"dropped: {reason}")
    finally:
        # the namespace and its functions refer to each other: clearing it
        # frees the case's tensors and context now
        run.ns.clear()


def run_case(case):
    execute(case, Plan.draw(case.seed))


# ------------------------------------------------------------------ reduction


class _Trial:
    """A case run again in-process for the reduction: its lines, its failure."""

    def __init__(self, seed, alive):
        self.seed = seed
        self.rng = random.Random(seed)
        self.lines = []
        self._alive = alive

    def trace(self, line):
        self.lines.append(line)
        self._alive()

    def retrace(self, line):
        self.lines[-1] = line

    def fail(self, message):
        raise _Failed(message)


class _Failed(Exception):
    pass


def signature_of(message):
    lines = [line for line in message.strip().splitlines() if line.strip()]
    return lines[-1] if lines else ""


def _try(plan, alive):
    """(message, lines) of the plan's failure, or None when it passes."""
    trial = _Trial(plan.seed, alive)
    saved = dict(_stats)
    try:
        execute(trial, plan)
    except _Failed as failure:
        return str(failure), trial.lines
    except Exception:  # noqa: BLE001 - another failure is not the one reduced
        return None
    finally:
        _stats.clear()
        _stats.update(saved)
    return None


def reduce(seed, message, alive=lambda: None, seconds=120):
    """Drops steps and shrinks sizes while the failure keeps its last line;
    returns (description of the plan, message, trace lines) of the smallest
    case found, or None when the failure does not repeat in-process."""
    wanted = signature_of(message)
    plan = Plan.draw(seed)
    found = _try(plan, alive)
    if found is None or signature_of(found[0]) != wanted:
        return None
    best, best_found = plan, found
    deadline = time.monotonic() + seconds

    def keeps(candidate):
        nonlocal best, best_found
        if time.monotonic() > deadline:
            return False
        result = _try(candidate, alive)
        if result is not None and signature_of(result[0]) == wanted:
            best, best_found = candidate, result
            return True
        return False

    # the steps after the failing one never ran; then drop earlier ones
    for keep in range(1, len(best.steps)):
        if keeps(replace(best, steps=best.steps[:keep])):
            break
    i = 0
    while i < len(best.steps) - 1:
        if not keeps(replace(best, steps=best.steps[:i] + best.steps[i + 1:])):
            i += 1
    for cap in (1, 2, 3, 4, 8, 16):
        if keeps(replace(best, size_cap=cap)):
            break
    slots = 4
    while slots < 512 and not keeps(replace(best, slots=slots)):
        slots *= 2
    return best.describe(), best_found[0], best_found[1]


# ------------------------------------------------------------------ the summary


def format_stats(stats):
    """Per generator: the steps that computed, and those refused under each
    rule or dropped for each reason before their call. Then per call that
    spends levels, the steps that computed at exactly the chain index they
    need (landing at 0) and those refused one below; and the steps on large
    and bootstrapping contexts."""
    lines = [f"{'generator':<26}{'steps':>8}{'computed':>10}{'refused':>9}{'dropped':>9}"]
    for name in sorted(n for n in stats if not n.startswith("@")):
        outcomes = stats[name]
        total = sum(outcomes.values())
        refused = sum(n for key, n in outcomes.items() if key.startswith("refused"))
        dropped = sum(n for key, n in outcomes.items() if key.startswith("dropped"))
        lines.append(f"{name:<26}{total:>8}{outcomes.get('computed', 0):>10}{refused:>9}{dropped:>9}")
        for key in sorted(k for k in outcomes if k != "computed"):
            lines.append(f"    {outcomes[key]:>7}  {key}")
    lines.append(f"{'call at its last levels':<42}{'computed at 0':>14}{'refused one below':>19}")
    for name in sorted(n for n in stats if n.startswith(LAST_LEVELS_GROUP)):
        outcomes = stats[name]
        lines.append(f"{name[len(LAST_LEVELS_GROUP):]:<42}{outcomes.get('computed at chain index 0', 0):>14}"
                     f"{outcomes.get('refused one level below', 0):>19}")
    for key, n in sorted(stats.get(CONTEXT_GROUP, {}).items()):
        lines.append(f"{n:>7}  {key}")
    return "\n".join(lines)
