"""Generators of the operations on one dim or on the layout: sums, products
and duplication over a dim, clearing unknown slots, rotations, slices, adding
and flattening dims, and reordering dims into a new tile layout."""

import math

import numpy as np

from .case import generator
from .model import Dim, Tensor, terms_per_destination, unmasked_permutation
from .run import Dropped


def pick_dim(run, tensor, want=None):
    """A dim of tensor, most often one that want accepts."""
    layout = run.layout_of(tensor)
    if layout.diagonal or not layout.dims:
        raise Dropped("no dim to work on")
    choices = [i for i, d in enumerate(layout.dims) if want is None or want(d)]
    if not choices or run.rng.random() < 0.1:
        choices = list(range(len(layout.dims)))
    return run.rng.choice(choices), layout


def slots_of_dim_in_tile(d):
    """The size a sum over the tiles of d leaves it (its used slots in one
    tile)."""
    if d.tile == 1:
        return 1
    if d.dup > 1:
        return d.dup
    if d.external() == 1:
        return d.orig
    if not d.inter:
        return d.tile
    return -(-d.orig // d.external())


def sum_tiles_expected(vals, axis, d):
    """What a sum over the tiles of d leaves in its slots: element i lies at
    in-tile position i div E (interleaved) or i mod t (basic), and positions
    of equal index add up. A complex-packed dim holds the pair (g + 2tj,
    g + t + 2tj) in slot g of tile j: the sum keeps both parts, 2t elements."""
    if d.external() == 1:
        return vals
    new_size = slots_of_dim_in_tile(d) * (2 if d.cplx else 1)
    moved = np.moveaxis(vals, axis, 0)
    out = np.zeros((new_size,) + moved.shape[1:])
    for i in range(moved.shape[0]):
        if d.cplx:
            position = i % (2 * d.tile)
        else:
            position = i // d.external() if d.inter else i % d.tile
        if position < new_size:
            out[position] += moved[i]
    return np.moveaxis(out, 0, axis)


SUM_CALLS = ["sum_over_dim", "get_sum_over_dim", "sum_tiles_over_dim", "get_sum_tiles_over_dim",
             "sum_in_tiles_over_dim", "get_sum_in_tiles_over_dim", "sum_tiles+in_tiles"]


@generator(7, ["CTileTensor." + m for m in SUM_CALLS if "+" not in m])
def sums(run):
    a = run.operand()
    axis, _ = pick_dim(run, a, lambda d: d.orig > 1)
    method = run.rng.choice(SUM_CALLS)
    calls = ["sum_tiles_over_dim", "sum_in_tiles_over_dim"] if "+" in method else [method]
    target = a
    for call in calls:
        d = run.layout_of(target).dims[axis]
        tiles = call.endswith("sum_tiles_over_dim")
        inside = call.endswith("sum_in_tiles_over_dim")
        if tiles:
            expected = sum_tiles_expected(target.vals, axis, d)
            contributions, rotations = d.external(), 0
        else:
            expected = np.sum(target.vals, axis=axis, keepdims=True)
            contributions = d.tile * (1 if inside else d.external())
            rotations = int(math.log2(d.tile))
        err = run.model.sum(target, contributions, rotations)
        bound = target.bound * contributions
        facts = run.facts(target, axis=axis)
        if run.rules_allow(call, facts):
            run.admit(err, expected, bound)
        if call.startswith("get_"):
            target = run.new_tensor(target, f"{target.name}.{call}({axis})", call, facts, expected, err, bound,
                                    step=f"{call}({axis})")
        else:
            target = run.in_place(target, f"{target.name}.{call}({axis})", call, facts, expected, err, bound,
                                  step=f"{call}({axis})")


def product_tree(run, tensor, factors):
    """Error and bound of a product of `factors` values like tensor's, by a
    balanced tree: each level squares the size and multiplies errors."""
    err, bound = tensor.err, tensor.bound
    levels = math.ceil(math.log2(factors)) if factors > 1 else 0
    for _ in range(levels):
        err, bound = 2 * bound * err + err * err + 2 * run.model.event(bound * bound), bound * bound
    return err, bound, levels


def with_unit_tile_dim(run):
    """A new tensor with a dim of tile size 1 holding 2 to 5 elements."""
    tiles = run.draw_tiles(run.rng.choice([1, 2, 3]))
    if 1 not in tiles:
        tiles.append(1)
    dims = [Dim(run.draw_size(t), t) for t in tiles]
    unit = tiles.index(1)
    dims[unit] = Dim(run.rng.randint(2, 5), 1, inter=run.rng.random() < 0.3)
    run.limit_tiles(dims)
    tensor = run.make_tensor(dims)
    if tensor is None:
        raise Dropped("the encoder refused the layout")
    run.pool.append(tensor)
    return tensor


@generator(3, ["CTileTensor.multiply_over_dim"])
def products_over_dim(run):
    a = run.operand()
    if not any(d.tile == 1 and d.orig > 1 for d in run.layout_of(a).dims) and run.rng.random() < 0.8:
        a = with_unit_tile_dim(run)
    axis, layout = pick_dim(run, a, lambda d: d.tile == 1 and d.orig > 1)
    d = layout.dims[axis]
    err, bound, levels = product_tree(run, a, d.external())
    expected = np.prod(a.vals, axis=axis, keepdims=True)
    facts = run.facts(a, axis=axis, levels=levels)
    if run.rules_allow("multiply_over_dim", facts):
        run.admit(err, expected, bound)
    run.in_place(a, f"{a.name}.multiply_over_dim({axis})", "multiply_over_dim", facts, expected, err, bound,
                 step=f"multiply_over_dim({axis})")


@generator(3, ["CTileTensor.duplicate_over_dim", "CTileTensor.get_duplicate_over_dim"])
def duplicate(run):
    a = run.operand()
    axis, layout = pick_dim(run, a, lambda d: d.orig == 1 and d.dup == 1)
    method = run.rng.choice(["duplicate_over_dim", "get_duplicate_over_dim"])
    d = layout.dims[axis]
    err = run.model.sum(a, d.tile, int(math.log2(d.tile)))
    facts = run.facts(a, axis=axis)
    if run.rules_allow(method, facts):
        run.admit(err, a.vals, a.bound)
    source = f"{a.name}.{method}({axis})"
    if method.startswith("get"):
        run.new_tensor(a, source, method, facts, a.vals, err, a.bound, step=f"{method}({axis})")
    else:
        run.in_place(a, source, method, facts, a.vals, err, a.bound, step=f"{method}({axis})")


@generator(3, ["CTileTensor.clear_unknowns", "CTileTensor.get_clear_unknowns"])
def clear_unknowns(run):
    a = run.operand()
    method = run.rng.choice(["clear_unknowns", "get_clear_unknowns"])
    unknown = run.layout_of(a).unknown_slots()
    err = run.model.scalar_product(a, 1.0) if unknown else a.err
    facts = run.facts(a, levels=1 if unknown else None)
    if run.rules_allow(method, facts):
        run.admit(err, a.vals, a.bound)
    source = f"{a.name}.{method}()"
    if method.startswith("get"):
        result = run.new_tensor(a, source, method, facts, a.vals, err, a.bound)
    else:
        result = run.in_place(a, source, method, facts, a.vals, err, a.bound)
    run.expect(f"not {result.name}.get_shape().contains_unknown_unused_slots()",
               f"{method} left unknown slots")


def shifted(vals, axis, offset, cyclic):
    """Element i takes element i + offset; out of range is undetermined
    unless the rotation is cyclic."""
    if cyclic:
        return np.roll(vals, -offset, axis=axis)
    moved = np.moveaxis(vals, axis, 0)
    out = np.full(moved.shape, np.nan)
    n = moved.shape[0]
    for i in range(n):
        if 0 <= i + offset < n:
            out[i] = moved[i + offset]
    return np.moveaxis(out, 0, axis)


def beside_copies(run):
    """A new tensor whose last dim, interleaved over tiles of one slot,
    moves whole tiles by a slot where its coordinates wrap: beside a
    duplicated or complex-packed dim that shift meets copies or imaginary
    parts (the pseudo-rotation's refusals)."""
    rng = run.rng
    tiles = run.draw_tiles(rng.choice([1, 2]))
    if rng.random() < 0.5:
        first = Dim(1, tiles[0], tiles[0] if rng.random() < 0.6 else max(2, tiles[0] // 2))
    else:
        first = Dim(2 * rng.randint(1, max(1, tiles[0])), tiles[0], cplx=True)
    dims = [first] + [Dim(run.draw_size(t), t) for t in tiles[1:]] + [Dim(rng.randint(2, 5), 1, inter=True)]
    if not all(run.valid(d) for d in dims):
        raise Dropped("no valid layout beside copies")
    run.limit_tiles(dims)
    tensor = run.make_tensor(dims)
    if tensor is None:
        raise Dropped("the encoder refused the layout")
    run.pool.append(tensor)
    return tensor


@generator(6, ["CTileTensor.rotate_along_dim", "CTileTensor.pseudo_rotate_along_dim",
               "CTileTensor.get_pseudo_rotate_along_dim"])
def rotations(run):
    rng = run.rng
    method = rng.choice(["rotate_along_dim", "pseudo_rotate_along_dim", "get_pseudo_rotate_along_dim"])
    beside = method != "rotate_along_dim" and rng.random() < 0.2
    a = beside_copies(run) if beside else run.operand()
    if beside:
        layout = run.layout_of(a)
        axis = len(layout.dims) - 1
    elif method == "rotate_along_dim":
        axis, layout = pick_dim(run, a, lambda d: d.tile > 1 and d.unused_slots() == 0)
    else:
        axis, layout = pick_dim(run, a, lambda d: d.inter or d.external() == 1)
    n = max(layout.dims[axis].orig, 1)
    real = method == "rotate_along_dim" or (not beside and rng.random() < 0.3)
    # a pseudo-rotation by n or more leaves no value it determines
    offset = rng.choice([1, -1, 2, -2, n, -n, rng.randint(-2 * n, 2 * n)] if real else
                        [1, -1, 2, -2, rng.randint(1 - n, n - 1)])
    args = f"{axis}, {offset}" + (", True" if real and method != "rotate_along_dim" else "")
    expected = shifted(a.vals, axis, offset, real)
    err = run.model.rotation(a)
    facts = run.facts(a, axis=axis, offset=offset, real=real)
    if run.rules_allow(method, facts):
        run.admit(err, expected, a.bound)
    source = f"{a.name}.{method}({args})"
    if method.startswith("get"):
        run.new_tensor(a, source, method, facts, expected, err, a.bound, step=f"{method}({args})")
    else:
        run.in_place(a, source, method, facts, expected, err, a.bound, step=f"{method}({args})")


@generator(3, ["CTileTensor.get_slice"])
def slices(run):
    rng = run.rng
    a = run.operand()
    axis, layout = pick_dim(run, a, lambda d: d.orig > 1 and d.dup == 1)
    d = layout.dims[axis]
    starts = [i for i in range(d.orig) if d.inter or i % d.tile == 0]
    start = rng.choice(starts) if rng.random() < 0.9 else rng.randint(0, d.orig)
    depth = rng.randint(1, max(1, d.orig - start))
    spelled = axis - len(layout.dims) if rng.random() < 0.3 else axis
    expected = np.take(a.vals, range(start, start + depth), axis=axis) if start + depth <= d.orig else a.vals
    err = run.model.rotation(a)
    facts = run.facts(a, axis=axis, start=start, depth=depth)
    if run.rules_allow("get_slice", facts):
        run.admit(err, expected, a.bound)
    run.new_tensor(a, f"{a.name}.get_slice({spelled}, {start}, {depth})", "get_slice", facts, expected, err,
                   a.bound, step=f"get_slice({spelled}, {start}, {depth})")


@generator(3, ["CTileTensor.add_dim", "CTileTensor.flatten"])
def dims_change(run):
    rng = run.rng
    a = run.operand()
    order = a.vals.ndim
    if rng.random() < 0.5 or order < 2:
        place = rng.choice([-1] + list(range(order + 1)))
        spelled = f"add_dim({place})" if place != -1 or rng.random() < 0.5 else "add_dim()"
        expected = np.expand_dims(a.vals, order if place < 0 or place > order else place)
        run.in_place(a, f"{a.name}.{spelled}", "add_dim", run.facts(a), expected, a.err, a.bound, step=spelled)
        return
    start = rng.randrange(order - 1)
    end = rng.randint(start + 2, order) if rng.random() < 0.9 else rng.randint(0, order + 1)
    expected = a.vals
    if end > start + 1:
        expected = a.vals.reshape(a.vals.shape[:start] + (int(np.prod(a.vals.shape[start:end])),)
                                  + a.vals.shape[end:])
    facts = run.facts(a, start=start, end=end)
    run.in_place(a, f"{a.name}.flatten({start}, {end})", "flatten", facts, expected, a.err, a.bound,
                 step=f"flatten({start}, {end})")


def fill_permutation(order, size):
    """The -1 entries of order get the dims it leaves out, lowest first."""
    missing = iter(sorted(set(range(size)) - {i for i in order if i >= 0}))
    return [i if i >= 0 else next(missing, -1) for i in order]


def moves_one_dim(dims, order, tiles, interleaved):
    """Whether the reorder is the cheap move of one dim into a dim of size 1
    (duplication, a mask and a sum over the source dim): the source and
    destination (src, dst) when it is, None otherwise."""
    if [d.tile for d in dims] != list(tiles) or len(order) != len(dims):
        return None
    perm = fill_permutation(order, len(dims))
    moved = []
    for i, d in enumerate(dims):
        if perm[i] == i:
            if d.orig != 1 and d.inter != (i in interleaved):
                return None
        else:
            moved.append(i)
    if not moved:
        return ()
    if len(moved) != 2:
        return None
    for src, dst in (moved, moved[::-1]):
        s, t = dims[src], dims[dst]
        if s.dup == 1 and t.orig == 1 and (t.dup == 1 or t.fully_duplicated()) and not t.unknown:
            return src, dst
    return None


def element_map_of(a, dims, dim_order):
    """Element i of the source (column-major) goes to element map[i] of the
    reordered tensor."""
    source_index = np.arange(a.vals.size).reshape(a.vals.shape, order="F")
    kept = np.squeeze(source_index, axis=tuple(i for i in range(len(dims)) if i not in dim_order))
    remaining = sorted(i for i in dim_order if i >= 0)
    moved = np.transpose(kept, [remaining.index(i) for i in dim_order if i >= 0])
    element_map = np.empty(a.vals.size, int)
    element_map[moved.reshape(-1, order="F")] = np.arange(a.vals.size)
    return element_map


def reorder_levels(run, a, layout, dim_order, tiles, interleaved, factor, permutator):
    """A move of one dim multiplies by a plaintext mask: a level. Nothing
    moved: a factor other than 1 is a scalar mask, a level. The general
    permutation masks every (source tile, rotation) contribution, unless it
    fills its whole destination tile and the factor is 1: no level when no
    destination tile needs a mask."""
    unit = abs(factor - 1) <= 1e-10 * max(abs(factor), 1)
    dims = layout.dims
    move = None if permutator else moves_one_dim(dims, dim_order, tiles, interleaved)
    if move is not None:
        return 0 if move == () and unit else 1
    if not unit:
        return 1
    sizes = [dims[i].orig if i >= 0 else 1 for i in dim_order]
    destination = [Dim(n, t, inter=j in interleaved) for j, (n, t) in enumerate(zip(sizes, tiles))]
    return 0 if unmasked_permutation(dims, destination, element_map_of(a, dims, dim_order), run.slots) else 1


def reorder_err(run, a, layout, dim_order, tiles, interleaved, factor):
    """A move multiplies the error by the copies the duplication adds into
    a slot (the destination's tile size); the general permutation gathers
    terms_per_destination masked copies into every destination tile."""
    dims = layout.dims
    move = moves_one_dim(dims, dim_order, tiles, interleaved)
    copies = dims[move[1]].tile if move else 1
    sizes = [dims[i].orig if i >= 0 else 1 for i in dim_order]
    destination = [Dim(n, t, inter=j in interleaved) for j, (n, t) in enumerate(zip(sizes, tiles))]
    terms = 1
    if not layout.complex_packed() and not layout.diagonal and all(d.dup == 1 for d in dims):
        terms = terms_per_destination(dims, destination, element_map_of(a, dims, dim_order), run.slots)
    base = Tensor("", a.vals, a.err * copies, a.bound)
    return run.model.permutation(base, factor, terms, int(math.log2(run.slots)) + 1)


@generator(4, ["TTRemapOps.get_reorder_dims_and_modify_tile_layout"])
def reorder(run):
    rng = run.rng
    a = run.operand()
    order = a.vals.ndim
    layout = run.layout_of(a)
    kept = [i for i in range(order) if a.vals.shape[i] > 1 or rng.random() < 0.7]
    rng.shuffle(kept)
    dim_order = list(kept)
    while rng.random() < 0.25 and len(dim_order) < 4:
        dim_order.insert(rng.randint(0, len(dim_order)), -1)
    if not dim_order:
        dim_order = [-1]
    tiles = run.draw_tiles(len(dim_order))
    interleaved = tuple(i for i in range(len(dim_order)) if rng.random() < 0.2)
    factor = rng.choice([1, 1, 2.0, -0.5, round(rng.uniform(-2, 2), 3)])
    permutator = rng.random() < 0.3
    dropped = [i for i in range(order) if i not in kept]
    squeezed = np.squeeze(a.vals, axis=tuple(dropped)) if dropped else a.vals
    remaining = [i for i in range(order) if i in kept]
    expected = np.transpose(squeezed, [remaining.index(i) for i in dim_order if i >= 0])
    for position, source in enumerate(dim_order):
        if source < 0:
            expected = np.expand_dims(expected, position)
    expected = expected * factor
    call = (f"vm.TTRemapOps.get_reorder_dims_and_modify_tile_layout({a.name}, {dim_order!r}, "
            f"layout({tiles!r}, {interleaved!r}), {factor!r}, {permutator})")
    err = reorder_err(run, a, layout, dim_order, tiles, interleaved, factor)
    bound = a.bound * abs(factor)
    levels = 0 if layout.complex_packed() or layout.diagonal else \
        reorder_levels(run, a, layout, dim_order, tiles, interleaved, factor, permutator)
    facts = run.facts(a, levels=levels)
    if run.rules_allow("get_reorder_dims_and_modify_tile_layout", facts):
        run.admit(err, expected, bound)
    run.new_tensor(a, call, "get_reorder_dims_and_modify_tile_layout", facts, expected, err, bound,
                   step=f"reorder {dim_order} to {tiles} interleaved {list(interleaved)}")
