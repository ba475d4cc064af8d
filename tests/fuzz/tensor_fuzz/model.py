"""What the fuzzer knows of a layout without asking the module: the sizes a
dimension derives from its six fields, the compatibility of two dimensions for
an element-wise action, the features an operation may refuse, and where every
element of a tensor lies (tile and slot). The rules of refusal and the error
models read these; the module's own answers are only compared with them."""

import math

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
        """Everything about the dimension that a permission check may refuse."""
        found = [INTERLEAVED if self.inter else BASIC]
        if self.cplx:
            found.append(COMPLEX)
        if self.unknown:
            found.append(UNKNOWN)
        if self.dup > 1:
            found.append(FULLY_DUPLICATED if self.fully_duplicated() else CUSTOM_DUPLICATED)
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


# ------------------------------------------------------------------ literals


def literal(values):
    """numpy source text of an array of floats, NaN included."""
    values = np.asarray(values, float)
    flat = ", ".join("np.nan" if np.isnan(v) else repr(float(v)) for v in values.reshape(-1))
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
