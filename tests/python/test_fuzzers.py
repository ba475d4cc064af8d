"""The differential fuzzer of the tile-tensor layer: a short seeded run, and
its coverage of every tile-tensor operation and evaluator the module exposes."""

import sys
from pathlib import Path

import numpy as np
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


# ------------------------------------------------------------------ the fuzzer's models


def random_polynomial(rng):
    """Degree 2-32: integer, uniform or mixed coefficients, with negligible
    ones (1e-9 to 1e-11) and zeros inside, and trailing zeros now and then."""
    degree = rng.randint(2, 32)
    style = rng.choice(["integer", "uniform", "mixed"])
    coefs = [float(rng.randint(-3, 3)) if style == "integer" or (style == "mixed" and rng.random() < 0.5)
             else rng.uniform(-1, 1) for _ in range(degree + 1)]
    coefs[-1] = coefs[-1] or 1.0
    for k in range(1, degree):
        roll = rng.random()
        if roll < 0.1:
            coefs[k] = rng.choice([1e-9, -1e-9, 1e-10, 1e-11])
        elif roll < 0.2:
            coefs[k] = 0.0
    if rng.random() < 0.3:
        coefs += [0.0] * rng.randint(1, 12)
    return coefs


def test_levels_replay_equals_what_each_method_spends():
    """The fuzzer's replay of every evaluation type against the chain index
    the mockup's evaluation lands at; a formula of the degree alone misses
    many of them (the oracle can fail)."""
    import random

    from tensor_fuzz import levels

    he = vm.MockupContext()
    he.init(vm.HeConfigRequirement.insecure(num_slots=4, multiplication_depth=40, fractional_part_precision=40,
                                            integer_part_precision=12))
    enc, fe = vm.TTEncoder(he), vm.TTFunctionEvaluator(he)
    layout = vm.TTShape(np.array([4], np.int32))
    rng = random.Random(118)
    wrong, naive_wrong = [], 0
    for _ in range(120):
        coefs = random_polynomial(rng)
        for method in ("MIN_DEPTH", "EFFICIENT_POWERS", "PATERSONSTOCKMAYER", "NUMERICAL_STABILITY"):
            t = enc.encode_encrypt(layout, np.array([0.5, -0.25, 0.75, 0.1]))
            fe.poly_eval_in_place(t, np.array(coefs), getattr(vm.EvalType, method))
            spent = 40 - t.get_chain_index()
            if levels.tensor_polynomial_levels(coefs, method) != spent:
                wrong.append((method, coefs, spent))
            degree = len(levels.trimmed(coefs, 1e-8)) - 1
            naive_wrong += (degree - 1).bit_length() != spent
    assert wrong == []
    assert naive_wrong > 50


def test_levels_replay_of_encrypted_coefficients():
    """A polynomial of 1-7 encrypted coefficients at the top, normalized or
    not, on tensors at every chain index: the replay's landing chain index
    is the module's, and below 0 the module refuses."""
    from tensor_fuzz import levels

    top = 8
    he = vm.MockupContext()
    he.init(vm.HeConfigRequirement.insecure(num_slots=4, multiplication_depth=top, fractional_part_precision=40,
                                            integer_part_precision=12))
    enc, fe = vm.TTEncoder(he), vm.TTFunctionEvaluator(he)
    layout = vm.TTShape(np.array([4], np.int32))
    wrong = []
    for count in range(1, 8):
        for normalized in (False, True):
            for chain_index in range(top + 1):
                t = enc.encode_encrypt(layout, np.array([0.5, -0.25, 0.75, 0.1]))
                t.set_chain_index(chain_index)
                coefs = vm.CTileVector([vm.Encoder(he).encode_encrypt(np.full(4, 0.3)) for _ in range(count)])
                expected = levels.encrypted_coefficients(count, normalized, levels.Ct(chain_index), levels.Ct(top)).ci
                try:
                    fe.poly_eval_in_place(t, coefs, normalized)
                    got = t.get_chain_index()
                except (ValueError, RuntimeError):
                    got = -1
                if got != max(expected, -1):
                    wrong.append((count, normalized, chain_index, expected, got))
    assert wrong == []


@pytest.mark.parametrize("coefs, levels_spent", [
    # trailing zeros let Paterson-Stockmeyer pick a better k
    ([0.5] * 15, 4), ([0.5] * 15 + [0.0] * 12, 4), ([0.5] * 25, 5), ([0.5] * 27, 5),
    # a coefficient 1e-9 is no term of EFFICIENT_POWERS
    ([0.0, 1.0, 0.0, 1e-9, 1.0], 2),
])
def test_levels_of_known_polynomials(coefs, levels_spent):
    from tensor_fuzz import levels

    method = "EFFICIENT_POWERS" if 1e-9 in coefs else "PATERSONSTOCKMAYER"
    assert levels.tensor_polynomial_levels(coefs, method) == levels_spent


def small_rotatable_layout(rng):
    """1-3 dims of tile size 1, 2 or 4: basic, interleaved, duplicated or
    complex packed; with a dim that a pseudo-rotation may move along."""
    from tensor_fuzz.model import Dim

    while True:
        dims = []
        for tile in (rng.choice([1, 2, 4]) for _ in range(rng.randint(1, 3))):
            roll = rng.random()
            if roll < 0.2 and tile > 1:
                dims.append(Dim(1, tile, rng.choice([2, tile])))
            elif roll < 0.35 and tile > 1:
                dims.append(Dim(rng.choice([2, 4, 6]), tile, cplx=True))
            elif roll < 0.55:
                dims.append(Dim(rng.randint(1, 2 * tile + 1), tile, inter=True))
            else:
                dims.append(Dim(rng.randint(1, tile), tile))
        axes = [i for i, d in enumerate(dims) if not d.cplx and d.dup == 1 and (d.inter or d.external() == 1)]
        if axes and sum(d.cplx for d in dims) <= 1:
            return dims, rng.choice(axes)


def test_pseudo_rotation_model_against_the_module():
    """The fuzzer's simulation of where slots move, against the module on
    300 small layouts: both refuse for the same reason or both compute; the
    cases include refusals of both kinds that arise there."""
    import random

    from tensor_fuzz.model import Layout, pseudo_rotation_refusal

    rng = random.Random(120)
    contexts, disagree, reasons, tried = {}, [], set(), 0
    while tried < 300:
        dims, axis = small_rotatable_layout(rng)
        rotation = rng.choice([1, -1, 2, -3])
        slots = int(np.prod([d.tile for d in dims]))
        if slots not in contexts:
            contexts[slots] = vm.MockupContext()
            contexts[slots].init(vm.HeConfigRequirement.insecure(
                num_slots=slots, multiplication_depth=2, fractional_part_precision=40, integer_part_precision=12))
        shape = vm.TTShape()
        sizes = [d.orig for d in dims]
        try:
            for d in dims:
                shape.add_dim(*d.args()[:6])
            t = vm.TTEncoder(contexts[slots]).encode_encrypt(shape, np.arange(1.0, 1.0 + np.prod(sizes)).reshape(sizes))
        except ValueError:
            continue  # a layout the module does not hold
        tried += 1
        expected = pseudo_rotation_refusal(Layout(dims), axis, rotation)
        try:
            t.pseudo_rotate_along_dim(axis, rotation)
            got = None
        except ValueError as error:
            got = str(error)
        reasons.add(expected)
        if (got is None) != (expected is None) or (got is not None and not got.startswith(expected)):
            disagree.append(([d.args() for d in dims], axis, rotation, expected, got))
    assert disagree == []
    assert {"pseudo-rotation failed: the copies of an element",
            "pseudo-rotation failed: values would move into imaginary parts"} < reasons


def test_a_refused_feature_is_named_in_the_module_s_order():
    from tensor_fuzz.model import Dim

    assert Dim(1, 4, 2, True, False, False).features() == [
        "basic tiling", "custom duplicated dimension", "a dimension with unknown values in unused slots"]
    assert Dim(6, 4, 1, True, True, True).features()[1:] == [
        "complex packed dimension", "a dimension with unknown values in unused slots"]


def test_a_refusal_names_its_dim_on_the_standard_error():
    """A shape error names its dim only on the standard error: the
    reproducer's refused() reads it there, and a refusal naming another dim
    is not the one expected."""
    namespace = {}
    exec(tensor_fuzz.PREAMBLE, namespace)  # noqa: S102 - the reproducer's preamble
    namespace["context"]("mockup", 16, 2)
    exec("t = vm.TTEncoder(HE).encode_encrypt(shape([(2, 4, 1, False, False, False), (1, 4, 4, False, False, False)]),"
         " np.array([[1.0], [2.0]]))", namespace)  # noqa: S102
    refused = namespace["refused"]
    with refused(ValueError, "Operation sumOverDim is not applicable to ", "fully duplicated dimension", dim=1):
        namespace["t"].sum_over_dim(1)
    with pytest.raises(ValueError, match="fully duplicated"):
        with refused(ValueError, "Operation sumOverDim is not applicable to ", "fully duplicated dimension", dim=0):
            namespace["t"].sum_over_dim(1)
