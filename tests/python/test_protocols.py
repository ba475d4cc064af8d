"""Protocols from Python: four mockup parties run init, then decrypt, with every
message carried as bytes; failures, outputs and lifetimes."""

import gc

import numpy as np
import pytest

import _pyvostrinelite_cppwrappers as vm
from multi_party import (SLOTS, initialized_parties, make_parties, party_context, run_round,
                         run_to_end, start_decrypt)


@pytest.fixture(scope="module")
def parties():
    return initialized_parties()


def party(parties, pid):
    return next(p for p in parties if p.id == pid)


def test_protocol_has_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined!"):
        vm.Protocol()


def test_new_init_protocol():
    he = party_context(1)
    p = vm.InitProtocol(he)
    assert repr(p) == (
        "Protocol:\nCurrent round: 1 out of 6\nProtocol type: INIT\n"
        "Participant roles: KEY-OWNER, INITIATOR\nParticipant ID: 1\n\n")
    assert isinstance(p, vm.Protocol) and isinstance(p, vm.Printable)
    assert p.get_protocol_type() == vm.PROTOCOL_INIT
    assert p.get_roles() == {vm.MP_KEY_OWNER, vm.MP_INITIATOR}
    assert p.get_current_round() == 1 and p.get_total_number_of_rounds() == 6


def test_new_decrypt_protocol():
    p = vm.DecryptProtocol(party_context(1))
    assert p.get_plaintext_aggregator_id() == -1
    assert p.get_protocol_type() == vm.PROTOCOL_DECRYPT
    assert p.get_roles() == {vm.MP_KEY_OWNER, vm.MP_INITIATOR}


def test_init_agrees_on_one_context_id():
    parties = make_parties()
    for p in parties:
        p.protocol = vm.InitProtocol(p.he)
    run_round(parties)
    first = party(parties, 1).outbox
    assert [m.get_destination_role() for m in first] == [vm.MP_KEY_OWNER, vm.MP_AGGREGATOR]
    assert all(m.get_to_be_received_on_round() == 2 for m in first)
    assert all(m.get_source_participant_id() == 1 for m in first)
    assert len(party(parties, 2).outbox) == 0
    run_to_end(parties)
    ids = {p.he.get_context_id() for p in parties}
    assert len(ids) == 1 and all(p.last_result for p in parties)
    assert not parties[0].protocol.needs_another_round()


def test_decrypt_a_tile_outputs_at_the_aggregator_only(parties):
    start_decrypt(parties, 2)
    holder = party(parties, 4)
    holder.protocol.set_input(vm.Encoder(holder.he).encode_encrypt([1.5, -2.0, 3.0]))
    run_to_end(parties)
    for p in parties[:3]:
        out = p.protocol.get_output_vector_double()
        assert out.dtype == np.float64
        expected = np.array([1.5, -2, 3] + [0] * (SLOTS - 3)) if p.id == 2 else np.zeros(0)
        assert out.shape == expected.shape
        np.testing.assert_allclose(out, expected, atol=1e-6)
    with pytest.raises(RuntimeError, match="not initialized with CTileTensor"):
        party(parties, 2).protocol.get_output_double_tensor()


def test_decrypt_a_tile_tensor(parties):
    start_decrypt(parties, 1)
    holder = party(parties, 3)
    values = np.arange(15.0).reshape(3, 5) - 7
    shape = vm.TTShape(np.array([4, 4], np.int32))
    holder.protocol.set_input(vm.TTEncoder(holder.he).encode_encrypt(shape, values))
    run_to_end(parties)
    np.testing.assert_allclose(party(parties, 1).protocol.get_output_double_tensor(), values,
                               atol=1e-6)


def test_round_errors_and_argument_types():
    p = vm.DecryptProtocol(party_context(1))
    out = vm.ProtocolMessageVector([vm.ProtocolMessage(party_context(2))])
    bad = vm.ProtocolMessageVector([vm.ProtocolMessage(party_context(3))])
    with pytest.raises(ValueError, match="The given message is invalid."):
        p.execute_next_round(out, bad)
    assert len(out) == 1 and p.get_current_round() == 1
    with pytest.raises(TypeError):
        p.execute_next_round(out, [])
    with pytest.raises(TypeError):
        p.execute_next_round(out, None)
    with pytest.raises(TypeError):
        p.set_plaintext_aggregator_id(2.5)


def test_input_rules():
    he = party_context(4)
    p = vm.DecryptProtocol(he)
    p.set_input(vm.Encoder(he).encode_encrypt([1.0]))
    with pytest.raises(RuntimeError, match="input is already set"):
        p.set_input(vm.Encoder(he).encode_encrypt([2.0]))
    with pytest.raises(RuntimeError, match="not initialized with CTileTensor"):
        p.get_output_double_tensor()
    with pytest.raises(TypeError):
        p.set_input([1.0])


def test_output_list_is_replaced_by_the_round():
    parties = make_parties()
    for p in parties:
        p.protocol = vm.InitProtocol(p.he)
    stale = party(parties, 2)
    stale.outbox.append(vm.ProtocolMessage(stale.he))
    run_round(parties)
    assert len(stale.outbox) == 0 and len(party(parties, 1).outbox) == 2


def test_protocols_and_messages_keep_their_context_alive():
    p = vm.InitProtocol(party_context(1))
    out = vm.ProtocolMessageVector()
    p.execute_next_round(out, vm.ProtocolMessageVector())
    del p
    gc.collect()
    # The output messages still reach their context.
    assert out[0].get_protocol_type() == vm.PROTOCOL_INIT
    assert "Source ID: 1" in out[0].get_metadata_as_string(False)
    message = vm.ProtocolMessage(party_context(2))
    gc.collect()
    assert len(message.save_to_buffer()) == 55
    popped = out.pop()
    del out
    gc.collect()
    assert popped.get_source_participant_id() == 1


def test_decrypt_encrypted_data_one_array_per_item(parties):
    start_decrypt(parties, 2)
    holder = party(parties, 4)
    enc = vm.TTEncoder(holder.he)
    shape = vm.TTShape(np.array([16], np.int32))
    items = [np.arange(10.0), np.arange(3.0) - 5, np.array([7.0])]
    data = vm.EncryptedData(holder.he)
    for batch_items in (items[:2], items[2:]):
        batch = vm.EncryptedBatch(holder.he)
        for values in batch_items:
            batch.add_item(enc.encode_encrypt(shape, values))
        data.add_batch(batch)
    holder.protocol.set_input(data)
    del data, batch
    gc.collect()
    with pytest.raises(RuntimeError, match="input is already set"):
        holder.protocol.set_input(vm.EncryptedData(holder.he))
    run_to_end(parties)
    out = party(parties, 2).protocol.get_output_vector_double_tensor()
    assert len(out) == 3
    for got, expected in zip(out, items):
        assert got.dtype == np.float64 and got.shape == expected.shape
        np.testing.assert_allclose(got, expected, atol=1e-6)
    with pytest.raises(RuntimeError, match="not initialized with CTile"):
        party(parties, 2).protocol.get_output_vector_double()


def test_empty_input_is_refused():
    he = party_context(4)
    with pytest.raises(ValueError, match="input is empty"):
        vm.DecryptProtocol(he).set_input(vm.EncryptedData(he))
