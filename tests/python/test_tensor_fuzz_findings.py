"""What the tensor fuzzer found, one script each: the steps of a reduced case
in the fuzzer's trace form (or written by hand in the same form), every check
an assert of the oracle's values (check, check_truth) and every refusal
pinned with its message (refused). Each runs after the fuzzer's preamble in a
fresh interpreter, so that a crash fails the row too; a row fails while its
fault is there."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "fuzz"))

import tensor_fuzz  # noqa: E402

# A size-1 dim of tile size 1 spread over three tiles ("1~3") holds its
# element in its first tile only: it may not broadcast against "2~3" as "*"
# does. Computed, the products paired the empty tiles with the neighbour's.
SPREAD_DIM_DOES_NOT_BROADCAST = """
COLUMN = np.array([[1.0], [2.0], [3.0], [4.0]])
PAIRS = np.array([[1.0, 10.0], [1.0, 10.0], [1.0, 10.0], [1.0, 10.0]])
SPREAD_1 = [(4, 4, 1, False, False, False), (1, 1, 1, False, True, False, 3)]
SPREAD_2 = [(4, 4, 1, False, False, False), (2, 1, 1, False, True, False, 3)]
for kind in ("mockup", "seal"):
    he = context(kind, 4, 3)
    enc = vm.TTEncoder(he)
    for first, second in (((SPREAD_1, COLUMN), (SPREAD_2, PAIRS)), ((SPREAD_2, PAIRS), (SPREAD_1, COLUMN))):
        for method in ("multiply", "add", "sub"):
            a = enc.encode_encrypt(shape(first[0]), first[1])
            b = enc.encode_encrypt(shape(second[0]), second[1])
            with refused(ValueError, "Attempting action with an incompatible shape: "):
                getattr(a, method)(b)
            check(a, first[1], 1e-6, "the receiver of a refused " + method)
"""

# Unknown unused slots may hold values beyond max_abs_val (here the broadcast
# operand's -1.9): the sign's polynomials diverge there, and on CKKS such a
# slot spoiled every slot of its tile. The values of the used slots lie in
# [-1, 1], 0.4 to 0.7 away from the jump, where three baby steps are within
# 0.005 of the sign.
SIGN_IGNORES_UNKNOWN_SLOTS = """
LEFT = np.array([1.5, 1.2, 2.4])
RIGHT = np.array([1.9])
SIGN = np.array([-0.9999998821243301, -1.0, 0.9999999999802669])
BINARY = np.array([5.893783494581584e-08, 0.0, 0.9999999999901334])
for kind, allowed in (("mockup", 1e-13), ("seal", 2e-9)):
    he = context(kind, 4, 12)
    enc, fe = vm.TTEncoder(he), vm.TTFunctionEvaluator(he)
    difference = enc.encode_encrypt(shape([(3, 4, 1, False, False, False)]), LEFT)
    difference.sub(enc.encode_encrypt(shape([(1, 4, 4, False, False, False)]), RIGHT))
    fe.sign_in_place(difference, 0, 3)
    check(difference, SIGN, allowed, "sign_in_place")
    check_truth(difference, np.sign(LEFT - RIGHT), 0.005 + allowed, "sign_in_place")

    a = enc.encode_encrypt(shape([(3, 4, 1, False, False, False)]), LEFT)
    a.add_scalar(0.0)  # the unused slot becomes unknown
    a.add(enc.encode_encrypt(shape([(1, 4, 4, False, False, False)]), np.array([0.0])))
    b = enc.encode_encrypt(shape([(1, 4, 4, False, False, False)]), RIGHT)
    result = fe.compare(a, b, 0, 3, 1.0)
    check(result, BINARY, allowed, "compare")
    check_truth(result, (LEFT > RIGHT).astype(float), 0.0025 + allowed, "compare")
"""

# Refusals in the caller's terms: the chain index asked for and the one allowed.
PLAIN_CHAIN_INDEX_ABOVE_THE_TOP = """
for kind, message in (("mockup", "Given chain index is out of range. Given chain index: 4, allowed range: [0, 3]"),
                      ("seal", "cannot set the chain index above the top chain index 3, and asked to set to 4")):
    he = context(kind, 4, 3)
    s = vm.TTShape(np.array([4], np.int32))
    s.set_original_sizes(np.array([3], np.int32))
    plain = vm.TTEncoder(he).encode(s, np.array([1.0, 2.0, 3.0]))
    with refused((ValueError, RuntimeError), message):
        plain.set_chain_index(4)
    with refused((ValueError, RuntimeError), message):
        plain.get_set_chain_index(4)
"""

# The inverse's iteration doubles a value outside its bounds at every step: a
# zero unused slot ended near 2^7 / 2.25 = 57, and its 6th power near 3e10,
# beyond the integer precision a context asks for, where on CKKS it spoiled
# every slot of its tile (the fuzzer saw it after a sigmoid at 36 bits of
# scale). Unused slots now hold the inverse of the bounds' midpoint, as bounded
# as the used ones, whether they held zero or were unknown.
INVERSE_KEEPS_UNUSED_SLOTS_BOUNDED = """
X = np.array([0.5, 1.25, 4.0])
POWER = np.array([63.99999999999582, 0.2621439999999998, 0.00024414062499998406])
for kind, allowed in (("mockup", 1e-9), ("seal", 3e-4)):
    for unknown in (False, True):
        he = context(kind, 4, 14)
        enc, fe = vm.TTEncoder(he), vm.TTFunctionEvaluator(he)
        x = enc.encode_encrypt(shape([(3, 4, 1, False, False, False)]), X)
        if unknown:
            x.add_scalar(0.0)  # the unused slot becomes unknown
        result = fe.inverse_positive(x, 0.5, 4.0, 7)
        fe.pow_in_place(result, 6)
        check(result, POWER, allowed, "inverse_positive, pow_in_place")
        check_truth(result, X ** -6.0, 1e-9 + allowed, "inverse_positive, pow_in_place")
        tile = vm.Encoder(he).decrypt_decode_double(result.get_tile_by_flat_index(0))
        assert np.max(np.abs(tile)) <= 2.0 ** 6 + 1e-2, tile
"""

# Paterson-Stockmeyer of degree 4 at x = 886 on the mockup: 39 off
# -2961838233.6 while Horner's rounding bound allows 2e-5; the method divided
# the padded polynomial in doubles (a case of the fuzzer before its findings
# were scripts: a sum over a dim and a 4th power made x).
PATERSON_STOCKMEYER_AT_886 = """
he = context('mockup', 64, 24, 40)
enc = vm.TTEncoder(he)
fe = vm.TTFunctionEvaluator(he)
t0 = enc.encode_encrypt(shape([(2, 64, 1, False, False, False)]), np.array([121.20081124737601, 886.1300137000962]))
fe.poly_eval_in_place(t0, np.array([-1.02, 0.881, -0.781, 1.061, -0.006]), vm.EvalType.PATERSONSTOCKMAYER)
check(t0, np.array([582920.6299038851, -2961838233.605407]), 2.066893048841532e-05, 'poly_eval_in_place [PATERSONSTOCKMAYER]')
"""

# An interleaved dim of tile size 1 spread over more tiles than it has
# elements ("1~2") has unused slots, but declaring them unknown failed the
# dim's check that duplicated values leave none: add_scalar, sign_in_place
# and inverse_positive refused [*/32, 1~2] with "Cannot have unknown values:
# dimension duplicated values leave no unused slots".
UNKNOWN_SLOTS_OF_A_SPREAD_UNIT_DIM = """
he = context('mockup', 32, 12, 40)
enc = vm.TTEncoder(he)
fe = vm.TTFunctionEvaluator(he)
t0 = enc.encode_encrypt(shape([(1, 32, 32, False, False, False), (1, 1, 1, False, True, False, 2)]), np.array([1.174]).reshape(1, 1))
t1 = t0.get_add_scalar(0.5)
check(t1, np.array([1.674]).reshape(1, 1), 1e-12, 'get_add_scalar')
t2 = fe.inverse_positive(t0, 0.5, 2.0)
check(t2, np.array([0.8517887563884156]).reshape(1, 1), 1e-12, 'inverse_positive')
fe.sign_in_place(t0, 0, 2, 2.0)
check_truth(t0, np.array([1.0]).reshape(1, 1), 0.005, 'sign_in_place')
"""

# multiply_over_dim refuses complex-packed tensors only when the product runs
# over tiles: over a dim that lies in one tile it computes (the product of one
# element is itself), beside a complex-packed dim too. A long run found the
# fuzzer's rule refusing both.
PRODUCT_IN_ONE_TILE_BESIDE_A_COMPLEX_DIM = """
VALUES = np.array([1.284, 0.592, 0.109, 1.636, 0.007, 1.31, 0.788, 0.753, -0.239, 0.549, -0.726, 1.151, -1.712, 1.119])
for kind, allowed in (("mockup", 1e-12), ("seal", 1e-6)):
    he = context(kind, 4, 4)
    enc = vm.TTEncoder(he)
    one_tile = enc.encode_encrypt(shape([(1, 1, 1, False, False, False), (14, 4, 1, False, False, True)]),
                                  VALUES.reshape(1, 14))
    one_tile.multiply_over_dim(0)
    check(one_tile, VALUES.reshape(1, 14), allowed, "multiply_over_dim of a dim in one tile")
    two_tiles = enc.encode_encrypt(shape([(2, 1, 1, False, False, False), (14, 4, 1, False, False, True)]),
                                   np.vstack([VALUES, -VALUES]))
    with refused(ValueError, "multiplyTilesOverDim does not support complex-packed tensors"):
        two_tiles.multiply_over_dim(0)
"""

# The degree-7 sigmoid is farthest from the sigmoid at |x| = 1.0782, by
# 0.022352 over its range [-7.7, 7.7]; a long run drew x = -1.078272 (a
# product of two operands), where the fuzzer's allowance from a coarse grid
# was short of it. The library evaluates the polynomial as stated.
SIGMOID_DEGREE_7_AT_ITS_LARGEST_ERROR = """
X = np.array([-1.078272, 1.0782, 0.0, 7.7, -7.7])
POLYNOMIAL = np.polynomial.polynomial.polyval(-0.125 * X, [0.5, -1.73496, 0, 4.19407, 0, -5.43402, 0, 2.50739])
for kind, allowed in (("mockup", 1e-12), ("seal", 1e-5)):
    he = context(kind, 8, 8)
    enc, fe = vm.TTEncoder(he), vm.TTFunctionEvaluator(he)
    t = enc.encode_encrypt(shape([(5, 8, 1, False, False, False)]), X)
    fe.sigmoid_in_place(t, vm.SigmoidType.SIGMOID_DEGREE_7_POLYNOMIAL)
    check(t, POLYNOMIAL, allowed, "sigmoid_in_place(SIGMOID_DEGREE_7_POLYNOMIAL)")
    check_truth(t, 1 / (1 + np.exp(-X)), 0.022352 + allowed, "sigmoid_in_place(SIGMOID_DEGREE_7_POLYNOMIAL)")
"""

# Two polynomials of mixed coefficients (1e-9 to 2.4e5) by NUMERICAL_STABILITY
# on the mockup, the second of the first times a tensor: values from 1.7e7 to
# 5.2e36, each within a relative 4e-16 of its exact value. A long run's
# relative assert_equals was refused there: its epsilon came from an
# absolute allowance that did not scale with such values.
MIXED_POLYNOMIALS_TO_1E36_ON_THE_MOCKUP = """
from fractions import Fraction
FIRST = [1.76837, -1009.36, 239998.0, 4.83146e-08, 0.000347829, 8.15788e-08, -2.69641e-08, 49.4767, 0.0202846]
SECOND = [0.0, 98.2346, 0.240081, -4.11255e-09, 0.0126752, -270.043, -1.25427e-09, -1.51988e-07, 0.0, 0.0, 0.0]
X = np.array([-1.266, -0.562, 1.781, 0.017, -0.812, 0.1, 0.751, -1.702, -0.513, -1.96, 1.93, -0.002])
Y = np.array([-1.064, 0.105, -1.629, 1.732, -1.162, -0.973, 1.922, 0.326, 1.302, -1.804, 0.983, 2.0])

def exact(coefs, x):
    value = Fraction(0)
    for c in reversed(coefs):
        value = value * x + Fraction(c)
    return value

EXPECTED = np.array([float(exact(SECOND, exact(FIRST, Fraction(x)) * Fraction(y))) for x, y in zip(X, Y)])
he = context("mockup", 4, 40)
enc, fe = vm.TTEncoder(he), vm.TTFunctionEvaluator(he)
x = enc.encode_encrypt(shape([(12, 4, 1, False, False, False)]), X)
fe.poly_eval_in_place(x, np.array(FIRST), vm.EvalType.NUMERICAL_STABILITY)
product = x.get_multiply_raw(enc.encode_encrypt(shape([(12, 4, 1, False, False, False)]), Y))
fe.poly_eval_in_place(product, np.array(SECOND), vm.EvalType.NUMERICAL_STABILITY)
enc.assert_equals(product, "mixed polynomials", EXPECTED, 1e-14, True)
"""

# Coefficients of about 1e-9 are zero to MIN_DEPTH and EFFICIENT_POWERS (at
# most 1e-8) but not to Paterson-Stockmeyer (1e-10) or NUMERICAL_STABILITY:
# at chain index 2 the first two give the constant, the others need three
# levels and are refused in the caller's terms before any tile changes. The
# context refused them midway, with "Given chain index is out of range ...
# CI= -1" on the mockup and "scale out of bounds" on SEAL.
NEGLIGIBLE_COEFFICIENTS_AT_TOO_FEW_LEVELS = """
COEFS = np.array([0.00604103, 0.0, 0.0, 4.62632e-09, -1.46796e-09])
X = np.array([0.905, -0.818, -0.003])
for kind, allowed in (("mockup", 1e-15), ("seal", 1e-6)):
    he = context(kind, 16, 2)
    enc, fe = vm.TTEncoder(he), vm.TTFunctionEvaluator(he)
    for method in ("MIN_DEPTH", "EFFICIENT_POWERS"):
        t = enc.encode_encrypt(shape([(3, 16, 1, False, False, False)]), X)
        fe.poly_eval_in_place(t, COEFS, getattr(vm.EvalType, method))
        check(t, np.full(3, 0.00604103), allowed, method)
    for method in ("PATERSONSTOCKMAYER", "NUMERICAL_STABILITY"):
        t = enc.encode_encrypt(shape([(3, 16, 1, False, False, False)]), X)
        with refused(ValueError, "TTFunctionEvaluator::polyEvalInPlace of this polynomial by this evaluation "
                                 "type needs a tensor at chain index 3 or above; the tensor given is at chain "
                                 "index 2"):
            fe.poly_eval_in_place(t, COEFS, getattr(vm.EvalType, method))
        check(t, X, allowed, "the receiver of a refused " + method)
"""

# The difference a - b of a compare has unknown unused slots where a's
# unused slots meet b's copies: clearing them before the sign is a scalar
# mask, one level more than a alone asks for. The compare's check counted a's
# levels only and named chain index 3 where the call needs 4 (at 3 the sign
# inside refused with 4).
COMPARE_COUNTS_THE_DIFFERENCE_S_MASK = """
A = np.array([0.9, -0.8, 0.7])
B = np.array([0.1])
for kind in ("mockup", "seal"):
    he = context(kind, 4, 6)
    enc, fe = vm.TTEncoder(he), vm.TTFunctionEvaluator(he)
    b = enc.encode_encrypt(shape([(1, 4, 4, False, False, False)]), B)
    for given in (2, 3):
        a = enc.encode_encrypt(shape([(3, 4, 1, False, False, False)]), A)
        a.set_chain_index(given)
        with refused(ValueError, "TTFunctionEvaluator::",
                     f"needs a tensor at chain index 4 or above; the tensor given is at chain index {given}"):
            fe.compare(a, b, 0, 1, 1.0)
        check(a, A, 1e-6, "the first operand of a refused compare")
    a = enc.encode_encrypt(shape([(3, 4, 1, False, False, False)]), A)
    a.set_chain_index(4)
    result = fe.compare(a, b, 0, 1, 1.0)
    assert result.get_chain_index() == 0, result.get_chain_index()
    check_truth(result, np.array([1.0, 0.0, 1.0]), 0.05, "compare")
"""

FINDINGS = [
    ("spread size-1 dim does not broadcast", SPREAD_DIM_DOES_NOT_BROADCAST),
    ("sign ignores unknown slots", SIGN_IGNORES_UNKNOWN_SLOTS),
    ("plain chain index above the top", PLAIN_CHAIN_INDEX_ABOVE_THE_TOP),
    ("inverse keeps unused slots bounded", INVERSE_KEEPS_UNUSED_SLOTS_BOUNDED),
    ("paterson-stockmeyer at 886", PATERSON_STOCKMEYER_AT_886),
    ("unknown slots of a spread unit dim", UNKNOWN_SLOTS_OF_A_SPREAD_UNIT_DIM),
    ("product in one tile beside a complex dim", PRODUCT_IN_ONE_TILE_BESIDE_A_COMPLEX_DIM),
    ("sigmoid degree 7 at its largest error", SIGMOID_DEGREE_7_AT_ITS_LARGEST_ERROR),
    ("mixed polynomials to 1e36 on the mockup", MIXED_POLYNOMIALS_TO_1E36_ON_THE_MOCKUP),
    ("negligible coefficients at too few levels", NEGLIGIBLE_COEFFICIENTS_AT_TOO_FEW_LEVELS),
    ("compare counts the difference's mask", COMPARE_COUNTS_THE_DIFFERENCE_S_MASK),
]


@pytest.mark.parametrize("code", [code for _, code in FINDINGS], ids=[name for name, _ in FINDINGS])
def test_tensor_fuzz_finding(tmp_path, code):
    script = tensor_fuzz.PREAMBLE + textwrap.dedent(code)
    # in a folder of its own, with the module found as here
    path = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                          cwd=tmp_path, env=dict(os.environ, PYTHONPATH=path))
    assert done.returncode == 0, f"exit status {done.returncode}\n{done.stderr[-3000:]}"
