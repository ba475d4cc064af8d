"""FunctionEvaluator and its enumerations from Python."""

import gc
import weakref

import numpy as np
import pytest

import _pyvostrinelite_cppwrappers as vm
from tile_contexts import make_context

SLOTS = 16
TOP = 10


@pytest.fixture
def he():
    return make_context("mockup", slots=SLOTS, depth=TOP)


@pytest.fixture
def enc(he):
    return vm.Encoder(he)


@pytest.fixture
def fe(he):
    return vm.FunctionEvaluator(he)


def values(enc, tile, n):
    return list(enc.decrypt_decode_double(tile)[:n])


def test_enumerations():
    assert vm.EvalType.MIN_DEPTH == 2
    assert int(vm.EvalType.PATERSONSTOCKMAYER) == 0
    assert vm.EvalType(3) == vm.EvalType.NUMERICAL_STABILITY
    assert vm.EvalType.EFFICIENT_POWERS.value == 1
    assert int(vm.SigmoidType.SIGMOID_DEGREE_9_POLYNOMIAL) == 2
    assert vm.SigmoidType(0) == vm.SigmoidType.SIGMOID_DEGREE_3_POLYNOMIAL
    for name in ("MIN_DEPTH", "NUMERICAL_STABILITY", "SIGMOID_DEGREE_3_POLYNOMIAL"):
        assert not hasattr(vm, name)
    for enum in (vm.EvalType, vm.SigmoidType):
        with pytest.raises(TypeError):
            enum(-1)


def test_sign_and_compare(fe, enc):
    x = enc.encode_encrypt([1, 0.5, 0, -1])
    g = fe.sign(x, 1, 0)
    assert g.get_chain_index() == 7
    assert values(enc, g, 4) == pytest.approx([0.748046875, 0.900726318359375, 0, -0.748046875],
                                              abs=1e-12)
    gf = fe.sign(x, 1, 1)
    assert gf.get_chain_index() == 4
    assert values(enc, gf, 4) == pytest.approx(
        [0.987160741703516, 0.999623629481778, 0, -0.987160741703516], abs=1e-12)
    binary = fe.sign(x, 1, 1, max_abs_val=1, binary_res=True)
    assert values(enc, binary, 4) == pytest.approx([(v + 1) / 2 for v in values(enc, gf, 4)],
                                                   abs=1e-12)
    assert x.get_chain_index() == TOP

    same = fe.compare(x, x, 1, 1, 1.0)
    assert same.get_chain_index() == 4
    assert values(enc, same, SLOTS) == [0.5] * SLOTS
    plain = enc.encode([0.5, 0.5, 0.5, 0.5])
    in_place = vm.CTile(x)
    fe.compareInPlace(in_place, plain, 1, 1, 2)
    assert values(enc, in_place, 4) == pytest.approx(values(enc, fe.compare(x, plain, 1, 1, 2), 4))
    assert values(enc, x, 4) == [1, 0.5, 0, -1]


@pytest.mark.parametrize("g_rep, f_rep", [(0, 0), (-1, 2), (2, -1)])
def test_invalid_repetitions(fe, enc, g_rep, f_rep):
    a = enc.encode_encrypt([0.5, -0.25])
    message = "FunctionEvaluator::signInPlace - given gRep and fRep are invalid."
    with pytest.raises(ValueError, match=message):
        fe.sign(a, g_rep, f_rep)
    with pytest.raises(ValueError, match=message):
        fe.compare(a, a, g_rep, f_rep, 1.0)
    with pytest.raises(ValueError, match=message):
        fe.compareInPlace(a, enc.encode_encrypt([0.25, 0.25]), g_rep, f_rep, 1.0)
    assert values(enc, a, 2) == [0.5, -0.25]
    assert a.get_chain_index() == TOP


@pytest.mark.parametrize("bound", [0.0, -1.0, -1, float("nan")])
def test_non_positive_bound_is_refused(fe, enc, bound):
    a = enc.encode_encrypt([0.5, -0.25])
    for call in (lambda: fe.sign(a, 1, 1, bound), lambda: fe.compare(a, a, 1, 1, bound),
                 lambda: fe.compareInPlace(a, a, 1, 1, bound)):
        with pytest.raises(ValueError, match="must be positive"):
            call()
    assert values(enc, a, 2) == [0.5, -0.25]


def test_float_bounds_reach_floating_parameters(fe, enc):
    # 2.5 is not truncated to 2: sign(2.5 / 2.5) = sign(1).
    x = enc.encode_encrypt([2.5])
    assert values(enc, fe.sign(x, 1, 0, 2.5), 1) == pytest.approx([0.748046875], abs=1e-12)
    assert values(enc, fe.sign(x, 1, 0, np.float64(2.5)), 1) == pytest.approx([0.748046875],
                                                                              abs=1e-12)
    with pytest.raises(TypeError):
        fe.sign(x, 1.5, 0)


def test_inverse_positive(fe, enc):
    points = [0.5, 1, 1.5, 2]
    x = enc.encode_encrypt(points)
    inv = fe.inverse_positive(x, 0.5, 2.0)
    assert inv.get_chain_index() == 3
    assert values(enc, inv, 4) == pytest.approx([(1 - (1 - 0.8 * v) ** 32) / v for v in points],
                                                rel=1e-12)
    assert values(enc, x, 4) == points
    assert x.get_chain_index() == TOP
    assert values(enc, fe.inverse_positive(x, 0.5, 2.0, bit_resolution=1), 4) == pytest.approx(
        [(2 - 0.8 * v) * 0.8 for v in points], rel=1e-12)


@pytest.mark.parametrize("lower, upper, text", [
    (2.0, 1.0, 'The given "lowerBound" (2.000000) is larger than "upperBound" (1.000000).'),
    (-1.0, 1.0, '"lowerBound" must be non-negative, while the given "lowerBound" is -1.000000.'),
    (0.0, 0.0, '"upperBound" must be strictly positive, while the given "upperBound" is 0.000000.'),
])
def test_inverse_bounds(fe, enc, lower, upper, text):
    x = enc.encode_encrypt([1.0])
    with pytest.raises(ValueError) as error:
        fe.inverse_positive(x, lower, upper)
    assert str(error.value) == "FunctionEvaluator::inversePositive() failed: " + text
    assert x.get_chain_index() == TOP


def test_one_hot(fe, enc):
    src = enc.encode_encrypt([0, 1, 2, 2, 0])
    res = fe.one_hot(src, [0, 1, 2])
    assert isinstance(res, vm.CTileVector)
    assert len(res) == 3
    assert values(enc, res[0], 5) == [1, 0, 0, 0, 1]
    assert values(enc, res[1], 5) == [0, 1, 0, 0, 0]
    assert values(enc, res[2], 5) == [0, 0, 1, 1, 0]
    assert [t.get_chain_index() for t in res] == [8, 9, 8]
    assert len(fe.one_hot(src, np.array([0.0, 1.0, 2.0]))) == 3

    single = fe.one_hot(src, [3.0])
    assert len(single) == 1
    assert single[0].get_chain_index() == TOP
    assert values(enc, single[0], SLOTS) == [1] * SLOTS
    with pytest.raises(ValueError):
        fe.one_hot(src, [1.0, 1.0])


def test_argument_types(fe, enc):
    x = enc.encode_encrypt([0.5])
    for call in (lambda: fe.sign(enc.encode([0.5]), 1, 1), lambda: fe.sign(None, 1, 1),
                 lambda: fe.compare(x, x, 1, 1), lambda: vm.FunctionEvaluator(None)):
        with pytest.raises(TypeError):
            call()


def test_evaluator_keeps_its_context_alive():
    he = make_context("mockup", slots=SLOTS, depth=TOP)
    fe = vm.FunctionEvaluator(he)
    ref = weakref.ref(he)
    del he
    gc.collect()
    assert ref() is not None
    enc = vm.Encoder(ref())
    assert values(enc, fe.sign(enc.encode_encrypt([0.5]), 1, 0), 1) == pytest.approx(
        [0.900726318359375], abs=1e-12)
    del enc
    del fe
    gc.collect()
    assert ref() is None


def test_seal_agrees_within_noise():
    he = make_context("seal", slots=SLOTS, depth=TOP)
    enc = vm.Encoder(he)
    fe = vm.FunctionEvaluator(he)
    x = enc.encode_encrypt([1, 0.5, 0, -1])
    assert values(enc, fe.sign(x, 1, 1), 4) == pytest.approx(
        [0.987160741703516, 0.999623629481778, 0, -0.987160741703516], abs=1e-4)
    assert values(enc, fe.compare(x, x, 1, 1, 1.0), 4) == pytest.approx([0.5] * 4, abs=1e-4)
    points = [0.5, 1, 1.5, 2]
    inv = fe.inverse_positive(enc.encode_encrypt(points), 0.5, 2.0)
    assert values(enc, inv, 4) == pytest.approx([(1 - (1 - 0.8 * v) ** 32) / v for v in points],
                                                abs=1e-4)
    res = fe.one_hot(enc.encode_encrypt([0, 1, 2, 2, 0]), [0, 1, 2])
    assert values(enc, res[2], 5) == pytest.approx([0, 0, 1, 1, 0], abs=1e-4)
