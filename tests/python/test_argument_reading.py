"""Arguments are read as the Python values they stand for: any sequence as
the list of its items, each item alive while it is read. A call takes or
refuses such an argument as it takes or refuses that value, with the same
error."""

import array
import os
import subprocess
import sys
from collections.abc import Sequence

import numpy as np
import pytest

import _pyvostrinelite_cppwrappers as vm
import _vostrine_test_fixtures as fx
from tile_contexts import make_context

FLOAT32 = vm.NumberConfig.floating_point(vm.NumberSize.SIZE_32_BIT)


class MadeOnRead(Sequence):
    """A sequence that makes each item as it is read and keeps none of them."""

    def __init__(self, make, count):
        self.make = make
        self.count = count

    def __len__(self):
        return self.count

    def __getitem__(self, i):
        if not 0 <= i < self.count:
            raise IndexError(i)
        return self.make(i)


# ----- The calls, each of one argument -----

def aes_blocks(inputs):
    return vm.prepare_default_plain_blocks_for_aes_encryption(inputs, FLOAT32)


def decrypt_aes_blocks(encrypted_blocks):
    # The blocks are read before the pipeline refuses the context, which
    # cannot bootstrap.
    he = make_context("mockup", slots=16)
    vm.decrypt_default_aes_encrypted_blocks_under_fhe(
        vm.EncryptedData(he), encrypted_blocks, vm.AesKey(he), bytes(16), FLOAT32,
        fx.data_packing(1, 1))


# ----- What a call must do with the argument -----

class Like:
    """The call takes or refuses the argument as it does reference."""

    def __init__(self, reference):
        self.reference = reference


# name: (call, argument, expected, fresh), fresh for the rows that ran into
# freed memory: they run in a fresh interpreter, where a crash is this row's
# failure. Their items are of sizes that the allocators free to malloc's
# cache, which writes over a freed object's type.
ROWS = {
    # Sequences that make their items as they are read.
    "array.array into AES blocks": (aes_blocks, array.array("d", [0.5]), Like([0.5]), True),
    "2-d int8 array into AES blocks": (aes_blocks, np.array([[1, 2], [3, 4]], np.int8),
                                       Like([[1, 2], [3, 4]]), True),
    "memoryview into AES blocks": (aes_blocks, memoryview(array.array("f", [0.5, -2.0])),
                                   Like([0.5, -2.0]), True),
    "Sequence class into AES blocks": (
        aes_blocks, MadeOnRead(lambda i: np.full(128, i + 0.5), 2),
        Like([[0.5] * 128, [1.5] * 128]), True),
    "bytes array as encrypted blocks": (decrypt_aes_blocks, np.array([b"\x01" * 600] * 2),
                                        Like([b"\x01" * 600] * 2), True),
    "Sequence class as encrypted blocks": (
        decrypt_aes_blocks, MadeOnRead(lambda i: bytes([i + 1]) * 600, 3),
        Like([bytes([i + 1]) * 600 for i in range(3)]), True),
}


def outcome(call, argument):
    """("value", the result as Python values) or ("error", type, message); a
    TypeError of incompatible arguments names them, so its message is left
    out."""
    try:
        result = call(argument)
    except Exception as error:  # noqa: BLE001 - every error is an outcome
        message = None if isinstance(error, TypeError) else str(error)
        return ("error", type(error), message)
    return ("value", result.tolist() if isinstance(result, np.ndarray) else result)


def check_row(name):
    call, argument, expected, _ = ROWS[name]
    got = outcome(call, argument)
    assert got == outcome(call, expected.reference)


def check_in_a_fresh_interpreter(name):
    script = f"import test_argument_reading as t; t.check_row({name!r})"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__)] + sys.path)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                          text=True, timeout=120)
    # A negative code is the signal that ended the interpreter.
    assert done.returncode == 0, f"exit status {done.returncode}\n{done.stderr}"


@pytest.mark.parametrize("name", ROWS)
def test_argument_is_read_as_the_value_it_stands_for(name):
    if ROWS[name][3]:
        check_in_a_fresh_interpreter(name)
    else:
        check_row(name)
