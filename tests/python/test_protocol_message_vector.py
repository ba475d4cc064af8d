"""ProtocolMessageVector: copies in and out, index views against slice copies,
growth rules, and messages carried as bytes."""

import gc

import pytest

import _pyvostrinelite_cppwrappers as vm
from multi_party import party_context


@pytest.fixture(scope="module")
def first_round():
    """The initiator's two round-1 messages (to key owners, to the aggregator)."""
    out = vm.ProtocolMessageVector()
    vm.InitProtocol(party_context(1)).execute_next_round(out, vm.ProtocolMessageVector())
    return out


def roles(messages):
    return [m.get_destination_role() for m in messages]


def test_empty_list_and_empty_message():
    v = vm.ProtocolMessageVector()
    assert repr(v) == "ProtocolMessageVector[]" and not v and len(v) == 0
    for bad in (v.pop, lambda: v.pop(0), lambda: v[0], lambda: v.__delitem__(-1)):
        with pytest.raises(IndexError):
            bad()
    with pytest.raises(TypeError):
        v.append(None)
    empty = vm.ProtocolMessage(party_context(2))
    assert empty.get_class_name() == "ProtocolMessage"
    assert len(empty.save_to_buffer()) == 55


def test_message_travels_as_bytes(first_round):
    sent = first_round[1]
    received = vm.ProtocolMessage(party_context(4))
    received.load_from_buffer(sent.save_to_buffer())
    for getter in ("get_protocol_type", "get_source_participant_id", "get_destination_role",
                   "get_to_be_received_on_round"):
        assert getattr(received, getter)() == getattr(sent, getter)()
    for single_line in (True, False):
        assert (received.get_metadata_as_string(single_line)
                == sent.get_metadata_as_string(single_line))
    with pytest.raises(TypeError):
        sent.get_metadata_as_string("yes")
    with pytest.raises(RuntimeError):
        received.load_from_buffer(b"not a message")


def test_insert_and_pop_rules(first_round):
    to_owners, to_aggregator = first_round[0], first_round[1]
    v = vm.ProtocolMessageVector()
    v.insert(0, to_owners)
    v.insert(1, to_aggregator)  # at the length: appends
    v.insert(-2, to_aggregator)  # minus the length: at the front
    assert roles(v) == [vm.MP_AGGREGATOR, vm.MP_KEY_OWNER, vm.MP_AGGREGATOR]
    with pytest.raises(IndexError):
        v.insert(4, to_owners)
    with pytest.raises(IndexError):
        v.insert(-4, to_owners)
    assert v.pop(-2).get_destination_role() == vm.MP_KEY_OWNER
    assert roles(v) == [vm.MP_AGGREGATOR, vm.MP_AGGREGATOR]


def test_index_views_against_slice_copies(first_round):
    v = vm.ProtocolMessageVector(first_round)
    other = first_round[1].save_to_buffer()
    v[0:1][0].load_from_buffer(other)
    assert roles(v) == [vm.MP_KEY_OWNER, vm.MP_AGGREGATOR]
    v[0].load_from_buffer(other)
    assert roles(v) == [vm.MP_AGGREGATOR, vm.MP_AGGREGATOR]
    # The list is a copy of first_round: the source is unchanged.
    assert roles(first_round) == [vm.MP_KEY_OWNER, vm.MP_AGGREGATOR]
    assert roles(v[::-1]) == roles(v) and len(v[5:]) == 0


def test_views_are_detached_before_the_length_changes(first_round):
    v = vm.ProtocolMessageVector(first_round)
    views = [v[0], v[1]]
    iterated = next(iter(v))
    for change in (lambda: v.append(first_round[0]), lambda: v.pop(0), v.clear):
        change()
        gc.collect()
    # Each view now owns a copy of the message it showed.
    assert roles(views) == [vm.MP_KEY_OWNER, vm.MP_AGGREGATOR]
    assert iterated.get_destination_role() == vm.MP_KEY_OWNER
    v.append(first_round[1])
    views[1].load_from_buffer(first_round[0].save_to_buffer())
    assert roles(v) == [vm.MP_AGGREGATOR] and roles(views) == [vm.MP_KEY_OWNER] * 2


def test_slice_assignment_and_deletion(first_round):
    a, b = first_round[0], first_round[1]
    v = vm.ProtocolMessageVector([a, a, a, a])
    with pytest.raises(RuntimeError) as err:
        v[0:2] = vm.ProtocolMessageVector([b, b, b])
    assert str(err.value) == "Left and right hand size of slice assignment have different sizes!"
    assert roles(v) == [vm.MP_KEY_OWNER] * 4
    v[::2] = vm.ProtocolMessageVector([b, b])
    assert roles(v) == [vm.MP_AGGREGATOR, vm.MP_KEY_OWNER] * 2
    del v[::-2]
    assert roles(v) == [vm.MP_AGGREGATOR] * 2
    with pytest.raises(TypeError):
        v[0:1] = [a]


def test_failed_extend_appends_nothing(first_round):
    v = vm.ProtocolMessageVector([first_round[0]])
    with pytest.raises(RuntimeError):
        v.extend([first_round[0], first_round[1], "not a message"])
    assert len(v) == 1
    with pytest.raises(RuntimeError):
        vm.ProtocolMessageVector([first_round[0], 3])
    v.extend(m for m in first_round)
    v.extend(vm.ProtocolMessageVector(first_round))
    assert len(v) == 5


def test_iterator_class_is_its_own():
    messages = iter(vm.ProtocolMessageVector())
    assert type(messages).__name__ == "iterator"
    assert type(messages) is not type(iter(vm.CTileVector()))
    assert iter(messages) is messages
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(messages)
    assert not hasattr(vm, "iterator")


def test_dropping_the_source_list_or_contexts_never_crashes():
    v = vm.ProtocolMessageVector()
    vm.InitProtocol(party_context(1)).execute_next_round(v, vm.ProtocolMessageVector())
    view = v[0]
    copies = v[:]
    it = iter(v)
    popped = v.pop()
    del v
    gc.collect()
    assert view.get_source_participant_id() == 1
    assert next(it).get_source_participant_id() == 1
    assert popped.get_destination_role() == vm.MP_AGGREGATOR
    del view, it
    gc.collect()
    assert [m.get_to_be_received_on_round() for m in copies] == [2, 2]
    assert repr(copies) == f"ProtocolMessageVector[{copies[0]!r}, {copies[1]!r}]"
