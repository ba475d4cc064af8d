"""AES keys, plain AES blocks, encrypted batches and data, DataPacking."""

import gc

import numpy as np
import pytest

import _pyvostrinelite_cppwrappers as vm
from conftest import RecordingHandler
from tile_contexts import make_context

NS = vm.NumberSize
SG = vm.NumberSigned
blocks_of = vm.prepare_default_plain_blocks_for_aes_encryption


def padded_block(values):
    return [list(values) + [0] * (16 - len(values))]


@pytest.mark.parametrize(
    "inputs, config, expected",
    [
        ([], vm.NumberConfig.bit(), padded_block([])),
        ([np.array([1.0])], vm.NumberConfig.floating_point(NS.SIZE_32_BIT),
         padded_block([0, 0, 128, 63])),
        ([np.array([-2.7])], vm.NumberConfig.integer(NS.SIZE_16_BIT, SG.SIGNED),
         padded_block([254, 255])),
        ([np.array([0.5, -1.0])], vm.NumberConfig.fixed_point(NS.SIZE_8_BIT, SG.SIGNED, 7),
         padded_block([64, 128])),
        ([np.array([[1, 2, 3], [4, 5, 6]])], vm.NumberConfig.integer(NS.SIZE_8_BIT, SG.UNSIGNED),
         padded_block([1, 4, 2, 5, 3, 6])),
        ([[7, 8], np.array([9], np.int32)], vm.NumberConfig.integer(NS.SIZE_8_BIT, SG.UNSIGNED),
         padded_block([7, 8, 9])),
        ([np.array([1.0, 2.0]), np.array([3.0])],
         vm.NumberConfig.integer(NS.SIZE_16_BIT, SG.UNSIGNED), padded_block([1, 0, 2, 0, 3, 0])),
    ],
)
def test_plain_blocks(inputs, config, expected):
    blocks = blocks_of(inputs, config)
    assert blocks == expected
    assert all(type(b) is int for b in blocks[0])


def test_plain_blocks_span_several_blocks():
    blocks = blocks_of([np.arange(20.0)], vm.NumberConfig.integer(NS.SIZE_8_BIT, SG.UNSIGNED))
    assert blocks == [list(range(16)), [16, 17, 18, 19] + [0] * 12]


@pytest.mark.parametrize(
    "inputs, config, error, message",
    [
        ([np.ones(1)], vm.NumberConfig.bit(), RuntimeError,
         "Number config not supported for bytes extraction"),
        ([np.ones(1)], vm.NumberConfig.floating_point(NS.SIZE_16_BIT), RuntimeError,
         "Number config not supported for bytes extraction"),
        ([np.array([300.0])], vm.NumberConfig.integer(NS.SIZE_8_BIT, SG.UNSIGNED), ValueError,
         None),
        ([np.array([np.nan])], vm.NumberConfig.integer(NS.SIZE_8_BIT, SG.SIGNED), ValueError,
         None),
        ("ab", vm.NumberConfig.bit(), TypeError, None),
        (b"ab", vm.NumberConfig.bit(), TypeError, None),
        ([np.ones(1)], None, TypeError, None),
    ],
)
def test_plain_block_refusals(inputs, config, error, message):
    with pytest.raises(error) as err:
        blocks_of(inputs, config)
    if message is not None:
        assert str(err.value) == message


def test_aes_key_refusals():
    he = make_context("mockup", slots=16)
    key = vm.AesKey(he)
    for bad in (bytearray(16), "k" * 16, list(range(16))):
        with pytest.raises(TypeError):
            key.he_encrypt(bad)
    with pytest.raises(RuntimeError) as err:
        key.he_encrypt(bytes(20))
    assert "Unsupported AES key size: 160-bit" in str(err.value)
    with pytest.raises(RuntimeError) as err:
        key.he_encrypt(bytes(16))
    assert "1408" in str(err.value) and "16" in str(err.value)
    with pytest.raises(RuntimeError, match=r"getBootstrappable\(\)"):
        key.he_encrypt(bytes(16), compress=False)


def test_compressed_key_prints_no_key_bit():
    he = make_context("mockup", slots=2048, depth=1)
    texts = []
    for plain in (bytes(16), bytes(range(1, 17))):
        key = vm.AesKey(he)
        key.he_encrypt(plain)
        texts.append(repr(key))
    assert texts[0] == texts[1]
    assert "compressed bits: 128-bit key, 11 round keys" in texts[0]


def test_data_packing_has_no_constructor():
    with pytest.raises(TypeError) as err:
        vm.DataPacking()
    assert str(err.value).endswith(": No constructor defined!")


@pytest.fixture
def he():
    return make_context("mockup")


def tensor(he, values):
    shape = vm.TTShape(np.array([4, 2], np.int32))
    return vm.TTEncoder(he).encode_encrypt(shape, np.asarray(values, float))


def decoded(he, t):
    return vm.TTEncoder(he).decrypt_decode_double(t)


def batch_of(he, *items):
    batch = vm.EncryptedBatch(he)
    for values in items:
        batch.add_item(tensor(he, values))
    return batch


def test_batch_items(he):
    item = tensor(he, [[1, 2], [3, 4]])
    batch = vm.EncryptedBatch(he)
    batch.add_item(item)
    item.add_scalar(10)
    assert batch.get_num_items() == 1
    np.testing.assert_allclose(decoded(he, batch.get_item(0)), [[1, 2], [3, 4]], atol=1e-4)
    # get_item shares the tensor with the batch.
    batch.get_item(0).add_scalar(1)
    np.testing.assert_allclose(decoded(he, batch.get_item(0)), [[2, 3], [4, 5]], atol=1e-4)
    with pytest.raises(IndexError):
        batch.get_item(1)
    with pytest.raises(TypeError):
        batch.get_item(-1)


def test_empty_data_and_wrong_class(he):
    buf = vm.EncryptedData(he).save_to_buffer()
    assert len(buf) == 46
    assert vm.load_encrypted_data(he, buf).get_num_batches() == 0
    with pytest.raises(RuntimeError, match="EncryptedBatch"):
        vm.load_encrypted_data(he, batch_of(he, [[1]]).save_to_buffer())
    assert vm.load_encrypted_data(he, bytearray(buf)).get_num_batches() == 0
    with pytest.raises(TypeError):
        vm.load_encrypted_data(he, buf.decode("latin-1"))


def test_data_round_trip(he):
    data = vm.EncryptedData(he)
    data.add_batch(batch_of(he, [[1, 2]], [[3]]))
    more = vm.EncryptedData(he)
    more.add_batch(batch_of(he, [[4]]))
    data.add_encrypted_data(more)
    loaded = vm.load_encrypted_data(he, data.save_to_buffer())
    assert loaded.get_num_batches() == 2
    assert [loaded.get_batch(i).get_num_items() for i in range(2)] == [2, 1]
    np.testing.assert_allclose(decoded(he, loaded.get_batch(1).get_item(0)), [[4]], atol=1e-4)
    with pytest.raises(RuntimeError, match="i < numBatches"):
        loaded.get_batch(2)


def test_data_through_a_python_storage(he):
    handler = RecordingHandler()
    storage = vm.PythonBackedStorage(handler)
    data = vm.EncryptedData(he)
    data.attach_output_storage(storage)
    for v in range(3):
        data.add_batch(batch_of(he, [[v]]))
    data.flush_to_storage()
    assert [c[1] for c in handler.calls if c[0] == "open"] == [
        "header", "batch-0", "batch-1", "batch-2", "metadata"]
    read = vm.EncryptedData(he)
    read.attach_input_storage(storage)
    assert read.get_num_batches() == 3
    np.testing.assert_allclose(decoded(he, read.get_batch(2).get_item(0)), [[2]], atol=1e-4)


def test_dropping_contexts_and_owners_first_never_crashes():
    he = make_context("mockup")
    data = vm.EncryptedData(he)
    data.add_batch(batch_of(he, [[5, 6]]))
    key = vm.AesKey(he)
    loaded = vm.load_encrypted_data(he, data.save_to_buffer())
    del he
    gc.collect()
    batch = data.get_batch(0)
    del data
    gc.collect()
    item = batch.get_item(0)
    del batch
    gc.collect()
    assert item.get_shape().get_num_dims() == 2
    assert loaded.get_batch(0).get_num_items() == 1
    with pytest.raises(RuntimeError):
        key.he_encrypt(bytes(20))
