"""Differential fuzzer of the tile-tensor layer.

Each case draws a context (run.CONTEXTS: SEAL CKKS contexts of 16-256 and of
512-8192 slots, mockups of 4-64 and of 512-16384 slots), a tile tensor of
order 1-4 with a random layout (basic, interleaved "~", duplicated "*" and
"*k", complex packed, unknown slots "?") and a chain of 1-4 steps from the
generators. After every call each tensor it made or changed is decrypted and
compared with its oracle, and checked with assert_integrity. A share of the
calls that spend levels run at exactly the chain index they need, or one
below (Run.to_last_levels).

    model.py      what a layout derives, compatibility, where elements lie
    rules.py      the table of refusals the module makes, with the reason each gives
    levels.py     the levels each evaluation method spends, by replaying its operations
    errors.py     the error model of every kind of operation
    oracles.py    the approximations evaluated by numpy, and their true functions
    run.py        the run model: traced calls, checks, tensors of the chain
    case.py       plans of steps, counts per generator, reduction of a failure
    gen_*.py      the generators, by family
    coverage.py   which module methods the generators call

A failure is a wrong value, a broken layout promise (assert_integrity), a
refusal that no rule explains (or one for another reason: another feature,
dim or chain index), a result that a rule forbids, an exception the fuzzer
does not expect, or a dead interpreter. The runner (fuzzrunner.py) prints,
per generator, the steps that computed and those refused under each rule or
dropped before their call for each reason; per call that spends levels, the
steps computed at exactly its chain index and those refused one below; and
the steps on contexts of 512 slots or more.
"""

from . import gen_elementwise, gen_functions, gen_layout, gen_products, gen_records  # noqa: F401 - register
from .case import GENERATORS, format_stats, reduce, run_case, take_stats  # noqa: F401
from .coverage import NOT_FUZZED, covered_methods, module_methods, uncovered  # noqa: F401
from .run import PREAMBLE  # noqa: F401

# The short run of the test command (a fixed seed and number of batches, so
# that the same cases run every time): about 55 s on two cores of an AVX2
# machine, each worker interpreter at most about 310 MB resident.
SHORT_RUN = dict(seed=103, batches=80, cases=25, jobs=2)


def reset():
    """Nothing process-wide is changed by a case; drop what is left of its
    objects so that the next case starts from a clean heap."""
    import gc

    gc.collect(1)
