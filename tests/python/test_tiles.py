import copy
import gc
import weakref

import numpy as np
import pytest

import _pyvostrinelite_cppwrappers as vm
from tile_contexts import SLOTS, make_context, padded

X = [1.0, -2.0, 3.5, 0.25, 4.0, -1.5, 2.0, 0.5]
Y = [0.5, 1.0, -1.0, 2.0, 0.0, 3.0, -0.5, 1.5]
ATOL = 1e-4


@pytest.fixture
def mockup():
    return make_context("mockup")


@pytest.fixture
def seal():
    return make_context("seal")


def encoder_of(he):
    return vm.Encoder(he)


def values_of(tile):
    return vm.Encoder(tile.get_he_context()).decrypt_decode_complex(tile)


def assert_values(tile, expected):
    np.testing.assert_allclose(values_of(tile), padded(expected), atol=ATOL)


# ----- Tile and PTile -----


def test_tile_has_no_constructor():
    with pytest.raises(TypeError, match=r"Tile: No constructor defined!"):
        vm.Tile()


def test_ptile_constructors_choose_context_or_copy(he):
    enc = encoder_of(he)
    src = enc.encode(X)
    for made in (vm.PTile(src), vm.PTile(src=src), copy.copy(src), copy.deepcopy(src)):
        assert type(made) is vm.PTile and made is not src
        made.set_scale(made.get_scale() * 2)
        assert src.get_scale() != made.get_scale()
    assert isinstance(vm.PTile(he), vm.Tile)
    with pytest.raises(TypeError):
        vm.PTile(None)
    with pytest.raises(TypeError):
        src.__deepcopy__([])


def test_ctile_constructors_choose_context_or_copy(he):
    src = encoder_of(he).encode_encrypt(X)
    assert vm.CTile(he).is_empty()
    for made in (vm.CTile(src), vm.CTile(src=src), copy.copy(src), copy.deepcopy(src)):
        assert type(made) is vm.CTile and made is not src
        made.add_scalar(1)
        assert_values(src, X)
        assert_values(made, [x + 1 for x in padded(X)])
    for bad in (lambda: vm.CTile(None), lambda: src.add(None), lambda: src.add_tile(None),
                lambda: src.__deepcopy__(None)):
        with pytest.raises(TypeError):
            bad()


@pytest.mark.parametrize("make", ["ptile", "ctile"])
def test_tile_metadata(he, make):
    enc = encoder_of(he)
    tile = enc.encode(X) if make == "ptile" else enc.encode_encrypt(X)
    top = he.get_top_chain_index()
    assert tile.get_chain_index() == top
    assert tile.slot_count() == SLOTS
    tile.set_scale(3.0)
    assert tile.get_scale() == 3.0
    tile.reduce_chain_index()
    assert tile.get_chain_index() == top - 1
    tile.set_chain_index(0)
    assert tile.get_chain_index() == 0
    if make == "ctile":
        # A ciphertext only goes down the chain; the backends word it differently.
        for refused in (lambda: tile.set_chain_index(top), tile.reduce_chain_index):
            with pytest.raises((RuntimeError, ValueError), match="chain index|CI="):
                refused()
        assert tile.get_chain_index() == 0
    with pytest.raises(TypeError):
        tile.set_chain_index(1.0)


@pytest.mark.parametrize("make", ["ptile", "ctile"])
def test_devices(kind, make):
    he = make_context(kind)
    enc = encoder_of(he)
    tile = enc.encode(X) if make == "ptile" else enc.encode_encrypt(X)
    assert tile.get_current_device() == (vm.DEVICE_CPU, 0)
    tile.to_device(vm.DeviceType.DEVICE_GPU)
    device = tile.get_current_device()
    assert isinstance(device, tuple) and isinstance(device[0], vm.DeviceType)
    # The SEAL CKKS backend stays on the CPU; the mockup remembers the move.
    expected = (vm.DEVICE_GPU, 0) if kind == "mockup" else (vm.DEVICE_CPU, 0)
    assert device == expected
    tile.to_device(type=vm.DEVICE_CPU, device_id=0)
    assert tile.get_current_device() == (vm.DEVICE_CPU, 0)
    with pytest.raises(TypeError):
        tile.to_device(1)


def test_is_all_zeroes_only_on_seal(mockup, seal):
    with pytest.raises(RuntimeError, match="^not implemented$"):
        encoder_of(mockup).encode(0).is_all_zeroes()
    enc = encoder_of(seal)
    assert enc.encode(0).is_all_zeroes()
    assert not enc.encode([0, 1]).is_all_zeroes()


# ----- CTile arithmetic -----

x = np.array(X)
y = np.array(Y)

BINARY_CASES = [
    ("add", lambda a, b: a + b),
    ("add_raw", lambda a, b: a + b),
    ("sub", lambda a, b: a - b),
    ("sub_raw", lambda a, b: a - b),
    ("multiply", lambda a, b: a * b),
    ("multiply_raw", lambda a, b: a * b),
]


@pytest.mark.parametrize("name,expected", BINARY_CASES)
def test_binary_ciphertext_operations(he, name, expected):
    enc = encoder_of(he)
    a, b = enc.encode_encrypt(X), enc.encode_encrypt(Y)
    getattr(a, name)(b)
    assert_values(a, expected(x, y))
    assert_values(b, Y)


@pytest.mark.parametrize(
    "name,plain_name,expected",
    [
        ("add_tile", "add_plain", lambda a, b: a + b),
        ("add_tile_raw", "add_plain_raw", lambda a, b: a + b),
        ("sub_tile", "sub_plain", lambda a, b: a - b),
        ("sub_tile_raw", "sub_plain_raw", lambda a, b: a - b),
        ("multiply_tile", "multiply_plain", lambda a, b: a * b),
        ("multiply_tile_raw", "multiply_plain_raw", lambda a, b: a * b),
    ],
)
def test_tile_operations_dispatch_on_argument_kind(he, name, plain_name, expected):
    enc = encoder_of(he)
    with_plain, with_tile, with_plain_method = (enc.encode_encrypt(X) for _ in range(3))
    getattr(with_plain, name)(enc.encode(Y))
    getattr(with_plain_method, plain_name)(enc.encode(Y))
    getattr(with_tile, name)(enc.encode_encrypt(Y))
    for tile in (with_plain, with_tile, with_plain_method):
        assert_values(tile, expected(x, y))
    assert with_plain.get_chain_index() == with_plain_method.get_chain_index()
    assert with_plain.get_scale() == pytest.approx(with_plain_method.get_scale())


def test_get_forms_leave_operands_unchanged(he):
    enc = encoder_of(he)
    z = [1 + 2j, -1j, 3]
    a, b = enc.encode_encrypt(z), enc.encode_encrypt(Y)
    product = a.get_multiply(b)
    conj = a.get_conjugate()
    assert_values(product, np.array(padded(z)) * y)
    assert_values(conj, np.conj(padded(z)))
    assert_values(a, z)
    assert_values(b, Y)
    a.conjugate()
    assert_values(a, np.conj(padded(z)))
    a.conjugate_raw()
    assert_values(a, z)


@pytest.mark.parametrize(
    "name,expected",
    [
        ("square", lambda v: v * v),
        ("square_raw", lambda v: v * v),
        ("negate", lambda v: -v),
        ("multiply_imaginary_unit", lambda v: v * 1j),
    ],
)
def test_unary_operations(he, name, expected):
    tile = encoder_of(he).encode_encrypt(X)
    getattr(tile, name)()
    assert_values(tile, expected(x))


def test_nullify_imaginary_part(he):
    tile = encoder_of(he).encode_encrypt([1 + 2j, -3 - 1j])
    tile.nullify_imaginary_part()
    assert_values(tile, [1, -3])


SCALAR_CASES = [
    # method, argument, expected factor or addend
    ("multiply_scalar", 3, 3),
    ("multiply_scalar", 2.5, 2.5),
    ("multiply_scalar", np.float64(2.5), 2.5),
    ("multiply_scalar", np.float32(2.5), 2.5),  # never truncated to 2
    ("multiply_scalar", 1 + 2j, 1 + 2j),
    ("multiply_scalar", True, 1),
    ("multiply_scalar", np.int64(-2), -2),
    ("multiply_scalar", 2**31, 2.0**31),
    ("multiply_scalar_raw", 2.5, 2.5),
    ("multiply_scalar_raw", np.float32(-0.5), -0.5),
    ("multiply_scalar_raw", 2j, 2j),
    ("add_scalar", 3, 3),
    ("add_scalar", 2.5, 2.5),
    ("add_scalar", np.float32(2.5), 2.5),
    ("add_scalar", 1 - 1j, 1 - 1j),
    ("add_scalar", True, 1),
    ("add_scalar", 2**31, 2.0**31),
]


@pytest.mark.parametrize("name,scalar,operand", SCALAR_CASES)
def test_scalar_operations_take_every_number_kind(mockup, name, scalar, operand):
    tile = encoder_of(mockup).encode_encrypt(X)
    getattr(tile, name)(scalar=scalar)
    values = np.array(padded(X))
    assert_values(tile, values + operand if name == "add_scalar" else values * operand)


def test_scalar_operations_refuse_other_arguments(mockup):
    tile = encoder_of(mockup).encode_encrypt(X)
    for name in ("add_scalar", "multiply_scalar", "multiply_scalar_raw"):
        for bad in ("2", None, [1]):
            with pytest.raises(TypeError):
                getattr(tile, name)(bad)


@pytest.mark.parametrize("n", [0, 2, -1, 3, SLOTS, SLOTS + 3, -SLOTS - 1])
def test_rotate(he, n):
    tile = encoder_of(he).encode_encrypt(X)
    tile.rotate(n)
    assert_values(tile, np.roll(x, -n))


def test_rotate_refuses_floats_and_large_ints(mockup):
    tile = encoder_of(mockup).encode_encrypt(X)
    for bad in (1.0, 2**31):
        with pytest.raises(TypeError):
            tile.rotate(bad)


def window_sums(values, offsets):
    return sum(np.roll(values, -k) for k in offsets)


@pytest.mark.parametrize(
    "args,offsets",
    [
        ((), range(SLOTS)),
        ((1, SLOTS), range(SLOTS)),
        ((1, 4), range(4)),
        ((2, 8), [0, 2, 4, 6]),
        ((1, 4, True), [0, -1, -2, -3]),
    ],
)
def test_inner_sum(he, args, offsets):
    tile = encoder_of(he).encode_encrypt(X)
    tile.inner_sum(*args)
    assert_values(tile, window_sums(x, offsets))


@pytest.mark.parametrize("rot1,rot2", [(0, 8), (1, 0), (-1, 8)])
def test_inner_sum_refuses_non_positive_offsets(mockup, rot1, rot2):
    tile = encoder_of(mockup).encode_encrypt(X)
    with pytest.raises(ValueError, match=r"^Rotation offsets should be positive\.$"):
        tile.inner_sum(rot1, rot2)


@pytest.mark.parametrize("name", ["sum_exp_by_squaring_left_to_right", "sum_exp_by_squaring_right_to_left"])
@pytest.mark.parametrize("n", [1, 3, 5, SLOTS])
def test_sum_exp_by_squaring(he, name, n):
    tile = encoder_of(he).encode_encrypt(X)
    getattr(tile, name)(n)
    assert_values(tile, window_sums(x, range(n)))


@pytest.mark.parametrize("n", [0, 3, SLOTS])
def test_clear_last_n_slots(he, n):
    tile = encoder_of(he).encode_encrypt(X)
    tile.clear_last_n_slots(n)
    assert_values(tile, [v if i < SLOTS - n else 0 for i, v in enumerate(X)])


def test_clear_last_n_slots_errors(mockup):
    tile = encoder_of(mockup).encode_encrypt(X)
    for n in (-1, SLOTS + 1):
        message = (
            rf"^The number of slots to clear must be in the range \[0, {SLOTS}\], "
            rf"while the given number is {n}$"
        )
        with pytest.raises(ValueError, match=message):
            tile.clear_last_n_slots(n)
    with pytest.raises(TypeError):
        tile.clear_last_n_slots(n=1)
    assert_values(tile, X)


# ----- Chain index and scale -----


def test_seal_chain_index_and_scale_through_multiplication(seal):
    enc = encoder_of(seal)
    top = seal.get_top_chain_index()
    a = enc.encode_encrypt(X)
    scale = a.get_scale()

    raw = vm.CTile(a)
    raw.multiply_raw(a)
    assert raw.get_chain_index() == top
    assert raw.get_scale() == pytest.approx(scale * scale)
    raw.relinearize()
    raw.rescale_raw()
    assert raw.get_chain_index() == top - 1
    assert_values(raw, x * x)

    full = vm.CTile(a)
    full.multiply(a)
    assert full.get_chain_index() == top - 1
    assert_values(full, x * x)

    plain = vm.CTile(a)
    plain.multiply_plain(enc.encode(Y))
    assert plain.get_chain_index() == top - 1
    plain_raw = vm.CTile(a)
    plain_raw.multiply_plain_raw(enc.encode(Y))
    assert plain_raw.get_chain_index() == top
    assert plain_raw.get_scale() == pytest.approx(scale * enc.encode(Y).get_scale())


def test_operands_at_different_chain_indexes(he):
    enc = encoder_of(he)
    high = enc.encode_encrypt(X)
    low = enc.encode_encrypt(Y, chain_index=1)
    high.add(low)
    assert_values(high, x + y)
    assert high.get_chain_index() == 1
    assert low.get_chain_index() == 1
    # A plaintext below the ciphertext is re-encoded, never changed.
    c = enc.encode_encrypt(X)
    p = enc.encode(Y, chain_index=0)
    c.add_plain(p)
    assert_values(c, x + y)
    assert p.get_chain_index() == 0


def test_multiply_by_changing_scale(kind):
    tile = encoder_of(make_context(kind)).encode_encrypt(X)
    scale = tile.get_scale()
    tile.multiply_by_changing_scale(factor=4.0)
    if kind == "seal":  # the mockup multiplies its values instead
        assert tile.get_scale() == pytest.approx(scale / 4.0)
    assert_values(tile, x * 4)
    tile.multiply_by_changing_scale(0.5)
    assert_values(tile, x * 2)


def test_assert_correct_scale(mockup, capfd):
    tile = encoder_of(mockup).encode_encrypt(X)
    tile.assert_correct_scale()  # the mockup's accurate scale is its default scale
    capfd.readouterr()

    tile.set_scale(1.0 + 1e-12)
    tile.assert_correct_scale("near", fix=False)
    assert tile.get_scale() == 1.0 + 1e-12
    out = capfd.readouterr().out
    assert out.startswith("WARNING: near, wrong scale: actual=1")
    assert out.endswith("\n") and " epsilon=1e-20" in out

    tile.assert_correct_scale("near")
    assert tile.get_scale() == 1.0

    with pytest.raises(
        RuntimeError,
        match=r"^ERROR: far, wrong scale: actual=1\.000000 expected=2\.000000 "
        r"diff=1\.000000 epsilon=0\.000000$",
    ):
        tile.assert_correct_scale(message="far", target_scale=2.0)
    assert tile.get_scale() == 1.0
    tile.assert_correct_scale(target_scale=2.0, error_epsilon=1.5, warn_epsilon=2.0)
    assert tile.get_scale() == 2.0


def test_seal_assert_correct_scale_uses_accurate_scale(seal):
    tile = encoder_of(seal).encode_encrypt(X)
    tile.assert_correct_scale()
    assert tile.get_scale() == pytest.approx(seal.get_accurate_scale(tile.get_chain_index()), abs=1e-10)


# ----- Information and failures -----


def test_information_methods(kind):
    he = make_context(kind)
    tile = encoder_of(he).encode_encrypt(X)
    assert tile.get_he_context() is he
    assert not tile.is_empty()
    memory = tile.get_estimated_memory_usage_bytes()
    assert memory > 0 if kind == "seal" else memory == -1
    with pytest.raises(RuntimeError, match="^getSize operation not implemented for this class of ciphertext$"):
        tile.get_size()
    with pytest.raises(RuntimeError, match="^This HE context does not support bootstrap$"):
        tile.bootstrap()
    assert_values(tile, X)
    assert isinstance(repr(tile), str) and tile.to_string(vm.VERBOSITY_LOW)


# ----- Saving and loading -----


@pytest.mark.parametrize("make", ["ptile", "ctile"])
def test_tiles_save_and_load(he, make, tmp_path):
    enc = encoder_of(he)
    tile = enc.encode(X, chain_index=1) if make == "ptile" else enc.encode_encrypt(X, chain_index=1)
    cls = type(tile)
    decode = enc.decode_complex if make == "ptile" else enc.decrypt_decode_complex

    from_buffer = cls(he)
    from_buffer.load_from_buffer(tile.save_to_buffer())
    path = str(tmp_path / "tile.bin")
    written = tile.save_to_file(path)
    from_file = cls(he)
    assert from_file.load_from_file(path) == written
    for loaded in (from_buffer, from_file):
        assert loaded.get_class_name() == cls.__name__
        assert loaded.get_chain_index() == 1
        assert loaded.get_scale() == tile.get_scale()
        np.testing.assert_allclose(decode(loaded), padded(X), atol=ATOL)


def test_ctile_load_refuses_another_context_and_keeps_its_value(mockup):
    other = make_context("mockup")
    saved = encoder_of(other).encode_encrypt(Y).save_to_buffer()
    tile = encoder_of(mockup).encode_encrypt(X)
    with pytest.raises(RuntimeError):
        tile.load_from_buffer(saved)
    with pytest.raises(RuntimeError):
        tile.load_from_buffer(saved[: len(saved) // 2])
    assert_values(tile, X)


# ----- Lifetimes -----

TILE_SOURCES = {
    "ctile": lambda he, enc: vm.CTile(he),
    "ptile": lambda he, enc: vm.PTile(he),
    "encrypted": lambda he, enc: enc.encode_encrypt(X),
    "encoded": lambda he, enc: enc.encode(X),
    "copy": lambda he, enc: vm.CTile(enc.encode_encrypt(X)),
    "pcopy": lambda he, enc: copy.copy(enc.encode(X)),
    "deepcopy": lambda he, enc: copy.deepcopy(enc.encode_encrypt(X)),
    "product": lambda he, enc: enc.encode_encrypt(X).get_multiply(enc.encode_encrypt(Y)),
    "conjugate": lambda he, enc: enc.encode_encrypt(X).get_conjugate(),
    "encrypt_tile": lambda he, enc: enc.encrypt_tile(enc.encode(X)),
}


@pytest.mark.parametrize("source", list(TILE_SOURCES))
def test_tiles_keep_their_context_alive(kind, source):
    he = make_context(kind)
    enc = vm.Encoder(he)
    tile = TILE_SOURCES[source](he, enc)
    context = weakref.ref(he)
    del he, enc
    gc.collect()
    assert context() is not None
    assert tile.slot_count() == SLOTS
    if isinstance(tile, vm.CTile):
        assert tile.get_he_context() is context()
    del tile
    gc.collect()
    assert context() is None
