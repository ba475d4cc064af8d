import gc
import weakref

import numpy as np
import pytest

import _pyvostrinelite_cppwrappers as vm
from tile_contexts import KINDS, SLOTS, make_context

ATOL = 1e-4


@pytest.fixture
def he():
    return make_context("mockup")


@pytest.fixture
def enc(he):
    return vm.Encoder(he)


def first_slots(enc, tiles):
    """The value of slot 0 of each tile."""
    return [round(float(enc.decrypt_decode_double(t)[0]), 6) for t in tiles]


def tiles_of(enc, values):
    return vm.CTileVector([enc.encode_encrypt(float(v)) for v in values])


def test_empty_list():
    v = vm.CTileVector()
    assert len(v) == 0 and not v
    assert repr(v) == "CTileVector[]"
    for bad in (lambda: v[0], lambda: v[-1], v.pop, lambda: v.pop(0), lambda: v.__delitem__(0)):
        with pytest.raises(IndexError):
            bad()


def test_construction_and_repr(enc):
    a, b = enc.encode_encrypt(1.0), enc.encode_encrypt(2.0)
    v = vm.CTileVector([a, b])
    assert len(v) == 2 and v
    assert repr(v) == f"CTileVector[{a!r}, {b!r}]"
    copied = vm.CTileVector(v)
    copied[0].add_scalar(10)
    copied.append(a)
    assert first_slots(enc, v) == [1, 2]
    assert first_slots(enc, copied) == [11, 2, 1]
    from_generator = vm.CTileVector(t for t in (b, a))
    assert first_slots(enc, from_generator) == [2, 1]


def test_items_of_another_type_are_refused_and_nothing_changes(enc):
    v = tiles_of(enc, [1, 2])
    with pytest.raises(RuntimeError):
        v.extend([enc.encode_encrypt(3.0), "not a tile"])
    with pytest.raises(RuntimeError):
        vm.CTileVector([enc.encode_encrypt(3.0), 4.0])
    for bad in (lambda: v.append(None), lambda: v.append(enc.encode(1.0)), lambda: v.insert(0, 5),
                lambda: v.__setitem__(0, None), lambda: v.__setitem__(slice(0, 1), [enc.encode_encrypt(1.0)])):
        with pytest.raises(TypeError):
            bad()
    assert first_slots(enc, v) == [1, 2]


@pytest.mark.parametrize(
    "operation,expected",
    [
        (lambda v, t: v.append(t), [0, 1, 2, 3, 9]),
        (lambda v, t: v.insert(0, t), [9, 0, 1, 2, 3]),
        (lambda v, t: v.insert(-1, t), [0, 1, 2, 9, 3]),
        (lambda v, t: v.insert(4, t), [0, 1, 2, 3, 9]),
        (lambda v, t: v.insert(i=-4, x=t), [9, 0, 1, 2, 3]),
        (lambda v, t: v.extend(vm.CTileVector([t, t])), [0, 1, 2, 3, 9, 9]),
        (lambda v, t: v.extend(L=[t]), [0, 1, 2, 3, 9]),
        (lambda v, t: v.__setitem__(-1, t), [0, 1, 2, 9]),
        (lambda v, t: v.__setitem__(slice(1, 3), vm.CTileVector([t, t])), [0, 9, 9, 3]),
        (lambda v, t: v.__setitem__(slice(None, None, 2), vm.CTileVector([t, t])), [9, 1, 9, 3]),
        (lambda v, t: v.__delitem__(1), [0, 2, 3]),
        (lambda v, t: v.__delitem__(-1), [0, 1, 2]),
        (lambda v, t: v.__delitem__(slice(None, None, 2)), [1, 3]),
        (lambda v, t: v.__delitem__(slice(1, None)), [0]),
        (lambda v, t: v.__delitem__(slice(None, None, -2)), [0, 2]),
        (lambda v, t: v.__delitem__(slice(None, None, -1)), []),
        (lambda v, t: v.__delitem__(slice(2, None, -1)), [3]),
        (lambda v, t: v.__delitem__(slice(3, 0, -2)), [0, 2]),
        (lambda v, t: v.clear(), []),
    ],
)
def test_changes(enc, operation, expected):
    v = tiles_of(enc, range(4))
    tile = enc.encode_encrypt(9.0)
    operation(v, tile)
    assert first_slots(enc, v) == expected
    # The list holds copies: the source tile is independent.
    tile.add_scalar(1)
    assert first_slots(enc, v) == expected


def test_the_list_as_its_own_argument(enc):
    v = tiles_of(enc, [1, 2])
    v.extend(v)
    assert first_slots(enc, v) == [1, 2, 1, 2]
    v[::2] = v[1::2]
    assert first_slots(enc, v) == [2, 2, 2, 2]
    w = tiles_of(enc, [1, 2, 3])
    w[:] = w
    w.insert(0, w[-1])
    w.append(w[0])
    w[1] = w[3]
    assert first_slots(enc, w) == [3, 3, 2, 3, 3]


def test_index_and_slice_errors(enc):
    v = tiles_of(enc, range(3))
    t = enc.encode_encrypt(9.0)
    for bad in (lambda: v[3], lambda: v[-4], lambda: v.insert(4, t), lambda: v.insert(-5, t),
                lambda: v.pop(3), lambda: v.__setitem__(3, t), lambda: v.__delitem__(-4)):
        with pytest.raises(IndexError):
            bad()
    with pytest.raises(ValueError, match="^Left and right hand size of slice assignment have different sizes!$"):
        v[0:2] = tiles_of(enc, [7, 8, 9])
    with pytest.raises(ValueError):
        v[::0]
    assert first_slots(enc, v) == [0, 1, 2]


def test_pop_and_slices_give_independent_copies(enc):
    v = tiles_of(enc, range(4))
    part = v[1:3]
    assert isinstance(part, vm.CTileVector) and first_slots(enc, part) == [1, 2]
    assert first_slots(enc, v[::-1]) == [3, 2, 1, 0]
    part[0].add_scalar(10)
    last = v.pop()
    second = v.pop(i=1)
    assert first_slots(enc, [last, second]) == [3, 1]
    last.add_scalar(10)
    assert first_slots(enc, v) == [0, 2]


def test_items_are_views_into_the_list(enc):
    v = tiles_of(enc, range(3))
    v[1].add_scalar(10)
    for tile in v:
        tile.multiply_scalar(2)
    assert first_slots(enc, v) == [0, 22, 4]
    assert v[0] is v[0]
    assert v[-1] is v[2]


# Each of these can move or destroy the items of the list.
LENGTH_CHANGES = [
    lambda v, t: [v.append(t) for _ in range(50)],
    lambda v, t: v.extend([t] * 50),
    lambda v, t: v.insert(0, t),
    lambda v, t: v.pop(0),
    lambda v, t: v.pop(),
    lambda v, t: v.__delitem__(0),
    lambda v, t: v.__delitem__(slice(None)),
    lambda v, t: v.clear(),
]


@pytest.mark.parametrize("change", LENGTH_CHANGES)
def test_items_stay_valid_after_the_list_changes_length(enc, change):
    v = tiles_of(enc, [1, 2, 3])
    items = list(v)
    assert v[0] is items[0]
    change(v, enc.encode_encrypt(9.0))
    gc.collect()
    # Each item is now an independent copy of the tile it showed.
    assert first_slots(enc, items) == [1, 2, 3]
    before = first_slots(enc, v)
    for item in items:
        item.add_scalar(100)
    assert first_slots(enc, v) == before
    assert first_slots(enc, items) == [101, 102, 103]


def test_iteration_survives_changes_during_the_loop(enc):
    v = tiles_of(enc, [1])
    seen = []
    for tile in v:
        seen.append(tile)
        if len(v) < 4:
            v.append(tile)
    assert len(v) == 4 and len(seen) == 4
    assert first_slots(enc, seen) == [1, 1, 1, 1]
    it = iter(v)
    v.clear()
    with pytest.raises(StopIteration):
        next(it)


def test_list_keeps_contexts_alive(enc):
    he_a, he_b = make_context("mockup"), make_context("seal")
    refs = [weakref.ref(he_a), weakref.ref(he_b)]
    v = vm.CTileVector()
    v.append(vm.Encoder(he_a).encode_encrypt(1.0))
    v.insert(0, vm.Encoder(he_b).encode_encrypt(2.0))
    del he_a, he_b
    gc.collect()
    assert all(r() is not None for r in refs)
    item = v[0]
    popped = v.pop()
    sliced = v[:]
    del v
    gc.collect()
    assert all(r() is not None for r in refs)
    assert item.get_he_context() is refs[1]()
    assert popped.get_he_context() is refs[0]()
    assert sliced[0].get_he_context() is refs[1]()
    del item, popped, sliced
    gc.collect()
    assert all(r() is None for r in refs)


@pytest.mark.parametrize(
    "make",
    [
        lambda t: vm.CTileVector([t]),
        lambda t: vm.CTileVector(vm.CTileVector([t])),
        lambda t: vm.CTileVector(iter([t])),
        lambda t: (lambda v: (v.extend([t]), v)[1])(vm.CTileVector()),
        lambda t: (lambda v: (v.extend(vm.CTileVector([t])), v)[1])(vm.CTileVector()),
        lambda t: (lambda v: (v.__setitem__(0, t), v)[1])(vm.CTileVector([vm.Encoder(make_context("mockup")).encode_encrypt(0.0)])),
    ],
)
def test_every_way_in_keeps_the_context_alive(make):
    he = make_context("mockup")
    ref = weakref.ref(he)
    v = make(vm.Encoder(he).encode_encrypt(5.0))
    del he
    gc.collect()
    assert ref() is not None
    assert v[-1].get_he_context() is ref()
    del v
    gc.collect()
    assert ref() is None


# ----- NativeFunctionEvaluator -----


@pytest.mark.parametrize("kind", KINDS)
def test_native_function_evaluator(kind):
    he = make_context(kind)
    enc = vm.Encoder(he)
    evaluator = vm.NativeFunctionEvaluator(he)
    with pytest.raises(ValueError, match="^Empty multiplicands vector$"):
        evaluator.total_product(vm.CTileVector(), he)
    tile = enc.encode_encrypt([1.5, 2.0])
    with pytest.raises(RuntimeError, match="^not implemented$"):
        evaluator.total_product(v=vm.CTileVector([tile, tile]), he=he)
    with pytest.raises(RuntimeError, match="^not implemented$"):
        evaluator.power_in_place(c=tile, p=2)
    np.testing.assert_allclose(enc.decrypt_decode_double(tile)[:2], [1.5, 2.0], atol=ATOL)
    for bad in (lambda: evaluator.total_product([tile], he), lambda: evaluator.total_product(None, he),
                lambda: evaluator.total_product(vm.CTileVector([tile]), None),
                lambda: evaluator.power_in_place(None, 2), lambda: evaluator.power_in_place(tile, 2.0),
                lambda: vm.NativeFunctionEvaluator(None)):
        with pytest.raises(TypeError):
            bad()


def test_native_function_evaluator_keeps_context_alive():
    he = make_context("mockup")
    ref = weakref.ref(he)
    evaluator = vm.NativeFunctionEvaluator(he)
    del he
    gc.collect()
    assert ref() is not None
    with pytest.raises(ValueError):
        evaluator.total_product(vm.CTileVector(), ref())
    del evaluator
    gc.collect()
    assert ref() is None
