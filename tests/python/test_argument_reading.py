"""Arguments are read as the Python values they stand for: a numpy scalar as
the Python number of its kind and value, any sequence as the list of its
items (each item alive while it is read), an object array as the list of its
elements. A call takes or refuses such an argument as it takes or refuses
that value, with the same error; datetimes and timedeltas are never numbers."""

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


def original_size(size):
    return vm.TTDim(size, 8).get_original_size()


def reordered(dim_order):
    encoder = vm.TTEncoder(make_context("mockup", slots=16))
    column = encoder.encode_encrypt(vm.TTShape([4, 4]), np.arange(1.0, 5.0).reshape(4, 1))
    return encoder.decrypt_decode_double(vm.TTRemapOps.get_reorder_dims_and_modify_tile_layout(
        column, dim_order, vm.TTShape([4, 4])))


def plus_scalar(value):
    tensor = vm.DoubleTensor([1.0, 2.0])
    tensor.add_scalar(value)
    return tensor.to_numpy()


def tensor_values(values):
    return vm.DoubleTensor(values).to_numpy()


def encoded(values):
    encoder = vm.Encoder(make_context("mockup"))
    return encoder.decode_double(encoder.encode(values))


def tile_sizes(sizes):
    return vm.TTShape(sizes).get_tile_sizes()


def rotation_steps(steps):
    functions = vm.PublicFunctions()
    functions.set_rotation_steps(steps)
    return functions.get_rotation_steps()


def holding_itself():
    """A 0-d object array whose element is itself."""
    objects = np.empty((), dtype=object)
    objects[()] = objects
    return objects


# ----- What a call must do with the argument -----

class Like:
    """The call takes or refuses the argument as it does reference."""

    def __init__(self, reference):
        self.reference = reference


class Refused:
    """The call refuses the argument with error, its message matching match."""

    def __init__(self, error, match=None):
        self.error = error
        self.match = match


# name: (call, argument, expected, fresh), fresh for the rows that crashed
# the interpreter: they run in a fresh one, where a crash is this row's
# failure. The items of their sequences are of sizes that the allocators free
# to malloc's cache, which writes over a freed object's type.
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
    # numpy scalars and arrays where integers are taken.
    "numpy float32 as an int": (original_size, np.float32(2.5), Like(2.5), False),
    "numpy complex as an int": (original_size, np.complex128(3 + 4j), Like(3 + 4j), False),
    "0-d float array as an int": (original_size, np.array(2.5), Like(2.5), False),
    "numpy timedelta as an int": (original_size, np.timedelta64(4, "ns"), Refused(TypeError),
                                  False),
    "float32 array as a list of ints": (reordered, np.array([1.9, 0.2], np.float32),
                                        Like([1.9, 0.2]), False),
    "timedeltas as rotation steps": (rotation_steps, np.array([1, 2], "m8[ns]"),
                                     Refused(TypeError), False),
    "object array of numpy ints as rotation steps": (
        rotation_steps, np.array([np.int64(2), 1], dtype=object), Like([np.int64(2), 1]), False),
    "int64 beyond 2**53 as tile sizes": (
        tile_sizes, np.array([2**53 + 1, 4]),
        Refused(OverflowError, "^9007199254740993 does not fit in an int$"), False),
    "object array beyond 2**64 as tile sizes": (
        tile_sizes, np.array([2**70, 4], dtype=object),
        Refused(OverflowError, "^1180591620717411303424 does not fit in an int$"), False),
    # numpy scalars and arrays where reals are taken.
    "numpy complex as a real": (plus_scalar, np.complex128(1 + 2j), Like(1 + 2j), False),
    "numpy complex of zero imaginary part as a real": (plus_scalar, np.complex64(2), Like(2 + 0j),
                                                       False),
    "numpy timedelta as a real": (plus_scalar, np.timedelta64(3, "ns"), Refused(TypeError), False),
    "object array holding itself into a tensor": (tensor_values, holding_itself(),
                                                  Refused(TypeError), True),
    "object array of numpy complex numbers": (
        tensor_values, np.array([np.complex64(1 + 2j), 3], dtype=object),
        Like([np.complex64(1 + 2j), 3]), False),
    "timedeltas to encode": (encoded, np.array([1, 2], "m8[ns]"), Refused(TypeError), False),
    "datetimes to encode": (encoded, np.array([1, 2], "M8[ns]"), Refused(TypeError), False),
    "numpy timedelta to encode": (encoded, np.timedelta64(1, "ns"), Refused(TypeError), False),
    # What was read at its value stays read.
    "numpy int64 as an int": (original_size, np.int64(4), Like(4), False),
    "numpy bool as an int": (original_size, np.True_, Like(True), False),
    "one-element int array as an int": (original_size, np.array([4]), Like(4), False),
    "numpy float32 as a real": (plus_scalar, np.float32(2.5), Like(2.5), False),
    "numpy int8 array as a list of ints": (reordered, np.array([1, 0], np.int8), Like([1, 0]),
                                           False),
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
    if isinstance(expected, Like):
        assert outcome(call, argument) == outcome(call, expected.reference)
    else:
        with pytest.raises(expected.error, match=expected.match):
            call(argument)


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
