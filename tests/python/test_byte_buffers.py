"""Saving into bytes and loading from any bytes-like object, read in place."""
import numpy as np
import pytest

import _pyvostrinelite_cppwrappers as vm
import _vostrine_test_fixtures as fx

from conftest import make_record
from tile_contexts import make_context

VALUES = [1.5, -2.0, 3.25]


@pytest.fixture(scope="module")
def mockup():
    return make_context("mockup")


@pytest.fixture(scope="module")
def seal():
    return make_context("seal")


def tensor(he):
    return vm.TTEncoder(he).encode_encrypt(vm.TTShape([2, 4]), np.arange(6.0).reshape(2, 3))


def encrypted_data(he):
    data = vm.EncryptedData(he)
    batch = vm.EncryptedBatch(he)
    batch.add_item(tensor(he))
    data.add_batch(batch)
    return data


def keyless(he):
    return vm.load_he_context(he.save_to_buffer())


# Each loader: the saved record of a context, and a function that loads it
# from a buffer and returns what saves the same record again.
LOADERS = {
    "context.load_from_buffer": (
        lambda he: he.save_to_buffer(),
        lambda he, buf: loaded_into(he.clone(), buf)),
    "load_he_context": (
        lambda he: he.save_to_buffer(),
        lambda he, buf: vm.load_he_context(buf)),
    "load_ctile": (
        lambda he: vm.Encoder(he).encode_encrypt(VALUES).save_to_buffer(),
        lambda he, buf: vm.load_ctile(he, buf)),
    "tile.load_from_buffer": (
        lambda he: vm.Encoder(he).encode_encrypt(VALUES).save_to_buffer(),
        lambda he, buf: loaded_into(vm.CTile(he), buf)),
    "tensor.load_from_buffer": (
        lambda he: tensor(he).save_to_buffer(),
        lambda he, buf: loaded_into(vm.CTileTensor(he), buf)),
    "shape.load_from_buffer": (
        lambda he: tensor(he).get_shape().save_to_buffer(),
        lambda he, buf: loaded_into(vm.TTShape([1]), buf)),
    "load_encrypted_data": (
        lambda he: encrypted_data(he).save_to_buffer(),
        lambda he, buf: vm.load_encrypted_data(he, buf)),
}


def loaded_into(target, buf):
    target.load_from_buffer(buf)
    return target


# Each kind of bytes-like object made from the saved bytes.
BUFFER_KINDS = {
    "bytes": bytes,
    "bytearray": bytearray,
    "memoryview": memoryview,
    "offset view": lambda data: memoryview(b"ahead" + data + b"behind")[5:-6],
    "numpy": lambda data: np.frombuffer(data, dtype=np.uint8),
}


@pytest.mark.parametrize("kind", BUFFER_KINDS.values(), ids=BUFFER_KINDS.keys())
@pytest.mark.parametrize("loader", LOADERS.values(), ids=LOADERS.keys())
def test_every_loader_reads_every_bytes_like_object(mockup, loader, kind):
    save, load = loader
    data = save(mockup)
    assert type(data) is bytes
    assert load(mockup, kind(data)).save_to_buffer() == data


@pytest.mark.parametrize("kind", [bytearray, memoryview], ids=["bytearray", "memoryview"])
def test_secret_key_from_bytes_like_objects(seal, kind):
    key = seal.save_secret_key()
    loaded = keyless(seal)
    loaded.load_secret_key(kind(key))
    tile = vm.Encoder(seal).encode_encrypt(VALUES)
    assert np.allclose(vm.Encoder(loaded).decrypt_decode_double(tile)[:3], VALUES, atol=1e-3)


@pytest.mark.parametrize("loader", LOADERS.values(), ids=LOADERS.keys())
def test_the_buffer_is_released_after_a_load_and_after_a_refusal(mockup, loader):
    save, load = loader
    data = save(mockup)
    whole = bytearray(data)
    load(mockup, whole)
    cut = bytearray(data[:len(data) - 1])
    with pytest.raises(RuntimeError):
        load(mockup, cut)
    # A bytearray whose buffer is still held refuses to resize (BufferError).
    whole.extend(b"more")
    cut.extend(b"more")


def test_a_cut_bytearray_leaves_the_context_unloaded(seal):
    data = seal.save_to_buffer()
    he = vm.SealCkksContext()
    for length in (0, 16, len(data) // 2, len(data) - 1):
        with pytest.raises(RuntimeError):
            he.load_from_buffer(bytearray(data[:length]))
    he.load_from_buffer(bytearray(data))
    assert he.get_context_id() == seal.get_context_id()


def test_a_refused_load_keeps_the_receiver(mockup):
    encoder = vm.Encoder(mockup)
    tile = encoder.encode_encrypt(VALUES)
    other = bytearray(encoder.encode_encrypt([9.0, 9.0]).save_to_buffer())
    for cut in (memoryview(other)[:-1], other[:len(other) // 2]):
        with pytest.raises(RuntimeError):
            tile.load_from_buffer(cut)
        assert np.allclose(encoder.decrypt_decode_double(tile)[:3], VALUES)


@pytest.mark.parametrize("argument, error", [
    (memoryview(b"NTSV" * 8)[::2], BufferError),
    ("NTSV", TypeError),
    (None, TypeError),
    ([78, 84, 83, 86], TypeError),
], ids=["strided view", "str", "None", "list"])
def test_objects_that_are_not_contiguous_bytes_are_refused(mockup, argument, error):
    for load in LOADERS.values():
        with pytest.raises(error):
            load[1](mockup, argument)


def test_saved_buffers_equal_the_saved_files(seal, tmp_path):
    context_file = tmp_path / "context.bin"
    assert seal.save_to_file(str(context_file)) == len(seal.save_to_buffer())
    assert context_file.read_bytes() == seal.save_to_buffer()
    # The secret key is compressed: its size is known only once compressed.
    key_file = tmp_path / "secret.bin"
    seal.save_secret_key_to_file(str(key_file))
    assert key_file.read_bytes() == seal.save_secret_key()


# Records above a few MiB are saved twice, first only to learn their size.
LARGE = 5 << 20


@pytest.mark.parametrize("size", [1000, LARGE], ids=["small", "large"])
def test_records_of_any_size_round_trip(size, tmp_path):
    record = make_record(text="t" * size)
    data = record.save_to_buffer()
    path = tmp_path / "record.bin"
    assert record.save_to_file(str(path)) == len(data)
    assert path.read_bytes() == data
    target = fx.Record()
    target.load_from_buffer(memoryview(data))
    assert len(target.text) == size


@pytest.mark.parametrize("step", [1, -1], ids=["grows", "shrinks"])
def test_a_record_whose_size_changes_between_its_writings_is_refused(step):
    with pytest.raises(RuntimeError, match="size changed"):
        fx.ShiftingRecord(LARGE, step).save_to_buffer()
    # A small one is written once.
    assert fx.ShiftingRecord(100, step).save_to_buffer() == b"s" * 100


def test_a_save_that_fails_midway_gives_no_bytes():
    failing = make_record()
    failing.fail_in_body = True
    with pytest.raises(RuntimeError, match="body failed"):
        failing.save_to_buffer()


class FreshBytesHandler:
    """Hands out a new bytes object on every read that nothing else keeps."""

    def __init__(self):
        self.buffers = {}

    def get_buffer_for_read(self, name):
        return bytes(bytearray(self.buffers[name]))

    def on_buffer_write_open(self, name):
        pass

    def on_buffer_write_close(self, name, data):
        self.buffers[name] = data


def test_storage_reads_bytes_that_only_the_stream_holds():
    handler = FreshBytesHandler()
    storage = vm.PythonBackedStorage(handler)
    writer = fx.Record(storage_allowed=True)
    writer.attach_output_storage(storage)
    for value in (4, 9):
        writer.write_batch(value)
    writer.flush_to_storage()
    reader = fx.Record(storage_allowed=True)
    reader.attach_input_storage(storage)
    assert [reader.read_batch(i) for i in range(reader.batches)] == [4, 9]
