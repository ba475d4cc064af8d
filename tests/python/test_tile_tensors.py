"""Tile tensors, their encoder and remapping: keywords and overloads, encoding
on the mockup, end-to-end computations on both contexts, views and lifetimes."""

import copy
import gc
import weakref

import numpy as np
import pytest

import _pyvostrinelite_cppwrappers as vm
from tile_contexts import KINDS, make_context

SLOTS = 16
DEPTH = 6

M = np.arange(1.0, 17.0).reshape(4, 4)
V = np.array([[1.0, 0.0, 2.0, 1.0]])
MV = np.array([[11.0], [27.0], [43.0], [59.0]])


@pytest.fixture(params=KINDS)
def kind(request):
    return request.param


@pytest.fixture
def he(kind):
    return make_context(kind, slots=SLOTS, depth=DEPTH)


@pytest.fixture
def mockup():
    return make_context("mockup", slots=SLOTS, depth=DEPTH)


def tolerance(he):
    # The mockup computes in the clear: its results are exact.
    return 0.0 if isinstance(he, vm.MockupContext) else 1e-3


def shape_of(tile_sizes, original_sizes=None):
    shape = vm.TTShape(np.array(tile_sizes, np.int32))
    if original_sizes is not None:
        shape.set_original_sizes(original_sizes)
    return shape


def encrypted(he, tile_sizes, values):
    return vm.TTEncoder(he).encode_encrypt(shape_of(tile_sizes), np.asarray(values, float))


def decrypted(tensor_or_tile, he=None):
    if isinstance(tensor_or_tile, vm.CTile):
        return vm.Encoder(tensor_or_tile.get_he_context()).decrypt_decode_double(tensor_or_tile)
    return vm.TTEncoder(he).decrypt_decode_double(tensor_or_tile)


def churn(he):
    """Allocates and frees tiles so that freed memory would be overwritten."""
    enc = vm.Encoder(he)
    return [enc.encode_encrypt(np.full(SLOTS, 99.0)) for _ in range(30)]


# ----- Classes without constructors, keywords, overloads -----


@pytest.mark.parametrize("cls", ["TileTensor", "TTRemapOps"])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined"):
        getattr(vm, cls)()


def test_tensor_classes():
    assert issubclass(vm.CTileTensor, vm.TileTensor) and issubclass(vm.PTileTensor, vm.TileTensor)
    assert issubclass(vm.TileTensor, vm.Saveable)


KEYWORD_CASES = [
    ("ctor HeContext= s=", lambda he, c: vm.CTileTensor(HeContext=he, s=shape_of([4, 4], [3, 8])),
     True),
    ("ctor he= s=", lambda he, c: vm.CTileTensor(he=he, s=shape_of([4, 4], [3, 8])), False),
    ("ctor he=", lambda he, c: vm.CTileTensor(he=he), True),
    ("ctor src=", lambda he, c: vm.CTileTensor(src=c), True),
    ("multiply_and_sum sum_dim=", lambda he, c: c.get_multiply_and_sum(c, sum_dim=0), True),
    ("multiply_and_sum dim=", lambda he, c: c.get_multiply_and_sum(c, dim=0), False),
    ("plain multiply_and_sum dim=",
     lambda he, c: vm.TTEncoder(he).encode(shape_of([4, 4]), np.ones((3, 8)))
     .get_multiply_and_sum(other=c, dim=0), True),
    ("convolution without biases", lambda he, c: c.get_convolution(c), False),
    ("matrix multiplication other= sum_dim=",
     lambda he, c: c.get_matrix_multiplication(other=c, sum_dim=1), True),
    ("add_scalar keep_unknowns_clear=", lambda he, c: c.add_scalar(scalar=1.0,
                                                                  keep_unknowns_clear=True), True),
    ("get_add_scalar val=", lambda he, c: c.get_add_scalar(val=1.0), True),
    ("get_add_plain plain=",
     lambda he, c: c.get_add_plain(plain=vm.TTEncoder(he).encode(shape_of([4, 4]),
                                                                  np.ones((3, 8)))), True),
    ("get_add_plain other=",
     lambda he, c: c.get_add_plain(other=vm.TTEncoder(he).encode(shape_of([4, 4]),
                                                                  np.ones((3, 8)))), False),
    ("multiply with a plaintext", lambda he, c: c.multiply(
        vm.TTEncoder(he).encode(shape_of([4, 4]), np.ones((3, 8)))), False),
    ("dim given a float", lambda he, c: c.sum_over_dim(1.0), False),
    ("get_slice keywords", lambda he, c: c.get_slice(dim=-1, start_index=0, slice_depth=2), True),
]


@pytest.mark.parametrize("call,ok", [c[1:] for c in KEYWORD_CASES], ids=[c[0] for c in KEYWORD_CASES])
def test_keywords_and_argument_types(mockup, call, ok):
    c = encrypted(mockup, [4, 4], np.arange(24.0).reshape(3, 8))
    if ok:
        call(mockup, c)
    else:
        with pytest.raises(TypeError):
            call(mockup, c)


@pytest.mark.parametrize(
    "scalar,keeps_unknowns",
    [(2, True), (2.0, False), (np.float64(2.0), False), (np.int32(2), True), (2**40, False)],
    ids=["int", "float", "numpy float", "numpy int", "beyond int32"],
)
def test_multiply_scalar_overloads(mockup, scalar, keeps_unknowns):
    c = encrypted(mockup, [4, 4], np.ones((3, 8)))
    c.add_scalar(1.0)
    assert c.get_shape().contains_unknown_unused_slots()
    assert c.multiply_scalar(scalar) is None
    assert c.get_shape().contains_unknown_unused_slots() == keeps_unknowns
    np.testing.assert_array_equal(decrypted(c, mockup), np.full((3, 8), 2.0 * float(scalar)))


def test_add_scalar_unknowns(mockup):
    c = encrypted(mockup, [4, 4], np.ones((3, 8)))
    kept = c.get_add_scalar(1.0)
    c.add_scalar(1.0, keep_unknowns_clear=True)
    assert kept.get_shape().contains_unknown_unused_slots()
    assert not c.get_shape().contains_unknown_unused_slots()
    for t in (kept, c):
        np.testing.assert_array_equal(decrypted(t, mockup), np.full((3, 8), 2.0))


def test_chain_index_overloads(mockup):
    c = encrypted(mockup, [4, 4], np.ones((3, 8)))
    top = c.get_chain_index()
    lower = c.get_set_chain_index(3)
    assert (c.get_chain_index(), lower.get_chain_index()) == (top, 3)
    assert c.set_chain_index(lower) is None and c.get_chain_index() == 3
    assert c.get_set_chain_index(other=lower.get_set_chain_index(1)).get_chain_index() == 1
    c.set_chain_index(chain_index=2)
    assert c.get_chain_index() == 2
    c.reduce_chain_index()
    assert c.get_chain_index() == 1
    with pytest.raises(TypeError):
        c.set_chain_index(2.0)


COPYING = [
    ("get_square", ()), ("get_sum_over_dim", (1,)), ("get_add_scalar", (1.0,)),
    ("get_multiply_scalar", (3.0,)), ("get_pseudo_rotate_along_dim", (0, 1)),
    ("get_rescale", ()), ("get_clear_unknowns", ()), ("get_reduce_chain_index", ()),
    ("get_duplicate_over_dim", (0,)), ("get_slice", (1, 0, 2)),
]


@pytest.mark.parametrize("name,args", COPYING, ids=[c[0] for c in COPYING])
def test_copying_methods_leave_the_receiver(mockup, name, args):
    x = np.arange(8.0).reshape(1, 8)
    c = encrypted(mockup, [4, 4], x)
    assert isinstance(getattr(c, name)(*args), vm.CTileTensor)
    np.testing.assert_array_equal(decrypted(c, mockup), x)
    assert c.get_chain_index() == DEPTH


def test_in_place_methods_return_none(mockup):
    x = np.arange(24.0).reshape(3, 8)
    c = encrypted(mockup, [4, 4], x)
    assert c.square() is None and c.negate() is None
    np.testing.assert_array_equal(decrypted(c, mockup), -x * x)


def test_copies_are_independent(mockup):
    x = np.arange(24.0).reshape(3, 8)
    c = encrypted(mockup, [4, 4], x)
    for made in (vm.CTileTensor(c), copy.copy(c), copy.deepcopy(c)):
        made.add_scalar(1.0)
        np.testing.assert_array_equal(decrypted(c, mockup), x)
    with pytest.raises(TypeError):
        c.__deepcopy__([])


def test_add_dim_places(mockup):
    c = encrypted(mockup, [4, 4], np.ones((3, 8)))
    c.add_dim()
    assert repr(c.get_shape()) == "[3/4, 8/4, 1]"
    c.add_dim(0)
    assert repr(c.get_shape()) == "[1, 3/4, 8/4, 1]"
    assert decrypted(c, mockup).shape == (1, 3, 8, 1)


# ----- The encoder on the mockup -----


@pytest.mark.parametrize("order", ["C", "F"])
def test_encode_encrypt_on_the_mockup(mockup, order):
    x = np.asarray(np.arange(24.0).reshape(3, 8), order=order)
    c = vm.TTEncoder(mockup).encode_encrypt(vm.TTShape([4, 4]), x)
    assert repr(c.get_shape()) == "[3/4, 8/4]"
    assert c.get_num_used_tiles() == 2 and c.get_chain_index() == DEPTH
    out = vm.TTEncoder(mockup).decrypt_decode_double(c)
    assert out.dtype == np.float64 and out.flags.owndata and out.flags.c_contiguous
    np.testing.assert_array_equal(out, x)


def test_generic_packing_on_the_mockup(mockup):
    enc = vm.TTEncoder(mockup)
    c = enc.encode_encrypt_generic_packing(np.zeros((3, 100)))
    assert repr(c.get_shape()) == "[3/2, 100/8]"
    assert (c.get_num_used_tiles(), c.get_chain_index()) == (26, DEPTH)
    config = vm.GenericPackingConfig()
    config.option = vm.GenericPackingOption.SEPARATE_ELEMENTS
    with pytest.raises(RuntimeError, match="must indicate a batch dimension"):
        enc.encode_encrypt_generic_packing(np.zeros((3, 100)), generic_packing_config=config)
    config.batch_dim = 0
    c = enc.encode_encrypt_generic_packing(vals=np.ones((3, 100)), generic_packing_config=config)
    np.testing.assert_array_equal(enc.decrypt_decode_double(c), np.ones((3, 100)))


def test_encode_decode_encrypt_decrypt(mockup):
    enc = vm.TTEncoder(mockup)
    x = np.arange(24.0).reshape(3, 8)
    p = enc.encode(vm.TTShape([4, 4]), x)
    assert p.get_chain_index() == DEPTH
    assert enc.encode(shape=vm.TTShape([4, 4]), vals=x, chain_index=2).get_chain_index() == 2
    np.testing.assert_array_equal(enc.decode_double(p), x)
    c = vm.CTileTensor(mockup)
    assert enc.encrypt(c, p) is None
    back = vm.PTileTensor(mockup)
    assert enc.decrypt(res=back, src=c) is None
    np.testing.assert_array_equal(enc.decode_double(back), x)
    assert enc.assert_equals(c, "x", x) == 0.0
    with pytest.raises(RuntimeError, match="^Assert Equals Failed$"):
        enc.assert_equals(c=c, title="x", expected_vals=x + 1, eps=0.5, percent=False)


def dims_shape(*dims):
    shape = vm.TTShape()
    for dim in dims:
        shape.add_dim(dim)
    return shape


def counting(*sizes):
    """Distinct values, so that an element in the wrong place shows."""
    return np.arange(1.0, 1.0 + np.prod(sizes)).reshape(sizes) * 0.5


# Layouts of 16-slot tiles over arrays whose sizes leave partial tiles, and
# arrays of other orders and element types: what crosses into the tiles
# comes back element by element.
TILE_LAYOUTS = {
    "partial tiles": lambda: (shape_of([4, 4]), counting(67, 131)),
    "3-d": lambda: (shape_of([2, 2, 4]), counting(3, 70, 45)),
    "4-d": lambda: (shape_of([1, 2, 2, 4]), counting(5, 3, 2, 21)),
    "interleaved": lambda: (dims_shape(vm.TTDim(10, 4, is_interleaved=True), vm.TTDim(7, 4)),
                            counting(10, 7)),
    "duplicated": lambda: (dims_shape(vm.TTDim(1, 4, num_duplicated=4), vm.TTDim(9, 4)),
                           counting(1, 9)),
    "fortran input": lambda: (shape_of([4, 4]), np.asfortranarray(counting(67, 131))),
    "strided input": lambda: (shape_of([2, 2, 4]), counting(6, 70, 45)[::2]),
    "int input": lambda: (shape_of([4, 4]), np.arange(67 * 131, dtype=np.int32).reshape(67, 131)),
}


@pytest.mark.parametrize("make", TILE_LAYOUTS.values(), ids=TILE_LAYOUTS.keys())
def test_tile_layouts_round_trip_element_by_element(mockup, capfd, make):
    shape, x = make()
    expected = np.array(x, dtype=np.float64, order="C")
    enc = vm.TTEncoder(mockup)
    c = enc.encode_encrypt(shape, x)
    for out in (enc.decode_double(enc.encode(shape, x)), enc.decrypt_decode_double(c)):
        assert out.dtype == np.float64 and out.flags.owndata and out.flags.c_contiguous
        np.testing.assert_array_equal(out, expected)
    assert enc.assert_equals(c, "x", x) == 0.0
    # A failure names the element's position in the tensor's storage order.
    index = tuple(size // 2 for size in expected.shape)
    changed = expected.copy()
    changed[index] += 1.0
    with pytest.raises(RuntimeError, match="^Assert Equals Failed$"):
        enc.assert_equals(c, "x", changed)
    slot = np.ravel_multi_index(index, expected.shape, order="F")
    assert f"x, at slot {slot}, expected value: " in capfd.readouterr().out


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda e, he: e.encode_encrypt(vm.TTShape(), np.ones(3)), ValueError,
         "Tile Tensor shape must be populated with at least one dimension"),
        (lambda e, he: e.encode_encrypt(vm.TTShape([4, 4]), np.ones(3)), ValueError,
         "Values are of mismatched shape: received "),
        (lambda e, he: e.encode_encrypt(vm.TTShape([4, 4]), np.ones((3, 3)), chain_index=-2),
         ValueError, "Illegal chain index value "),
        (lambda e, he: e.decode_double(vm.PTileTensor(he)), RuntimeError,
         "Tile Tensor has not been encoded yet"),
        (lambda e, he: e.encrypt(vm.CTileTensor(he), vm.PTileTensor(he)), RuntimeError,
         "This tile tensor has not been packed"),
        (lambda e, he: e.encode_encrypt(vm.TTShape([4, 4]), "text"), TypeError, ""),
        (lambda e, he: e.decrypt_decode_double(e.encode(vm.TTShape([16]), np.ones(4))),
         TypeError, ""),
    ],
    ids=["no dims", "order", "chain index", "not encoded", "not packed", "not numbers",
         "plaintext"],
)
def test_encoder_refusals(mockup, call, error, message):
    with pytest.raises(error, match="^" + message):
        call(vm.TTEncoder(mockup), mockup)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "call",
    [
        lambda he, record: vm.TTEncoder(he).encode_encrypt(vm.TTShape([4, 4]), np.ones((3, 3))),
        lambda he, record: vm.TTEncoder(he).encode(vm.TTShape([8]), np.ones(3)),
        lambda he, record: vm.TTEncoder(he).encode_encrypt_generic_packing(np.ones((3, 3))),
        lambda he, record: vm.Encoder(he).encode([1.0, 2.0]),
        lambda he, record: vm.Encoder(he).encode_encrypt(1.5),
        lambda he, record: vm.CTileTensor(he).load_from_buffer(record),
    ],
    ids=["tensor encode encrypt", "tensor encode", "generic packing", "tile encode",
         "tile encode encrypt", "tensor load"],
)
def test_uninitialised_context_is_refused_first(kind, call):
    """Encoding into a context that was never initialised said "Tile Tensor shape
    defines tiles with incompatible number of slots (16 slots, while -1 were
    expected)" or "vector::reserve"."""
    ready = make_context(kind)
    record = vm.TTEncoder(ready).encode_encrypt(
        vm.TTShape([ready.slot_count()]), np.ones(2)).save_to_buffer()
    he = vm.MockupContext() if kind == "mockup" else vm.SealCkksContext()
    with pytest.raises(RuntimeError, match="^HE context has not been initialized yet$"):
        call(he, record)


def test_get_encoder_is_a_new_object_each_call(mockup):
    tt = vm.TTEncoder(he=mockup)
    a, b = tt.get_encoder(), tt.get_encoder()
    assert a is not b and isinstance(a, vm.Encoder)
    a.set_default_scale(a.get_default_scale(0) * 2)
    assert b.get_default_scale(0) != a.get_default_scale(0)
    assert tt.get_encoder().get_default_scale(0) == b.get_default_scale(0)


# ----- PTileTensor -----


def test_unpacked_plain_tensor(mockup):
    p = vm.PTileTensor(mockup)
    with pytest.raises(RuntimeError, match="^This tile tensor has not been packed$"):
        p.get_chain_index()
    assert p.get_estimated_memory_usage_bytes() == -1


def test_plain_tensor_as_receiver(mockup):
    enc = vm.TTEncoder(mockup)
    x, y = np.arange(24.0).reshape(3, 8), np.full((3, 8), 2.0)
    p = enc.encode(vm.TTShape([4, 4]), y)
    c = enc.encode_encrypt(vm.TTShape([4, 4]), x)
    np.testing.assert_array_equal(enc.decrypt_decode_double(p.get_multiply(c)), x * y)
    np.testing.assert_array_equal(enc.decrypt_decode_double(p.get_add(c)), x + y)
    assert p.add_to(c) is None
    np.testing.assert_array_equal(enc.decrypt_decode_double(c), x + y)
    assert p.sub_from(other=c) is None and p.multiply_to(c) is None
    np.testing.assert_array_equal(enc.decrypt_decode_double(c), x * y)
    lower = p.get_set_chain_index(3)
    assert (p.get_chain_index(), lower.get_chain_index()) == (DEPTH, 3)
    p.set_chain_index(lower)
    assert p.get_chain_index() == 3
    p.set_chain_index(chain_index=4)
    assert p.get_reduce_chain_index().get_chain_index() == 3 and p.get_chain_index() == 4
    for made in (vm.PTileTensor(p), copy.copy(p), copy.deepcopy(p)):
        made.reduce_chain_index()
        assert p.get_chain_index() == 4
    with pytest.raises(TypeError):
        p.__deepcopy__(None)


# ----- Shapes that do not fit -----

REFUSAL = "Attempting action with an incompatible shape: "


def tensor_of(he, dims, values, plain=False):
    shape = vm.TTShape()
    for dim in dims:
        shape.add_dim(dim)
    enc = vm.TTEncoder(he)
    values = np.asarray(values, float)
    return enc.encode(shape, values) if plain else enc.encode_encrypt(shape, values)


def test_a_summed_receiver_is_told_how_to_broadcast(mockup, capfd):
    enc = vm.TTEncoder(mockup)
    x = np.arange(16.0).reshape(4, 4)
    c = enc.encode_encrypt(vm.TTShape([4, 4]), x)
    summed = c.get_sum_over_dim(1)
    capfd.readouterr()
    with pytest.raises(ValueError) as refused:
        summed.multiply(c)
    assert str(refused.value) == (
        REFUSAL + "[4/4, 4/4], this shape [4/4, 1?/4]: dimension 1 (1?/4 vs. 4/4) does not fit: "
        "original sizes differ (1 vs 4) and neither is fully duplicated to broadcast; 1?/4 would "
        "broadcast once the unknown values in its unused slots are cleared and it is duplicated "
        "over its tile (clear_unknowns, then duplicate_over_dim)")
    # Standard error keeps its report.
    assert capfd.readouterr().err == (
        "TT shape error:\n" + REFUSAL + "[4/4, 4/4]\nIn this shape: [4/4, 1?/4]\n")
    # The remedy named works.
    summed.clear_unknowns()
    summed.duplicate_over_dim(1)
    summed.multiply(c)
    np.testing.assert_array_equal(enc.decrypt_decode_double(summed),
                                  x.sum(axis=1, keepdims=True) * x)


@pytest.mark.parametrize("operation", [
    "add", "add_raw", "sub", "sub_raw", "multiply", "multiply_raw", "add_plain", "add_plain_raw",
    "sub_plain", "sub_plain_raw", "multiply_plain", "multiply_plain_raw", "get_add", "get_sub",
    "get_multiply", "get_add_plain", "get_multiply_plain", "multiply_and_sum",
    "multiply_plain_and_sum"])
def test_every_binary_operation_says_why(mockup, operation):
    receiver = tensor_of(mockup, [vm.TTDim(4, 4), vm.TTDim(8, 4)], np.ones((4, 8)))
    plain = "plain" in operation
    operand = tensor_of(mockup, [vm.TTDim(4, 2), vm.TTDim(8, 8)], np.ones((4, 8)), plain)
    args = (operand, 1) if operation.endswith("and_sum") else (operand,)
    with pytest.raises(ValueError) as refused:
        getattr(receiver, operation)(*args)
    assert str(refused.value) == (
        REFUSAL + "[4/2, 8/8], this shape [4/4, 8/4]: dimension 0 (4/4 vs. 4/2) does not fit: "
        "tile sizes differ (4 vs 2)")
    assert receiver.get_shape().to_string() == "[4/4, 8/4]"


def interleaved(size, tile_size):
    return vm.TTDim(size, tile_size, is_interleaved=True)


def complex_packed(size, tile_size, num_duplicated=1):
    return vm.TTDim(size, tile_size, num_duplicated, is_complex_packed=True)


SIZES = "original sizes differ (4 vs 1) and neither is fully duplicated to broadcast; "
MISFITS = {
    "order": ([vm.TTDim(16, 16)], (16,), "add", "[16/16], this shape [4/4, 4/4]: the shapes "
              "have 2 and 1 dimensions"),
    "original sizes": ([vm.TTDim(4, 4), vm.TTDim(3, 4)], (4, 3), "add",
                       "[4/4, 3/4], this shape [4/4, 4/4]: dimension 1 (4/4 vs. 3/4) does not "
                       "fit: original sizes differ (4 vs 3) and neither is fully duplicated to "
                       "broadcast"),
    "not duplicated": ([vm.TTDim(4, 4), vm.TTDim(1, 4)], (4, 1), "multiply",
                       "[4/4, 1/4], this shape [4/4, 4/4]: dimension 1 (4/4 vs. 1/4) does not "
                       "fit: " + SIZES + "1/4 would broadcast once duplicated over its tile "
                       "(duplicate_over_dim)"),
    "duplicated in part": ([vm.TTDim(4, 4), vm.TTDim(1, 4, 2)], (4, 1), "add",
                           "[4/4, *2/4], this shape [4/4, 4/4]: dimension 1 (4/4 vs. *2/4) does "
                           "not fit: " + SIZES + "*2/4 is duplicated over 2 of its 4 slots, and "
                           "only a dimension duplicated over its whole tile broadcasts"),
    "interleaving": ([vm.TTDim(4, 4), interleaved(4, 4)], (4, 4), "add",
                     "[4/4, 4~/4], this shape [4/4, 4/4]: dimension 1 (4/4 vs. 4~/4) does not "
                     "fit: 4~/4 is interleaved and 4/4 is not"),
    "complex addition": ([vm.TTDim(4, 4), complex_packed(4, 4)], (4, 4), "add",
                         "[4/4, 4(c)/4], this shape [4/4, 4/4]: dimension 1 (4/4 vs. 4(c)/4) "
                         "does not fit: only 4(c)/4 is complex packed, and an addition needs both "
                         "sides complex packed"),
    "complex product": ([vm.TTDim(4, 4), complex_packed(4, 4)], (4, 4), "multiply",
                        "[4/4, 4(c)/4], this shape [4/4, 4/4]: dimension 1 (4/4 vs. 4(c)/4) does "
                        "not fit: 4/4 is not fully duplicated, and only a broadcast real value "
                        "multiplies the complex-packed 4(c)/4"),
}


@pytest.mark.parametrize("dims,sizes,operation,why", MISFITS.values(), ids=MISFITS.keys())
def test_refused_shapes_say_why(mockup, dims, sizes, operation, why):
    x = np.arange(16.0).reshape(4, 4)
    receiver = tensor_of(mockup, [vm.TTDim(4, 4), vm.TTDim(4, 4)], x)
    operand = tensor_of(mockup, dims, np.ones(sizes))
    for plain in (False, True):
        refused_operand = tensor_of(mockup, dims, np.ones(sizes), plain) if plain else operand
        method = operation + ("_plain" if plain else "")
        with pytest.raises(ValueError) as refused:
            getattr(receiver, method)(refused_operand)
        assert str(refused.value) == REFUSAL + why
    np.testing.assert_array_equal(vm.TTEncoder(mockup).decrypt_decode_double(receiver), x)


# ----- End to end on both contexts -----


def test_matrix_product(he):
    enc = vm.TTEncoder(he)
    v = enc.encode_encrypt(vm.TTShape([4, 4]).get_with_duplicated_dim(0), V)
    for matrix in (enc.encode_encrypt(vm.TTShape([4, 4]), M), enc.encode(vm.TTShape([4, 4]), M)):
        r = v.get_matrix_multiplication(matrix, 1)
        np.testing.assert_allclose(enc.decrypt_decode_double(r), MV, rtol=0, atol=tolerance(he))
        if isinstance(he, vm.MockupContext):
            assert r.get_chain_index() == DEPTH - 1


def test_diagonal_product_refuses_dim_0_complex_packed_in_both(he):
    rows = np.arange(32)
    m = 1 + 0.1 * rows[:, None] + np.arange(5)[None, :]
    v = 1.0 + rows % 3

    def diagonal_product(packed):
        m_shape = vm.TTShape()
        m_shape.add_dim(32, 1 if packed else 2, is_complex_packed=packed)
        m_shape.add_dim(5, 16 if packed else 8)
        m_shape.set_diagonalized(True)
        v_shape = vm.TTShape()
        v_shape.add_dim(32, 16, is_complex_packed=packed)
        enc = vm.TTEncoder(he)
        vector = enc.encode_encrypt(v_shape, v)
        return enc, vector.get_matrix_multiplication(enc.encode(m_shape, m), 0)

    with pytest.raises(ValueError, match="Complex packing of dimension 0 in both matrix and vector"):
        diagonal_product(True)
    enc, r = diagonal_product(False)
    np.testing.assert_allclose(enc.decrypt_decode_double(r), (v @ m)[None, :],
                               rtol=1e-12, atol=tolerance(he))


def test_convolution(he):
    enc = vm.TTEncoder(he)
    image = np.zeros((3, 3, 2))
    for i in range(3):
        for j in range(3):
            image[i, j] = [3 * i + j, 3 * i + j + 0.5]
    c = enc.encode_encrypt(vm.TTShape([1, 1, SLOTS]), image)
    filters = enc.encode_encrypt(vm.TTShape([1, 1, 1, SLOTS]).get_with_duplicated_dim(3),
                                 np.ones((2, 2, 1, 1)))
    r = c.get_convolution(filters, None, 1, 1)
    assert repr(r.get_shape()) == "[1, 4, 2?/16]"
    np.testing.assert_allclose(enc.decrypt_decode_double(r),
                               [[[8, 10], [12, 14], [20, 22], [24, 26]]], rtol=0,
                               atol=tolerance(he))
    r = c.get_convolution(filters=filters, biases=None, stride_rows=2, stride_cols=2)
    np.testing.assert_allclose(enc.decrypt_decode_double(r), [[[8, 10]]], rtol=0,
                               atol=tolerance(he))


def test_sum_rotate_and_slice(he):
    enc = vm.TTEncoder(he)
    x = np.arange(12.0).reshape(3, 4)
    c = enc.encode_encrypt(vm.TTShape([4, 4]), x)
    np.testing.assert_allclose(enc.decrypt_decode_double(c.get_sum_over_dim(1)),
                               x.sum(axis=1, keepdims=True), rtol=0, atol=tolerance(he))
    square = np.arange(16.0).reshape(4, 4)
    rotated = enc.encode_encrypt(vm.TTShape([4, 4]), square).get_pseudo_rotate_along_dim(0, 1, True)
    np.testing.assert_allclose(enc.decrypt_decode_double(rotated), np.roll(square, -1, axis=0),
                               rtol=0, atol=tolerance(he))
    wide = np.arange(24.0).reshape(3, 8)
    sliced = enc.encode_encrypt(vm.TTShape([4, 4]), wide).get_slice(-1, 4, 4)
    np.testing.assert_allclose(enc.decrypt_decode_double(sliced), wide[:, 4:], rtol=0,
                               atol=tolerance(he))


def test_reorder_dims_and_modify_tile_layout(he):
    enc = vm.TTEncoder(he)
    y = enc.encode_encrypt(vm.TTShape([4, 4]), np.array([[1.0], [2.0], [3.0], [4.0]]))
    r = vm.TTRemapOps.get_reorder_dims_and_modify_tile_layout(y, [1, 0], vm.TTShape([4, 4]))
    assert repr(r.get_shape()) == "[*/4, 4/4]"
    np.testing.assert_allclose(enc.decrypt_decode_double(r), [[1, 2, 3, 4]], rtol=0,
                               atol=tolerance(he))
    r = vm.TTRemapOps.get_reorder_dims_and_modify_tile_layout(
        ctt=y, dim_order=(1, 0), new_tile_layout=vm.TTShape([4, 4]), factor=2,
        always_use_permutator=True)
    np.testing.assert_allclose(enc.decrypt_decode_double(r), [[2, 4, 6, 8]], rtol=0,
                               atol=tolerance(he))


@pytest.mark.parametrize(
    "sizes,tiles,dim_order,new_tiles",
    [
        ((4, 16), [4, 16], [1, 0], [16, 4]),
        ((8, 8), [8, 8], [1, 0], [8, 8]),
        ((12, 8), [8, 8], [1, 0], [8, 8]),
        ((4, 4, 4), [4, 4, 4], [1, 2, 0], [4, 4, 4]),
    ],
    ids=["unequal transpose", "square transpose", "two tiles", "three dims"],
)
def test_layout_changes_match_numpy(kind, sizes, tiles, dim_order, new_tiles):
    # Many rotation amounts: the permutator takes baby and giant steps.
    he = make_context(kind, slots=64, depth=2)
    enc = vm.TTEncoder(he)
    x = np.random.default_rng(5).uniform(-1, 1, sizes)
    c = enc.encode_encrypt(vm.TTShape(tiles), x)
    r = vm.TTRemapOps.get_reorder_dims_and_modify_tile_layout(c, dim_order, vm.TTShape(new_tiles))
    assert r.get_chain_index() == 1
    np.testing.assert_allclose(enc.decrypt_decode_double(r), np.transpose(x, dim_order), rtol=0,
                               atol=1e-6 if kind == "seal" else 0)


@pytest.mark.parametrize(
    "dim_order,layout,error",
    [
        ("10", [4, 4], TypeError),
        ([1], [4, 4], RuntimeError),
        ([1, 1], [4, 4], RuntimeError),
        ([1, 0], [2, 4], RuntimeError),
    ],
    ids=["str", "too short", "repeated", "other slot count"],
)
def test_reorder_refusals(mockup, dim_order, layout, error):
    y = encrypted(mockup, [4, 4], np.ones((4, 1)))
    with pytest.raises(error):
        vm.TTRemapOps.get_reorder_dims_and_modify_tile_layout(y, dim_order, vm.TTShape(layout))


def test_save_and_load(he):
    x = np.arange(24.0).reshape(3, 8)
    c = encrypted(he, [4, 4], x)
    loaded = vm.CTileTensor(he)
    loaded.load_from_buffer(c.save_to_buffer())
    assert repr(loaded.get_shape()) == repr(c.get_shape())
    np.testing.assert_allclose(decrypted(loaded, he), x, rtol=0, atol=tolerance(he))


# ----- Scalar operations through a mask -----


# Layouts of 16-slot tiles over arrays whose scalar masks hold one or several
# distinct tiles, and the arrays' sizes.
MASK_LAYOUTS = {
    "complete": lambda: (dims_shape(vm.TTDim(8, 4), vm.TTDim(8, 4)), (8, 8)),
    "partial": lambda: (dims_shape(vm.TTDim(10, 4), vm.TTDim(7, 4)), (10, 7)),
    "interleaved": lambda: (dims_shape(vm.TTDim(10, 4, is_interleaved=True), vm.TTDim(8, 4)),
                            (10, 8)),
    "duplicated": lambda: (dims_shape(vm.TTDim(1, 4, num_duplicated=4), vm.TTDim(9, 4)), (1, 9)),
    "complex-packed": lambda: (dims_shape(vm.TTDim(6, 4),
                                          vm.TTDim(12, 4, is_complex_packed=True)), (6, 12)),
}


def tile_slots(he, tensor):
    """Every slot of every tile, used or not, decrypted."""
    enc = vm.Encoder(he)
    return [enc.decrypt_decode_complex(tensor.get_tile_by_flat_index(i))
            for i in range(tensor.get_num_used_tiles())]


@pytest.mark.parametrize("layout", MASK_LAYOUTS.keys())
def test_scalar_masks_fill_every_slot_of_every_tile(he, layout):
    """Through the mask only the used slots of every tile change: a product
    leaves zeros in the unused ones, as a fresh encryption of the expected
    values holds, and a sum leaves them as they were. A tile given another
    tile's mask shows in its slots."""
    shape, sizes = MASK_LAYOUTS[layout]()
    x = counting(*sizes) / 64
    enc = vm.TTEncoder(he)
    c = enc.encode_encrypt(shape, x)
    # The unused slots become unknown: they hold 0.5.
    c.add_scalar(0.5)

    def fresh(values):
        return tile_slots(he, enc.encode_encrypt(shape, values))

    def added(value):
        r = vm.CTileTensor(c)
        r.add_scalar(value, True)
        return r

    # The unknown slots keep what they hold; the used ones take the value.
    cases = {"add_scalar(v, True)": (added(3.0), [t + m for t, m in zip(
        tile_slots(he, c), fresh(np.full(sizes, 3.0)))])}
    # A product by a real scalar does not reach complex-packed tensors.
    if layout != "complex-packed":
        cases["get_multiply_scalar"] = (c.get_multiply_scalar(3.0),
                                        [3.0 * t for t in fresh(x + 0.5)])
        cases["get_clear_unknowns"] = (c.get_clear_unknowns(), fresh(x + 0.5))
    for name, (result, expected) in cases.items():
        got = tile_slots(he, result)
        assert len(got) == len(expected) > 1, name
        for i, (g, e) in enumerate(zip(got, expected)):
            np.testing.assert_allclose(g, e, rtol=0, atol=max(tolerance(he), 1e-12),
                                       err_msg=f"{name}, tile {i}")


# ----- Views and lifetimes -----


def test_tile_access(mockup):
    c = encrypted(mockup, [4, 4], np.arange(24.0).reshape(3, 8))
    assert isinstance(c.get_tile_at(np.array([0, 1], np.int32)), vm.CTile)
    assert isinstance(c.get_tile_by_flat_index(ind=1), vm.CTile)
    p = vm.TTEncoder(mockup).encode(vm.TTShape([4, 4]), np.ones((3, 8)))
    assert isinstance(p.get_tile_at([[0], [1]]), vm.PTile)
    for bad in (lambda: c.get_tile_at([0, 2]), lambda: c.get_tile_at([0, 0, 0]),
                lambda: c.get_tile_by_flat_index(2), lambda: c.get_tile_by_flat_index(-1),
                lambda: vm.CTileTensor(mockup).get_tile_at(np.array([], np.int32)),
                lambda: vm.PTileTensor(mockup).get_tile_at([])):
        with pytest.raises(ValueError):
            bad()


def test_tile_view_changes_its_tensor(mockup):
    c = encrypted(mockup, [4, 4], np.zeros((3, 8)))
    c.get_tile_by_flat_index(1).add_scalar(5.0)
    expected = np.zeros((3, 8))
    expected[:, 4:] = 5.0
    np.testing.assert_array_equal(decrypted(c, mockup), expected)


IN_PLACE = [
    ("sum_tiles_over_dim", lambda c, he: c.sum_tiles_over_dim(1)),
    ("sum_over_dim", lambda c, he: c.sum_over_dim(1)),
    ("add_dim", lambda c, he: c.add_dim(0)),
    ("square", lambda c, he: c.square()),
    ("multiply_scalar", lambda c, he: c.multiply_scalar(2)),
    ("set_chain_index", lambda c, he: c.set_chain_index(3)),
    ("add_to", lambda c, he: encrypted(he, [4, 4], np.ones((3, 8))).add_to(c)),
    ("encrypt into", lambda c, he: vm.TTEncoder(he).encrypt(
        c, vm.TTEncoder(he).encode(vm.TTShape([4, 4]), np.ones((3, 8))))),
    ("load_from_buffer", lambda c, he: c.load_from_buffer(
        encrypted(he, [4, 4], np.ones((3, 8))).save_to_buffer())),
]


@pytest.mark.parametrize("change", [c[1] for c in IN_PLACE], ids=[c[0] for c in IN_PLACE])
def test_tile_and_dim_views_outlive_in_place_operations(mockup, change):
    x = np.arange(24.0).reshape(3, 8)
    c = encrypted(mockup, [4, 4], x)
    tiles = [c.get_tile_by_flat_index(0), c.get_tile_at([0, 1])]
    before = [decrypted(t) for t in tiles]
    dim = c.get_shape().get_dim(1)
    change(c, mockup)
    junk = churn(mockup)
    for t, values in zip(tiles, before):
        np.testing.assert_array_equal(decrypted(t), values)
    assert repr(dim) == "8/4"
    # The views are copies now: changing them leaves the tensor alone.
    after = decrypted(c, mockup)
    tiles[1].add_scalar(100.0)
    np.testing.assert_array_equal(decrypted(c, mockup), after)
    del junk


PLAIN_IN_PLACE = [
    ("set_chain_index", lambda p, he: p.set_chain_index(3)),
    ("reduce_chain_index", lambda p, he: p.reduce_chain_index()),
    ("decrypt into", lambda p, he: vm.TTEncoder(he).decrypt(p, encrypted(he, [4, 4],
                                                                         np.ones((3, 8))))),
    ("load_from_buffer", lambda p, he: p.load_from_buffer(
        vm.TTEncoder(he).encode(vm.TTShape([4, 4]), np.ones((3, 8))).save_to_buffer())),
]


@pytest.mark.parametrize("change", [c[1] for c in PLAIN_IN_PLACE],
                         ids=[c[0] for c in PLAIN_IN_PLACE])
def test_plain_tile_views_outlive_in_place_operations(mockup, change):
    enc = vm.TTEncoder(mockup)
    p = enc.encode(vm.TTShape([4, 4]), np.arange(24.0).reshape(3, 8))
    view = p.get_tile_by_flat_index(1)
    before = (view.get_chain_index(), repr(view))
    change(p, mockup)
    junk = churn(mockup)
    assert (view.get_chain_index(), repr(view)) == before
    del junk


def test_shape_view_follows_its_tensor_and_refuses_changes(mockup):
    c = encrypted(mockup, [4, 4], np.ones((3, 8)))
    shape = c.get_shape()
    c.add_dim()
    assert repr(shape) == "[3/4, 8/4, 1]"
    for change in (lambda: shape.add_dim(vm.TTDim(1, 1)), lambda: shape.clear_unknowns(),
                   lambda: shape.get_dim(0).set_tile_size(8), lambda: shape.set_original_sizes(
                       [1, 1, 1])):
        with pytest.raises(ValueError, match="cannot be changed through its view"):
            change()
    assert repr(shape) == "[3/4, 8/4, 1]"
    mine = vm.TTShape(shape)
    mine.get_dim(0).set_tile_size(8)
    assert repr(mine) == "[3/8, 8/4, 1]" and repr(c.get_shape()) == "[3/4, 8/4, 1]"


def test_views_keep_their_owner_alive(mockup):
    c = encrypted(mockup, [4, 4], np.arange(24.0).reshape(3, 8))
    owner = weakref.ref(c)
    shape, tile = c.get_shape(), c.get_tile_by_flat_index(1)
    dim = shape.get_dim(0)
    del c
    gc.collect()
    assert owner() is not None
    assert repr(shape) == "[3/4, 8/4]" and repr(dim) == "3/4"
    np.testing.assert_array_equal(decrypted(tile)[:4], [4, 5, 6, 7])
    del shape, tile, dim
    gc.collect()
    assert owner() is None


def test_deleting_the_context_first(kind):
    he = make_context(kind, slots=SLOTS, depth=DEPTH)
    enc = vm.TTEncoder(he)
    x = np.arange(24.0).reshape(3, 8)
    c = enc.encode_encrypt(vm.TTShape([4, 4]), x)
    p = enc.encode(vm.TTShape([4, 4]), x)
    empty = vm.CTileTensor(he)
    products = [c.get_add(c), p.get_multiply(c), copy.copy(c), vm.CTileTensor(c),
                vm.TTRemapOps.get_reorder_dims_and_modify_tile_layout(
                    c.get_sum_over_dim(0), [1, 0], vm.TTShape([4, 4]))]
    tile = c.get_tile_by_flat_index(0)
    context = weakref.ref(he)
    del he, enc
    gc.collect()
    assert context() is not None
    junk = churn(tile.get_he_context())
    again = vm.TTEncoder(tile.get_he_context())
    assert all(np.all(np.isfinite(again.decrypt_decode_double(t))) for t in [c] + products)
    np.testing.assert_allclose(again.decode_double(p), x, atol=1e-3)
    assert repr(empty.get_shape()) == "[]"
    del c, p, empty, products, tile, again, junk
    gc.collect()
    assert context() is None


def test_deleting_a_shape_first(mockup):
    shape = shape_of([4, 4], [3, 8])
    dim = shape.get_dim(0)
    t = vm.CTileTensor(mockup, shape)
    enc = vm.TTEncoder(mockup)
    c = enc.encode_encrypt(shape, np.ones((3, 8)))
    del shape
    gc.collect()
    assert repr(t.get_shape()) == "[3/4, 8/4]" and repr(dim) == "3/4"
    np.testing.assert_array_equal(enc.decrypt_decode_double(c), np.ones((3, 8)))


@pytest.mark.parametrize("sum_dim", [0, 1])
def test_dense_layer_of_weights_of_one_value_a_tile_matches_numpy(he, sum_dim):
    # A dense layer over a batch in the slots, each weight one value repeated
    # over the batch (a constant on SEAL, whose sums of constant products take
    # the engine's matrix product): numpy's values, dims 1 and 0 summed.
    rng = np.random.default_rng(3)
    terms, outputs = 7, 3
    enc = vm.TTEncoder(he)
    batch_shape = vm.TTShape([1, 1, SLOTS])
    inputs = rng.uniform(-1, 1, (1, terms, SLOTS) if sum_dim == 1 else (terms, 1, SLOTS))
    weights = rng.uniform(-1, 1, (outputs, terms, 1) if sum_dim == 1 else (terms, outputs, 1))
    weights[0] = 0.0 if sum_dim == 1 else weights[0]
    x = enc.encode_encrypt(batch_shape, inputs)
    w = enc.encode(batch_shape.get_with_duplicated_dim(2), weights)
    expected = (weights * inputs).sum(axis=sum_dim, keepdims=True)
    for result in (x.get_matrix_multiplication(w, sum_dim), x.get_multiply_plain_and_sum(w, sum_dim)):
        np.testing.assert_allclose(enc.decrypt_decode_double(result), expected, rtol=0,
                                   atol=1e-9 if isinstance(he, vm.MockupContext) else 1e-3)
