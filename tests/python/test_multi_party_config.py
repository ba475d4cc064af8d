"""MultiPartyConfig fields and predicates, MultiPartyRole and ProtocolType."""

import pytest

import _pyvostrinelite_cppwrappers as vm


def test_defaults():
    mp = vm.MultiPartyConfig()
    assert (mp.participant_id, mp.key_owners_ids, mp.initiator_id, mp.aggregator_id) == (
        -1, [], 0, 0)
    assert mp.num_key_owners() == 0
    assert not mp.is_key_owner() and not mp.is_initiator() and not mp.is_aggregator()


def test_key_owners_are_read_as_a_copy():
    mp = vm.MultiPartyConfig()
    mp.key_owners_ids = (1, 2, 2)
    assert mp.num_key_owners() == 3
    owners = mp.key_owners_ids
    assert owners == [1, 2, 2]
    owners.append(5)
    assert mp.key_owners_ids == [1, 2, 2] and mp.num_key_owners() == 3


def test_predicates():
    mp = vm.MultiPartyConfig()
    mp.participant_id = 2
    mp.key_owners_ids = [1, 2]
    assert mp.is_key_owner() and mp.is_id_key_owner(1) and not mp.is_id_key_owner(3)
    assert not mp.is_initiator()
    mp.initiator_id = 2
    mp.aggregator_id = 2
    assert mp.is_initiator() and mp.is_aggregator()


@pytest.mark.parametrize(
    "field, value",
    [("participant_id", 2.5), ("participant_id", 2**40), ("key_owners_ids", "12"),
     ("key_owners_ids", [1, "2"]), ("key_owners_ids", b"\x01"), ("initiator_id", None)],
)
def test_refused_values_leave_the_record_unchanged(field, value):
    mp = vm.MultiPartyConfig()
    mp.key_owners_ids = [7]
    with pytest.raises(TypeError):
        setattr(mp, field, value)
    assert mp.participant_id == -1 and mp.key_owners_ids == [7]


def test_roles():
    assert vm.MP_PLAINTEXT_AGGREGATOR == vm.MultiPartyRole.MP_PLAINTEXT_AGGREGATOR
    assert int(vm.MP_PLAINTEXT_AGGREGATOR) == 4
    assert vm.MultiPartyRole(3) == vm.MP_CIPHERTEXT_HOLDER
    assert [r.name for r in vm.MultiPartyRole.__members__.values()] == [
        "MP_KEY_OWNER", "MP_INITIATOR", "MP_AGGREGATOR", "MP_CIPHERTEXT_HOLDER",
        "MP_PLAINTEXT_AGGREGATOR"]


def test_protocol_type():
    d = vm.PROTOCOL_DECRYPT
    assert d is vm.ProtocolType.PROTOCOL_DECRYPT and vm.PROTOCOL_INIT == 0
    assert str(d) == "ProtocolType.PROTOCOL_DECRYPT"
    assert repr(d) == "<ProtocolType.PROTOCOL_DECRYPT: 1>"
    assert d == 1 and hash(d) == hash(1)
    with pytest.raises(TypeError):
        d < vm.PROTOCOL_INIT  # noqa: B015
