"""Speed of the AES block preparation and of a four-party decrypt run: plain
AES blocks of 10^5 numbers in several number configurations, and init then
decrypt of one tile on four mockup participants, every message carried as
bytes.

Run with the build's python directory on the path, e.g.
  PYTHONPATH=build/python /usr/bin/python3 benchmarks/python/aes_protocol_benchmark.py
"""
import timeit

import numpy as np

import _pyvostrinelite_cppwrappers as vm

NS = vm.NumberSize
SG = vm.NumberSigned
COUNT = 10**5
SLOTS = 1024


def report(label, seconds, runs, unit=""):
    print(f"{label:<52} {seconds / runs * 1e3:10.2f} ms{unit}")


def bench_blocks():
    values = np.random.default_rng(1).random(COUNT) * 100
    configs = {
        "uint8": vm.NumberConfig.integer(NS.SIZE_8_BIT, SG.UNSIGNED),
        "int16": vm.NumberConfig.integer(NS.SIZE_16_BIT, SG.SIGNED),
        "fixed 16/8 signed": vm.NumberConfig.fixed_point(NS.SIZE_16_BIT, SG.SIGNED, 8),
        "float32": vm.NumberConfig.floating_point(NS.SIZE_32_BIT),
    }
    for name, config in configs.items():
        runs = 5
        seconds = timeit.timeit(
            lambda: vm.prepare_default_plain_blocks_for_aes_encryption([values], config),
            number=runs)
        report(f"plain blocks, {COUNT} numbers, {name}", seconds, runs)


def party_context(pid):
    mp = vm.MultiPartyConfig()
    mp.participant_id = pid
    mp.key_owners_ids = [1, 2, 3]
    mp.initiator_id = 1
    mp.aggregator_id = 4
    req = vm.HeConfigRequirement.insecure(num_slots=SLOTS, multiplication_depth=4)
    req.set_multi_party_config(mp)
    he = vm.MockupContext()
    he.init(req)
    return he


def run(contexts, protocols):
    inboxes = {pid: vm.ProtocolMessageVector() for pid in contexts}
    while protocols[1].needs_another_round():
        outboxes = {}
        for pid, protocol in protocols.items():
            outboxes[pid] = vm.ProtocolMessageVector()
            protocol.execute_next_round(outboxes[pid], inboxes[pid])
            inboxes[pid] = vm.ProtocolMessageVector()
        for sender, outbox in outboxes.items():
            for message in outbox:
                buf = message.save_to_buffer()
                for pid, protocol in protocols.items():
                    if pid != sender and protocol.is_role(message.get_destination_role()):
                        received = vm.ProtocolMessage(contexts[pid])
                        received.load_from_buffer(buf)
                        inboxes[pid].append(received)


def bench_protocols():
    runs = 5
    init_seconds = 0.0
    decrypt_seconds = 0.0
    for _ in range(runs):
        contexts = {pid: party_context(pid) for pid in (1, 2, 3, 4)}
        start = timeit.default_timer()
        run(contexts, {pid: vm.InitProtocol(he) for pid, he in contexts.items()})
        init_seconds += timeit.default_timer() - start
        protocols = {pid: vm.DecryptProtocol(he) for pid, he in contexts.items()}
        for protocol in protocols.values():
            protocol.set_plaintext_aggregator_id(2)
        protocols[4].set_input(vm.Encoder(contexts[4]).encode_encrypt(list(np.arange(SLOTS, dtype=float))))
        start = timeit.default_timer()
        run(contexts, protocols)
        decrypt_seconds += timeit.default_timer() - start
        assert protocols[2].get_output_vector_double()[SLOTS - 1] == SLOTS - 1
    report(f"four-party init, {SLOTS} slots", init_seconds, runs)
    report(f"four-party decrypt of one tile, {SLOTS} slots", decrypt_seconds, runs)


if __name__ == "__main__":
    bench_blocks()
    bench_protocols()
