"""The differential fuzzer of the tile-tensor layer: a short seeded run, and
its coverage of every tile-tensor operation and evaluator the module exposes."""

import sys
from pathlib import Path

import pytest

import _pyvostrinelite_cppwrappers as vm

FUZZ_DIR = Path(__file__).resolve().parent.parent / "fuzz"
sys.path.insert(0, str(FUZZ_DIR))

import fuzzrunner  # noqa: E402
import tensor_fuzz  # noqa: E402

SHORT_RUN = tensor_fuzz.SHORT_RUN


def test_tensor_fuzzer_short_run(tmp_path):
    summary = fuzzrunner.run("tensor", out_dir=tmp_path, verbose=False, reduce=False, **SHORT_RUN)
    assert summary.cases == SHORT_RUN["batches"] * SHORT_RUN["cases"]
    if summary.groups:
        reports = "\n\n".join(group[0].report() for group in list(summary.groups.values())[:10])
        pytest.fail(summary.text("tensor", 0) + "\n\n" + reports, pytrace=False)


def test_every_tile_tensor_method_has_a_generator():
    assert tensor_fuzz.uncovered(vm) == []


def test_a_new_tile_tensor_method_needs_a_generator(monkeypatch):
    monkeypatch.setattr(vm.CTileTensor, "get_fuzz_probe", lambda self: None, raising=False)
    monkeypatch.setattr(vm.TTFunctionEvaluator, "relu_in_place", lambda self, src: None, raising=False)
    assert tensor_fuzz.uncovered(vm) == ["CTileTensor.get_fuzz_probe", "TTFunctionEvaluator.relu_in_place"]


def test_generators_name_only_methods_that_exist():
    assert tensor_fuzz.covered_methods() - tensor_fuzz.module_methods(vm) == set()


# Cases a long run once failed, by their case seeds: each replays the same steps.
FOUND_CASES = [
    # Paterson-Stockmeyer of degree 4 at x = 886 on the mockup: 39 off -2961838233.6, the
    # rounding of the division the method once made of the polynomial.
    3693976664522512223,
]


@pytest.mark.parametrize("case_seed", FOUND_CASES)
def test_cases_a_long_run_once_failed(tmp_path, monkeypatch, case_seed):
    monkeypatch.chdir(tmp_path)
    fuzzer = fuzzrunner.load_fuzzer("tensor")
    getattr(fuzzer, "setup", lambda: None)()
    case = fuzzrunner.Case(case_seed, str(tmp_path), fuzzrunner.NullChannel())
    found = fuzzrunner.run_one_case(fuzzer, case)
    assert not found, "\n".join(case.lines[-20:]) + f"\n{found}"
