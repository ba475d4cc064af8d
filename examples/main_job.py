"""An end-to-end encrypted computation.

On a CKKS context at 128-bit security: two vectors are encrypted, multiplied,
rotated and added, then decrypted and compared with the same computation in the
clear. The context is saved with its secret key and loaded back, and the loaded
context decrypts what the original encrypted. A tensor step then packs numpy
arrays into tile tensors: an encrypted 64x64 matrix times an encrypted vector,
and a sigmoid on an encrypted 64x64 array, both compared with numpy. The same
computations then run on the mockup context, which simulates the scheme
without encryption.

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


# The degree-3 sigmoid approximation: lowest degree first.
SIGMOID3 = [0.5, 0.15012, 0.0, -0.0015930078125]


def create_tensor_context(name):
    """A context deep enough for the sigmoid: a scaling step and a cubic."""
    he = vm.MockupContext() if name == MOCKUP else vm.SealCkksContext()
    if name == MOCKUP:
        req = vm.HeConfigRequirement.insecure(num_slots=4096, multiplication_depth=3,
                                              fractional_part_precision=38,
                                              integer_part_precision=12)
    else:
        req = vm.HeConfigRequirement(num_slots=4096, multiplication_depth=3,
                                     fractional_part_precision=38, integer_part_precision=12)
    he.init(req)
    return he


def encrypted_sigmoid(he, c):
    """A new tensor: the degree-3 sigmoid on every element of c."""
    result = vm.CTileTensor(c)
    vm.TTFunctionEvaluator(he).sigmoid_in_place(result, vm.SigmoidType.SIGMOID_DEGREE_3_POLYNOMIAL)
    return result


def compute_tensors(name):
    """A matrix product and a sigmoid on packed tensors: encrypted and in numpy."""
    he = create_tensor_context(name)
    encoder = vm.TTEncoder(he)
    rng = np.random.default_rng(11)
    matrix = rng.uniform(-1.0, 1.0, (64, 64))
    vector = rng.uniform(-1.0, 1.0, (1, 64))

    # The matrix fills one 64x64 tile; the vector is duplicated over the rows.
    cm = encoder.encode_encrypt(vm.TTShape([64, 64]), matrix)
    cv = encoder.encode_encrypt(vm.TTShape([64, 64]).get_with_duplicated_dim(0), vector)
    product = cv.get_matrix_multiplication(cm, 1)
    expected = matrix @ vector.T
    got = encoder.decrypt_decode_double(product)
    product_error = float(np.max(np.abs(got - expected)))
    print(f"Tensor step on {he.slot_count()} slots: matrix {cm.get_shape()!r} times vector"
          f" {cv.get_shape()!r} gives {product.get_shape()!r}")
    print(f"  first rows expected  {np.round(expected[:4, 0], 6)}")
    print(f"             decrypted {np.round(got[:4, 0], 6)}")
    print(f"  largest error {product_error:.3g}")

    x = np.linspace(-5.0, 5.0, 64 * 64).reshape(64, 64)
    cx = encrypted_sigmoid(he, encoder.encode_encrypt(vm.TTShape([64, 64]), x))
    expected = np.polynomial.polynomial.polyval(x, SIGMOID3)
    got = encoder.decrypt_decode_double(cx)
    sigmoid_error = float(np.max(np.abs(got - expected)))
    print(f"  sigmoid of {cx.get_shape()!r} at chain index {cx.get_chain_index()}:"
          f" largest error {sigmoid_error:.3g} against the cubic,"
          f" {float(np.max(np.abs(got - 1 / (1 + np.exp(-x))))):.3g} against the sigmoid")
    return product_error < 1e-3 and sigmoid_error < 1e-3


def run(name, with_persistence):
    print(f"===== {name} =====")
    he = create_context(name)
    show(he)
    ok = compute(he)
    ok = compute_tensors(name) and ok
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
