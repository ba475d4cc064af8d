"""The values of the surface fuzzer that have no literal form, and the call
wrapper of its reproducers: each reproducer imports this module, so that a case
runs the same source in the fuzzer and on its own."""

import array
import gc
import math
import struct
from collections.abc import Sequence

import numpy as np

__all__ = [
    "array", "gc", "math", "np", "call", "made_on_read", "Raises", "LyingLen", "ClearsOnRead",
    "shrinking_list", "flip", "truncate", "splice", "put_int32", "unaligned", "read_only",
    "SubArray", "DictHandler", "OddHandler", "nan", "inf", "cleanup",
]

nan = float("nan")
inf = float("inf")


def call(function):
    """Runs one call of the module: its result, or None when it raised an
    Exception. A SystemError is the interpreter's report of a broken C call: it
    goes on up, wherever it hides in the exception's chain."""
    try:
        return function()
    except Exception as error:  # noqa: BLE001 - refusals are the expected outcome
        seen = set()
        cause = error
        while cause is not None and id(cause) not in seen:
            seen.add(id(cause))
            if isinstance(cause, SystemError):
                raise
            cause = cause.__cause__ or cause.__context__
        return None


def cleanup(namespace):
    """Drops a case's objects, in the order they were made, and collects them."""
    for name in [name for name in namespace if name[:1] in "va" and name[1:].isdigit()]:
        del namespace[name]
    gc.collect()


# ---------------------------------------------------------------- sequences


class _MadeOnRead(Sequence):
    """A sequence that makes a new object each time an item is read: the
    sequence holds none of them, so a reader must keep what it reads alive."""

    def __init__(self, length, kind, inner=0):
        self._length = length
        self._kind = kind
        self._inner = inner

    def __len__(self):
        return self._length

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(self._length))]
        if index < 0:
            index += self._length
        if not 0 <= index < self._length:
            raise IndexError(index)
        if self._inner:
            return _MadeOnRead(self._inner, self._kind)
        value = index + 0.5
        if self._kind == "int":
            return index + 1000  # past the interpreter's cached small ints
        if self._kind == "complex":
            return complex(value, -value)
        if self._kind == "np":
            return np.float64(value)
        if self._kind == "bytes":
            return bytes([65 + index % 26]) * 3
        if self._kind == "str":
            return "s%d" % index
        return float(value) * 1.0


def made_on_read(length, kind="float", inner=0):
    return _MadeOnRead(length, kind, inner)


class Raises(Sequence):
    """A sequence of floats (or a number) that raises in one of its protocol
    methods: 'len', 'getitem', 'iter', 'index', 'int', 'float', 'complex', 'bool',
    'str' or 'eq'."""

    def __init__(self, where, length=3):
        self._where = where
        self._length = length

    def _maybe_raise(self, where):
        if self._where == where:
            raise ValueError("raised in __%s__" % where)

    def __len__(self):
        self._maybe_raise("len")
        return self._length

    def __getitem__(self, index):
        self._maybe_raise("getitem")
        if isinstance(index, slice):
            return [1.5] * len(range(*index.indices(self._length)))
        if not -self._length <= index < self._length:
            raise IndexError(index)
        return 1.5

    def __iter__(self):
        self._maybe_raise("iter")
        return iter([1.5] * self._length)

    def __index__(self):
        self._maybe_raise("index")
        return 2

    def __int__(self):
        self._maybe_raise("int")
        return 2

    def __float__(self):
        self._maybe_raise("float")
        return 2.5

    def __complex__(self):
        self._maybe_raise("complex")
        return complex(2.5, 1)

    def __bool__(self):
        self._maybe_raise("bool")
        return True

    def __str__(self):
        self._maybe_raise("str")
        return "raises"

    def __eq__(self, other):
        self._maybe_raise("eq")
        return self is other

    __hash__ = object.__hash__

    def __repr__(self):
        return "Raises(%r, %r)" % (self._where, self._length)


class LyingLen(Sequence):
    """Says it holds `claimed` items but holds `actual`: reading past `actual`
    raises IndexError, and iterating gives `actual` items."""

    def __init__(self, claimed, actual, item=1.5):
        self._claimed = claimed
        self._actual = actual
        self._item = item

    def __len__(self):
        return self._claimed

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self._item] * len(range(*index.indices(self._actual)))
        if not 0 <= index < self._actual:
            raise IndexError(index)
        return self._item

    def __iter__(self):
        return iter([self._item] * self._actual)


class ClearsOnRead:
    """A number that empties the list holding it when it is read as a number."""

    def __init__(self, holder):
        self._holder = holder

    def _clear(self):
        self._holder.clear()
        gc.collect()

    def __float__(self):
        self._clear()
        return 1.5

    def __index__(self):
        self._clear()
        return 1

    def __int__(self):
        self._clear()
        return 1

    def __complex__(self):
        self._clear()
        return complex(1.5, 0)


def shrinking_list(values, at=0):
    """A list of values whose item at `at` empties the list when it is read."""
    holder = list(values)
    holder.insert(min(at, len(holder)), ClearsOnRead(holder))
    return holder


# ---------------------------------------------------------------- byte buffers


def flip(buf, position, mask):
    """buf with the byte at position (modulo its length) xored by mask."""
    data = bytearray(buf)
    if data:
        data[position % len(data)] ^= mask & 0xFF
    return bytes(data)


def truncate(buf, length):
    return bytes(buf)[:length]


def splice(buf, position, inserted):
    data = bytes(buf)
    position = position % (len(data) + 1)
    return data[:position] + bytes(inserted) + data[position:]


def put_int32(buf, position, value):
    """buf with a little-endian int32 (or int64 beyond int32) written at position."""
    data = bytearray(buf)
    if not data:
        return bytes(data)
    packed = struct.pack("<i", value) if -2**31 <= value < 2**31 else struct.pack("<q", value % 2**63)
    position = position % len(data)
    data[position:position + len(packed)] = packed
    return bytes(data)


# ---------------------------------------------------------------- arrays


def unaligned(values):
    """A copy of values whose data starts one byte past an aligned address."""
    values = np.asarray(values)
    if values.dtype.hasobject or values.itemsize == 0:
        return values
    raw = np.zeros(values.nbytes + 1, np.uint8)[1:]
    result = raw.view(values.dtype).reshape(values.shape) if values.ndim else raw.view(values.dtype)[0:1].reshape(())
    result[...] = values
    return result


def read_only(values):
    values = np.array(values)
    values.flags.writeable = False
    return values


class SubArray(np.ndarray):
    """An ndarray subclass, as a user's own array class would be."""


# ---------------------------------------------------------------- storage handlers


class DictHandler:
    """A well-behaved handler of a PythonBackedStorage: buffers in a dict."""

    def __init__(self):
        self.buffers = {}

    def get_buffer_for_read(self, name):
        return self.buffers[name]

    def on_buffer_write_open(self, name):
        pass

    def on_buffer_write_close(self, name, data):
        self.buffers[name] = data


class OddHandler(DictHandler):
    """A handler that misbehaves in one way: 'raise' in every method, 'none'
    returns None for a read, 'str' returns text, 'huge' returns a large buffer,
    'list' returns a list of ints, 'array' returns a float array, 'missing' has
    no read method, 'collect' drops its buffers while writing."""

    def __init__(self, how):
        super().__init__()
        self.how = how

    def get_buffer_for_read(self, name):
        how = self.how
        if how == "raise":
            raise KeyError(name)
        if how == "none":
            return None
        if how == "str":
            return "text"
        if how == "huge":
            return b"\xff" * (1 << 20)
        if how == "list":
            return [1, 2, 3]
        if how == "array":
            return np.arange(8, dtype=np.float64)
        if how == "missing":
            raise AttributeError("get_buffer_for_read")
        return super().get_buffer_for_read(name)

    def on_buffer_write_open(self, name):
        if self.how == "raise":
            raise RuntimeError("cannot open " + name)
        if self.how == "collect":
            self.buffers.clear()
            gc.collect()

    def on_buffer_write_close(self, name, data):
        if self.how == "raise":
            raise RuntimeError("cannot close " + name)
        super().on_buffer_write_close(name, data)
