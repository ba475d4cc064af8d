"""An end-to-end encrypted computation.

On a CKKS context at 128-bit security: two vectors are encrypted, multiplied,
rotated and added, then decrypted and compared with the same computation in the
clear. The context is saved with its secret key and loaded back, and the loaded
context decrypts what the original encrypted. The same computation then runs on
the mockup context, which simulates the scheme without encryption.

Run with the module on the path, from any directory:
    PYTHONPATH=<build>/python /usr/bin/python3 examples/main_job.py
"""

import os
import sys
import tempfile

import numpy as np

import _pyvostrinelite_cppwrappers as vm

SEAL_CKKS = vm.SEAL_LIBRARY_NAME + "_" + vm.CKKS_SCHEME_NAME
MOCKUP = vm.MOCKUP_LIBRARY_NAME + "_" + vm.MOCKUP_SCHEME_NAME

TRAIT_NAMES = sorted(name for name in dir(vm.HeTraits) if not name.startswith("_"))


def make_requirement(context_name):
    # The mockup does not encrypt, so it only accepts an insecure requirement.
    if context_name == MOCKUP:
        return vm.HeConfigRequirement.insecure(num_slots=4096, multiplication_depth=2,
                                               fractional_part_precision=30,
                                               integer_part_precision=10)
    return vm.HeConfigRequirement(num_slots=4096, multiplication_depth=2,
                                  fractional_part_precision=40, integer_part_precision=20)


def create_context(name):
    req = make_requirement(name)
    print(req)
    return vm.HeContext.create(name, req)


def show(he):
    print("Context signature:")
    print(he.print_signature())
    print("Signature key:", he.get_signature())
    print("Slots:", he.slot_count(), " top chain index:", he.get_top_chain_index(),
          " security level:", he.get_security_level())
    traits = he.get_traits()
    print("Traits:")
    for name in TRAIT_NAMES:
        print(f"  {name} = {getattr(traits, name)}")


def save_and_load(he, folder):
    context_file = os.path.join(folder, "context.bin")
    key_file = os.path.join(folder, "secret_key.bin")
    print(f"Saved context: {he.save_to_file(context_file)} bytes")
    he.save_secret_key_to_file(key_file)
    print(f"Saved secret key: {os.path.getsize(key_file)} bytes")

    loaded = vm.load_he_context_from_file(context_file)
    print(f"Loaded a {type(loaded).__name__}, context id {loaded.get_context_id()}"
          f" (original {he.get_context_id()}), secret key: {loaded.has_secret_key()}")
    loaded.load_secret_key_from_file(key_file)
    print("Secret key loaded:", loaded.has_secret_key())
    return loaded


def check_round_trip(he, loaded):
    values = np.linspace(-1.0, 1.0, 8)
    tile = vm.Encoder(he).encode_encrypt(values)
    decrypted = vm.Encoder(loaded).decrypt_decode_double(tile)[:len(values)]
    error = float(np.max(np.abs(decrypted - values)))
    print("Encrypted by the original, decrypted by the loaded context:")
    print("  values   ", np.round(values, 4))
    print("  decrypted", np.round(decrypted, 4))
    print(f"  largest error {error:.3g}")
    return error < 1e-3


def compute(he, rotation=3):
    """(a * b) rotated by `rotation`, plus a: encrypted and in the clear."""
    slots = he.slot_count()
    rng = np.random.default_rng(7)
    a = rng.uniform(-1.0, 1.0, slots)
    b = rng.uniform(-1.0, 1.0, slots)
    encoder = vm.Encoder(he)

    ca = encoder.encode_encrypt(a)
    cb = encoder.encode_encrypt(b)
    result = ca.get_multiply(cb)
    result.rotate(rotation)
    result.add(ca)
    expected = np.roll(a * b, -rotation) + a

    print(f"Encrypted computation on {slots} slots: rotate(a * b, {rotation}) + a;"
          f" result at chain index {result.get_chain_index()}")
    print(encoder.print_error_stats(result, expected))
    decrypted = encoder.decrypt_decode_double(result)
    error = float(np.max(np.abs(decrypted - expected)))
    print(f"  first slots  expected {np.round(expected[:4], 6)}")
    print(f"               decrypted {np.round(decrypted[:4], 6)}")
    print(f"  largest error {error:.3g}")
    return error < 1e-4


def run(name, with_persistence):
    print(f"===== {name} =====")
    he = create_context(name)
    show(he)
    ok = compute(he)
    if with_persistence:
        with tempfile.TemporaryDirectory(prefix="vostrine-main-job-") as folder:
            loaded = save_and_load(he, folder)
        ok = ok and loaded.get_context_id() == he.get_context_id()
        ok = ok and check_round_trip(he, loaded)
    print("OK" if ok else f"FAILED on {name}")
    print()
    return ok


def main():
    ok = run(SEAL_CKKS, with_persistence=True)
    ok = run(MOCKUP, with_persistence=False) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
