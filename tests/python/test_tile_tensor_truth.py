"""Tile-tensor results that decrypt to numpy's answer, and shapes that tell the
truth: after each operation below the shape's claim that unused slots hold
zero holds (the integrity check), a sum over any dim is numpy's sum of the
decrypted values or a refusal, and a function that cannot be computed on a
layout refuses with a message in the user's terms. Each case runs on the
mockup and on a small SEAL CKKS context."""

import io
import contextlib

import numpy as np
import pytest

import _pyvostrinelite_cppwrappers as vm
from tile_contexts import KINDS, make_context

SLOTS = 16
DEEP = 16


@pytest.fixture(params=KINDS)
def he(request):
    return make_context(request.param, slots=SLOTS, depth=DEEP)


def tolerance(he):
    # The mockup computes in the clear; SEAL's unused slots hold noise.
    return 1e-9 if isinstance(he, vm.MockupContext) else 1e-3


def dim(size, tile, dup=1, unknown=False, external=None, complex_packed=False):
    """A TTDim; external: True for interleaving, or its external size."""
    d = vm.TTDim(size, tile, dup, unknown, external is not None, complex_packed)
    if external not in (None, True):
        d.set_interleaved_external_size(external)
    return d


def shape_of(*dims):
    shape = vm.TTShape()
    for d in dims:
        shape.add_dim(d)
    return shape


def counting(shape):
    """1, 2, 3, ... over the shape's original sizes (no value is zero)."""
    sizes = shape.get_original_sizes()
    return np.arange(1.0, np.prod(sizes) + 1.0).reshape(sizes)


def encrypted(he, shape, values=None, unknown=False):
    """unknown: every dim with unused slots then says they are unknown."""
    values = counting(shape) if values is None else np.asarray(values, float)
    tensor = vm.TTEncoder(he).encode_encrypt(shape, values)
    if unknown:
        tensor.add_scalar(0.0)
    return tensor


def decrypted(he, tensor):
    return vm.TTEncoder(he).decrypt_decode_double(tensor)


def quietly(call, *args):
    """call(*args) without the shape report that refusals write to stderr."""
    with contextlib.redirect_stderr(io.StringIO()):
        return call(*args)


def assert_shape_tells_the_truth(he, tensor):
    """The integrity check (no claimed zero holds a value), then every sum
    over a dim is numpy's sum of the decrypted values or a refusal."""
    tensor.assert_integrity(tolerance(he))
    values = decrypted(he, tensor)
    for d in range(tensor.get_shape().get_num_dims()):
        try:
            summed = quietly(tensor.get_sum_over_dim, d)
        except ValueError:
            continue
        np.testing.assert_allclose(decrypted(he, summed), values.sum(axis=d, keepdims=True),
                                   rtol=0, atol=100 * tolerance(he))


def assert_unchanged(he, tensor, values, shape_text, chain_index):
    assert tensor.get_shape().to_string() == shape_text
    assert tensor.get_chain_index() == chain_index
    np.testing.assert_allclose(decrypted(he, tensor), values, rtol=0, atol=tolerance(he))


# ----- Sign and compare with a bound other than 1 -----

SIGN_SHAPES = [
    shape_of(dim(3, 16)),
    shape_of(dim(3, 4), dim(2, 4)),
    shape_of(dim(5, 8), dim(2, 2)),
    shape_of(dim(5, 4, external=True), dim(2, 4)),
]


@pytest.mark.parametrize("shape", SIGN_SHAPES, ids=str)
@pytest.mark.parametrize("bound", [2.0, 3.0, 0.5])
def test_compare_with_a_bound_other_than_1(he, shape, bound):
    """The scalar mask of 1 / bound zeroed the unused slots and cleared the
    flags that sign had set; the binary sign then wrote 0.5 there: compare(a,
    b, 3, 3, 2) on [3/16] summed to 8.5 instead of 2."""
    fe = vm.TTFunctionEvaluator(he)
    a = encrypted(he, shape, counting(shape) * 0.1 * bound)
    b = encrypted(he, shape, np.full(shape.get_original_sizes(), 0.35 * bound))
    result = fe.compare(a, b, 1, 1, bound)
    assert result.get_shape().contains_unknown_unused_slots()
    assert_shape_tells_the_truth(he, result)


@pytest.mark.parametrize("binary", [True, False])
def test_sign_with_a_bound_other_than_1(he, binary):
    """The binary sign maps the zeros of unused slots to 0.5, which the shape
    must not call zeros; the plain sign keeps them zero and its shape as it
    was."""
    shape = shape_of(dim(3, 16))
    c = encrypted(he, shape, [0.4, -1.0, 1.6])
    vm.TTFunctionEvaluator(he).sign_in_place(c, 1, 1, 2.0, binary)
    assert c.get_shape().contains_unknown_unused_slots() == binary
    assert_shape_tells_the_truth(he, c)


# ----- Power 0 -----


@pytest.mark.parametrize("shape", [
    shape_of(dim(3, 16)),
    shape_of(dim(3, 4), dim(3, 4)),
    shape_of(dim(5, 4, external=3), dim(4, 4)),
    shape_of(dim(6, 16, complex_packed=True)),
    shape_of(dim(32, 16, complex_packed=True)),
    shape_of(dim(2, 2), dim(10, 8, complex_packed=True)),
], ids=str)
def test_power_0_is_1_in_used_slots(he, shape):
    """pow 0 encrypted 1 in every slot: [3/16] then summed to 16, and a
    complex-packed tensor held 0 in its imaginary elements."""
    c = encrypted(he, shape)
    vm.TTFunctionEvaluator(he).pow_in_place(c, 0)
    np.testing.assert_allclose(decrypted(he, c), np.ones(shape.get_original_sizes()), rtol=0,
                               atol=tolerance(he))
    assert_shape_tells_the_truth(he, c)


# ----- Functions on complex-packed tensors -----

COMPLEX = shape_of(dim(32, 16, complex_packed=True))
X = np.linspace(-0.9, 0.9, 32)

NON_LINEAR = [
    ("pow 2", lambda fe, c: fe.pow_in_place(c, 2), "powInPlace"),
    ("pow 5", lambda fe, c: fe.pow_in_place(c, 5), "powInPlace"),
    ("quadratic", lambda fe, c: fe.poly_eval_in_place(c, [1.0, 2.0, 3.0]), "polyEvalInPlace"),
    ("cubic without x^2", lambda fe, c: fe.poly_eval_in_place(c, [0.0, 1.0, 0.0, 1.0],
                                                            vm.EvalType.PATERSONSTOCKMAYER),
     "polyEvalInPlace"),
    ("sign", lambda fe, c: fe.sign_in_place(c, 1, 1), "signInPlace"),
    ("binary sign, bound 2", lambda fe, c: fe.sign_in_place(c, 1, 1, 2.0, True), "signInPlace"),
    ("compare", lambda fe, c: fe.compare(c, c, 1, 1, 1.0), "compare"),
    ("inverse", lambda fe, c: fe.inverse_positive(c, 0.5, 2.0), "inversePositive"),
]


@pytest.mark.parametrize("name, call, operation", NON_LINEAR, ids=[c[0] for c in NON_LINEAR])
def test_non_linear_functions_refuse_complex_packing(he, name, call, operation):
    """They mixed the two elements of a slot: pow 2 of 1.0 gave -3, the sign
    inf and nan, the inverse of 1.0 0.349. The tensor is left as it was."""
    c = encrypted(he, COMPLEX, X)
    ci = c.get_chain_index()
    with pytest.raises(ValueError, match=f"{operation}.* does not support complex-packed "
                                         "tensors: a non-linear function of a slot mixes"):
        quietly(call, vm.TTFunctionEvaluator(he), c)
    assert_unchanged(he, c, X, "[32(c)/16]", ci)


def ctile_coefficients(he, *values):
    enc = vm.Encoder(he)
    return vm.CTileVector([enc.encode_encrypt(np.full(SLOTS, v)) for v in values])


def test_encrypted_polynomials_on_complex_packing(he):
    """c0 + c1 x is right on complex slots; a further term (a third
    coefficient, or the normalized x^n) is refused before any change."""
    fe = vm.TTFunctionEvaluator(he)
    c = encrypted(he, COMPLEX, X)
    fe.poly_eval_in_place(c, ctile_coefficients(he, 1.0, 2.0))
    np.testing.assert_allclose(decrypted(he, c), 1 + 2 * X, rtol=0, atol=tolerance(he))
    c = encrypted(he, COMPLEX, X)
    fe.poly_eval_in_place(c, ctile_coefficients(he, 1.0), True)
    np.testing.assert_allclose(decrypted(he, c), 1 + X, rtol=0, atol=tolerance(he))
    for coefficients, normalized in [((1.0, 2.0, 3.0), False), ((1.0, 2.0), True)]:
        c = encrypted(he, COMPLEX, X)
        with pytest.raises(ValueError, match="does not support complex-packed tensors"):
            quietly(fe.poly_eval_in_place, c, ctile_coefficients(he, *coefficients), normalized)
        assert_unchanged(he, c, X, "[32(c)/16]", DEEP)


LINEAR = [
    ("pow 1", lambda fe, c: fe.pow_in_place(c, 1), X),
    ("c0 + c1 x", lambda fe, c: fe.poly_eval_in_place(c, [1.0, 2.0]), 1 + 2 * X),
    ("c1 x", lambda fe, c: fe.poly_eval_in_place(c, [0.0, -3.0]), -3 * X),
    ("c1 x, Paterson-Stockmeyer", lambda fe, c: fe.poly_eval_in_place(
        c, [0.5, 2.0], vm.EvalType.PATERSONSTOCKMAYER), 0.5 + 2 * X),
    ("constant", lambda fe, c: fe.poly_eval_in_place(c, [3.0]), np.full(32, 3.0)),
    ("negligible x^2", lambda fe, c: fe.poly_eval_in_place(c, [1.0, 2.0, 1e-12]), 1 + 2 * X),
]


@pytest.mark.parametrize("name, call, expected", LINEAR, ids=[c[0] for c in LINEAR])
def test_linear_functions_stay_on_complex_packing(he, name, call, expected):
    c = encrypted(he, COMPLEX, X)
    call(vm.TTFunctionEvaluator(he), c)
    np.testing.assert_allclose(decrypted(he, c), expected, rtol=0, atol=tolerance(he))
    assert_shape_tells_the_truth(he, c)


# ----- Adding a scalar to a complex-packed tensor -----


@pytest.mark.parametrize("shape", [
    shape_of(dim(6, 16, complex_packed=True)),
    shape_of(dim(18, 16, complex_packed=True)),
    shape_of(dim(10, 4, complex_packed=True), dim(2, 4)),
    shape_of(dim(1, 4, dup=8, complex_packed=True), dim(2, 4)),
    shape_of(dim(32, 16, complex_packed=True)),
], ids=str)
def test_add_scalar_keeps_unused_imaginary_parts_zero(he, shape):
    """Without the mask the scalar went into every imaginary part, also those
    the chunked pairing leaves unused, which no unknown flag can mark."""
    values = counting(shape)
    for result in (lambda c: c.get_add_scalar(2.5), lambda c: (c.add_scalar(2.5), c)[1]):
        c = result(encrypted(he, shape, values))
        np.testing.assert_allclose(decrypted(he, c), values + 2.5, rtol=0, atol=tolerance(he))
        assert_shape_tells_the_truth(he, c)


# ----- Pseudo-rotations -----

ROTATIONS = [
    # The two cases: [9, 11] for [5, 11], and 15 for 14.
    (shape_of(dim(2, 4), dim(3, 4)), 1, 1),
    (shape_of(dim(3, 4), dim(4, 4)), 1, 1),
    (shape_of(dim(3, 4), dim(4, 4)), 1, -3),
    (shape_of(dim(4, 4), dim(3, 4)), 1, -1),
    (shape_of(dim(3, 4), dim(4, 4)), 0, 2),
    (shape_of(dim(2, 2), dim(3, 2), dim(4, 4)), 2, 5),
    (shape_of(dim(7, 4, external=True), dim(3, 4)), 0, 3),
    (shape_of(dim(6, 4, external=3), dim(4, 4)), 0, -2),
    (shape_of(dim(2, 2), dim(3, 4), dim(2, 2)), 1, -1),
    (shape_of(dim(3, 4), dim(6, 4, complex_packed=True)), 0, 1),
    # Duplicated copies move together: the filled slots are flagged.
    (shape_of(dim(1, 2, 2), dim(3, 8)), 1, 1),
    (shape_of(dim(2, 2), dim(1, 2, 2), dim(3, 4)), 2, -1),
    # An interleaved dim of tile size 1 flags the unused tiles it fills.
    (shape_of(dim(5, 16), dim(3, 1, external=4)), 1, 2),
]


@pytest.mark.parametrize("shape, rotated, offset", ROTATIONS,
                         ids=[f"{s} dim {d} by {r}" for s, d, r in ROTATIONS])
def test_pseudo_rotations_flag_the_slots_they_fill(he, shape, rotated, offset):
    """Values that leave the dim land in neighbouring positions; the unused
    slots among them are no longer claimed to hold zero."""
    c = encrypted(he, shape)
    copy = c.get_pseudo_rotate_along_dim(rotated, offset)
    c.pseudo_rotate_along_dim(rotated, offset)
    for t in (copy, c):
        assert_shape_tells_the_truth(he, t)
        np.testing.assert_allclose(decrypted(he, t), decrypted(he, copy), rtol=0,
                                   atol=tolerance(he))


def test_the_sum_after_a_pseudo_rotation(he):
    """The issue's case: the sum gave [9, 11], adding the 4 moved into the
    unused slot of row 0."""
    c = encrypted(he, shape_of(dim(2, 4), dim(3, 4))).get_pseudo_rotate_along_dim(1, 1)
    np.testing.assert_allclose(decrypted(he, c), [[2.0, 3.0, 0.0], [5.0, 6.0, 0.0]], rtol=0,
                               atol=tolerance(he))
    with pytest.raises(ValueError, match="unknown values in unused slots"):
        quietly(c.get_sum_over_dim, 1)
    np.testing.assert_allclose(decrypted(he, c.get_clear_unknowns().get_sum_over_dim(1)),
                               [[5.0], [11.0]], rtol=0, atol=100 * tolerance(he))


@pytest.mark.parametrize("shape, unknown, rotated, offset", [
    (shape_of(dim(4, 4), dim(4, 4)), False, 0, 1),
    (shape_of(dim(4, 4), dim(4, 4)), False, 1, 3),
    (shape_of(dim(8, 4, external=True), dim(4, 4)), False, 0, 3),
    (shape_of(dim(3, 4), dim(4, 4)), True, 1, 1),
    (shape_of(dim(2, 2), dim(6, 8, complex_packed=True)), False, 0, 1),
], ids=str)
def test_pseudo_rotations_that_fill_no_claimed_zero_keep_the_shape(he, shape, unknown, rotated,
                                                                  offset):
    c = encrypted(he, shape, unknown=unknown)
    text = c.get_shape().to_string()
    c.pseudo_rotate_along_dim(rotated, offset)
    assert c.get_shape().to_string() == text
    assert_shape_tells_the_truth(he, c)


@pytest.mark.parametrize("shape, rotated, offset, message", [
    (shape_of(dim(6, 4, complex_packed=True), dim(4, 4)), 1, 1,
     "imaginary parts of complex-packed slots"),
    # Values that carry out of the rotated dim reach one copy of an element
    # and not the others: copy 1 of row 0 took the element that copy 0 held.
    (shape_of(dim(1, 4, 2), dim(2, 2, external=True), dim(1, 2, 2)), 1, -1,
     r"copies of an element along duplicated dim 0 .*\[\*2/4, 2~/2, \*/2\]"),
    (shape_of(dim(3, 4), dim(1, 2, 2), dim(2, 2)), 2, 1, "duplicated dim 1"),
], ids=["imaginary parts", "custom duplicated copies", "duplicated copies"])
def test_pseudo_rotations_refuse_what_no_flag_can_mark(he, shape, rotated, offset, message):
    c = encrypted(he, shape)
    with pytest.raises(ValueError, match="pseudo-rotation failed: .*" + message):
        quietly(c.pseudo_rotate_along_dim, rotated, offset)
    assert_unchanged(he, c, counting(shape), shape.to_string(), DEEP)


# ----- Reordering with an interleaved dim of original size 1 -----

REORDERS = [
    # The case: 1~3/16 to [16] kept 3 tiles under a shape of 1.
    (shape_of(dim(1, 16, external=3)), [0], [(16, False)]),
    (shape_of(dim(1, 4, external=3), dim(4, 4)), [0, 1], [(4, False), (4, False)]),
    (shape_of(dim(4, 4), dim(1, 4, external=2)), [0, 1], [(4, False), (4, False)]),
    # An interleaved dst: refused ("Cannot have duplicated values ...") or wrong.
    (shape_of(dim(4, 4), dim(1, 4, external=2)), [1, 0], [(4, False), (4, False)]),
    (shape_of(dim(1, 4, external=3), dim(4, 4)), [1, 0], [(4, True), (4, False)]),
    (shape_of(dim(3, 16), dim(1, 1, external=3)), [1, 0], [(16, False), (1, True)]),
    # A dim before a wider one reads the tiles of another position.
    (shape_of(dim(1, 4), dim(1, 4, external=3), dim(2, 1)), [2, 1, 0],
     [(4, False), (4, False), (1, False)]),
]


@pytest.mark.parametrize("shape, order, layout", REORDERS,
                         ids=[f"{s} {o}" for s, o, _ in REORDERS])
def test_reorder_of_an_interleaved_dim_of_size_1(he, shape, order, layout):
    new_layout = vm.TTShape([tile for tile, _ in layout])
    for i, (_, interleaved) in enumerate(layout):
        new_layout.get_dim(i).set_interleaved(interleaved)
    values = counting(shape)
    for permutator in (False, True):
        r = vm.TTRemapOps.get_reorder_dims_and_modify_tile_layout(
            encrypted(he, shape, values), order, new_layout, 1.0, permutator)
        np.testing.assert_allclose(decrypted(he, r), np.transpose(values, order), rtol=0,
                                   atol=tolerance(he))
        assert_shape_tells_the_truth(he, r)
        r.add_dim(0)
        assert r.get_shape().get_num_dims() == len(order) + 1


# ----- Complex packing of an odd count -----


@pytest.mark.parametrize("make, message", [
    (lambda: vm.TTDim(3, 16, 1, False, False, True), "even number of values"),
    (lambda: vm.TTDim(7, 4, 1, False, False, True), "even number of values"),
    (lambda: vm.TTDim(1, 8, 3, False, False, True), "even number of duplicated values"),
    (lambda: vm.TTShape([16]).set_original_sizes([5]) or None, None),
], ids=["3", "7", "3 duplicates", "control"])
def test_complex_packing_of_an_odd_count(make, message):
    """Was the assertion "originalSize % 2 == 0" (RuntimeError)."""
    if message is None:
        make()
        return
    with pytest.raises(ValueError, match="^complex-packing currently supports only " + message):
        make()


def test_an_odd_dim_refuses_complex_packing_and_stays():
    shape = vm.TTShape([16])
    shape.set_original_sizes([5])
    with pytest.raises(ValueError, match="^complex-packing currently supports only even number "
                                         "of values$"):
        shape.get_dim(0).set_is_complex_packed(True)
    assert shape.to_string() == "[5/16]"
    packed = shape_of(dim(6, 16, complex_packed=True))
    with pytest.raises(ValueError, match="even number of values"):
        packed.set_original_sizes([7])


# ----- Contexts too shallow -----


def at_chain_index(he, chain_index, values=(0.3, -0.2, 0.5)):
    return vm.TTEncoder(he).encode_encrypt(shape_of(dim(3, 16)), np.array(values), chain_index)


SHALLOW = [
    ("sign", lambda he, c: fe(he).sign_in_place(c, 1, 1), 5,
     r"TTFunctionEvaluator::signInPlace with gRep 1 and fRep 1 needs a tensor at chain "
     r"index 6 or above; the tensor given is at chain index 5"),
    ("sign, bound 2", lambda he, c: fe(he).sign_in_place(c, 2, 1, 2.0, True), 9,
     r"signInPlace with gRep 2 and fRep 1 needs a tensor at chain index 10 or above; "
     r"the tensor given is at chain index 9"),
    ("compare, bound 2", lambda he, c: fe(he).compare(c, c, 1, 1, 2.0), 6,
     r"TTFunctionEvaluator::compare with gRep 1 and fRep 1 needs a tensor at chain index "
     r"7 or above; the tensor given is at chain index 6"),
    ("pow 5", lambda he, c: fe(he).pow_in_place(c, 5), 2,
     r"powInPlace of degree 5 needs a tensor at chain index 3 or above; the tensor given is at "
     r"chain index 2"),
    ("get_square", lambda he, c: c.get_square(), 0,
     r"CTileTensor::square needs a tensor at chain index 1 or above; the tensor given is at "
     r"chain index 0"),
    ("square", lambda he, c: c.square(), 0, r"CTileTensor::square needs .* chain index 1"),
    ("multiply", lambda he, c: c.multiply(c), 0, r"CTileTensor::multiply needs .* index 1"),
    ("multiply_scalar", lambda he, c: c.multiply_scalar(2.0), 0,
     r"CTileTensor::multiplyScalar needs .* index 1"),
    ("multiply_and_sum", lambda he, c: c.multiply_and_sum(c, 0), 0,
     r"CTileTensor::multiplyAndSum needs .* index 1"),
    ("multiply_plain", lambda he, c: c.multiply_plain(plain_ones(he)), 0,
     r"CTileTensor::multiplyPlain needs .* index 1"),
    ("multiply_plain_and_sum", lambda he, c: c.multiply_plain_and_sum(plain_ones(he), 0), 0,
     r"CTileTensor::multiplyPlainAndSum needs .* index 1"),
]


def fe(he):
    return vm.TTFunctionEvaluator(he)


def plain_ones(he):
    return vm.TTEncoder(he).encode(shape_of(dim(3, 16)), np.ones(3), 0)


@pytest.mark.parametrize("name, call, chain_index, message", SHALLOW,
                         ids=[c[0] for c in SHALLOW])
def test_too_shallow_is_refused_before_any_change(he, name, call, chain_index, message):
    """The engine said "scale out of bounds" or "chain index 0", the mockup
    "Given CI= -1", which the caller never gave."""
    c = at_chain_index(he, chain_index)
    with pytest.raises(ValueError, match=message):
        call(he, c)
    assert_unchanged(he, c, [0.3, -0.2, 0.5], "[3/16]", chain_index)


DEEP_ENOUGH = [
    ("sign", lambda he, c: fe(he).sign_in_place(c, 1, 1), 6),
    ("sign, bound 2", lambda he, c: fe(he).sign_in_place(c, 2, 1, 2.0, True), 10),
    ("compare, bound 2", lambda he, c: fe(he).compare(c, c, 1, 1, 2.0), 7),
    ("pow 5", lambda he, c: fe(he).pow_in_place(c, 5), 3),
    ("square", lambda he, c: c.square(), 1),
    ("square raw", lambda he, c: c.square_raw(), 0),
    ("multiply scalar 7", lambda he, c: c.multiply_scalar(7), 0),
]


@pytest.mark.parametrize("name, call, chain_index", DEEP_ENOUGH,
                         ids=[c[0] for c in DEEP_ENOUGH])
def test_exactly_deep_enough_still_works(he, name, call, chain_index):
    if name == "square raw" and not isinstance(he, vm.MockupContext):
        pytest.skip("SEAL's raw square at chain index 0 exceeds the modulus")
    c = at_chain_index(he, chain_index)
    call(he, c)


# ----- The inverse: its parameters and its depth -----


def inverse_iteration(x, lower, upper, bits):
    """The iteration in numpy: s (2 - y)(1 + c^2)(1 + c^4)... with bits
    factors, y = s x, c = 1 - y and s = 2 / (lower + upper)."""
    s = 2 / (lower + upper)
    c = 1 - s * x
    product = 1 + c
    for _ in range(bits - 1):
        c = c * c
        product = product * (1 + c)
    return s * product


def inverse_levels(lower, upper, bits, unknown):
    """A scaling by an integer costs no level, except the first one through
    the scalar mask that clears unknown unused slots; a single factor, 2 - y,
    none."""
    integer_scale = (2 / (lower + upper)).is_integer()
    first = 1 if unknown or not integer_scale else 0
    last = 0 if integer_scale else 1
    return first + (bits if bits >= 2 else 0) + last


def inverse_input(he, x, chain_index, unknown):
    tensor = vm.TTEncoder(he).encode_encrypt(shape_of(dim(len(x), 16)), x, chain_index)
    if unknown:
        tensor.add_scalar(0.0)
    return tensor


INVERSES = [
    # lower, upper, bits, unknown unused slots
    (0.5, 5.0, 2, False),     # the least resolution for these bounds
    (0.5, 5.0, 5, True),
    (0.5, 1.5, 3, True),      # scale 1: only the mask costs a level
    (0.25, 0.75, 4, False),   # scale 2: the scalings cost nothing
    (0.5, 1.5, 1, False),     # 2 - x, at chain index 0
    (0.01, 10.0, 9, False),   # the least resolution for bounds far apart
]


@pytest.mark.parametrize("lower, upper, bits, unknown", INVERSES, ids=str)
def test_inverse_is_within_its_bound_of_numpy_at_exactly_its_depth(he, lower, upper, bits,
                                                                    unknown):
    """The bounds (0, 2) gave 0 for 1/2.0, the resolutions 0 and -3 the
    result of 1, and a resolution too deep for the tensor named a chain index
    -1. Now every value, upper bound included, is the iteration's and within
    its relative error bound, q^(2^bits) with q the largest |1 - s x|, of
    numpy's 1/x; a tensor one level short is refused in the caller's terms."""
    fe = vm.TTFunctionEvaluator(he)
    x = np.linspace(lower, upper, 7)
    levels = inverse_levels(lower, upper, bits, unknown)
    result = fe.inverse_positive(inverse_input(he, x, levels, unknown), lower, upper, bits)
    assert result.get_chain_index() == 0
    values = decrypted(he, result)
    rtol = 1e-12 if isinstance(he, vm.MockupContext) else 1e-5
    np.testing.assert_allclose(values, inverse_iteration(x, lower, upper, bits), rtol=rtol)
    bound = np.max(np.abs(1 - 2 / (lower + upper) * x)) ** (2 ** bits)
    assert bound <= 0.5
    assert np.all(np.abs(values * x - 1) <= bound + rtol)
    assert_shape_tells_the_truth(he, result)
    if levels == 0:
        return
    shallow = inverse_input(he, x, levels - 1, unknown)
    with pytest.raises(ValueError) as error:
        fe.inverse_positive(shallow, lower, upper, bits)
    assert str(error.value) == (
        f"TTFunctionEvaluator::inversePositive with bitResolution {bits} needs a tensor at "
        f"chain index {levels} or above; the tensor given is at chain index {levels - 1}")


INVERSE_REFUSED = [
    ("resolution 1 on [0.5, 5]", 0.5, 5.0, 1,
     'the given "bitResolution" 1 leaves a relative error of up to 0.669 on [0.5, 5]; it must '
     'be at least 2 for these bounds.'),
    ("default resolution on [0.01, 10]", 0.01, 10.0, 5,
     'the given "bitResolution" 5 leaves a relative error of up to 0.938 on [0.01, 10]; it must '
     'be at least 9 for these bounds.'),
    ("resolution 0", 0.5, 5.0, 0,
     '"bitResolution" must be at least 1, the number of factors of the iteration, while the '
     'given "bitResolution" is 0.'),
    ("resolution -3", 0.5, 5.0, -3,
     '"bitResolution" must be at least 1, the number of factors of the iteration, while the '
     'given "bitResolution" is -3.'),
    ("lower bound 0", 0.0, 2.0, 8,
     '"lowerBound" must be strictly positive: 1/x grows without bound near 0, where no '
     'resolution approximates it.'),
    ("upper bound 1.7e308", 0.5, 1.7e308, 5,
     'the bounds [0.5, 1.7e+308] cannot be scaled around 1: 2 / ("lowerBound" + "upperBound") '
     'overflows or underflows double precision.'),
    ("sum of the bounds overflows", 1e308, 1.5e308, 5,
     'the bounds [1e+308, 1.5e+308] cannot be scaled around 1: 2 / ("lowerBound" + '
     '"upperBound") overflows or underflows double precision.'),
    ("upper bound scaled onto 2", 1e-17, 2.0, 60,
     'the bounds [1e-17, 2] are too far apart: scaled around 1, "lowerBound" is 0 in double '
     'precision, where no resolution approximates 1/x.'),
]


@pytest.mark.parametrize("level", ["tile", "tensor"])
@pytest.mark.parametrize("name, lower, upper, bits, text", INVERSE_REFUSED,
                         ids=[c[0] for c in INVERSE_REFUSED])
def test_inverse_refuses_what_gives_no_result(he, level, name, lower, upper, bits, text):
    """Each of these returned values off by up to 1.67 (the upper bound's
    inverse 0 for the bounds (0, 2)) with no error."""
    c = inverse_input(he, np.array([0.6, 1.0, 4.5]), DEEP, False)
    with pytest.raises(ValueError) as error:
        if level == "tile":
            vm.FunctionEvaluator(he).inverse_positive(c.get_tile_by_flat_index(0), lower, upper,
                                                      bits)
        else:
            vm.TTFunctionEvaluator(he).inverse_positive(c, lower, upper, bits)
    assert str(error.value) == "FunctionEvaluator::inversePositive() failed: " + text
    assert_unchanged(he, c, [0.6, 1.0, 4.5], "[3/16]", DEEP)
