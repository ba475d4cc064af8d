import array
import ctypes
import gc
import warnings
import weakref

import numpy as np
import pytest

import _pyvostrinelite_cppwrappers as vm
from tile_contexts import SLOTS, make_context, padded

ATOL = 1e-4


@pytest.fixture
def enc(he):
    return vm.Encoder(he)


@pytest.fixture
def mockup_enc():
    return vm.Encoder(make_context("mockup"))


def decoded(enc, tile):
    return enc.decode_complex(tile) if isinstance(tile, vm.PTile) else enc.decrypt_decode_complex(tile)


# Each call, and the values every slot must hold afterwards. A float of any
# kind reaches a floating form: nothing is truncated toward zero.
ENCODE_CASES = [
    ("int", lambda f: f(5), [5] * SLOTS),
    ("bool", lambda f: f(True), [1] * SLOTS),
    ("float", lambda f: f(2.5), [2.5] * SLOTS),
    ("numpy float64", lambda f: f(np.float64(-2.5)), [-2.5] * SLOTS),
    ("numpy float32", lambda f: f(np.float32(2.5)), [2.5] * SLOTS),
    ("complex", lambda f: f(1 + 2j), [1 + 2j] * SLOTS),
    ("numpy complex64", lambda f: f(np.complex64(1 - 1j)), [1 - 1j] * SLOTS),
    ("real complex", lambda f: f(np.complex64(1.5)), [1.5] * SLOTS),
    ("int list", lambda f: f([1, 2, 3]), padded([1, 2, 3])),
    ("mixed list", lambda f: f([1, 2.5]), padded([1, 2.5])),
    ("complex list", lambda f: f([1, 2j]), padded([1, 2j])),
    ("tuple", lambda f: f((1.5, -1.5)), padded([1.5, -1.5])),
    ("int64 array", lambda f: f(np.array([4, 5])), padded([4, 5])),
    ("float32 array", lambda f: f(np.array([1.5, 2.5], dtype=np.float32)), padded([1.5, 2.5])),
    ("one float32", lambda f: f(np.array([1.5], dtype=np.float32)), padded([1.5])),
    ("one complex64", lambda f: f(np.array([1j], dtype=np.complex64)), padded([1j])),
    ("one int8", lambda f: f(np.array([3], dtype=np.int8)), padded([3])),
    ("0-d float32", lambda f: f(np.array(1.5, dtype=np.float32)), [1.5] * SLOTS),
    ("float64 array", lambda f: f(np.array([0.25, -0.75])), padded([0.25, -0.75])),
    ("complex array", lambda f: f(np.array([1j, 2])), padded([1j, 2])),
    ("complex64 array", lambda f: f(np.array([1j, 2], dtype=np.complex64)), padded([1j, 2])),
    ("list of complex64", lambda f: f([np.complex64(2), np.complex64(1j)]), padded([2, 1j])),
    ("full list", lambda f: f(list(range(SLOTS))), list(range(SLOTS))),
    ("empty list", lambda f: f([]), [0] * SLOTS),
]


@pytest.mark.parametrize("method", ["encode", "encode_encrypt"])
@pytest.mark.parametrize("case,call,expected", ENCODE_CASES, ids=[c[0] for c in ENCODE_CASES])
def test_encode_overloads(enc, method, case, call, expected):
    tile = call(getattr(enc, method))
    assert type(tile) is (vm.PTile if method == "encode" else vm.CTile)
    np.testing.assert_allclose(decoded(enc, tile), expected, atol=ATOL)


def test_list_keywords(enc):
    # The list-of-int form of encode is named val, the other list forms vals.
    for tile in (enc.encode(val=[1, 2, 3]), enc.encode(vals=[1, 2, 3]), enc.encode_encrypt(vals=[1, 2, 3])):
        np.testing.assert_allclose(decoded(enc, tile), padded([1, 2, 3]), atol=ATOL)
    with pytest.raises(TypeError):
        enc.encode_encrypt(val=[1, 2, 3])


@pytest.mark.parametrize("method", ["encode", "encode_encrypt"])
@pytest.mark.parametrize("bad", ["12", b"12", None, {1: 2}, ["a"], [[1, 2]], np.zeros((2, 2))])
def test_encode_refuses_other_arguments(enc, method, bad):
    with pytest.raises(TypeError):
        getattr(enc, method)(bad)


# Built-in buffers of every array.array typecode and memoryview format, the
# signed ones holding negative numbers and the unsigned ones their largest.
def _typecode_values(code):
    if code == "u":
        return "01234567"
    if code in "fd":
        return [0.5, -1.25, 2, 3, 4, 5, 6, 7.75]
    if code in "bhilq":
        return [-1, -2, 2, 3, 4, 5, 6, 7]
    return [2 ** (8 * array.array(code).itemsize) - 1, 1, 2, 3, 4, 5, 6, 7]


BUILTIN_BUFFERS = {
    **{f"array.array {code!r}": array.array(code, _typecode_values(code)) for code in array.typecodes},
    **{f"memoryview {code!r}": memoryview(bytearray(range(0, 128, 2))).cast(code)[:SLOTS]
       for code in "cbB?hHiIlLqQnNfdP"},
    "memoryview of bytes 0 to 7 as bools": memoryview(bytearray(range(SLOTS))).cast("?"),
}

# Arrays of every element type, order and edge value, and built-in buffers.
# Some element types are read in place and others element by element; either
# way they must behave as the sequence of their elements does.
ARRAYS = {
    "float64": np.array([0.5, -1.25, 3.0]),
    "float64, reversed every third": (np.arange(16.0) / 7)[::-3],
    "float32": np.array([1.1, -2.5e-40, 3.5], dtype=np.float32),
    "int8": np.array([-128, 127], dtype=np.int8),
    "uint16": np.array([65535, 0], dtype=np.uint16),
    "int32 extremes": np.array([2**31 - 1, -2**31], dtype=np.int32),
    "uint32 beyond int": np.array([2**31, 1], dtype=np.uint32),
    "int64 beyond int": np.array([1, -2**31 - 1]),
    "int64 beyond 2**53": np.array([2**53 + 1, -(2**62) - 3]),
    "uint64 largest": np.array([2**64 - 1, 5], dtype=np.uint64),
    "complex128": np.array([1 + 2j, -3.5]),
    "complex128, zero imaginary parts": np.array([1.5 + 0j, -0.0j]),
    "complex64": np.array([1 - 1j, 2], dtype=np.complex64),
    "complex64, zero imaginary parts": np.array([1.5, 2], dtype=np.complex64),
    "complex, NaN imaginary part": np.array([complex(1, float("nan"))]),
    "bool": np.array([True, False]),
    "bool, bytes other than 0 and 1": (np.arange(4, dtype=np.uint8) * 40).view(bool),
    "float16": np.array([0.1, 2], dtype=np.float16),
    "big-endian float64": np.array([1.5, -2.5], dtype=">f8"),
    "empty float64": np.zeros(0),
    "empty complex": np.zeros(0, dtype=complex),
    "one more than the slots": np.ones(SLOTS + 1),
    "memoryview of doubles": memoryview(array.array("d", [1.5, -2.5])),
    "memoryview of floats": memoryview(array.array("f", [1.5, 0.1])),
    "array.array of ints": array.array("i", [1, -2]),
    "array.array of unsigned longs": array.array("L", [2**40, 3]),
    "bytearray": bytearray([1, 2, 255]),
    **BUILTIN_BUFFERS,
}


def encoded(enc, method, values):
    """The decoded slots of the tile encoded from values, or the type of what
    the encoding raised."""
    try:
        tile = getattr(enc, method)(values)
    except Exception as error:  # the type is compared
        return type(error)
    return decoded(enc, tile)


# numpy warns that bool scalars will stop being integers.
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("method", ["encode", "encode_encrypt"])
@pytest.mark.parametrize("values", ARRAYS.values(), ids=ARRAYS.keys())
def test_array_encodes_as_the_sequence_of_its_elements(mockup_enc, method, values):
    from_array = encoded(mockup_enc, method, values)
    from_list = encoded(mockup_enc, method, list(values))
    if isinstance(from_list, type):
        assert from_array is from_list
    else:
        np.testing.assert_array_equal(from_array, from_list)


@pytest.mark.parametrize("method", ["encode", "encode_encrypt"])
def test_encode_too_many_values(kind, method):
    enc = vm.Encoder(make_context(kind))
    values = list(range(SLOTS + 1))
    if kind == "seal":
        with pytest.raises(ValueError, match="^values_size is too large$"):
            getattr(enc, method)(values)
    else:
        with pytest.raises(RuntimeError):
            getattr(enc, method)(values)


@pytest.mark.parametrize("method", ["encode", "encode_encrypt"])
def test_encode_chain_index(he, enc, method):
    top = he.get_top_chain_index()
    f = getattr(enc, method)
    assert f(1.5).get_chain_index() == top
    assert f(1.5, chain_index=-1).get_chain_index() == top
    assert f([1, 2], top).get_chain_index() == top
    tile = f(vals=[1.5, 2.5], chain_index=0)
    assert tile.get_chain_index() == 0
    np.testing.assert_allclose(decoded(enc, tile), padded([1.5, 2.5]), atol=ATOL)
    for bad in (top + 1, -2):
        with pytest.raises(ValueError, match=rf"^Illegal chain index value {bad} where max={top}$"):
            f(1, chain_index=bad)
    with pytest.raises(TypeError):
        f(1, chain_index=1.0)


def test_decoding_dtypes(enc):
    values = [1.4, -2.6, 3.7]
    ptile, ctile = enc.encode(values), enc.encode_encrypt(values)
    for array, dtype in [
        (enc.decode_int(ptile), np.int32),
        (enc.decode_double(ptile), np.float64),
        (enc.decode_complex(ptile), np.complex128),
        (enc.decrypt_decode_int(ctile), np.int32),
        (enc.decrypt_decode_double(ctile), np.float64),
        (enc.decrypt_decode_complex(ctile), np.complex128),
        (enc.decrypt_decode_tile_double(ptile), np.float64),
        (enc.decrypt_decode_tile_double(ctile), np.float64),
    ]:
        assert array.dtype == dtype and array.shape == (SLOTS,)
        if dtype == np.int32:
            # Rounded to the nearest integer.
            assert list(array[:3]) == [1, -3, 4]
        else:
            np.testing.assert_allclose(array, padded(values), atol=ATOL)
    with pytest.raises(TypeError):
        enc.decode_double(ctile)
    with pytest.raises(TypeError):
        enc.decrypt_decode_double(ptile)


def test_encrypt_tile(enc):
    from_plain = enc.encrypt_tile(enc.encode([1, 2]))
    np.testing.assert_allclose(enc.decrypt_decode_double(from_plain), padded([1, 2]), atol=ATOL)
    source = enc.encode_encrypt([3, 4])
    copied = enc.encrypt_tile(src=source)
    copied.add_scalar(1)
    np.testing.assert_allclose(enc.decrypt_decode_double(source), padded([3, 4]), atol=ATOL)
    np.testing.assert_allclose(enc.decrypt_decode_double(copied), np.array(padded([3, 4])) + 1, atol=ATOL)
    with pytest.raises(TypeError):
        enc.encrypt_tile(None)


def test_default_scale(kind):
    he = make_context(kind)
    enc = vm.Encoder(he)
    initial = enc.get_default_scale(-1)
    assert initial == (1.0 if kind == "mockup" else pytest.approx(enc.encode(1).get_scale()))
    enc.set_default_scale(scale=16.0)
    assert enc.get_default_scale(chain_index=0) == 16.0
    assert enc.encode([1, 2]).get_scale() == 16.0
    assert vm.Encoder(he).get_default_scale(-1) == initial  # other encoders are untouched
    enc.restore_default_scale()
    assert enc.get_default_scale(-1) == initial
    with pytest.raises(TypeError):
        enc.get_default_scale()


def test_decrypt_added_noise_is_not_supported(enc):
    enc.set_decrypt_added_noise_enabled(False)
    assert enc.get_decrypt_added_noise_enabled() is False
    with pytest.raises(RuntimeError, match="^Enabling decrypt added noise not supported$"):
        enc.set_decrypt_added_noise_enabled(val=True)
    for call in (lambda: enc.set_decrypt_added_noise_precision(10), enc.get_decrypt_added_noise_precision):
        with pytest.raises(RuntimeError, match="^Decrypt added noise precision not supported$"):
            call()


def test_default_device(kind):
    he = make_context(kind)
    enc, other = vm.Encoder(he), vm.Encoder(he)
    assert enc.get_default_device() == (vm.DEVICE_CPU, 0)
    enc.set_default_device(vm.DEVICE_GPU, device_id=0)
    device = enc.get_default_device()
    assert isinstance(device[0], vm.DeviceType) and device == (vm.DEVICE_GPU, 0)
    assert other.get_default_device() == (vm.DEVICE_CPU, 0)
    with pytest.raises(TypeError):
        enc.set_default_device(1)


def test_decrypting_needs_the_secret_key():
    he = make_context("seal")
    public = vm.load_he_context(he.save_to_buffer())
    assert not public.has_secret_key()
    enc = vm.Encoder(public)
    tile = enc.encode_encrypt([1, 2])
    calls = [
        enc.decrypt_decode_double,
        enc.decrypt_decode_int,
        enc.decrypt_decode_complex,
        enc.decrypt_decode_tile_double,
        lambda c: enc.assert_equals(c, "t", np.array([1.0])),
        lambda c: enc.print_error_stats(c, np.zeros(SLOTS)),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match="^This context has no secret key$"):
            call(tile)


# ----- print_error_stats -----


def test_print_error_stats_report(mockup_enc):
    tile = mockup_enc.encode_encrypt([1, 2, 4])
    expected = np.array([1, 2, 3, 0, 0, 0, 0, 1])
    report = mockup_enc.print_error_stats(tile, expected)
    assert report == (
        "Max diff  : expected=3 actual=4 diff=1 diff%=25%\n"
        "Max diff% : expected=1 actual=0 diff=1 diff%=100%\n"
        "Mean diff : diff=0.25 diff%= 15.625\n"
        "STD diff  : diff=0.433013 diff%= 32.9239\n"
    )
    csv = mockup_enc.print_error_stats(actual_c=tile, expected_z=list(expected), as_csv=True)
    assert csv == "1, 0.25, 0.433013"


# The expected values as arrays of other element types and orders, and as
# built-in buffers: some are read in place, and must compare as the list of
# the same values does.
EXPECTED_ARRAYS = {
    "float64": np.linspace(-1, 2.5, SLOTS),
    "float64, every other": np.linspace(-1, 2.5, 2 * SLOTS)[::2],
    "float64 2-d, fortran": np.asfortranarray(np.linspace(-1, 2.5, SLOTS).reshape(2, -1)),
    "float32": np.linspace(-1, 2.5, SLOTS, dtype=np.float32),
    "float32 byte-swapped, every other": np.linspace(-1, 2.5, 2 * SLOTS, dtype=">f4")[::2],
    "int32": np.arange(-3, SLOTS - 3, dtype=np.int32),
    "int64 beyond int": np.arange(SLOTS) + 2**32,
    "uint8": np.arange(SLOTS, dtype=np.uint8) * 30,
    "bool": np.arange(SLOTS) % 3 == 0,
    "bool 2-d, every other column": (np.arange(2 * SLOTS, dtype=np.uint8) * 3).view(bool).reshape(2, -1)[:, ::2],
    "complex128": np.linspace(-1, 2.5, SLOTS) + 0.5j,
    "complex128, zero imaginary parts": np.linspace(-1, 2.5, SLOTS) + 0j,
    "memoryview": memoryview(array.array("d", np.linspace(-1, 2.5, SLOTS))),
    "array.array of ints": array.array("q", range(SLOTS)),
    **BUILTIN_BUFFERS,
}


def as_list(values):
    """The list of the same numbers: numpy's, where numpy reads values."""
    try:
        return np.asarray(values).tolist()
    except ValueError:  # a memoryview format numpy does not read
        return list(values)


def checked(call, capfd):
    """What call returns, or the type of what it raises, and what it prints."""
    try:
        result = call()
    except Exception as error:  # the type is compared
        result = type(error)
    return result, capfd.readouterr().out


@pytest.mark.parametrize("expected", EXPECTED_ARRAYS.values(), ids=EXPECTED_ARRAYS.keys())
def test_checks_read_arrays_as_their_lists(mockup_enc, capfd, expected):
    tile = mockup_enc.encode_encrypt(np.linspace(-1, 2.5, SLOTS))
    listed = as_list(expected)
    assert (checked(lambda: mockup_enc.print_error_stats(tile, expected, True), capfd)
            == checked(lambda: mockup_enc.print_error_stats(tile, listed, True), capfd))
    for eps in (1e9, 1e-3):
        assert (checked(lambda: mockup_enc.assert_equals(tile, "t", expected, eps), capfd)
                == checked(lambda: mockup_enc.assert_equals(tile, "t", listed, eps), capfd))


LIST_FORMS = ("encode", "encode_encrypt")
CHECKS = ("print_error_stats", "assert_equals")
LARGE = [2**64 - 1, 2**63, 2**63 - 1, 2**53 + 1, 3, 4, 5, 6]
BYTES_AS_BOOLS = [0, 1, 1, 1, 1, 1, 1, 1]


def _floats(values):
    return [float(v) for v in values]


def _int_buffer(code):
    """A memoryview of 0..7 in a format numpy does not read."""
    return memoryview(array.array("q", range(SLOTS))).cast("B").cast(code)


# Numbers that a form took other than at their values, each with the forms it
# names and what they must do: take them as the list of the same values (as
# Python floats) or refuse them with TypeError. Integers beyond the int form
# reach the real form; complex numbers, datetimes and text no real form;
# bools are 0 or 1 whatever their byte; the list forms refuse the memoryviews
# whose items Python cannot read.
VALUE_CASES = [
    ("uint64 beyond int64", np.array(LARGE, dtype=np.uint64), ["assert_equals"], _floats(LARGE)),
    ("array.array of uint64", array.array("Q", LARGE), ["assert_equals"], _floats(LARGE)),
    ("memoryview of uint64", memoryview(np.array(LARGE, dtype=np.uint64)), ["assert_equals"], _floats(LARGE)),
    ("int64 beyond int", np.arange(SLOTS) + 2**32, ["assert_equals"], _floats(np.arange(SLOTS) + 2**32)),
    ("list beyond int", [2**40, 1, 2, 3, 4, 5, 6, 7], ["assert_equals"], _floats([2**40, 1, 2, 3, 4, 5, 6, 7])),
    ("object array of numbers", np.array([0.5, 1.5, -2.0, 3.25, 4, 5, 6, 7], dtype=object), ["assert_equals"],
     [0.5, 1.5, -2.0, 3.25, 4.0, 5.0, 6.0, 7.0]),
    ("object array beyond int", np.array([2**70, 1, 2, 3, 4, 5, 6, 7], dtype=object), ["assert_equals"],
     _floats([2**70, 1, 2, 3, 4, 5, 6, 7])),
    ("memoryview 'n'", _int_buffer("n"), CHECKS, _floats(range(SLOTS))),
    ("memoryview 'N'", _int_buffer("N"), CHECKS, _floats(range(SLOTS))),
    ("memoryview 'P'", _int_buffer("P"), CHECKS, _floats(range(SLOTS))),
    ("bools of bytes 0, 40, 80, ...", (np.arange(SLOTS, dtype=np.uint8) * 40).view(bool), CHECKS,
     _floats(BYTES_AS_BOOLS)),
    ("bools of bytes 2", np.frombuffer(b"\x02" * SLOTS, bool), CHECKS, _floats([1] * SLOTS)),
    ("memoryview of bytes 0 to 7 as bools", memoryview(bytearray(range(SLOTS))).cast("?"), CHECKS,
     _floats(BYTES_AS_BOOLS)),
    ("complex128", np.array([1 + 2j, -3.5, 0, 1, 2, 3, 4, 5]), ["print_error_stats"], TypeError),
    ("complex64", np.array([1 + 2j, -3.5, 0, 1, 2, 3, 4, 5], dtype=np.complex64), ["print_error_stats"], TypeError),
    ("big-endian complex128", np.array([1 + 2j, -3.5, 0, 1, 2, 3, 4, 5], dtype=">c16"), ["print_error_stats"],
     TypeError),
    ("0-d complex", np.array(1 + 2j), ["print_error_stats"], TypeError),
    ("datetimes", np.arange(SLOTS).astype("M8[s]"), ["print_error_stats"], TypeError),
    ("timedeltas", np.arange(SLOTS).astype("m8[s]"), ["print_error_stats"], TypeError),
    ("list of datetimes", list(np.arange(SLOTS).astype("M8[s]")), ["print_error_stats"], TypeError),
    ("numbers as text", np.array([str(i) for i in range(SLOTS)]), ["print_error_stats"], TypeError),
    ("memoryview 'Zd'", memoryview(np.array([1 + 2j, 3 - 1j])), LIST_FORMS, TypeError),
    ("memoryview 'Zf'", memoryview(np.array([1 + 2j, 3 - 1j], dtype=np.complex64)), LIST_FORMS, TypeError),
    ("memoryview '<d' of ctypes", memoryview((ctypes.c_double * SLOTS)(*range(SLOTS))), LIST_FORMS, TypeError),
    ("memoryview '<i' of ctypes", memoryview((ctypes.c_int * SLOTS)(*range(SLOTS))), LIST_FORMS, TypeError),
]


def outcome(enc, tile, form, values, capfd):
    """The decoded slots of a list form, or what a check returns and prints
    (with a wide and a tight eps for assert_equals); the type of what
    raised in place of a result."""
    if form in LIST_FORMS:
        result = encoded(enc, form, values)
        return result if isinstance(result, type) else result.tolist()
    if form == "print_error_stats":
        return checked(lambda: enc.print_error_stats(tile, values, True), capfd)
    return [checked(lambda: enc.assert_equals(tile, "t", values, eps), capfd) for eps in (1e9, 1e-3)]


def refused(form):
    """The outcome of a form that raised TypeError."""
    if form in LIST_FORMS:
        return TypeError
    if form == "print_error_stats":
        return TypeError, ""
    return [(TypeError, "")] * 2


@pytest.mark.parametrize(
    "values,form,expected",
    [(values, form, expected) for _, values, forms, expected in VALUE_CASES for form in forms],
    ids=[f"{name}-{form}" for name, _, forms, _ in VALUE_CASES for form in forms],
)
def test_numbers_are_taken_at_their_values(mockup_enc, capfd, values, form, expected):
    tile = mockup_enc.encode_encrypt(list(range(SLOTS)))
    reference = refused(form) if expected is TypeError else outcome(mockup_enc, tile, form, expected, capfd)
    # Whatever numpy warns of, and whether its warnings are errors.
    for action in ("default", "error"):
        with warnings.catch_warnings():
            warnings.simplefilter(action)
            got = outcome(mockup_enc, tile, form, values, capfd)
        assert got == reference


class _NamedLikeArrayArray(list):
    """A list whose items Python reads as 9, named as the array module's type."""

    def __getitem__(self, index):
        return 9


_NamedLikeArrayArray.__name__ = "array.array"


@pytest.mark.parametrize("method", LIST_FORMS)
def test_only_the_array_module_type_reads_as_a_buffer(mockup_enc, method):
    # A class that takes the array module's name is read by its items.
    assert encoded(mockup_enc, method, _NamedLikeArrayArray(range(3))).tolist() == padded([9, 9, 9])


def test_print_error_stats_needs_a_value_per_slot(mockup_enc):
    tile = mockup_enc.encode_encrypt([1, 2])
    for expected in ([1, 2], np.zeros(SLOTS - 1), []):
        with pytest.raises(ValueError):
            mockup_enc.print_error_stats(tile, expected)
    # Extra values are not read.
    assert mockup_enc.print_error_stats(tile, padded([1, 2]) + [99.0], True) == "0, 0, 0"


# ----- assert_equals -----

# The expected values are given in many forms; each reaches an overload that
# keeps them whole, so every case passes with a tight eps.
EQUAL_CASES = [
    ("int32 array", [3, -1], np.array([3, -1], dtype=np.int32)),
    ("int list", [3, -1], [3, -1]),
    ("int64 array", [3, -1], np.array([3, -1])),
    ("float64 array", [1.5, -2.25], np.array([1.5, -2.25])),
    ("float list", [1.5, -2.25], [1.5, -2.25]),
    ("float32 array", [1.5, -2.25], np.array([1.5, -2.25], dtype=np.float32)),
    ("fortran array", [1.5, 2.5, 3.5, 4.5], np.asfortranarray([[1.5, 3.5], [2.5, 4.5]]).T),
    ("complex128 array", [1 + 2j, -1j], np.array([1 + 2j, -1j])),
    ("complex list", [1 + 2j, -1j], [1 + 2j, -1j]),
    ("complex64 array", [1 + 2j, -1j], np.array([1 + 2j, -1j], dtype=np.complex64)),
]


@pytest.mark.parametrize("case,values,expected", EQUAL_CASES, ids=[c[0] for c in EQUAL_CASES])
def test_assert_equals_keeps_expected_values_whole(mockup_enc, capfd, case, values, expected):
    tile = mockup_enc.encode_encrypt(values)
    assert mockup_enc.assert_equals(tile, "t", expected, eps=1e-9) == pytest.approx(0, abs=1e-9)
    assert capfd.readouterr().out == ""


def test_assert_equals_returns_largest_difference(mockup_enc):
    tile = mockup_enc.encode_encrypt([1.0, 2.0, 3.0])
    assert mockup_enc.assert_equals(tile, "t", [1.0, 2.1, 2.95], eps=0.2) == pytest.approx(0.1)
    assert mockup_enc.assert_equals(tile, "t", [1.1, 2.0], eps=0.2, percent=True) == pytest.approx(0.1)
    assert mockup_enc.assert_equals(c=tile, title="t", expected_vals=np.array([], dtype=np.float64)) == 0


@pytest.mark.parametrize(
    "percent,header", [(False, "Error in checking diff:"), (True, "Error in checking relative diff:")]
)
def test_assert_equals_failure_report(mockup_enc, capfd, percent, header):
    tile = mockup_enc.encode_encrypt([1.0, 2.0])
    with pytest.raises(RuntimeError, match="^Assert Equals Failed$"):
        mockup_enc.assert_equals(tile, "my check", [1.0, 2.5], 0.1, percent)
    relative = 0.25
    lines = capfd.readouterr().out.splitlines()
    assert lines[0] == header
    assert lines[1] == (
        "my check, at slot 1, expected value: (2.5,0), actual value: (2,0), diff: (0.5,0), "
        f"relative-diff: {relative}, epsilon: 0.1"
    )


def test_assert_equals_refuses_more_values_than_slots(mockup_enc):
    tile = mockup_enc.encode_encrypt([1.0])
    for expected in (np.zeros(SLOTS + 1, dtype=np.int32), np.zeros(SLOTS + 1), np.zeros(SLOTS + 1, complex)):
        with pytest.raises(RuntimeError, match="^Size of expected values vector is bigger than size of cipher$"):
            mockup_enc.assert_equals(tile, "t", expected)


def test_assert_equals_argument_errors(mockup_enc):
    tile = mockup_enc.encode_encrypt([1.0])
    for args in ((None, "t", [1.0]), (tile, None, [1.0]), (tile, "t", ["a"]), (tile, "t")):
        with pytest.raises(TypeError):
            mockup_enc.assert_equals(*args)


# ----- Lifetimes -----


def test_encoder_and_its_tiles_keep_the_context_alive(kind):
    he = make_context(kind)
    context = weakref.ref(he)
    enc = vm.Encoder(he)
    del he
    gc.collect()
    tile = enc.encode_encrypt([1.5, 2.5])
    plain = enc.encode([1.0])
    del enc
    gc.collect()
    assert context() is not None
    tile.add_plain(plain)
    assert tile.get_he_context() is context()
    np.testing.assert_allclose(vm.Encoder(context()).decrypt_decode_double(tile), padded([2.5, 2.5]), atol=ATOL)
    del tile, plain
    gc.collect()
    assert context() is None


def test_encoder_has_no_constructor_without_context():
    with pytest.raises(TypeError):
        vm.Encoder()
    with pytest.raises(TypeError):
        vm.Encoder(None)
