"""Checks an installed copy of the Python module: it is imported from the
expected folder, reports the expected version (and, for a pip install, its
distribution carries that version), and computes under encryption.

Usage: check_module.py FOLDER VERSION [--distribution NAME]
"""

import argparse
import importlib.metadata
import os
import sys

import numpy as np


def check(condition, message):
    if not condition:
        sys.exit(f"installed module: {message}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder", help="the folder the module must come from")
    parser.add_argument("version", help="the version the module must report")
    parser.add_argument("--distribution", help="the pip distribution that must carry the version")
    args = parser.parse_args()

    import _pyvostrinelite_cppwrappers as vm

    module_folder = os.path.dirname(os.path.realpath(vm.__file__))
    check(module_folder == os.path.realpath(args.folder),
          f"imported from {module_folder}, not from {args.folder}")
    check(vm.VERSION == args.version, f"VERSION is {vm.VERSION}, not {args.version}")
    if args.distribution:
        installed = importlib.metadata.version(args.distribution)
        check(installed == vm.VERSION,
              f"distribution {args.distribution} has version {installed}, the module {vm.VERSION}")

    he = vm.SealCkksContext()
    he.init(vm.HeConfigRequirement.insecure(num_slots=8, multiplication_depth=1,
                                            fractional_part_precision=40,
                                            integer_part_precision=10))
    encoder = vm.Encoder(he)
    x = np.array([0.5, -1.25, 2.0, 3.5, 0.0, 1.0, -2.0, 0.125])
    y = np.array([1.5, 0.75, -0.5, 0.25, 2.0, -1.0, 0.5, 4.0])
    product = encoder.encode_encrypt(x)
    product.multiply(encoder.encode_encrypt(y))
    result = np.asarray(encoder.decrypt_decode_double(product))[:len(x)]
    error = float(np.max(np.abs(result - x * y)))
    check(error < 1e-4, f"decrypted x*y is off by {error}")
    print(f"installed module {vm.VERSION} from {module_folder}: x*y under CKKS, error {error:.2e}")


if __name__ == "__main__":
    main()
