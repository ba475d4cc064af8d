"""What the fuzzer knows of a layout without asking the module: the sizes a
dimension derives from its six fields, the compatibility of two dimensions for
an element-wise action, the features an operation may refuse, and where every
element of a tensor lies (tile and slot). The rules of refusal and the error
models read these; the module's own answers are only compared with them."""

import math
import re

import numpy as np

ADD, MUL, OTHER = "additive", "multiplicative", "other"

# Features of a dimension that an operation may refuse, in the words of the
# module's permission messages.
COMPLEX, DIAGONAL, UNKNOWN, FULLY_DUPLICATED, CUSTOM_DUPLICATED, INTERLEAVED, BASIC = (
    "complex packed dimension", "diagonalized dimension",
    "a dimension with unknown values in unused slots", "fully duplicated dimension",
    "custom duplicated dimension", "interleaved tiling", "basic tiling")


class Dim:
    """One dimension of a layout, as TTDim's constructor takes it; ext is the
    stored external size of an interleaved dimension (None: the minimal one)."""

    def __init__(self, orig, tile, dup=1, unknown=False, inter=False, cplx=False, ext=None):
        self.orig, self.tile, self.dup = orig, tile, dup
        self.unknown, self.inter, self.cplx, self.ext = unknown, inter, cplx, ext

    def __repr__(self):
        return f"Dim{self.args()}"

    def args(self):
        args = (self.orig, self.tile, self.dup, self.unknown, self.inter, self.cplx)
        if self.inter and self.ext is not None and self.ext != self.minimal_external():
            args += (self.ext,)
        return args

    def copy(self, **changes):
        fields = dict(orig=self.orig, tile=self.tile, dup=self.dup, unknown=self.unknown,
                      inter=self.inter, cplx=self.cplx, ext=self.ext)
        fields.update(changes)
        return Dim(**fields)

    def logical(self):
        """The size of the dimension in the logical tensor."""
        return self.orig

    def slots(self):
        """Slots the elements need; a complex slot holds two of them."""
        if not self.cplx:
            return self.orig
        if self.orig == 1:
            return 1
        r = self.orig % (2 * self.tile)
        return (self.orig - r) // 2 + min(self.tile, r)

    def duplicated_slots(self):
        if not self.cplx:
            return self.dup
        return 1 if self.dup == 1 else self.dup // 2

    def minimal_external(self):
        return -(-max(self.slots(), 1) // self.tile)

    def external(self):
        return self.ext if (self.inter and self.ext) else self.minimal_external()

    def used_slots(self):
        return max(self.slots(), self.duplicated_slots())

    def unused_slots(self):
        return self.tile * self.external() - self.used_slots()

    def fully_duplicated(self):
        return self.orig == 1 and self.duplicated_slots() == self.tile

    def broadcasts(self):
        """A fully duplicated dim in one tile: its element fills every slot
        an element of the other operand may take. Spread over more tiles
        (an interleaved 1~2), the later tiles hold zeros."""
        return self.fully_duplicated() and self.external() == 1

    def features(self):
        """Everything about the dimension that a permission check may refuse,
        in the order of the check: tiling, duplication, complex packing,
        unknown slots (a diagonalized dim is never drawn here)."""
        found = [INTERLEAVED if self.inter else BASIC]
        if self.dup > 1:
            found.append(FULLY_DUPLICATED if self.fully_duplicated() else CUSTOM_DUPLICATED)
        if self.cplx:
            found.append(COMPLEX)
        if self.unknown:
            found.append(UNKNOWN)
        return found


class Layout:
    """The dims of a tensor, whether its first two are diagonalized, and its
    chain index, as read before a call."""

    def __init__(self, dims, diagonal=False, chain_index=None):
        self.dims, self.diagonal, self.chain_index = dims, diagonal, chain_index

    def complex_packed(self):
        return any(d.cplx for d in self.dims)

    def unknown_slots(self):
        return any(d.unknown for d in self.dims)

    def claims_zeros(self):
        """Some dim has unused slots that the layout says hold zero."""
        return any(d.unused_slots() > 0 and not d.unknown for d in self.dims)

    def first_non_degenerate(self, axis):
        return self.dims[axis].tile > 1 and all(d.tile == 1 for d in self.dims[:axis])


def complex_rule(a, b, action):
    if not a.cplx and not b.cplx:
        return True
    if action == ADD:
        return a.cplx and b.cplx
    if action == MUL:
        if a.cplx == b.cplx:
            return False
        packed, other = (a, b) if a.cplx else (b, a)
        return packed.dup < 2 and other.broadcasts()
    return False


def dims_compatible(a, b, action):
    """Whether two dims may meet in an element-wise action: equal tile sizes,
    and equal sizes and tilings unless one side broadcasts (is fully
    duplicated in one tile); complex packing only as the action allows it."""
    if a.tile != b.tile:
        return False
    if a.broadcasts() or b.broadcasts():
        return complex_rule(a, b, action)
    if a.inter != b.inter or (a.inter and a.external() != b.external()) or a.orig != b.orig:
        return False
    return complex_rule(a, b, action)


def layouts_compatible(a, b, action):
    if a.diagonal or b.diagonal or len(a.dims) != len(b.dims):
        return False
    return all(dims_compatible(x, y, action) for x, y in zip(a.dims, b.dims))


def combined_dim(a, b, action):
    """The dim of the result of an action between a and b (the receiver a)."""
    take = b if a.broadcasts() else a
    unknown_a = a.unknown
    ua, ub = a.unused_slots(), b.unused_slots()
    if ua == ub:
        unknown = (a.unknown and b.unknown) if action == MUL else (a.unknown or b.unknown)
    elif ua > ub:
        unknown = unknown_a if action == MUL else True
    else:
        unknown = b.unknown if action == MUL else True
    result = Dim(max(a.orig, b.orig), a.tile, min(a.dup, b.dup), unknown, take.inter,
                 a.cplx or b.cplx, take.ext if take.inter else None)
    if result.unknown and result.unused_slots() <= 0:
        result.unknown = False
    return result


# ------------------------------------------------------------------ where elements lie


def element_slots(dims):
    """For a layout that is neither diagonalized nor complex packed: for every
    element of the logical tensor (column-major flat order, the first dim
    fastest) its flat tile index and its slot in that tile."""
    sizes = [d.orig for d in dims]
    externals = [d.external() for d in dims]
    tile_stride = np.cumprod([1] + externals[:-1])
    slot_stride = [math.prod(d.tile for d in dims[i + 1:]) for i in range(len(dims))]
    grids = np.meshgrid(*[np.arange(n) for n in sizes], indexing="ij")
    tile = np.zeros(grids[0].shape, int) if grids else np.zeros((), int)
    slot = np.zeros_like(tile)
    for i, (d, coordinate) in enumerate(zip(dims, grids)):
        if d.inter:
            ext, pos = coordinate % d.external(), coordinate // d.external()
        else:
            ext, pos = coordinate // d.tile, coordinate % d.tile
        tile = tile + ext * tile_stride[i]
        slot = slot + pos * slot_stride[i]
    return tile.reshape(-1, order="F"), slot.reshape(-1, order="F")


def terms_per_destination(source, destination, element_map, slots):
    """The largest number of (source tile, rotation) pairs that one
    destination tile gathers when element i of the source moves to element
    element_map[i] of the destination: each pair is one masked, rotated copy
    of a source tile added into it."""
    src_tile, src_slot = element_slots(source)
    dst_tile, dst_slot = element_slots(destination)
    dst_tile, dst_slot = dst_tile[element_map], dst_slot[element_map]
    rotation = (src_slot - dst_slot) % slots
    pairs = {}
    for d, s, r in zip(dst_tile, src_tile, rotation):
        pairs.setdefault(int(d), set()).add((int(s), int(r)))
    return max((len(p) for p in pairs.values()), default=1)


def unmasked_permutation(source, destination, element_map, slots):
    """Whether every destination tile gathers one (source tile, rotation)
    pair that fills all its slots: no mask is needed anywhere."""
    src_tile, src_slot = element_slots(source)
    dst_tile, dst_slot = element_slots(destination)
    dst_tile, dst_slot = dst_tile[element_map], dst_slot[element_map]
    rotation = (src_slot - dst_slot) % slots
    filled = {}
    for d, s, r, slot in zip(dst_tile, src_tile, rotation, dst_slot):
        filled.setdefault(int(d), {}).setdefault((int(s), int(r)), set()).add(int(slot))
    tiles = math.prod(d.external() for d in destination)
    return len(filled) == tiles and all(len(pairs) == 1 and len(next(iter(pairs.values()))) == slots
                                        for pairs in filled.values())


# ------------------------------------------------------------------ literals


def literal(values):
    """numpy source text of an array of floats, NaN included."""
    values = np.asarray(values, float)
    # repr of a list of floats spells every element as repr(float) does
    flat = re.sub(r"\b(nan|inf)\b", r"np.\1", repr(values.reshape(-1).tolist())[1:-1])
    if values.ndim == 1:
        return f"np.array([{flat}])"
    return f"np.array([{flat}]).reshape{tuple(values.shape)!r}"


def shape_literal(dims, diagonalized=False):
    text = ", ".join(repr(d.args()) for d in dims)
    return f"shape([{text}]{', True' if diagonalized else ''})"


class Tensor:
    """A tensor of the case's namespace and what the oracle expects of it:
    its logical values (NaN where undetermined), the largest error allowed in
    any of its slots, and a bound on the magnitude of every used slot."""

    def __init__(self, name, vals, err=0.0, bound=None, plain=False):
        self.name = name
        self.vals = np.asarray(vals, float)
        self.err = float(err)
        known = np.abs(self.vals[~np.isnan(self.vals)])
        top = float(known.max()) if known.size else 0.0
        self.bound = max(top, bound or 0.0)
        self.plain = plain
        # on SEAL: a raw product, at the square of the scale until rescaled
        # (and without relinearisation, of the square of the key): no other
        # operand matches it, so it leaves the chain
        self.raw = False

    def largest(self):
        known = np.abs(self.vals[~np.isnan(self.vals)])
        return float(known.max()) if known.size else 0.0


# ------------------------------------------------------------------ where slots move


def can_declare_unknown(d):
    """Whether the dim may flag its unused slots unknown: it has some, and
    copies of its element do not fill its tiles."""
    if d.slots() % d.tile == 0 and not d.inter:
        return False
    return not (d.dup > 1 and d.duplicated_slots() == d.tile)


def _dim_cells(d):
    """Per (external index, in-tile position) of a dim: the coordinate held
    in the real part (-1: unused) and in the imaginary part (-1: none)."""
    external = d.external()
    e, p = np.meshgrid(np.arange(external), np.arange(d.tile), indexing="ij")
    imag = np.full(e.shape, -1)
    if d.dup > 1:
        real = np.where(p < d.duplicated_slots(), 0, -1)
    elif d.cplx:
        real = p + 2 * d.tile * e
        imag = np.where(real + d.tile < d.orig, real + d.tile, -1)
        real = np.where(real < d.orig, real, -1)
    else:
        c = p * external + e if d.inter else e * d.tile + p
        real = np.where(c < d.orig, c, -1)
    return real, imag


class SlotStates:
    """What every slot of a layout holds, derived from its dims, as arrays
    indexed [tile, slot]: content (an element's id, -1 for zero, or a value
    of its own below -1 where unused slots are unknown), the dims in which a
    slot is unused (bits), and whether its imaginary part is held zero or
    may hold a value."""

    def __init__(self, dims):
        tiles = [d.tile for d in dims]
        externals = [d.external() for d in dims]
        self.slots = math.prod(tiles)
        self.count = math.prod(externals)
        self.slot_stride = [math.prod(tiles[i + 1:]) for i in range(len(dims))]
        self.tile_stride = [math.prod(externals[:i]) for i in range(len(dims))]
        tile = np.arange(self.count)[:, None]
        slot = np.arange(self.slots)[None, :]
        self.position = [(slot // self.slot_stride[i]) % tiles[i] for i in range(len(dims))]
        shape = (self.count, self.slots)
        self.unused = np.zeros(shape, np.int64)
        element = np.zeros(shape, np.int64)
        unknown = np.zeros(shape, bool)
        imag_element = np.zeros(shape, bool)
        imag_zero = np.zeros(shape, bool)
        coordinate_stride = 1
        for i, d in enumerate(dims):
            real, imag = _dim_cells(d)
            e = (tile // self.tile_stride[i]) % externals[i]
            here, imag_here = real[e, self.position[i]], imag[e, self.position[i]]
            unused = here < 0
            self.unused |= unused.astype(np.int64) << i
            unknown |= unused & d.unknown
            element += np.maximum(here, 0) * coordinate_stride
            coordinate_stride *= max(d.orig, 1)
            if d.cplx:
                imag_element = imag_here >= 0
                imag_zero = (imag_here < 0) & (not d.unknown)
        used = self.unused == 0
        own = -2 - (tile * self.slots + slot)
        self.content = np.where(used, element, np.where(unknown, own, -1))
        self.imag_zero = used & imag_zero
        self.imag_may_hold = (used & imag_element) | (~used & unknown)


def pseudo_rotation_refusal(layout, axis, rot):
    """Moves every element of the dim from coordinate c to c - rot: a tile
    along it goes to its neighbour and its slots turn by the dim's offset
    where the coordinate wraps (slot j takes slot j + r). The reason (the
    message's start) the move is refused, or None: the copies of an element
    would differ, a value would reach an imaginary part held zero, or unused
    slots held zero would get values and no dim that covers them may declare
    its slots unknown (the rotated dim first, then the one covering the most
    sets of slots, the lowest on ties)."""
    dims = layout.dims
    if not (layout.claims_zeros() or any(d.dup > 1 or d.cplx for d in dims)):
        return None
    states = SlotStates(dims)
    external = dims[axis].external()
    offset = states.slot_stride[axis]
    slot = np.arange(states.slots)
    firsts = [slot - states.position[i][0] * states.slot_stride[i] for i, d in enumerate(dims) if d.dup > 1]
    leaked, imaginary, broken = set(), False, False
    for source in range(states.count):
        e = (source // states.tile_stride[axis]) % external
        d = e - rot
        wraps = d // external
        destination = source + (d - wraps * external - e) * states.tile_stride[axis]
        r = (-wraps * offset) % states.slots
        moved = np.roll(states.content[source], -r)
        moved_imag = np.roll(states.imag_may_hold[source], -r)
        zero = states.content[destination] == -1
        leaks = zero & (moved != -1)
        leaked.update(int(u) for u in np.unique(states.unused[destination][leaks]))
        imaginary |= bool(np.any(~leaks & states.imag_zero[destination] & moved_imag))
        used = states.unused[destination] == 0
        for first in firsts:
            broken |= bool(np.any(used & (first != slot) & (moved != moved[first])))
    if broken:
        return "pseudo-rotation failed: the copies of an element"
    if imaginary:
        return "pseudo-rotation failed: values would move into imaginary parts"
    while leaked:
        covers = {i: sum((u >> i) & 1 for u in leaked) for i in range(len(dims)) if can_declare_unknown(dims[i])}
        if covers.get(axis, 0) > 0:
            flag = axis
        else:
            best = max(covers.values(), default=0)
            if best == 0:
                return "pseudo-rotation failed: values would move into unused slots"
            flag = min(i for i, n in covers.items() if n == best)
        leaked = {u for u in leaked if not (u >> flag) & 1}
    return None


