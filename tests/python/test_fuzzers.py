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


def wrong_products(monkeypatch):
    """multiply, 0.1% off: a fault the fuzzer must find."""
    real = vm.CTileTensor.multiply

    def multiply(self, other):
        real(self, other)
        self.multiply_scalar(1.001)

    monkeypatch.setattr(vm.CTileTensor, "multiply", multiply)


def first_failure(prefix, batch=7, cases=200):
    """The first case of a batch that fails with a last line starting with prefix."""
    fuzzer = fuzzrunner.load_fuzzer("tensor")
    for index in range(cases):
        seed = fuzzrunner.case_seed("tensor", batch, index)
        found = fuzzrunner.run_one_case(fuzzer, fuzzrunner.Case(seed, ".", fuzzrunner.NullChannel()))
        if found and found[1].strip().splitlines()[-1].startswith(prefix):
            return seed, found[1]
    raise AssertionError(f"no case failed with {prefix!r}")


def run_script(lines):
    namespace = {}
    exec(tensor_fuzz.PREAMBLE + "\n".join(lines), namespace)  # noqa: S102 - a reproducer


def test_a_reduced_reproducer_fails_while_the_fault_is_there(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with monkeypatch.context() as patched:
        wrong_products(patched)
        seed, message = first_failure("wrong values after multiply")
        description, reduced, lines = tensor_fuzz.reduce(seed, message)
        assert reduced.strip().splitlines()[-1] == message.strip().splitlines()[-1]
        assert description.startswith("steps")
        with pytest.raises(AssertionError, match="wrong values after multiply"):
            run_script(lines)
    run_script(lines)


@pytest.mark.parametrize("bound", [1e102, 1e300])
def test_allowances_of_huge_operands_are_infinite(bound):
    """A long run's case: a polynomial of encrypted coefficients (and a power)
    of values near 1e102 raised OverflowError in the fuzzer itself; such a
    step must be dropped for its allowance."""
    from tensor_fuzz import errors, gen_functions

    coefs = [0.0, 1.0, 0.5, 0.25, 0.1, 0.1, 0.1, 0.1]
    for seal in (False, True):
        model = errors.ErrorModel(seal, 32, 40)
        assert model.polynomial(coefs, bound, 0.0, 3) == float("inf")
    assert gen_functions.power_of_bound(bound, 7) == float("inf")
    assert gen_functions.power_of_bound(2.0, 7) == 128.0
