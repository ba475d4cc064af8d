"""Participants of a four-party mockup setting (key owners 1, 2, 3, initiator 1,
aggregator 4) and a driver that runs protocol rounds with every message
carried as bytes."""

import _pyvostrinelite_cppwrappers as vm

IDS = [1, 2, 3, 4]
SLOTS = 16


def party_context(participant_id, key_owners=(1, 2, 3), initiator=1, aggregator=4):
    mp = vm.MultiPartyConfig()
    mp.participant_id = participant_id
    mp.key_owners_ids = list(key_owners)
    mp.initiator_id = initiator
    mp.aggregator_id = aggregator
    req = vm.HeConfigRequirement.insecure(num_slots=SLOTS, multiplication_depth=4)
    req.set_multi_party_config(mp)
    he = vm.MockupContext()
    he.init(req)
    return he


class Party:
    def __init__(self, participant_id):
        self.id = participant_id
        self.he = party_context(participant_id)
        self.protocol = None
        self.inbox = vm.ProtocolMessageVector()
        self.outbox = vm.ProtocolMessageVector()
        self.last_result = False


def make_parties(ids=IDS):
    return [Party(i) for i in ids]


def run_round(parties):
    """Runs the current round on every party, then hands each output, saved by
    its sender and loaded on the receiver's context, to every other party that
    holds its destination role."""
    for p in parties:
        p.last_result = p.protocol.execute_next_round(p.outbox, p.inbox)
        p.inbox = vm.ProtocolMessageVector()
    for sender in parties:
        for message in sender.outbox:
            buf = message.save_to_buffer()
            for receiver in parties:
                if receiver is not sender and receiver.protocol.is_role(
                    message.get_destination_role()
                ):
                    received = vm.ProtocolMessage(receiver.he)
                    received.load_from_buffer(buf)
                    receiver.inbox.append(received)


def run_to_end(parties):
    while parties[0].protocol.needs_another_round():
        run_round(parties)


def initialized_parties(ids=IDS):
    parties = make_parties(ids)
    for p in parties:
        p.protocol = vm.InitProtocol(p.he)
    run_to_end(parties)
    return parties


def start_decrypt(parties, plaintext_aggregator):
    for p in parties:
        p.protocol = vm.DecryptProtocol(p.he)
        p.protocol.set_plaintext_aggregator_id(plaintext_aggregator)
        p.inbox = vm.ProtocolMessageVector()
