"""TTFunctionEvaluator: functions on encrypted tile tensors, keywords and
overloads, views and lifetimes."""

import gc
import weakref

import numpy as np
import pytest

import _pyvostrinelite_cppwrappers as vm
from tile_contexts import KINDS, make_context

SLOTS = 16
DEPTH = 6
DEEP = 30
X = np.array([0.0, 1.0, -1.0, 5.0])


@pytest.fixture(params=KINDS)
def he(request):
    return make_context(request.param, slots=SLOTS, depth=DEPTH)


@pytest.fixture
def mockup():
    return make_context("mockup", slots=SLOTS, depth=DEPTH)


@pytest.fixture
def deep():
    """A mockup context deep enough for the sign and inverse iterations."""
    return make_context("mockup", slots=SLOTS, depth=DEEP)


def tolerance(he):
    return 0.0 if isinstance(he, vm.MockupContext) else 1e-3


def encrypted(he, values):
    return vm.TTEncoder(he).encode_encrypt(vm.TTShape([SLOTS]), np.asarray(values, float))


def decrypted(he, tensor):
    return vm.TTEncoder(he).decrypt_decode_double(tensor)


def test_sigmoid(he):
    c = encrypted(he, X)
    fe = vm.TTFunctionEvaluator(he)
    assert fe.sigmoid_in_place(c, vm.SigmoidType.SIGMOID_DEGREE_3_POLYNOMIAL) is None
    np.testing.assert_allclose(decrypted(he, c),
                               [0.5, 0.6485269921875, 0.3514730078125, 1.0514740234375],
                               rtol=0, atol=max(tolerance(he), 1e-12))
    with pytest.raises(TypeError):
        fe.sigmoid_in_place(c)


@pytest.mark.parametrize(
    "coefs",
    [[1.0, 2.0, 3.0], np.array([1.0, 2.0, 3.0]), np.array([[1.0], [2.0], [3.0]]), (1, 2, 3)],
    ids=["list", "array", "2d array", "int tuple"],
)
def test_poly_eval_with_numbers(mockup, coefs):
    c = encrypted(mockup, X)
    assert vm.TTFunctionEvaluator(mockup).poly_eval_in_place(c, coefs) is None
    np.testing.assert_allclose(decrypted(mockup, c), 1 + 2 * X + 3 * X * X, atol=1e-9)


@pytest.mark.parametrize(
    "coefs, index, text",
    [([0.5, np.nan, 1.0], 1, "nan"), ([1.0, 1.0, np.nan], 2, "nan"), ([np.nan, 1.0], 0, "nan"),
     ([1.0, np.inf], 1, "inf"), ([-np.inf, 2.0, 3.0], 0, "-inf")],
    ids=["middle nan", "leading nan", "free nan", "inf", "free -inf"],
)
def test_poly_eval_refuses_non_finite_coefficients(he, coefs, index, text):
    """NaN passed the evaluators' size thresholds as a zero coefficient:
    [0.5, nan, 1] at 1 gave 1.5. It is refused, and the tensor keeps its values."""
    c = encrypted(he, X)
    fe = vm.TTFunctionEvaluator(he)
    for eval_type in (vm.EvalType.MIN_DEPTH, vm.EvalType.PATERSONSTOCKMAYER):
        with pytest.raises(ValueError) as caught:
            fe.poly_eval_in_place(c, np.array(coefs), eval_type)
        assert str(caught.value) == (
            "TTFunctionEvaluator::polyEvalInPlace - polynomial coefficients must be finite, "
            f"while polynomial coefficient {index} is {text}.")
        assert c.get_chain_index() == he.get_top_chain_index()
        np.testing.assert_allclose(decrypted(he, c), X, rtol=0, atol=tolerance(he))


@pytest.mark.parametrize("eval_type", list(vm.EvalType.__members__.values()), ids=str)
def test_poly_eval_refuses_an_empty_coefficient_list(mockup, eval_type):
    c = encrypted(mockup, X)
    with pytest.raises(ValueError) as caught:
        vm.TTFunctionEvaluator(mockup).poly_eval_in_place(c, [], eval_type)
    assert str(caught.value) == (
        "TTFunctionEvaluator::polyEvalInPlace - the coefficient list is empty, while a "
        "polynomial needs at least its free coefficient.")
    assert c.get_chain_index() == DEPTH
    np.testing.assert_array_equal(decrypted(mockup, c), X)


@pytest.mark.parametrize("eval_type, refused", [
    (vm.EvalType.EFFICIENT_POWERS, True), (vm.EvalType.MIN_DEPTH, True),
    (vm.EvalType.PATERSONSTOCKMAYER, False), (vm.EvalType.NUMERICAL_STABILITY, False)],
    ids=lambda v: v.name if isinstance(v, vm.EvalType) else ("refused" if v else "constant"))
def test_poly_eval_of_negligible_coefficients(mockup, eval_type, refused):
    """All of [1e-9, 0, 0, 0] is below the 1e-8 threshold of EFFICIENT_POWERS
    and MIN_DEPTH: a zero polynomial to them, the constant 1e-9 to the others."""
    c = encrypted(mockup, X)
    fe = vm.TTFunctionEvaluator(mockup)
    if refused:
        with pytest.raises(RuntimeError) as caught:
            fe.poly_eval_in_place(c, [1e-9, 0, 0, 0], eval_type)
        assert str(caught.value) == (
            "Can't evaluate a zero polynomial (all coefficients are smaller than 1e-08) to a "
            "CTile: the result will be a clear-text zero")
        np.testing.assert_array_equal(decrypted(mockup, c), X)
    else:
        fe.poly_eval_in_place(c, [1e-9, 0, 0, 0], eval_type)
        np.testing.assert_array_equal(decrypted(mockup, c)[:len(X)], [1e-9] * len(X))
    assert c.get_chain_index() == DEPTH


@pytest.mark.parametrize("coefs", [[1.0, 2.5], [0.5, -1.25, 0.75, 0.3, -2.5, 1.5]],
                         ids=["linear", "degree 5"])
def test_trailing_zero_coefficients_cost_paterson_stockmeyer_nothing(mockup, coefs):
    fe = vm.TTFunctionEvaluator(mockup)
    results = []
    for zeros in (0, 1, 3, 9):
        c = encrypted(mockup, X)
        fe.poly_eval_in_place(c, coefs + [0.0] * zeros, vm.EvalType.PATERSONSTOCKMAYER)
        results.append((c.get_chain_index(), list(decrypted(mockup, c))))
    assert all(r == results[0] for r in results), results
    np.testing.assert_allclose(results[0][1][:len(X)], np.polyval(coefs[::-1], X), rtol=1e-12)


def test_poly_eval_with_encrypted_coefficients(mockup):
    enc = vm.Encoder(mockup)
    coefs = vm.CTileVector([enc.encode_encrypt(np.full(SLOTS, v)) for v in (1.0, 2.0)])
    fe = vm.TTFunctionEvaluator(mockup)
    c = encrypted(mockup, X)
    fe.poly_eval_in_place(c, coefs)
    np.testing.assert_allclose(decrypted(mockup, c), 1 + 2 * X, atol=1e-9)
    c = encrypted(mockup, X)
    fe.poly_eval_in_place(src=c, coefs=coefs, normalized=True)
    np.testing.assert_allclose(decrypted(mockup, c), 1 + 2 * X + X * X, atol=1e-9)


def test_pow(he):
    fe = vm.TTFunctionEvaluator(he)
    c = encrypted(he, X)
    assert fe.pow_in_place(c, degree=3) is None
    np.testing.assert_allclose(decrypted(he, c), X**3, atol=tolerance(he) * 200 + 1e-9)
    with pytest.raises(TypeError):
        fe.pow_in_place(c, 2.0)


def test_inverse_positive_leaves_its_source(deep):
    fe = vm.TTFunctionEvaluator(deep)
    src = encrypted(deep, [1.0, 2.0, 4.0])
    inverse = fe.inverse_positive(src, lower_bound=0.5, upper_bound=5.0, bit_resolution=5)
    np.testing.assert_array_equal(decrypted(deep, src), [1.0, 2.0, 4.0])
    assert src.get_chain_index() == DEEP
    np.testing.assert_allclose(decrypted(deep, inverse), [1.0, 0.5, 0.25], atol=0.05)


def test_sign_and_compare_keywords(deep):
    mockup = deep
    fe = vm.TTFunctionEvaluator(mockup)
    c = encrypted(mockup, [0.5, -0.5])
    assert fe.sign_in_place(c, gRep=2, fRep=2, max_abs_val=1, binary_res=True) is None
    np.testing.assert_allclose(decrypted(mockup, c), [1.0, 0.0], atol=0.05)
    with pytest.raises(TypeError):
        fe.sign_in_place(c, g_rep=2, f_rep=2)
    a = encrypted(mockup, [0.5, -0.5])
    b = vm.TTEncoder(mockup).encode(vm.TTShape([SLOTS]), np.array([0.0, 0.0]))
    for other in (b, encrypted(mockup, [0.0, 0.0])):
        result = fe.compare(a, other, g_rep=2, f_rep=2, max_diff=1.0)
        np.testing.assert_allclose(decrypted(mockup, result), [1.0, 0.0], atol=0.05)
    with pytest.raises(TypeError):
        fe.compare(a, b, gRep=2, fRep=2, max_diff=1.0)


def test_tile_view_outlives_an_in_place_evaluation(mockup):
    c = encrypted(mockup, X)
    view = c.get_tile_by_flat_index(0)
    vm.TTFunctionEvaluator(mockup).pow_in_place(c, 2)
    np.testing.assert_allclose(vm.Encoder(mockup).decrypt_decode_double(view)[:4], X)
    np.testing.assert_allclose(decrypted(mockup, c), X * X)


def test_evaluator_keeps_its_context_alive():
    he = make_context("mockup", slots=SLOTS, depth=DEEP)
    context = weakref.ref(he)
    fe = vm.TTFunctionEvaluator(he)
    c = encrypted(he, X)
    del he
    gc.collect()
    fe.sigmoid_in_place(c, vm.SigmoidType.SIGMOID_DEGREE_3_POLYNOMIAL)
    result = fe.inverse_positive(c, 0.25, 2.0)
    del fe, c
    gc.collect()
    assert context() is not None and result.get_num_used_tiles() == 1
    del result
    gc.collect()
    assert context() is None
