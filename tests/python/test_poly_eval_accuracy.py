"""Polynomial evaluation by every EvalType against exact evaluation.

The oracle evaluates the double coefficients at the double inputs in exact
rational arithmetic. The mockup adds no noise, so every method is held to
rounding: TOLERANCE_FACTOR times Horner's bound gamma(2n) * sum |c_i| |x|^i
(gamma(k) = k u / (1 - k u), u = 2^-53), plus the terms a method may skip
(coefficients at most its zero threshold). The factor 4 leaves room for
NUMERICAL_STABILITY, whose roots c^(1/i) lose about ln|c| * u of relative
precision (up to 1.5 times the bound at degree 3 with coefficients of 1e6);
the other methods stay below half the bound. SEAL adds noise of about 2^-40 of
each operand per level, weighed by the coefficients: its results are held to
2^-36 * sum |c_i| at inputs in [-1, 1].
"""

import random
from fractions import Fraction

import numpy as np
import pytest

import _pyvostrinelite_cppwrappers as vm
from tile_contexts import make_context

SLOTS = 8
DEPTH = 12
U = 2.0 ** -53
TOLERANCE_FACTOR = 4
SEAL_RELATIVE = 2.0 ** -36
EVAL_TYPES = [vm.EvalType.PATERSONSTOCKMAYER, vm.EvalType.EFFICIENT_POWERS,
              vm.EvalType.MIN_DEPTH, vm.EvalType.NUMERICAL_STABILITY]
# Coefficients at most this large may be left out by the method.
SKIPPED = {vm.EvalType.PATERSONSTOCKMAYER: 1e-10, vm.EvalType.EFFICIENT_POWERS: 1e-8,
           vm.EvalType.MIN_DEPTH: 1e-8, vm.EvalType.NUMERICAL_STABILITY: 0.0}

# Degree 17, coefficients of about 1e-9 and 1e6 mixed.
MIXED_17 = [1.014e-09, -7.82e-07, 1.109e-06, 353.0, 1.464e-06, -2.1e-10, 509000.0, 1174000.0,
            1329000.0, -1.94e-10, -744000.0, 343000.0, -589000.0, 1268.0, 903.0, 657.0,
            234000.0, -1178000.0]
MIXED_17_X = [0.628, 0.602, -0.478, -0.058, -0.61, -0.675, 0.384, 0.089]
UNIT_X = [-1.0, -0.93, -0.5, -0.07, 0.0, 0.31, 0.77, 1.0]


def mixed(degree, seed, trailing_zeros=0):
    """Coefficients of about 1e-9, 1, 1e3 and 1e6, some zero, the last one not."""
    rng = random.Random(seed)
    coefs = [rng.choice([1e-9, 1.0, 1e3, 1e6, 0.0]) * rng.uniform(-1, 1) for _ in range(degree)]
    return coefs + [rng.uniform(0.5, 2) * 1e6] + [0.0] * trailing_zeros


CASES = {
    "degree 17 mixed": (MIXED_17, MIXED_17_X),
    "degree 4 at |x| to 3000": ([0.3, -1.2, 0.7, 1.1, -0.9],
                                [3000.0, -3000.0, 886.0, -1234.5, 0.5, 17.0, -250.0, 2999.75]),
    "degree 2 at |x| to 3000": ([-0.25, 1.5, 0.7], [3000.0, -2999.0, 886.0, 0.5]),
    "degree 9 mixed": (mixed(9, 1), UNIT_X),
    "degree 16 mixed": (mixed(16, 2), UNIT_X),
    "degree 23 mixed": (mixed(23, 3), UNIT_X),
    "degree 32 mixed": (mixed(32, 4), UNIT_X),
    "degree 27 mixed, zeros at the top": (mixed(27, 5, trailing_zeros=3), UNIT_X),
    "degree 32 with zeros inside": ([0.5 if i % 3 else 0.0 for i in range(32)] + [-0.75], UNIT_X),
    "leading coefficient -1": ([0.0, 3.0, 0.0, -1.0], [0.5, -1.0, 0.75, 2.0]),
    "degree 7, leading -2": ([1.0, 0.5, 0.25, 1.0, 0.0, 0.0, 0.0, -2.0], UNIT_X),
    "integers": ([4.0, -3.0, 0.0, 2.0, 1.0, 0.0, -5.0], [2.0, -3.0, 0.5, 7.0]),
    "constant": ([2.5], [1.0, -3.0]),
}


def exact(coefs, x):
    value = Fraction(0)
    for c in reversed(coefs):
        value = value * Fraction(x) + Fraction(c)
    return value


def rounding_bound(coefs, x):
    k = 2 * max(len(coefs) - 1, 1)
    gamma = k * U / (1 - k * U)
    return gamma * sum(abs(c) * abs(x) ** i for i, c in enumerate(coefs))


def skipped_terms(coefs, x, eval_type):
    return sum(abs(c) * abs(x) ** i for i, c in enumerate(coefs) if abs(c) <= SKIPPED[eval_type])


def evaluate(he, coefs, xs, eval_type):
    tensor = vm.TTEncoder(he).encode_encrypt(vm.TTShape([SLOTS]), np.array(xs, float))
    vm.TTFunctionEvaluator(he).poly_eval_in_place(tensor, coefs, eval_type)
    return tensor, vm.TTEncoder(he).decrypt_decode_double(tensor)[:len(xs)]


@pytest.fixture(scope="module")
def mockup():
    return make_context("mockup", slots=SLOTS, depth=DEPTH)


@pytest.mark.parametrize("eval_type", EVAL_TYPES, ids=lambda t: t.name)
@pytest.mark.parametrize("name", list(CASES))
def test_every_method_within_rounding_of_the_exact_value(mockup, name, eval_type):
    coefs, xs = CASES[name]
    _, values = evaluate(mockup, coefs, xs, eval_type)
    for x, value in zip(xs, values):
        error = abs(Fraction(value) - exact(coefs, x))
        allowed = (TOLERANCE_FACTOR * rounding_bound(coefs, x)
                   + skipped_terms(coefs, x, eval_type))
        assert error <= allowed, f"p({x}) = {float(exact(coefs, x))}, got {value}"


@pytest.mark.parametrize("eval_type", EVAL_TYPES, ids=lambda t: t.name)
def test_seal_within_noise_of_the_exact_value(eval_type):
    he = make_context("seal", slots=SLOTS, depth=DEPTH)
    _, values = evaluate(he, MIXED_17, MIXED_17_X, eval_type)
    allowed = SEAL_RELATIVE * sum(abs(c) for c in MIXED_17)
    for x, value in zip(MIXED_17_X, values):
        assert abs(Fraction(value) - exact(MIXED_17, x)) <= allowed, f"x = {x}"
