"""TTDim, TTShape, ActionType and the packing records: texts, keywords, numpy
conversions, views of dimensions and the ranges the library leaves open."""

import copy
import gc
import weakref

import numpy as np
import pytest

import _pyvostrinelite_cppwrappers as vm


def dims_of(shape):
    return [repr(shape.get_dim(i)) for i in range(shape.get_num_dims())]


# ----- Module attributes and enumerations -----


@pytest.mark.parametrize(
    "name,exported",
    [
        ("ADDITIVE_ACTION_TYPE", True),
        ("MULTIPLICATIVE_ACTION_TYPE", True),
        ("OTHER_ACTION_TYPE", True),
        ("NONE", False),
        ("LAZY_ENCODING", False),
        ("LOW_SPACE", False),
        ("SEPARATE_ELEMENTS", False),
    ],
)
def test_which_enumeration_values_are_module_attributes(name, exported):
    assert hasattr(vm, name) == exported


@pytest.mark.parametrize(
    "enum,name,value",
    [
        (vm.ActionType, "OTHER_ACTION_TYPE", 2),
        (vm.ActionType, "MULTIPLICATIVE_ACTION_TYPE", 1),
        (vm.LazyMode, "LAZY_ENCODING", 1),
        (vm.GenericPackingOption, "SEPARATE_ELEMENTS", 1),
        (vm.GenericPackingOption, "BATCH_PACKING", 2),
    ],
)
def test_enumeration_values(enum, name, value):
    member = getattr(enum, name)
    assert enum(value) == member and member == value and int(member) == value
    if enum is vm.ActionType:
        assert getattr(vm, name) is member


@pytest.mark.parametrize("enum", [vm.ActionType, vm.GenericPackingOption, vm.LazyMode,
                                  vm.Verbosity, vm.RotationSetType, vm.ConjugationSupport])
def test_enumerations_take_every_unsigned_32_bit_value(enum):
    for value in (0, 2**32 - 1):
        assert enum(value).value == value and int(enum(value)) == value
    for value in (-1, 2**32):
        with pytest.raises(TypeError):
            enum(value)


# ----- TTDim -----


def test_dim_defaults_equality_and_hash():
    d = vm.TTDim(4, 8)
    assert repr(d) == "4/8"
    assert d.get_num_duplicated() == 1
    assert not (d.get_are_unused_slots_unknown() or d.is_interleaved() or d.get_is_complex_packed())
    assert d == vm.TTDim(4, 8) and d != vm.TTDim(4, 16)
    assert d != 4
    with pytest.raises(TypeError):
        hash(d)


@pytest.mark.parametrize(
    "make,message",
    [
        (lambda: vm.TTDim(4, 6), "Tile size must be a power of 2"),
        (lambda: vm.TTDim(1, 8).duplicate(0), "Illegaul value to duplicate: 0"),
        (lambda: vm.TTShape(np.array([4, 6], np.int32)), "Tile size must be a power of 2"),
        (lambda: vm.TTShape(np.array([4], np.int32)).get_dim(1),
         "Dimension 1 does not exist for this shape"),
        (lambda: vm.TTShape([4, 8]).get_sub_shape(1, 1), "Can't return an empty sub shape"),
    ],
)
def test_library_refusals_reach_python_as_value_error(make, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        make()


def test_dim_keywords_are_exact():
    d = vm.TTDim(original_size=1, tile_size=8, num_duplicated=2, are_unused_slots_unkown=True,
                 is_interleaved=False, is_complex_packed=False)
    assert d.get_are_unused_slots_unknown() and d.get_num_duplicated() == 2
    with pytest.raises(TypeError):
        vm.TTDim(1, 8, are_unused_slots_unknown=True)
    other = vm.TTDim(4, 8)
    assert d.is_compatible(other) == d.is_compatible(other, action_type=vm.OTHER_ACTION_TYPE)
    d.apply_compatibility_adjustments(other, actionType=vm.ADDITIVE_ACTION_TYPE)
    with pytest.raises(TypeError):
        d.apply_compatibility_adjustments(other)
    with pytest.raises(TypeError):
        d.apply_compatibility_adjustments(other, action_type=vm.ADDITIVE_ACTION_TYPE)
    assert other.is_equal_on_original_slots(vm.TTDim(4, 8), enforceInterleavedExternalSize=False)


def test_dim_setters_change_the_receiver_and_return_an_independent_copy():
    d = vm.TTDim(4, 8)
    returned = d.set_tile_size(16)
    assert d.get_tile_size() == 16 and returned.get_tile_size() == 16
    returned.set_tile_size(32)
    assert d.get_tile_size() == 16
    assert d.set_incomplete() is None and d.is_incomplete() and d.get_original_size() == -1
    full = vm.TTDim(1, 8)
    assert full.duplicate() is None
    assert full.get_num_duplicated() == 8 and full.is_fully_duplicated()


def test_reduce_original_size_keeps_the_interleaved_external_size_unless_given():
    d = vm.TTDim(16, 4, is_interleaved=True)
    d.set_interleaved_external_size(8)
    d.reduce_original_size(12)
    assert d.get_original_size() == 12 and d.get_external_size() == 8
    d.reduce_original_size(10, 5)
    assert d.get_external_size() == 5


def test_dim_saves_and_loads():
    d = vm.TTDim(3, 4, are_unused_slots_unkown=True)
    loaded = vm.TTDim(1, 1)
    loaded.load_from_buffer(d.save_to_buffer())
    assert loaded == d


# ----- TTShape construction and numpy conversions -----


@pytest.mark.parametrize(
    "tile_sizes",
    [
        np.array([4, 8], np.int32),
        [4, 8],
        (4, 8),
        np.array([4.0, 8.0]),
        np.array([4, 8], np.int64),
        np.array([[4], [8]], np.int32),
        np.array([4, 0, 8, 0], np.int32)[::2],
    ],
    ids=["int32", "list", "tuple", "float64", "int64", "2d", "strided"],
)
def test_shape_from_tile_sizes_of_any_kind(tile_sizes):
    shape = vm.TTShape(tile_sizes)
    assert repr(shape) == "[-1/4, -1/8]"
    assert shape.is_incomplete() and shape.are_all_dims_incomplete()
    np.testing.assert_array_equal(shape.get_original_sizes(), [-1, -1])


def test_shape_texts_and_scalar_tile_size():
    assert repr(vm.TTShape(np.array([2, 4], np.int32))) == "[-1/2, -1/4]"
    assert repr(vm.TTShape(tshape=4)) == "[-1/4]"
    # A tile size of 1 is not printed.
    assert dims_of(vm.TTShape(np.array([[1, 2], [4, 8]], np.int32))) == [
        "-1", "-1/2", "-1/4", "-1/8"]
    assert vm.TTShape([2, 4]).tile_layout_to_string() == "( 2 x 4 )"


def test_empty_shape():
    shape = vm.TTShape()
    assert (shape.get_num_dims(), shape.get_num_slots_in_tile(), shape.get_num_used_tiles()) == (
        0, 1, 1)
    assert not shape.is_incomplete() and shape.are_all_dims_incomplete()


@pytest.mark.parametrize("method", ["get_tile_sizes", "get_original_sizes", "get_external_sizes"])
def test_size_arrays_are_new_int32_arrays(method):
    shape = vm.TTShape([4, 8])
    shape.set_original_sizes([3, 5])
    sizes = getattr(shape, method)()
    assert sizes.dtype == np.int32 and sizes.shape == (2,) and sizes.flags.owndata
    expected = sizes.copy()
    sizes[:] = 64
    np.testing.assert_array_equal(getattr(shape, method)(), expected)


@pytest.mark.parametrize("i,offset", [(0, 8), (1, 1), (-1, 32)])
def test_rotate_offset_of_dim(i, offset):
    assert vm.TTShape([4, 8]).get_rotate_offset_of_dim(i=i) == offset


def test_shapes_hash_and_compare_by_identity():
    a, b = vm.TTShape([4, 8]), vm.TTShape([4, 8])
    assert a != b and a == a
    assert len({a, b}) == 2


def test_shape_copies_are_independent():
    src = vm.TTShape([4, 8])
    for made in (vm.TTShape(src), vm.TTShape(src=src), copy.copy(src), copy.deepcopy(src)):
        made.add_dim(1, 1)
        assert made.get_num_dims() == 3 and src.get_num_dims() == 2
    with pytest.raises(TypeError):
        src.__deepcopy__([])


def test_shape_keywords_are_exact():
    shape = vm.TTShape([4, 8])
    shape.add_dim(original_size=-1, tile_size=2, num_duplicated=1, are_unused_slots_unkown=False,
                  is_interleaved=False, is_complex_packed=False)
    # Only complete dimensions are compatible.
    shape.set_original_sizes([3, 5, 2])
    other = vm.TTShape([4, 8, 2])
    other.set_original_sizes([3, 5, 2])
    assert shape.is_compatible(other, actionType=vm.ADDITIVE_ACTION_TYPE)
    shape.assert_compatible(other, action_type=vm.ADDITIVE_ACTION_TYPE, text="t")
    shape.apply_compatibility_adjustments(other, action_type=vm.ADDITIVE_ACTION_TYPE)
    for refused in (lambda: shape.is_compatible(other, action_type=vm.ADDITIVE_ACTION_TYPE),
                    lambda: shape.assert_compatible(other, actionType=vm.ADDITIVE_ACTION_TYPE),
                    lambda: shape.apply_compatibility_adjustments(other)):
        with pytest.raises(TypeError):
            refused()


def test_incompatible_shapes():
    a, b = vm.TTShape([4, 8]), vm.TTShape([4])
    assert a.is_compatible(b) == a.is_compatible(b, vm.OTHER_ACTION_TYPE) == False  # noqa: E712
    with pytest.raises(ValueError, match="^Mismatching order: "):
        a.assert_compatible(b)


@pytest.mark.parametrize(
    "place,expected",
    [(None, ["-1/4", "-1/8", "1/2"]), (0, ["1/2", "-1/4", "-1/8"]), (7, ["-1/4", "-1/8", "1/2"])],
)
def test_add_dim_places(place, expected):
    shape = vm.TTShape([4, 8])
    if place is None:
        shape.add_dim(vm.TTDim(1, 2))
    else:
        shape.add_dim(dim=vm.TTDim(1, 2), place=place)
    assert dims_of(shape) == expected


def test_duplicated_dims_and_index_errors():
    shape = vm.TTShape([4, 8])
    assert repr(shape.get_with_duplicated_dim(1)) == "[-1/4, */8]"
    assert repr(shape.get_with_duplicated_dims([0, 1])) == "[*/4, */8]"
    assert repr(shape) == "[-1/4, -1/8]"
    with pytest.raises(IndexError):
        shape.get_with_duplicated_dim(2)
    with pytest.raises(IndexError):
        shape.get_with_duplicated_dims(np.array([0, 5], np.int32))
    with pytest.raises(RuntimeError):
        shape.set_original_sizes([3])


# ----- Ranges the library leaves open -----


@pytest.mark.parametrize("first,last", [(-1, 1), (0, 3), (2, 3), (-3, -1)])
def test_sub_shape_outside_the_dimensions_is_refused(first, last):
    shape = vm.TTShape([4, 8])
    with pytest.raises(ValueError, match="outside"):
        shape.get_sub_shape(first, last)


@pytest.mark.parametrize("first,last,expected", [(0, 1, "[-1/4]"), (1, 2, "[-1/8]"),
                                                 (0, 2, "[-1/4, -1/8]")])
def test_sub_shape_inside_the_dimensions(first, last, expected):
    assert repr(vm.TTShape([4, 8]).get_sub_shape(first, last)) == expected


@pytest.mark.parametrize("pos,ok", [(-1, False), (0, True), (2, True), (3, False)])
def test_insert_dim_at_positions(pos, ok):
    shape = vm.TTShape([4, 8])
    if ok:
        shape.insert_dim_at(vm.TTDim(1, 2), pos)
        assert dims_of(shape)[pos] == "1/2"
    else:
        with pytest.raises(ValueError, match="position"):
            shape.insert_dim_at(dim=vm.TTDim(1, 2), pos=pos)
        assert shape.get_num_dims() == 2


# ----- Views of dimensions -----


def test_dim_view_changes_its_shape():
    shape = vm.TTShape([4, 8])
    view = shape.get_dim(0)
    copy_of_dim = view.set_tile_size(16)
    np.testing.assert_array_equal(shape.get_tile_sizes(), [16, 8])
    copy_of_dim.set_tile_size(2)
    np.testing.assert_array_equal(shape.get_tile_sizes(), [16, 8])


def test_dim_view_keeps_its_shape_alive():
    shape = vm.TTShape([4, 8])
    view = shape.get_dim(1)
    kept = weakref.ref(shape)
    del shape
    gc.collect()
    assert kept() is not None and repr(view) == "-1/8"
    del view
    gc.collect()
    assert kept() is None


# Each changes the shape's list of dimensions, which may move or destroy the
# dimension a view shows.
LIST_CHANGES = [
    ("add_dim", lambda s: [s.add_dim(vm.TTDim(1, 2)) for _ in range(40)]),
    ("add_dim_sizes", lambda s: [s.add_dim(1, 2) for _ in range(40)]),
    ("insert_dim_at", lambda s: [s.insert_dim_at(vm.TTDim(1, 2), 0) for _ in range(40)]),
    ("load_from_buffer", lambda s: s.load_from_buffer(vm.TTShape([2]).save_to_buffer())),
    ("set_original_sizes", lambda s: s.set_original_sizes([3, 5])),
    ("clear_unknowns", lambda s: s.clear_unknowns()),
    ("set_all_unused_slots_unknown", lambda s: s.set_all_unused_slots_unknown()),
    ("set_diagonalized", lambda s: s.set_diagonalized(False)),
    ("apply_compatibility_adjustments",
     lambda s: s.apply_compatibility_adjustments(vm.TTShape([4, 8]), vm.ADDITIVE_ACTION_TYPE)),
]


@pytest.mark.parametrize("change", [c[1] for c in LIST_CHANGES], ids=[c[0] for c in LIST_CHANGES])
def test_dim_view_stays_valid_when_the_list_of_dims_changes(change):
    shape = vm.TTShape([4, 8])
    views = [shape.get_dim(0), shape.get_dim(1)]
    change(shape)
    # Churn the allocator so that freed dimensions would be overwritten.
    junk = [vm.TTShape([64, 32, 16]) for _ in range(50)]
    assert [v.get_tile_size() for v in views] == [4, 8]
    assert [v.get_num_duplicated() for v in views] == [1, 1]
    # The views are now copies; the shape goes its own way.
    before = repr(shape)
    views[0].set_tile_size(16)
    assert repr(shape) == before
    del junk


def test_dim_view_passed_back_to_its_shape():
    shape = vm.TTShape([4, 8])
    view = shape.get_dim(1)
    for _ in range(10):
        shape.add_dim(view, 0)
    assert dims_of(shape) == ["-1/8"] * 10 + ["-1/4", "-1/8"]
    assert repr(view) == "-1/8"


# ----- GenericPackingConfig and Padding2d -----


def test_generic_packing_config_fields():
    config = vm.GenericPackingConfig()
    assert config.option == vm.GenericPackingOption.LOW_SPACE and config.batch_dim is None
    config.batch_dim = 0
    assert config.batch_dim == 0
    config.batch_dim = None
    assert config.batch_dim is None
    config.option = vm.GenericPackingOption.BATCH_PACKING
    assert config.option == vm.GenericPackingOption.BATCH_PACKING
    for bad in (1.5, "0", 2**31):
        with pytest.raises(TypeError):
            config.batch_dim = bad
    assert config.batch_dim is None


def test_padding2d():
    p = vm.Padding2d(1, 2, 3, 4)
    assert repr(p) == "Padding-2d(left=1, right=2, up=3, down=4)"
    assert (p.left, p.right, p.up, p.down) == (1, 2, 3, 4)
    assert (p.get_max_left_right(), p.get_max_up_down()) == (2, 4) and not p.all_zero()
    p.up = 5
    assert (p.left, p.right, p.up, p.down) == (1, 2, 5, 4)
    p.set(0, 0, 0, 0)
    assert p.all_zero() and vm.Padding2d().all_zero()
    assert vm.Padding2d(left=0, right=7, up=0, down=0).get_max_left_right() == 7
    assert isinstance(p, vm.Printable) and not isinstance(p, vm.SaveableBasic)
    with pytest.raises(TypeError):
        p.left = 1.5
