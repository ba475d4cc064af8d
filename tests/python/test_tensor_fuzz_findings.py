"""Faults that the tile-tensor fuzzer found: each row builds its tensors on the
mockup and on SEAL, runs the operation, and accepts the right values with a
shape that passes assert_integrity, or a refusal."""

import numpy as np
import pytest

import _pyvostrinelite_cppwrappers as vm
from tile_contexts import KINDS, make_context

SLOTS = 4


def shape(dims):
    """dims: (original size, tile size, duplicated, unknown, interleaved, complex[, external size])"""
    s = vm.TTShape()
    for i, dim in enumerate(dims):
        s.add_dim(*dim[:6])
        if len(dim) > 6:
            s.get_dim(i).set_interleaved_external_size(dim[6])
    return s


# A size-1 dim of tile size 1 spread over three tiles ("1~3") holds its element
# in its first tile only: it may not broadcast against "2~3" as "*" does.
COLUMN = np.array([[1.0], [2.0], [3.0], [4.0]])
PAIRS = np.array([[1.0, 10.0], [1.0, 10.0], [1.0, 10.0], [1.0, 10.0]])
SPREAD_1 = [(4, 4, 1, False, False, False), (1, 1, 1, False, True, False, 3)]
SPREAD_2 = [(4, 4, 1, False, False, False), (2, 1, 1, False, True, False, 3)]

CASES = [
    ("spread size-1 dim times its neighbour", SPREAD_1, COLUMN, SPREAD_2, PAIRS, "multiply", np.multiply),
    ("neighbour times spread size-1 dim", SPREAD_2, PAIRS, SPREAD_1, COLUMN, "multiply", np.multiply),
    ("spread size-1 dim plus its neighbour", SPREAD_1, COLUMN, SPREAD_2, PAIRS, "add", np.add),
    ("spread size-1 dim minus its neighbour", SPREAD_1, COLUMN, SPREAD_2, PAIRS, "sub", np.subtract),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("title, dims_a, vals_a, dims_b, vals_b, method, function", CASES,
                         ids=[case[0] for case in CASES])
def test_binary_operation_is_right_or_refused(kind, title, dims_a, vals_a, dims_b, vals_b, method, function):
    he = make_context(kind, slots=SLOTS, depth=3)
    enc = vm.TTEncoder(he)
    a = enc.encode_encrypt(shape(dims_a), vals_a)
    b = enc.encode_encrypt(shape(dims_b), vals_b)
    try:
        getattr(a, method)(b)
    except ValueError:
        return
    np.testing.assert_allclose(enc.decrypt_decode_double(a), function(vals_a, vals_b), atol=1e-3)
    a.assert_integrity(1e-3)


# Unknown unused slots may hold values beyond max_abs_val (here the broadcast
# operand's -1.9): the sign's polynomials diverge there, and on CKKS such a slot
# spoils every slot of its tile. The values of the used slots lie in [-1, 1].
LEFT = np.array([1.5, 1.2, 2.4])
RIGHT = np.array([1.9])


def sign_of_broadcast_difference(fe, enc):
    difference = enc.encode_encrypt(shape([(3, 4, 1, False, False, False)]), LEFT)
    difference.sub(enc.encode_encrypt(shape([(1, 4, 4, False, False, False)]), RIGHT))
    fe.sign_in_place(difference, 0, 3)
    return difference


def compare_with_unknown_slots(fe, enc):
    a = enc.encode_encrypt(shape([(3, 4, 1, False, False, False)]), LEFT)
    a.add_scalar(0.0)  # the unused slot becomes unknown
    a.add(enc.encode_encrypt(shape([(1, 4, 4, False, False, False)]), np.array([0.0])))
    b = enc.encode_encrypt(shape([(1, 4, 4, False, False, False)]), RIGHT)
    return fe.compare(a, b, 0, 3, 1.0)


SIGN_CASES = [
    ("sign of a difference with a broadcast operand", sign_of_broadcast_difference, np.sign(LEFT - RIGHT)),
    ("compare of a tensor with unknown slots", compare_with_unknown_slots, (LEFT > RIGHT).astype(float)),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("title, build, expected", SIGN_CASES, ids=[case[0] for case in SIGN_CASES])
def test_sign_ignores_what_unknown_slots_hold(kind, title, build, expected):
    he = make_context(kind, slots=SLOTS, depth=12)
    enc = vm.TTEncoder(he)
    try:
        result = build(vm.TTFunctionEvaluator(he), enc)
    except ValueError:
        return
    np.testing.assert_allclose(enc.decrypt_decode_double(result), expected, atol=0.05)


# Refusals in the caller's terms: the chain index asked for and the one allowed.
def plain_tensor(he):
    s = vm.TTShape(np.array([SLOTS], np.int32))
    s.set_original_sizes(np.array([3], np.int32))
    return vm.TTEncoder(he).encode(s, np.array([1.0, 2.0, 3.0]))


REFUSALS = [
    ("plaintext set above the top chain index", lambda he: plain_tensor(he).set_chain_index(4)),
    ("plaintext copy set above the top chain index", lambda he: plain_tensor(he).get_set_chain_index(4)),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("title, call", REFUSALS, ids=[case[0] for case in REFUSALS])
def test_refusal_names_the_chain_index(kind, title, call):
    he = make_context(kind, slots=SLOTS, depth=3)
    with pytest.raises((ValueError, RuntimeError)) as refused:
        call(he)
    assert "Assertion" not in str(refused.value)
    assert "4" in str(refused.value) and "3" in str(refused.value)


# The inverse's iteration doubles a value outside its bounds at every step: a
# zero unused slot ended near 2^7 / 2.25 = 57, and its 6th power near 3e10,
# beyond the integer precision a context asks for, where on CKKS it spoils
# every slot of its tile (the fuzzer saw it after a sigmoid at 36 bits of
# scale). Unused slots now hold the inverse of the bounds' midpoint, as bounded
# as the used ones, whether they held zero or were unknown.
INVERSE_INPUT = np.array([0.5, 1.25, 4.0])


def inverse_then_power(fe, enc, unknown):
    x = enc.encode_encrypt(shape([(3, 4, 1, False, False, False)]), INVERSE_INPUT)
    if unknown:
        x.add_scalar(0.0)  # the unused slot becomes unknown
    result = fe.inverse_positive(x, 0.5, 4.0, 7)
    fe.pow_in_place(result, 6)
    return result


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("unknown", [False, True], ids=["zero unused slots", "unknown unused slots"])
def test_inverse_keeps_unused_slots_bounded(kind, unknown):
    he = make_context(kind, slots=SLOTS, depth=14)
    enc = vm.TTEncoder(he)
    result = inverse_then_power(vm.TTFunctionEvaluator(he), enc, unknown)
    np.testing.assert_allclose(enc.decrypt_decode_double(result), INVERSE_INPUT ** -6, rtol=1e-2)
    tile = vm.Encoder(he).decrypt_decode_double(result.get_tile_by_flat_index(0))
    assert np.max(np.abs(tile)) <= 2.0 ** 6 + 1e-2
