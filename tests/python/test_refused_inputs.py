"""What the library refuses: operands of another context, crafted saved objects,
impossible default scales, storage names that would alias other files, and the
messages of corrupt or truncated input."""

import math
import struct

import numpy as np
import pytest

import _pyvostrinelite_cppwrappers as vm
from tile_contexts import SLOTS, make_context, padded

X = [1.0, -2.0, 3.5, 0.25]
Y = [0.5, 1.0, -1.0, 2.0]


def encrypt(he, values):
    return vm.Encoder(he).encode_encrypt(padded(values))


def decrypt(tile):
    return vm.Encoder(tile.get_he_context()).decrypt_decode_double(tile)


# ----- Operands of one context -----


@pytest.fixture(scope="module")
def contexts():
    """Two SEAL contexts of one requirement (different keys) and a mockup."""
    return {"seal": make_context("seal"), "seal2": make_context("seal"),
            "mockup": make_context("mockup")}


OPERATIONS = {
    "add": lambda mine, theirs: mine.add(encrypt(theirs, Y)),
    "sub": lambda mine, theirs: mine.sub(encrypt(theirs, Y)),
    "multiply": lambda mine, theirs: mine.multiply(encrypt(theirs, Y)),
    "multiply_raw": lambda mine, theirs: mine.multiply_raw(encrypt(theirs, Y)),
    "add_plain": lambda mine, theirs: mine.add_plain(vm.Encoder(theirs).encode(padded(Y))),
    "multiply_plain": lambda mine, theirs: mine.multiply_plain(
        vm.Encoder(theirs).encode(padded(Y))),
    "decrypt": lambda mine, theirs: vm.Encoder(theirs).decrypt_decode_double(mine),
    "decrypt_complex": lambda mine, theirs: vm.Encoder(theirs).decrypt_decode_complex(mine),
}


@pytest.mark.parametrize("pair", [("seal", "seal2"), ("seal", "mockup"), ("mockup", "seal")])
@pytest.mark.parametrize("operation", list(OPERATIONS))
def test_operand_of_another_context_is_refused(contexts, pair, operation):
    mine_he, theirs_he = contexts[pair[0]], contexts[pair[1]]
    mine = encrypt(mine_he, X)
    before = decrypt(mine)
    with pytest.raises(ValueError, match="^The operands belong to different HE contexts") as caught:
        OPERATIONS[operation](mine, theirs_he)
    message = str(caught.value)
    assert str(mine_he.get_context_id()) in message
    assert str(theirs_he.get_context_id()) in message
    np.testing.assert_array_equal(decrypt(mine), before)


@pytest.mark.parametrize("kind", ["mockup", "seal"])
def test_a_saved_and_loaded_context_keeps_its_id_and_combines(kind):
    he = make_context(kind)
    loaded = vm.load_he_context(he.save_to_buffer())
    loaded.load_secret_key(he.save_secret_key(False), False)
    assert loaded.get_context_id() == he.get_context_id()
    mine = encrypt(he, X)
    mine.multiply(encrypt(loaded, Y))
    expected = padded([x * y for x, y in zip(X, Y)])
    np.testing.assert_allclose(vm.Encoder(loaded).decrypt_decode_double(mine), expected,
                               atol=1e-4)
    np.testing.assert_allclose(decrypt(mine), expected, atol=1e-4)


# ----- Crafted saved objects -----


def requirement_offset(saved):
    """Where the saved requirement of a make_context() context starts."""
    fields = struct.pack("<5i", SLOTS, 2, 40, 20, 0)
    offset = saved.find(fields)
    assert offset > 0 and saved.find(fields, offset + 1) == -1
    return offset


def with_bytes(saved, offset, replacement):
    return saved[:offset] + replacement + saved[offset + len(replacement):]


def automatic_bootstrapping_only(saved):
    return with_bytes(saved, requirement_offset(saved) + 21, b"\x01")


def negative_depth(saved):
    return with_bytes(saved, requirement_offset(saved) + 4, struct.pack("<i", -1))


def default_scale(value):
    def craft(saved):
        # The default scale is the double in front of the device fields and the requirement.
        return with_bytes(saved, requirement_offset(saved) - 17, struct.pack("<d", value))
    return craft


@pytest.mark.parametrize("craft, message", [
    (automatic_bootstrapping_only, "automatic bootstrapping but is not bootstrappable"),
    (negative_depth, "the multiplication depth -1 is outside the supported range"),
    (default_scale(0.0), "The default scale must be a positive finite number, got 0"),
    (default_scale(math.nan), "The default scale must be a positive finite number, got nan"),
], ids=["automatic-bootstrapping", "negative-depth", "zero-scale", "nan-scale"])
def test_crafted_mockup_context_is_refused_and_left_unloaded(craft, message):
    saved = make_context("mockup").save_to_buffer()
    assert default_scale(1.0)(saved) == saved, "the scale field is where the test expects it"
    crafted = craft(saved)
    with pytest.raises((RuntimeError, ValueError), match=message):
        vm.load_he_context(crafted)
    target = vm.MockupContext()
    with pytest.raises((RuntimeError, ValueError), match=message):
        target.load_from_buffer(crafted)
    target.load_from_buffer(saved)  # still uninitialised, so it can load a sound record
    assert target.get_top_chain_index() == 2


def chain_index_offset(he, make_tile):
    """Where the chain index lies in a saved tile: the first byte that differs
    between the same values saved at two chain indexes."""
    at_two, at_one = make_tile(he, 2).save_to_buffer(), make_tile(he, 1).save_to_buffer()
    return next(i for i, (a, b) in enumerate(zip(at_two, at_one)) if a != b)


TILE_KINDS = {
    "CTile": (lambda he, ci: vm.Encoder(he).encode_encrypt(padded(X), ci), vm.CTile),
    "PTile": (lambda he, ci: vm.Encoder(he).encode(padded(X), ci), vm.PTile),
}


@pytest.mark.parametrize("chain_index", [-1, 3, 1000])
@pytest.mark.parametrize("kind", list(TILE_KINDS))
def test_mockup_tile_with_a_chain_index_outside_the_context_is_refused(kind, chain_index):
    he = make_context("mockup")
    make_tile, tile_class = TILE_KINDS[kind]
    offset = chain_index_offset(he, make_tile)
    crafted = with_bytes(make_tile(he, 2).save_to_buffer(), offset,
                         struct.pack("<i", chain_index))
    target = make_tile(he, 1)
    with pytest.raises(ValueError, match=f"has chain index {chain_index}, outside the context's "
                                         r"range \[0, 2\]"):
        target.load_from_buffer(crafted)
    assert target.get_chain_index() == 1
    assert isinstance(target, tile_class)


@pytest.mark.parametrize("kind, seed_only", [("mockup", False), ("seal", False), ("seal", True)])
def test_refused_debug_secret_keys_leave_both_halves_without_a_key(kind, seed_only):
    h1, h2 = make_context(kind), make_context(kind)
    he = vm.DebugContext(h1, h2)
    key = he.save_secret_key(seed_only)
    first = h1.save_secret_key(seed_only)
    halves = [vm.MockupContext() if kind == "mockup" else vm.SealCkksContext() for _ in range(2)]
    loaded = vm.DebugContext(*halves)
    loaded.load_from_buffer(he.save_to_buffer())
    # The first half's key is sound every time: it must not stay loaded.
    for refused in [first + first, key[:-1]]:
        with pytest.raises(RuntimeError):
            loaded.load_secret_key(refused, seed_only)
        assert not any(half.has_secret_key() for half in halves)
    loaded.load_secret_key(key, seed_only)
    for original, half in zip([h1, h2], halves):
        np.testing.assert_allclose(vm.Encoder(half).decrypt_decode_double(encrypt(original, X)),
                                   padded(X), atol=1e-4)


@pytest.mark.parametrize("count, error, message", [
    (-1, ValueError, "^vector$"),
    (1025, RuntimeError,
     "^Input stream is corrupt: a tile tensor shape of 1025 dims exceeds the maximum of 1024"),
])
def test_tile_tensor_shape_with_an_impossible_dim_count_is_refused(count, error, message):
    shape = vm.TTShape([2])
    crafted = struct.pack("<i", count) + shape.save_to_buffer()[4:]
    with pytest.raises(error, match=message):
        shape.load_from_buffer(crafted)
    assert shape.get_num_dims() == 1


# ----- Default scale -----


@pytest.mark.parametrize("kind", ["mockup", "seal"])
@pytest.mark.parametrize("scale", [0.0, -1.0, math.nan, math.inf])
def test_impossible_default_scale_is_refused(kind, scale):
    he = make_context(kind)
    before = he.get_default_scale()
    with pytest.raises(ValueError, match="^The default scale must be a positive finite number"):
        he.set_default_scale(scale)
    assert he.get_default_scale() == before


# ----- Storage names -----


@pytest.mark.parametrize("name, shown", [("a\0x", r"a\x00x"), ("..\0", r"..\x00"),
                                         (".\0", r".\x00")])
def test_storage_names_with_a_nul_byte_are_refused(tmp_path, name, shown):
    he = make_context("mockup")
    storage = vm.FileStorage(str(tmp_path))
    storage.save(encrypt(he, X), "a")
    expected = f"Illegal buffer name: {shown}: FileStorage doesn't support buffer names with a NUL"
    with pytest.raises(ValueError) as caught:
        storage.load(he, name)
    assert str(caught.value).startswith(expected)
    with pytest.raises(ValueError) as caught:
        storage.save(encrypt(he, Y), name)
    assert str(caught.value).startswith(expected)
    np.testing.assert_allclose(decrypt(storage.load(he, "a")), padded(X))


# ----- Messages of corrupt and truncated input -----


def test_corrupt_class_name_is_escaped_on_standard_error(capfd):
    saved = make_context("mockup").save_to_buffer()
    name = b"HeContext"
    offset = saved.find(name)
    corrupt = with_bytes(saved, offset, b"He\x01\nte\xffxt")
    with pytest.raises(RuntimeError, match="mismatching class name"):
        vm.load_he_context(corrupt)
    assert capfd.readouterr().err == (
        "Loading failed due to a mismatching class name field. Expecting: HeContext. "
        "Received: He\\x01\\x0Ate\\xFFxt.\n")


@pytest.mark.parametrize("kind", ["mockup", "seal"])
def test_truncated_file_names_what_was_being_read(tmp_path, kind):
    he = make_context(kind)
    path = str(tmp_path / "cut")
    saved = he.save_to_buffer()
    cases = [(saved[:6], "the saved-object header"), (saved[:40], "an HE context")]
    if kind == "mockup":
        tile = encrypt(he, X).save_to_buffer()
        cases.append((tile[:-1], "CTile"))
    for cut, subject in cases:
        with open(path, "wb") as out:
            out.write(cut)
        load = (vm.load_he_context_from_file if subject != "CTile"
                else lambda p: vm.load_ctile_from_file(he, p))
        with pytest.raises(RuntimeError,
                           match=f"^Input stream is truncated while reading {subject}: expected"):
            load(path)
