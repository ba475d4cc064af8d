"""Objects made from a context, or taken out of lists and batches, keep that
context object alive."""

import gc
import weakref

import numpy as np
import pytest

import _pyvostrinelite_cppwrappers as vm
from multi_party import party_context


def round_one(he):
    out = vm.ProtocolMessageVector()
    vm.InitProtocol(he).execute_next_round(out, vm.ProtocolMessageVector())
    return out


def data_with_one_item(he):
    batch = vm.EncryptedBatch(he)
    batch.add_item(vm.TTEncoder(he).encode_encrypt(vm.TTShape(np.array([16], np.int32)),
                                                   np.ones(3)))
    data = vm.EncryptedData(he)
    data.add_batch(batch)
    return data


@pytest.mark.parametrize(
    "make",
    [
        vm.InitProtocol,
        vm.DecryptProtocol,
        vm.ProtocolMessage,
        vm.AesKey,
        vm.EncryptedBatch,
        vm.EncryptedData,
        lambda he: vm.load_encrypted_data(he, vm.EncryptedData(he).save_to_buffer()),
        round_one,
        lambda he: round_one(he).pop(),
        lambda he: round_one(he)[1:],
        lambda he: vm.ProtocolMessageVector(round_one(he)),
        lambda he: data_with_one_item(he).get_batch(0),
        lambda he: data_with_one_item(he).get_batch(0).get_item(0),
    ],
    ids=["init", "decrypt", "message", "aes_key", "batch", "data", "loaded_data",
         "round_output", "popped", "sliced", "copied_list", "get_batch", "get_item"],
)
def test_product_keeps_its_context_alive(make):
    he = party_context(1)
    alive = weakref.ref(he)
    product = make(he)
    del he
    gc.collect()
    assert alive() is not None
    del product
    gc.collect()
    assert alive() is None
