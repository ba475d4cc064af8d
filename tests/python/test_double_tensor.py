import copy
import pickle

import numpy as np
import pytest

import _pyvostrinelite_cppwrappers as vm
from tile_contexts import make_context

DoubleTensor = vm.DoubleTensor


def grid(*shape):
    """Distinct non-integral values, so that a misplaced or truncated element shows."""
    count = int(np.prod(shape, dtype=np.int64))
    return (np.arange(count, dtype=np.float64) * 1.5 + 0.25).reshape(shape)


def check_new_c_array(result, expected):
    assert isinstance(result, np.ndarray)
    assert result.dtype == np.float64
    assert result.shape == expected.shape
    assert result.flags.c_contiguous and result.flags.owndata and result.flags.writeable
    np.testing.assert_array_equal(result, expected)


# ---- numpy -> tensor -> numpy ----

# The change of layout copies in square blocks: sizes that leave remainders
# at the block edges in the first and the last dimension, with others between.
SHAPES = [(), (1,), (5,), (0,), (2, 3), (3, 1), (1, 3), (2, 3, 4), (2, 1, 3, 2),
          (67, 131), (3, 70, 45), (37, 3, 2, 21), (1, 131, 1, 67)]


@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_round_trip_keeps_shape_and_values(shape):
    source = grid(*shape)
    check_new_c_array(DoubleTensor(source).to_numpy(), source)


@pytest.mark.parametrize("shape", [s for s in SHAPES if len(s) >= 2], ids=str)
def test_fortran_ordered_array_gives_the_same_tensor_as_c_ordered(shape):
    source = grid(*shape)
    tensor = DoubleTensor(np.asfortranarray(source))
    check_new_c_array(tensor.to_numpy(), source)
    assert tensor.assert_equals(DoubleTensor(source), "", 0.0) == 0.0


VIEWS = {
    "transposed": lambda: grid(4, 3).T,
    "every other row": lambda: grid(6, 4)[::2],
    "reversed columns": lambda: grid(3, 5)[:, ::-1],
    "3-d slice": lambda: grid(4, 5, 6)[1:3, ::2, 4:1:-1],
    "strided 1-d": lambda: grid(10)[1::3],
    "broadcast": lambda: np.broadcast_to(grid(3), (2, 3)),
    "0-d from 2-d": lambda: grid(2, 3)[1, 2, ...],
    "every other row of 134x131": lambda: grid(134, 131)[::2],
    "3-d, every other column": lambda: grid(3, 70, 90)[:, :, ::2],
    "4-d, axes reversed": lambda: grid(21, 2, 3, 37).transpose(3, 2, 1, 0),
}


@pytest.mark.parametrize("make_view", VIEWS.values(), ids=VIEWS.keys())
def test_non_contiguous_view_gives_the_same_tensor_as_its_c_copy(make_view):
    view = make_view()
    c_copy = np.array(view, order="C")
    tensor = DoubleTensor(view)
    check_new_c_array(tensor.to_numpy(), c_copy)
    assert tensor.assert_equals(DoubleTensor(c_copy), "", 0.0) == 0.0


# The tensor stores dimension 0 fastest; the index in the report of a failed
# comparison is that storage position. Element (i, j, ...) of the array must
# land on element (i, j, ...) of the tensor, whatever the array's order.
PLACEMENTS = [
    ((5,), (3,)),
    ((2, 3), (0, 1)),
    ((2, 3), (1, 0)),
    ((2, 3, 4), (1, 0, 0)),
    ((2, 3, 4), (0, 0, 1)),
    ((2, 3, 4), (1, 2, 0)),
    ((67, 131), (66, 130)),
    ((67, 131), (16, 17)),
    ((3, 70, 45), (2, 69, 44)),
    ((37, 3, 2, 21), (36, 2, 1, 20)),
    ((37, 3, 2, 21), (16, 0, 1, 15)),
]


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("shape, index", PLACEMENTS, ids=str)
def test_element_lands_at_its_multi_index(shape, index, order, capfd):
    source = grid(*shape)
    changed = source.copy()
    changed[index] += 1.0
    tensor = DoubleTensor(np.asarray(source, order=order))
    with pytest.raises(RuntimeError, match="^Assert Equals Failed$"):
        tensor.assert_equals(DoubleTensor(np.asarray(changed, order=order)), "placement")
    storage_position = np.ravel_multi_index(index, shape, order="F")
    report = capfd.readouterr().out.splitlines()
    prefix = f"placement, at index {storage_position}, this value: "
    assert report[1].startswith(prefix)
    assert float(report[1][len(prefix):].split(",")[0]) == source[index]


# ---- Conversion of other Python values ----

ACCEPTED = {
    "int8": np.array([-128, 0, 127], dtype=np.int8),
    "int32": np.array([[-3, 7], [2**31 - 1, -2**31]], dtype=np.int32),
    "int64 beyond 2**53": np.array([2**53 + 1, -(2**62)], dtype=np.int64),
    "uint8": np.array([[0, 255]], dtype=np.uint8),
    "uint64": np.array([2**64 - 1], dtype=np.uint64),
    "bool": np.array([True, False]),
    "float16": np.array([0.1, -2.5], dtype=np.float16),
    "float32": np.array([[1.9, -1.9], [1e-40, 3.5]], dtype=np.float32),
    "fortran int32": np.asfortranarray(np.arange(6, dtype=np.int32).reshape(2, 3)),
    "int32 67x131": (np.arange(67 * 131, dtype=np.int32) * 7 - 30000).reshape(67, 131),
    "int64 4-d, every other column": np.arange(37 * 3 * 2 * 42).reshape(37, 3, 2, 42)[..., ::2],
    "nested list": [[1, 2.5, -3.75], [4, 5, 6]],
    "tuple": (0.5, 1.5),
    "python int": 7,
    "python float": 2.5,
    "numpy float32 scalar": np.float32(-1.1),
    "numpy int64 scalar": np.int64(-9),
    "0-d array": np.array(3.25),
}


@pytest.mark.parametrize("value", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_anything_numpy_casts_to_float64_is_accepted_without_truncation(value):
    expected = np.asarray(value, dtype=np.float64)
    check_new_c_array(DoubleTensor(value).to_numpy(), expected)


def read_into_tensor(values):
    return DoubleTensor(values).to_numpy()


def read_by_tensor_encoder(values):
    encoder = vm.TTEncoder(make_context("mockup"))
    return encoder.decode_double(encoder.encode(vm.TTShape([8]), values))


def read_as_tile_sizes(values):
    return vm.TTShape(values).get_tile_sizes()


# Each input read as the list of its elements is, or refused as that list is
# (None: the list's result): no imaginary part dropped, no datetime read as a
# count, no integer wrapped into an int.
READ_AS_THEIR_LIST = {
    "complex128": (read_into_tensor, np.array([1 + 2j, 3]), TypeError),
    "complex64, 2-d": (read_into_tensor, np.array([[0.5 - 1j], [2]], np.complex64), TypeError),
    "byte-swapped complex": (read_into_tensor, np.array([1 + 2j, 3]).astype(">c16"), TypeError),
    "numpy complex scalar": (read_into_tensor, np.complex128(1 + 2j), TypeError),
    "datetimes": (read_into_tensor, np.arange(3).astype("M8[s]"), TypeError),
    "timedeltas": (read_into_tensor, np.arange(3).astype("m8[ms]"), TypeError),
    "memoryview of 'n'": (read_into_tensor, memoryview(np.arange(3, dtype=np.intp)).cast("B")
                          .cast("n"), None),
    "encoder, complex": (read_by_tensor_encoder, np.array([1 + 2j, 3]), TypeError),
    "sizes, int64 beyond int": (read_as_tile_sizes, np.array([2**32 + 4, 4]), OverflowError),
    "sizes, uint64 beyond int": (read_as_tile_sizes, np.array([2**32 + 4, 4], np.uint64),
                                 OverflowError),
    "sizes, objects beyond int": (read_as_tile_sizes, np.array([2**32 + 4, 4], object),
                                  OverflowError),
    "sizes, float beyond int": (read_as_tile_sizes, np.array([2.0**32 + 4, 4]), OverflowError),
    "sizes, complex": (read_as_tile_sizes, np.array([4 + 1j, 4]), TypeError),
    "sizes, timedeltas": (read_as_tile_sizes, np.array([4, 4]).astype("m8[s]"), TypeError),
}


@pytest.mark.parametrize("read, values, refusal", READ_AS_THEIR_LIST.values(),
                         ids=READ_AS_THEIR_LIST.keys())
def test_input_is_read_as_the_list_of_its_elements(read, values, refusal):
    listed = values.tolist()
    if refusal is None:
        np.testing.assert_array_equal(read(values), read(listed))
        return
    for given in (values, listed):
        with pytest.raises(refusal, match="does not fit in an int|incompatible"):
            read(given)


def test_float_values_are_never_truncated():
    values = [0.5, 2.5, -1.75, 1e-300, 123456789.125]
    np.testing.assert_array_equal(DoubleTensor(values).to_numpy(), values)
    scalar = DoubleTensor(2.5).to_numpy()
    assert scalar.shape == () and scalar[()] == 2.5


# ---- Independence of arrays and tensors ----

@pytest.mark.parametrize("source", [grid(2, 3), np.asfortranarray(grid(2, 3)), grid(4)],
                         ids=["c-order float64", "fortran", "1-d"])
def test_array_and_tensor_never_share_memory(source):
    tensor = DoubleTensor(source)
    first = tensor.to_numpy()
    source[...] = -1.0
    first[...] = -2.0
    np.testing.assert_array_equal(tensor.to_numpy(), grid(*source.shape))
    assert not np.shares_memory(tensor.to_numpy(), tensor.to_numpy())


# ---- Shapes the tensor cannot hold ----

@pytest.mark.parametrize("shape", [(2, 0, 3), (0, 4), (0, 0)], ids=str)
def test_empty_array_of_several_dimensions_is_refused(shape):
    with pytest.raises(ValueError):
        DoubleTensor(np.zeros(shape))


@pytest.mark.parametrize("shape", [(2**31, 0), (0, 2**31), (0, 2**40)], ids=str)
def test_dimension_above_int_range_is_refused_not_narrowed(shape):
    with pytest.raises(ValueError, match="has size .*, above the largest tensor dimension 2147483647"):
        DoubleTensor(np.zeros(shape))


def test_empty_one_dimensional_array_round_trips():
    result = DoubleTensor(np.zeros(0)).to_numpy()
    assert result.shape == (0,) and result.dtype == np.float64


# ---- Arguments that match no signature ----

@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (("abc",), {}),
    ((object(),), {}),
    (([[1.0, 2.0], [3.0]],), {}),
    (([1.0], [2.0]), {}),
    ((), {"arg0": [1.0]}),
], ids=["no argument", "text", "object", "ragged list", "two arguments", "keyword"])
def test_constructor_without_a_float64_array_raises_type_error(args, kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        DoubleTensor(*args, **kwargs)


# ---- add_scalar ----

@pytest.mark.parametrize("val", [3, 2.5, -0.125, np.float64(0.25), np.float32(0.5), np.int64(2)],
                         ids=repr)
def test_add_scalar_adds_the_exact_value_to_every_element(val):
    for shape in [(), (4,), (2, 3), (2, 3, 2)]:
        tensor = DoubleTensor(grid(*shape))
        assert tensor.add_scalar(val=val) is None
        np.testing.assert_array_equal(tensor.to_numpy(), grid(*shape) + float(val))


def test_add_scalar_refuses_what_is_not_a_number():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        DoubleTensor(grid(2)).add_scalar("1.5")


# ---- assert_equals ----

def test_assert_equals_returns_the_mean_squared_error_within_tolerance():
    source = grid(2, 3)
    diffs = np.array([[0.0, 5e-6, -8e-6], [1e-5 * 0.999, -2e-6, 0.0]])
    other = source + diffs
    mse = DoubleTensor(source).assert_equals(DoubleTensor(other), "within")
    assert mse == pytest.approx(np.mean((source - other) ** 2), rel=1e-12)
    assert mse > 0


def test_assert_equals_reports_the_first_element_outside_tolerance(capfd):
    source = grid(5)
    other = source.copy()
    other[3] += 1e-4
    other[4] += 1.0
    with pytest.raises(RuntimeError, match="^Assert Equals Failed$"):
        DoubleTensor(source).assert_equals(DoubleTensor(other), "my title")
    lines = capfd.readouterr().out.splitlines()
    assert lines[0] == "Error in checking diff:"
    assert lines[1].startswith("my title, at index 3, this value: 4.75, other value: 4.7501")
    assert ", diff: " in lines[1]
    assert lines[1].endswith(", epsilon: 1e-05")


@pytest.mark.parametrize("eps, relative, passes", [
    (0.5, False, True),          # diff 0.4: a float tolerance is not truncated to 0
    (0.3, False, False),
    (1e-3, True, True),          # 1e-3 * 1000.4 > 0.4
    (1e-4, True, False),
    (-1.0, False, True),         # a negative tolerance checks nothing
    (1e6, True, True),
])
def test_assert_equals_tolerance(eps, relative, passes, capfd):
    this, other = DoubleTensor([1000.0, 7.0]), DoubleTensor([1000.4, 7.0])
    expected_mse = np.mean(np.array([1000.0 - 1000.4, 0.0]) ** 2)
    if passes:
        mse = this.assert_equals(other=other, title="t", eps=eps, relative=relative)
        assert mse == pytest.approx(expected_mse)
    else:
        with pytest.raises(RuntimeError, match="^Assert Equals Failed$"):
            this.assert_equals(other, "t", eps, relative)
        assert "Error in checking diff:" in capfd.readouterr().out


@pytest.mark.parametrize("relative", [False, True])
def test_assert_equals_never_passes_nan(relative):
    values = [1.0, float("nan")]
    with pytest.raises(RuntimeError, match="^Assert Equals Failed$"):
        DoubleTensor(values).assert_equals(DoubleTensor(values), "", 1e9, relative)


@pytest.mark.parametrize("this, other", [
    (grid(2, 3), grid(3, 2)),
    (grid(6), grid(2, 3)),
    (grid(), grid(1)),
    (grid(2, 3, 1), grid(2, 3)),
], ids=["transposed", "order 1 vs 2", "order 0 vs 1", "trailing 1"])
def test_assert_equals_with_other_shape_raises_value_error(this, other):
    for eps in (1e-5, -1.0):
        with pytest.raises(ValueError, match="^Tensors shape mismatch: "):
            DoubleTensor(this).assert_equals(DoubleTensor(other), "", eps)


@pytest.mark.parametrize("args", [
    (grid(2), "t"),
    (None, "t"),
    (DoubleTensor(grid(2)), 5),
    (DoubleTensor(grid(2)), "t", "0.1"),
], ids=["array as other", "None as other", "int title", "text eps"])
def test_assert_equals_with_wrong_argument_types_raises_type_error(args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        DoubleTensor(grid(2)).assert_equals(*args)


# ---- The class itself ----

def test_class_surface_signatures_and_printed_form():
    assert DoubleTensor.__bases__[0].__name__ == "pybind11_object"
    methods = [n for n in vars(DoubleTensor) if not n.startswith("__") or n == "__init__"]
    assert methods == ["__init__", "to_numpy", "add_scalar", "assert_equals"]
    assert "__init__(self: _pyvostrinelite_cppwrappers.DoubleTensor, " \
           "arg0: numpy.ndarray[numpy.float64]) -> None" in DoubleTensor.__init__.__doc__
    assert "to_numpy(self: _pyvostrinelite_cppwrappers.DoubleTensor) -> " \
           "numpy.ndarray[numpy.float64]" in DoubleTensor.to_numpy.__doc__
    assert "add_scalar(self: _pyvostrinelite_cppwrappers.DoubleTensor, val: float) -> None" \
        in DoubleTensor.add_scalar.__doc__
    assert "assert_equals(self: _pyvostrinelite_cppwrappers.DoubleTensor, " \
           "other: _pyvostrinelite_cppwrappers.DoubleTensor, title: str, eps: float = 1e-05, " \
           "relative: bool = False) -> float" in DoubleTensor.assert_equals.__doc__
    assert repr(DoubleTensor(1.0)).startswith("<_pyvostrinelite_cppwrappers.DoubleTensor object at ")


@pytest.mark.parametrize("action, error", [
    (copy.copy, TypeError),
    (copy.deepcopy, TypeError),
    (pickle.dumps, TypeError),
    (lambda t: setattr(t, "extra", 1), AttributeError),
], ids=["copy", "deepcopy", "pickle", "new attribute"])
def test_unsupported_protocols_fail_cleanly(action, error):
    with pytest.raises(error):
        action(DoubleTensor(grid(2)))
