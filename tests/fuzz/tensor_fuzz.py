"""Differential fuzzer of the tile-tensor layer.

Each case draws a context (the mockup or a small SEAL CKKS context), a tile
tensor of order 1-4 with a random layout (basic, interleaved "~", duplicated
"*" and "*k", complex packed, unknown slots "?") and a chain of 1-4 operations
from GENERATORS. After every step each tensor the step made or changed is
decrypted and compared with its oracle, and checked with assert_integrity.

Oracles: numpy on the logical values for arithmetic, sums, products, layouts
and convolution; numpy's value of the polynomial for polynomials, powers and
sigmoids; the same function evaluator on plain CTiles of an exact mockup
context for sign, compare and inverse. The expected value of a position that
an operation leaves undetermined (the neighbour a pseudo-rotation moves in) is
NaN, which spreads through later steps and is not compared.

Tolerance: the mockup to 1e-9 * max(1, |expected|). SEAL to a bound carried
with every tensor: a fresh encryption, a rescale, a relinearisation or a key
switch each add at most UNIT = 32 * slots * 2^-frac per slot (measured: about
1.7 * slots * 2^-frac for a fresh encryption and 6 * slots * 2^-frac after a
product, at 16 to 256 slots; up to 4 * 16 * slots * 2^-frac after a raw
product and its rescale in a long run), and each operation carries its inputs' bounds
through: sums add them, products weigh each by the other side's magnitude
bound, a polynomial by the growth of its terms over the input's error
interval, an approximation by the spread of its exact value over the input
interval widened by UNIT per level it consumes.

A refusal (ValueError, RuntimeError, IndexError) is an accepted answer; the
receiver of a refused in-place call leaves the chain.
"""

import math
import os

import numpy as np

PREAMBLE = '''import numpy as np
import _pyvostrinelite_cppwrappers as vm

REFUSALS = (ValueError, RuntimeError, IndexError)

def context(kind, slots, depth, frac=40, integer=12):
    he = vm.MockupContext() if kind == "mockup" else vm.SealCkksContext()
    he.init(vm.HeConfigRequirement.insecure(num_slots=slots, multiplication_depth=depth,
                                            fractional_part_precision=frac,
                                            integer_part_precision=integer))
    return he


def shape(dims, diagonalized=False):
    """dims: (original size, tile size, duplicated, unknown, interleaved, complex[, external size])"""
    s = vm.TTShape()
    for i, dim in enumerate(dims):
        s.add_dim(*dim[:6])
        if len(dim) > 6:
            s.get_dim(i).set_interleaved_external_size(dim[6])
    if diagonalized:
        s.set_diagonalized(True)
    return s


def layout(tiles, interleaved=()):
    s = vm.TTShape(np.array(tiles, np.int32))
    for i in interleaved:
        s.get_dim(i).set_interleaved(True)
    return s


def tile_of(he, value):
    return vm.Encoder(he).encode_encrypt(np.full(he.slot_count(), value))
'''

REFUSALS = (ValueError, RuntimeError, IndexError)
MOCKUP, SEAL = "mockup", "seal"
MOCKUP_RELATIVE = 1e-9
# SEAL noise unit per slot of the context, times 2^-frac (see the module text)
UNIT_PER_SLOT = 32.0
# SEAL values beyond this leave the integer precision the fuzzer asks for
SEAL_MAGNITUDE = 2.0 ** 10
ORACLE_DEPTH = 60
STATS_VARIABLE = "VOSTRINE_TENSOR_FUZZ_STATS"

GENERATORS = {}


def generator(weight, covers):
    """Registers an operation generator with the module methods it calls
    ("Class.method")."""

    def register(function):
        GENERATORS[function.__name__] = (function, weight, tuple(covers))
        return function

    return register


def covered_methods():
    return {method for _, _, covers in GENERATORS.values() for method in covers}


# ------------------------------------------------------------------ literals


def literal(values):
    values = np.asarray(values, float)
    flat = ", ".join(repr(float(v)) for v in values.reshape(-1))
    if values.ndim == 1:
        return f"np.array([{flat}])"
    return f"np.array([{flat}]).reshape{tuple(values.shape)!r}"


class Dim:
    """One dimension of a layout, as TTDim's constructor takes it."""

    def __init__(self, orig, tile, dup=1, unknown=False, inter=False, cplx=False, ext=None):
        self.orig, self.tile, self.dup = orig, tile, dup
        self.unknown, self.inter, self.cplx, self.ext = unknown, inter, cplx, ext

    def args(self):
        args = (self.orig, self.tile, self.dup, self.unknown, self.inter, self.cplx)
        if self.inter and self.ext is not None and self.ext != self.minimal_external():
            args += (self.ext,)
        return args

    def logical(self):
        return 1 if self.dup > 1 else self.orig

    def slots(self):
        if not self.cplx:
            return self.orig
        r = self.orig % (2 * self.tile)
        return (self.orig - r) // 2 + min(self.tile, r)

    def minimal_external(self):
        return -(-max(self.slots(), 1) // self.tile)

    def external(self):
        return self.ext if (self.inter and self.ext) else self.minimal_external()

    def has_unused(self):
        if self.dup > 1:
            return (self.dup // 2 if self.cplx else self.dup) < self.tile
        return self.external() * self.tile > self.slots()

    def copy(self, **changes):
        fields = dict(orig=self.orig, tile=self.tile, dup=self.dup, unknown=self.unknown,
                      inter=self.inter, cplx=self.cplx, ext=self.ext)
        fields.update(changes)
        return Dim(**fields)


def shape_literal(dims, diagonalized=False):
    text = ", ".join(repr(d.args()) for d in dims)
    return f"shape([{text}]{', True' if diagonalized else ''})"


# ------------------------------------------------------------------ tensors


class Tensor:
    """A tensor in the case's namespace and what the oracle expects of it:
    logical values (NaN where undetermined), the SEAL error bound, and a bound
    on the magnitude of every slot."""

    def __init__(self, name, vals, err=0.0, bound=None, plain=False):
        self.name = name
        self.vals = np.asarray(vals, float)
        self.err = float(err)
        known = np.abs(self.vals[~np.isnan(self.vals)])
        top = float(known.max()) if known.size else 0.0
        self.bound = max(top, bound or 0.0)
        self.plain = plain

    def mag(self):
        return max(self.bound, 1.0)


class Refused(Exception):
    """The module refused the call: an accepted answer that ends the step."""


class Run:
    """One case: a namespace in which every traced line runs, the context and
    the tensors of the chain."""

    def __init__(self, case):
        self.case = case
        self.rng = case.rng
        self.ns = {}
        exec(PREAMBLE, self.ns)  # noqa: S102 - the reproducer's own preamble
        self.count = 0
        self.pool = []
        self.vm = self.ns["vm"]

    # --- calls

    def do(self, source):
        self.case.trace(source)
        exec(source, self.ns)  # noqa: S102 - the traced call itself

    def new(self, expression, prefix="t"):
        name = f"{prefix}{self.count}"
        self.count += 1
        self.do(f"{name} = {expression}")
        return name

    def attempt(self, source):
        """Runs a call that the module may refuse; a refusal raises Refused
        after noting its message. The reproducer prints the refusal and goes on."""
        indented = source.replace("\n", "\n    ")
        self.case.trace(f"try:\n    {indented}\nexcept REFUSALS as error:\n    print('refused:', error)")
        try:
            exec(source, self.ns)  # noqa: S102 - the traced call itself
        except REFUSALS as error:
            note_refusal(source, error)
            raise Refused(str(error)) from None

    def attempt_new(self, expression, prefix="t"):
        name = f"{prefix}{self.count}"
        self.count += 1
        self.attempt(f"{name} = {expression}")
        return name

    # --- the context

    def setup_context(self):
        rng = self.rng
        self.kind = SEAL if rng.random() < 0.4 else MOCKUP
        if self.kind == SEAL:
            self.slots = rng.choice([16, 16, 32, 32, 64, 128, 256])
            self.depth = rng.choice([2, 3, 4, 6, 8, 10, 12])
            self.frac = rng.choice([30, 36, 40])
            self.unit = UNIT_PER_SLOT * self.slots * 2.0 ** -self.frac
            self.max_tiles = 12
        else:
            self.slots = rng.choice([4, 8, 16, 16, 32, 64])
            self.depth = rng.choice([2, 4, 8, 24, 24, 40])
            self.frac = 40
            self.unit = 0.0
            self.max_tiles = 40
        self.do(f"he = context({self.kind!r}, {self.slots}, {self.depth}, {self.frac})")
        self.do("enc = vm.TTEncoder(he)")
        self.do("fe = vm.TTFunctionEvaluator(he)")
        self.he = self.ns["he"]

    def seal(self):
        return self.kind == SEAL

    def fresh_err(self):
        return self.unit

    # --- layouts

    def draw_tiles(self, order, slots=None):
        slots = slots or self.slots
        tiles = [1] * order
        for _ in range(int(math.log2(slots))):
            tiles[self.rng.randrange(order)] *= 2
        return tiles

    def draw_size(self, tile):
        rng = self.rng
        return rng.choice([1, 2, 3, 5, 7, 11, 13, tile, max(1, tile - 1), tile + 1, 2 * tile + 3,
                           3 * tile, rng.randint(1, 3 * tile + 1)])

    def draw_dims(self, order=None, features=True):
        rng = self.rng
        order = order or rng.choice([1, 1, 2, 2, 2, 3, 3, 4])
        tiles = self.draw_tiles(order)
        dims = []
        complex_left = features
        for tile in tiles:
            dim = Dim(self.draw_size(tile), tile)
            if features:
                dim = self.draw_features(dim, complex_left)
                complex_left = complex_left and not dim.cplx
            dims.append(dim)
        self.limit_tiles(dims)
        return dims

    def draw_features(self, dim, complex_allowed):
        rng = self.rng
        roll = rng.random()
        if roll < 0.14 and dim.tile > 1:
            dim = dim.copy(orig=1, dup=dim.tile if rng.random() < 0.6 else rng.randint(2, dim.tile))
        elif roll < 0.32:
            dim = dim.copy(inter=True)
            if rng.random() < 0.3:
                dim.ext = dim.minimal_external() + rng.randint(1, 2)
        elif roll < 0.42 and complex_allowed:
            dim = dim.copy(orig=dim.orig + dim.orig % 2, cplx=True)
        # the encoder refuses unknown slots: a few cases check that it does
        if dim.has_unused() and rng.random() < 0.03:
            dim.unknown = True
        return dim if self.valid(dim) else Dim(dim.orig if dim.dup == 1 else 1, dim.tile)

    def valid(self, dim):
        try:
            self.vm.TTDim(*dim.args()[:6])
        except REFUSALS:
            return False
        return True

    def limit_tiles(self, dims):
        while math.prod(d.external() for d in dims) > self.max_tiles:
            big = max(dims, key=lambda d: d.external())
            big.orig = max(1, big.orig // 2)
            if big.cplx:
                big.orig += big.orig % 2
                if big.orig < 2:
                    big.cplx, big.orig = False, 1
            big.ext = None
            if big.unknown and not big.has_unused():
                big.unknown = False

    def dims_of(self, tensor):
        shape = self.ns[tensor.name].get_shape()
        dims = []
        for i in range(shape.get_num_dims()):
            d = shape.get_dim(i)
            dims.append(Dim(d.get_original_size(), d.get_tile_size(), d.get_num_duplicated(),
                            d.get_are_unused_slots_unknown(), d.is_interleaved(),
                            d.get_is_complex_packed(), d.get_external_size()))
        return dims, shape.is_diagonalized()

    def shape_text(self, tensor):
        try:
            return self.ns[tensor.name].get_shape().to_string()
        except REFUSALS as error:
            return f"<no shape: {error}>"

    def draw_values(self, logical_shape, low=-2.0, high=2.0):
        values = np.array([round(self.rng.uniform(low, high), 3)
                           for _ in range(int(np.prod(logical_shape, dtype=int)))])
        return values.reshape(logical_shape)

    # --- making tensors

    def make_tensor(self, dims, vals=None, plain=False, diagonalized=False, low=-2.0, high=2.0,
                    chain_index=None):
        """Encodes (and encrypts) values with the given layout by one of the
        encoder's paths; returns None when the encoder refuses the layout."""
        logical = tuple(d.logical() for d in dims)
        vals = self.draw_values(logical, low, high) if vals is None else vals
        shape_text = shape_literal(dims, diagonalized)
        ci = "" if chain_index is None else f", {chain_index}"
        rng = self.rng
        try:
            if plain:
                name = self.attempt_new(f"enc.encode({shape_text}, {literal(vals)}{ci})", "p")
            elif rng.random() < 0.7:
                name = self.attempt_new(f"enc.encode_encrypt({shape_text}, {literal(vals)}{ci})")
            else:
                p = self.attempt_new(f"enc.encode({shape_text}, {literal(vals)}{ci})", "p")
                name = self.new("vm.CTileTensor(he)")
                self.attempt(f"enc.encrypt({name}, {p})")
        except Refused:
            return None
        tensor = Tensor(name, vals, self.fresh_err(), plain=plain)
        self.check(tensor, "encode")
        return tensor

    def fresh(self, order=None, features=True, **options):
        for _ in range(4):
            tensor = self.make_tensor(self.draw_dims(order, features), **options)
            if tensor is not None:
                return tensor
        return None

    def operand(self):
        """A tensor of the chain, or a new one. On SEAL a tensor whose values
        may have left the integer precision of the context is not used."""
        live = [t for t in self.pool if not t.plain and (not self.seal() or t.bound <= SEAL_MAGNITUDE)]
        if live and self.rng.random() < 0.85:
            return self.rng.choice(live[-2:])
        tensor = self.fresh()
        if tensor is not None:
            self.pool.append(tensor)
        return tensor

    def partner(self, a, action, plain=False):
        """A second operand for an element-wise operation with a: the same
        layout, some dims broadcast (fully duplicated) either way."""
        dims, diagonal = self.dims_of(a)
        if diagonal:
            return None
        rng = self.rng
        out = []
        for d in dims:
            roll = rng.random()
            if d.dup > 1 and d.orig == 1 and not d.cplx and roll < 0.4:
                grown = Dim(self.draw_size(d.tile), d.tile)
                grown.unknown = grown.has_unused() and rng.random() < 0.03
                out.append(grown)
            elif d.cplx and action == "mul":
                out.append(Dim(1, d.tile, d.tile))
            elif (roll < 0.25 and d.tile > 1 and not d.cplx) or (d.dup > 1 and roll < 0.7):
                out.append(Dim(1, d.tile, d.tile))
            else:
                same = d.copy(dup=1, unknown=False)
                if d.dup > 1:
                    same = Dim(1, d.tile, 1)
                same.unknown = same.has_unused() and rng.random() < 0.03
                out.append(same)
        if rng.random() < 0.05:
            victim = rng.randrange(len(out))
            out[victim] = out[victim].copy(orig=out[victim].orig + 1, dup=1, cplx=False)
        if math.prod(d.external() for d in out) > 4 * self.max_tiles:
            return None
        for d in out:
            if not self.valid(d):
                return None
        return self.make_tensor(out, plain=plain)

    # --- checks

    def tolerance(self, tensor, expected):
        if self.seal():
            return tensor.err + MOCKUP_RELATIVE * np.maximum(1.0, np.abs(expected))
        return MOCKUP_RELATIVE * np.maximum(1.0, np.abs(expected))

    def decrypted(self, tensor):
        if tensor.plain:
            return self.ns[self.new(f"enc.decode_double({tensor.name})", "v")]
        return self.ns[self.new(f"enc.decrypt_decode_double({tensor.name})", "v")]

    def check(self, tensor, step):
        """Decrypts and compares with the oracle; then the integrity check."""
        got = np.asarray(self.decrypted(tensor))
        where = f"after {step}, {tensor.name} of shape {self.shape_text(tensor)} ({self.kind}, {self.slots} slots)"
        if got.shape != tensor.vals.shape:
            self.case.fail(f"{where}: decoded shape {got.shape}, expected {tensor.vals.shape}\n"
                           f"wrong shape after {headline(step)} ({self.kind})")
        if self.seal() and tensor.bound > SEAL_MAGNITUDE:
            return  # beyond the context's integer precision: any value is the caller's
        tol = self.tolerance(tensor, tensor.vals)
        known = ~np.isnan(tensor.vals)
        wrong = known & ~(np.abs(got - tensor.vals) <= tol)
        if wrong.any():
            index = tuple(int(i) for i in np.argwhere(wrong)[0])
            self.case.fail(
                f"{where}: {int(wrong.sum())} wrong values; at {index} got {got[index]!r}, expected "
                f"{tensor.vals[index]!r} (tolerance {float(np.broadcast_to(tol, got.shape)[index]):.3g})\n"
                f"got      {np.array2string(got.reshape(-1), precision=6, threshold=64)}\n"
                f"expected {np.array2string(tensor.vals.reshape(-1), precision=6, threshold=64)}\n"
                f"wrong values after {headline(step, self.shape_text(tensor))} ({self.kind})")
        eps = 2 * tensor.err + MOCKUP_RELATIVE * tensor.mag()
        try:
            self.do(f"{tensor.name}.assert_integrity({eps!r})")
        except REFUSALS as error:
            self.case.fail(f"{where}: {error}\n"
                           f"integrity check failed after {headline(step, self.shape_text(tensor))} ({self.kind})")

    def replace(self, old, new):
        if old in self.pool:
            self.pool[self.pool.index(old)] = new
        else:
            self.pool.append(new)

    def drop(self, tensor):
        if tensor in self.pool:
            self.pool.remove(tensor)


def headline(step, shape_text=""):
    """The operation of a step without its arguments, and whether the layout
    is complex packed or has unknown slots: failures group by it."""
    tags = [tag for mark, tag in (("(c)", "complex"), ("?", "unknown")) if mark in shape_text]
    return step.split("(")[0].split(" ")[0] + (f" [{', '.join(tags)}]" if tags else "")


# ------------------------------------------------------------------ refusals

_refusals = {}


def count(key):
    _refusals[key] = _refusals.get(key, 0) + 1


def note_refusal(source, error):
    """Counts refusal messages by their first line, for the long-run figures."""
    first = (str(error).strip().splitlines() or [""])[0][:160]
    count(f"refused {source.split('(')[0].split('.')[-1]}: {type(error).__name__}: {first}")


def dump_refusals():
    path = os.environ.get(STATS_VARIABLE)
    if not path or not _refusals:
        return
    with open(path, "a") as out:
        for key, count in _refusals.items():
            out.write(f"{count}\t{key}\n")
    _refusals.clear()


# ------------------------------------------------------------------ oracle helpers


def combine(function, a, b):
    """numpy's broadcast of two operands, or None where numpy refuses them."""
    try:
        return function(a, b)
    except ValueError:
        return None


def expect_refusal(run, expected, step):
    if expected is None:
        run.case.fail(f"{step} accepted operands whose shapes do not broadcast\n"
                      f"no refusal of {headline(step)} ({run.kind})")


def err_product(a_err, a_mag, b_err, b_mag, unit):
    return a_mag * b_err + b_mag * a_err + a_err * b_err + unit


_oracles = {}


def oracle_context(vm, slots):
    """An exact mockup context with plain CTile evaluators: the oracle of the
    approximations."""
    if slots not in _oracles:
        he = vm.MockupContext()
        he.init(vm.HeConfigRequirement.insecure(num_slots=slots, multiplication_depth=ORACLE_DEPTH,
                                                fractional_part_precision=40, integer_part_precision=12))
        _oracles[slots] = (he, vm.Encoder(he), vm.FunctionEvaluator(he))
    return _oracles[slots]


def tile_oracle(run, values, function, others=None):
    """function(evaluator, encoder, tile[, other tile]) on every value, packed
    into plain CTiles of an exact mockup context of the same slot count."""
    he, encoder, evaluator = oracle_context(run.vm, run.slots)
    flat = np.asarray(values, float).reshape(-1)
    second = None if others is None else np.broadcast_to(others, np.shape(values)).reshape(-1)
    out = np.full(flat.shape, np.nan)
    for start in range(0, flat.size, run.slots):
        chunk = flat[start:start + run.slots]
        padded = np.zeros(run.slots)
        padded[:chunk.size] = np.nan_to_num(chunk)
        tile = encoder.encode_encrypt(padded)
        if second is None:
            result = function(evaluator, encoder, tile)
        else:
            other = np.zeros(run.slots)
            other[:chunk.size] = np.nan_to_num(second[start:start + run.slots])
            result = function(evaluator, encoder, tile, encoder.encode_encrypt(other))
        out[start:start + chunk.size] = np.asarray(encoder.decrypt_decode_double(result))[:chunk.size]
    out[np.isnan(flat)] = np.nan
    if second is not None:
        out[np.isnan(second)] = np.nan
    return out.reshape(np.shape(values))


def poly_value(coefs, x):
    return np.polynomial.polynomial.polyval(x, coefs)


def poly_err(coefs, bound, err, levels, unit):
    """Growth of the polynomial's terms over the error interval, plus the
    noise of each level it consumes, weighted by the terms' size."""
    grow = sum(abs(c) * ((bound + err) ** k - bound ** k) for k, c in enumerate(coefs))
    # the input passes through the evaluation even where its coefficient is 0
    size = sum(abs(c) * max(1.0, bound) ** k for k, c in enumerate(coefs)) + max(1.0, bound)
    return grow + (levels + 1) * unit * size


# ------------------------------------------------------------------ generators: element-wise

CT_BINARY = {
    # name: (receiver, action, in place on a, function)
    "add": ("a", "add", np.add), "add_raw": ("a", "add", np.add),
    "sub": ("a", "add", np.subtract), "sub_raw": ("a", "add", np.subtract),
    "multiply": ("a", "mul", np.multiply), "multiply_raw": ("a", "mul", np.multiply),
    "get_add": ("get", "add", np.add), "get_add_raw": ("get", "add", np.add),
    "get_sub": ("get", "add", np.subtract), "get_sub_raw": ("get", "add", np.subtract),
    "get_multiply": ("get", "mul", np.multiply), "get_multiply_raw": ("get", "mul", np.multiply),
    "add_to": ("b", "add", np.add), "add_to_raw": ("b", "add", np.add),
    "sub_from": ("b", "add", np.subtract), "sub_from_raw": ("b", "add", np.subtract),
    "multiply_to": ("b", "mul", np.multiply), "multiply_to_raw": ("b", "mul", np.multiply),
}

PT_BINARY = {
    "add_plain": ("a", "add", np.add), "add_plain_raw": ("a", "add", np.add),
    "sub_plain": ("a", "add", np.subtract), "sub_plain_raw": ("a", "add", np.subtract),
    "multiply_plain": ("a", "mul", np.multiply), "multiply_plain_raw": ("a", "mul", np.multiply),
    "get_add_plain": ("get", "add", np.add), "get_add_plain_raw": ("get", "add", np.add),
    "get_sub_plain": ("get", "add", np.subtract), "get_sub_plain_raw": ("get", "add", np.subtract),
    "get_multiply_plain": ("get", "mul", np.multiply),
    "get_multiply_plain_raw": ("get", "mul", np.multiply),
    # a PTileTensor receiver: p.get_add(c) is c + p, p.add_to(c) is c += p
    "p.get_add": ("pget", "add", np.add), "p.get_add_raw": ("pget", "add", np.add),
    "p.get_multiply": ("pget", "mul", np.multiply), "p.get_multiply_raw": ("pget", "mul", np.multiply),
    "p.add_to": ("pto", "add", np.add), "p.add_to_raw": ("pto", "add", np.add),
    "p.sub_from": ("pto", "add", np.subtract), "p.sub_from_raw": ("pto", "add", np.subtract),
    "p.multiply_to": ("pto", "mul", np.multiply), "p.multiply_to_raw": ("pto", "mul", np.multiply),
}


def binary_err(run, a, b, action):
    if action == "add":
        return a.err + b.err
    return err_product(a.err, a.mag(), b.err, b.mag(), run.unit)


@generator(10, ["CTileTensor." + m for m in CT_BINARY if not m.endswith(("_to", "_to_raw", "_from", "_from_raw"))
                and not m.startswith("get_add") and not m.startswith("get_multiply")]
           + ["TileTensor." + m for m in ("get_add", "get_add_raw", "get_multiply", "get_multiply_raw",
                                           "add_to", "add_to_raw", "sub_from", "sub_from_raw",
                                           "multiply_to", "multiply_to_raw")])
def elementwise(run):
    method = run.rng.choice(sorted(CT_BINARY))
    receiver, action, function = CT_BINARY[method]
    a = run.operand()
    if a is None:
        return
    b = a if run.rng.random() < 0.05 else run.partner(a, action)
    if b is None:
        return
    expected = combine(function, a.vals, b.vals)
    err = binary_err(run, a, b, action)
    bound = a.bound * b.bound if action == "mul" else a.bound + b.bound
    if receiver == "get":
        name = run.attempt_new(f"{a.name}.{method}({b.name})")
        expect_refusal(run, expected, method)
        result = Tensor(name, expected, err, bound)
        run.check(a, f"{method} (its receiver)")
        run.check(result, method)
        run.pool.append(result)
        settle_raw_product(run, result, method, action)
        return
    target = a
    try:
        if receiver == "a":
            run.attempt(f"{a.name}.{method}({b.name})")
        else:
            run.attempt(f"{b.name}.{method}({a.name})")
    except Refused:
        run.drop(target)
        raise
    expect_refusal(run, expected, method)
    if b is not a:
        run.check(b, f"{method} (its operand)")
    result = Tensor(target.name, expected, err, bound)
    run.replace(target, result)
    run.check(result, method)
    settle_raw_product(run, result, method, action)


def settle_raw_product(run, tensor, method, action):
    """On SEAL a raw product stays at the squared scale and, between
    ciphertexts, decrypts with the square of the key: the chain relinearises
    and rescales it before going on."""
    if run.seal() and action == "mul" and method.endswith("raw"):
        try:
            run.attempt(f"{tensor.name}.relinearize_and_rescale()")
        except Refused:
            run.drop(tensor)
            raise
        tensor.err += run.unit
        run.check(tensor, "relinearize_and_rescale")


@generator(6, ["CTileTensor." + m for m in PT_BINARY if not m.startswith("p.")]
           + ["TileTensor." + m for m in ("get_add", "get_add_raw", "get_multiply", "get_multiply_raw",
                                           "add_to", "add_to_raw", "sub_from", "sub_from_raw",
                                           "multiply_to", "multiply_to_raw")])
def elementwise_plain(run):
    method = run.rng.choice(sorted(PT_BINARY))
    receiver, action, function = PT_BINARY[method]
    a = run.operand()
    if a is None:
        return
    p = run.partner(a, action, plain=True)
    if p is None:
        return
    expected = combine(function, a.vals, p.vals)
    err = binary_err(run, a, p, action)
    bound = a.bound * p.bound if action == "mul" else a.bound + p.bound
    bare = method.split(".")[-1]
    if receiver in ("get", "pget"):
        call = f"{a.name}.{bare}({p.name})" if receiver == "get" else f"{p.name}.{bare}({a.name})"
        result = Tensor(run.attempt_new(call), expected, err, bound)
        expect_refusal(run, expected, method)
        run.check(a, f"{method} (its operand)")
        run.check(result, method)
        run.pool.append(result)
        settle_raw_product(run, result, method, action)
        return
    try:
        run.attempt(f"{a.name}.{bare}({p.name})" if receiver == "a" else f"{p.name}.{bare}({a.name})")
    except Refused:
        run.drop(a)
        raise
    expect_refusal(run, expected, method)
    result = Tensor(a.name, expected, err, bound)
    run.replace(a, result)
    run.check(result, method)
    settle_raw_product(run, result, method, action)


@generator(6, ["CTileTensor.multiply_scalar", "CTileTensor.multiply_scalar_raw", "CTileTensor.add_scalar",
               "CTileTensor.get_add_scalar", "CTileTensor.get_multiply_scalar", "CTileTensor.negate"])
def scalar(run):
    rng = run.rng
    a = run.operand()
    if a is None:
        return
    value = round(rng.uniform(-3, 3), 3)
    forms = {
        "multiply_scalar_int": (f"multiply_scalar({rng.randint(-3, 3)})", None),
        "multiply_scalar": (f"multiply_scalar({value!r})", None),
        "multiply_scalar_raw": (f"multiply_scalar_raw({value!r})", None),
        "add_scalar": (f"add_scalar({value!r})", None),
        "add_scalar_clear": (f"add_scalar({value!r}, keep_unknowns_clear=True)", None),
        "get_add_scalar": (f"get_add_scalar({value!r})", "get"),
        "get_multiply_scalar": (f"get_multiply_scalar({value!r})", "get"),
        "negate": ("negate()", None),
    }
    form = rng.choice(sorted(forms))
    call, kind = forms[form]
    if form == "multiply_scalar_int":
        factor = float(call.split("(")[1].rstrip(")"))
        expected, err, bound = a.vals * factor, a.err * abs(factor) + run.unit, a.bound * abs(factor)
    elif form == "negate":
        expected, err, bound = -a.vals, a.err, a.bound
    elif "multiply" in form:
        expected = a.vals * value
        err = a.err * abs(value) + a.mag() * 2.0 ** -run.frac + run.unit
        bound = a.bound * abs(value)
    else:
        expected, err, bound = a.vals + value, a.err + 2.0 ** -run.frac, a.bound + abs(value)
    if kind == "get":
        result = Tensor(run.attempt_new(f"{a.name}.{call}"), expected, err, bound)
        run.check(a, f"{form} (its receiver)")
        run.pool.append(result)
        run.check(result, form)
        return
    try:
        run.attempt(f"{a.name}.{call}")
    except Refused:
        run.drop(a)
        raise
    result = Tensor(a.name, expected, err, bound)
    run.replace(a, result)
    run.check(result, form)


@generator(4, ["CTileTensor.square", "CTileTensor.square_raw", "CTileTensor.get_square",
               "CTileTensor.get_square_raw", "CTileTensor.relinearize", "CTileTensor.rescale",
               "CTileTensor.relinearize_and_rescale", "CTileTensor.get_relinearize",
               "CTileTensor.get_rescale"])
def square_and_maintenance(run):
    rng = run.rng
    a = run.operand()
    if a is None:
        return
    method = rng.choice(["square", "square_raw", "get_square", "get_square_raw"])
    expected = a.vals * a.vals
    err = err_product(a.err, a.mag(), a.err, a.mag(), run.unit)
    target = in_place_or_new(run, a, method, "", expected, err, a.bound ** 2)
    run.check(target, method)
    # A rescale drops a prime from the scale: on SEAL it belongs after a raw
    # product, whose scale is squared; elsewhere it would leave a scale near 1.
    if method.endswith("raw") and run.seal():
        # a raw product decrypts with the square of the key until relinearised,
        # which loses precision that the bound does not model
        follow = rng.choice(["relinearize_and_rescale", "relinearize+rescale", "get_relinearize+get_rescale"])
    elif method.endswith("raw") or (rng.random() < 0.3 and not run.seal()):
        follow = rng.choice(["relinearize", "rescale", "relinearize_and_rescale", "get_relinearize",
                             "get_rescale", "relinearize+rescale"])
    elif rng.random() < 0.3:
        follow = rng.choice(["relinearize", "get_relinearize"])
    else:
        follow = None
    if follow:
        calls = follow.split("+")
        for call in calls:
            if call.startswith("get"):
                copy = Tensor(run.attempt_new(f"{target.name}.{call}()"), target.vals,
                              target.err + run.unit, target.bound)
                run.check(target, f"{call} (its receiver)")
                run.pool.append(copy)
                target = copy
            else:
                try:
                    run.attempt(f"{target.name}.{call}()")
                except Refused:
                    run.drop(target)
                    raise
                target.err += run.unit
            run.check(target, call)


# ------------------------------------------------------------------ generators: dims


def pick_dim(run, tensor, want=None):
    dims, diagonal = run.dims_of(tensor)
    if diagonal or not dims:
        return None, None
    choices = [i for i, d in enumerate(dims) if want is None or want(d)]
    if not choices or run.rng.random() < 0.1:
        choices = list(range(len(dims)))
    index = run.rng.choice(choices)
    return index, dims


def reduce_err(run, tensor, d):
    n = d.tile * d.external()
    return n * tensor.err + (math.log2(max(d.tile, 1)) + 1) * run.unit * n * max(tensor.bound, 1)


def sum_tiles_expected(vals, axis, d, new_size):
    """Partial sums that a sum over the tiles of a dim leaves in its slots."""
    if d.cplx:
        shape = list(vals.shape)
        shape[axis] = new_size
        return np.full(shape, np.nan)
    moved = np.moveaxis(vals, axis, 0)
    out = np.zeros((new_size,) + moved.shape[1:])
    for i in range(moved.shape[0]):
        position = i // d.external() if d.inter else i % d.tile
        if position < new_size:
            out[position] += moved[i]
    return np.moveaxis(out, 0, axis)


@generator(7, ["CTileTensor.sum_over_dim", "CTileTensor.get_sum_over_dim", "CTileTensor.sum_tiles_over_dim",
               "CTileTensor.get_sum_tiles_over_dim", "CTileTensor.sum_in_tiles_over_dim",
               "CTileTensor.get_sum_in_tiles_over_dim"])
def sums(run):
    a = run.operand()
    if a is None:
        return
    axis, dims = pick_dim(run, a, lambda d: d.orig > 1)
    if axis is None:
        return
    d = dims[axis]
    method = run.rng.choice(["sum_over_dim", "get_sum_over_dim", "sum_tiles_over_dim",
                             "get_sum_tiles_over_dim", "sum_in_tiles_over_dim",
                             "get_sum_in_tiles_over_dim", "sum_tiles+in_tiles"])
    calls = ["sum_tiles_over_dim", "sum_in_tiles_over_dim"] if method == "sum_tiles+in_tiles" else [method]
    target = a
    for call in calls:
        dims, _ = run.dims_of(target)
        d = dims[axis]
        err = reduce_err(run, target, d)
        getter = call.startswith("get_")
        try:
            name = run.attempt_new(f"{target.name}.{call}({axis})") if getter else None
            if not getter:
                run.attempt(f"{target.name}.{call}({axis})")
        except Refused:
            if not getter:
                run.drop(target)
            raise
        result_name = name if getter else target.name
        new_dims, _ = run.dims_of(Tensor(result_name, target.vals))
        new_size = new_dims[axis].logical()
        if call in ("sum_tiles_over_dim", "get_sum_tiles_over_dim"):
            expected = sum_tiles_expected(target.vals, axis, d, new_size)
        else:
            expected = np.sum(target.vals, axis=axis, keepdims=True)
        result = Tensor(result_name, expected, err, target.bound * d.tile * d.external())
        if getter:
            run.check(target, f"{call} (its receiver)")
            run.pool.append(result)
        else:
            run.replace(target, result)
        run.check(result, f"{call}({axis})")
        target = result


@generator(3, ["CTileTensor.multiply_over_dim"])
def products_over_dim(run):
    a = run.operand()
    if a is None:
        return
    axis, dims = pick_dim(run, a, lambda d: d.tile == 1 and d.orig > 1)
    if axis is None:
        return
    n = a.vals.shape[axis]
    try:
        run.attempt(f"{a.name}.multiply_over_dim({axis})")
    except Refused:
        run.drop(a)
        raise
    mag = a.mag()
    levels = math.ceil(math.log2(max(n, 2)))
    err = n * mag ** (n - 1) * a.err * 2 + levels * run.unit * mag ** n * n
    result = Tensor(a.name, np.prod(a.vals, axis=axis, keepdims=True), err, a.bound ** n)
    run.replace(a, result)
    run.check(result, f"multiply_over_dim({axis})")


@generator(3, ["CTileTensor.duplicate_over_dim", "CTileTensor.get_duplicate_over_dim"])
def duplicate(run):
    a = run.operand()
    if a is None:
        return
    axis, dims = pick_dim(run, a, lambda d: d.orig == 1 and d.dup == 1)
    if axis is None:
        return
    method = run.rng.choice(["duplicate_over_dim", "get_duplicate_over_dim"])
    err = a.err * dims[axis].tile + math.log2(max(dims[axis].tile, 1)) * run.unit
    result = in_place_or_new(run, a, method, f"{axis}", a.vals, err, a.bound)
    run.check(result, f"{method}({axis})")


@generator(3, ["CTileTensor.clear_unknowns", "CTileTensor.get_clear_unknowns"])
def clear_unknowns(run):
    a = run.operand()
    if a is None:
        return
    method = run.rng.choice(["clear_unknowns", "get_clear_unknowns"])
    err = a.err + a.mag() * 2.0 ** -run.frac + run.unit
    result = in_place_or_new(run, a, method, "", a.vals, err, a.bound)
    if run.ns[result.name].get_shape().contains_unknown_unused_slots():
        run.case.fail(f"{method}: the shape {run.shape_text(result)} still has unknown slots")
    run.check(result, method)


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


@generator(6, ["CTileTensor.rotate_along_dim", "CTileTensor.pseudo_rotate_along_dim",
               "CTileTensor.get_pseudo_rotate_along_dim"])
def rotations(run):
    rng = run.rng
    a = run.operand()
    if a is None:
        return
    method = rng.choice(["rotate_along_dim", "pseudo_rotate_along_dim", "get_pseudo_rotate_along_dim"])
    if method == "rotate_along_dim":
        axis, dims = pick_dim(run, a, lambda d: d.tile > 1 and not d.has_unused())
    else:
        axis, dims = pick_dim(run, a, lambda d: d.inter or d.external() == 1)
    if axis is None:
        return
    n = max(dims[axis].orig, 1)
    offset = rng.choice([1, -1, 2, -2, n, -n, rng.randint(-2 * n, 2 * n)])
    real = method == "rotate_along_dim" or rng.random() < 0.3
    args = f"{axis}, {offset}" + (", True" if real and method != "rotate_along_dim" else "")
    expected = shifted(a.vals, axis, offset, real)
    err = a.err + run.unit * 2
    bound = a.bound
    result = in_place_or_new(run, a, method, args, expected, err, bound)
    run.check(result, f"{method}({args})")


@generator(3, ["CTileTensor.get_slice"])
def slices(run):
    rng = run.rng
    a = run.operand()
    if a is None:
        return
    axis, dims = pick_dim(run, a, lambda d: d.orig > 1 and d.dup == 1)
    if axis is None:
        return
    d = dims[axis]
    starts = [i for i in range(d.orig) if d.inter or i % d.tile == 0]
    start = rng.choice(starts) if rng.random() < 0.9 else rng.randint(0, d.orig)
    depth = rng.randint(1, max(1, d.orig - start))
    spelled = axis - len(dims) if rng.random() < 0.3 else axis
    result = Tensor(run.attempt_new(f"{a.name}.get_slice({spelled}, {start}, {depth})"),
                    np.take(a.vals, range(start, start + depth), axis=axis), a.err + run.unit, a.bound)
    run.check(a, "get_slice (its receiver)")
    run.pool.append(result)
    run.check(result, f"get_slice({spelled}, {start}, {depth})")


@generator(3, ["CTileTensor.add_dim", "CTileTensor.flatten"])
def dims_change(run):
    rng = run.rng
    a = run.operand()
    if a is None:
        return
    order = a.vals.ndim
    if rng.random() < 0.5 or order < 2:
        place = rng.choice([-1] + list(range(order + 1)))
        try:
            run.attempt(f"{a.name}.add_dim({place})" if place != -1 or rng.random() < 0.5 else f"{a.name}.add_dim()")
        except Refused:
            run.drop(a)
            raise
        expected = np.expand_dims(a.vals, order if place < 0 or place > order else place)
        result = Tensor(a.name, expected, a.err, a.bound)
        run.replace(a, result)
        run.check(result, f"add_dim({place})")
        return
    start = rng.randrange(order - 1)
    end = rng.randint(start + 2, order) if rng.random() < 0.9 else rng.randint(0, order + 1)
    try:
        run.attempt(f"{a.name}.flatten({start}, {end})")
    except Refused:
        run.drop(a)
        raise
    new_shape = a.vals.shape[:start] + (int(np.prod(a.vals.shape[start:end])),) + a.vals.shape[end:]
    got = np.asarray(run.decrypted(a))
    candidates = [a.vals.reshape(new_shape, order=o) for o in ("C", "F")] if end > start else [a.vals]
    for candidate in candidates:
        if candidate.shape == got.shape:
            close = np.isnan(candidate) | (np.abs(got - candidate) <= run.tolerance(a, candidate))
            if close.all():
                result = Tensor(a.name, candidate, a.err, a.bound)
                run.replace(a, result)
                run.check(result, f"flatten({start}, {end})")
                return
    run.case.fail(f"flatten({start}, {end}) of {a.vals.shape} gave {got.shape}: "
                  f"{np.array2string(got.reshape(-1), precision=6)}; expected "
                  f"{np.array2string(a.vals.reshape(-1), precision=6)} merged")


# ------------------------------------------------------------------ generators: products


@generator(6, ["CTileTensor.multiply_and_sum", "CTileTensor.multiply_plain_and_sum",
               "CTileTensor.get_multiply_and_sum", "CTileTensor.get_multiply_plain_and_sum",
               "TileTensor.get_multiply_and_sum", "TileTensor.multiply_and_sum_to",
               "CTileTensor.get_matrix_multiplication"])
def multiply_and_sum(run):
    rng = run.rng
    a = run.operand()
    if a is None:
        return
    form = rng.choice(["multiply_and_sum", "multiply_plain_and_sum", "get_multiply_and_sum",
                       "get_multiply_plain_and_sum", "multiply_and_sum_to", "p.get_multiply_and_sum",
                       "p.multiply_and_sum_to", "get_matrix_multiplication",
                       "get_matrix_multiplication_plain"])
    plain = "plain" in form or form.startswith("p.")
    b = run.partner(a, "mul", plain=plain)
    if b is None:
        return
    axis, dims = pick_dim(run, a)
    if axis is None:
        return
    product = combine(np.multiply, a.vals, b.vals)
    if product is None:
        product = np.full(a.vals.shape, np.nan)
        incompatible = True
    else:
        incompatible = False
    axis = min(axis, product.ndim - 1)
    expected = np.sum(product, axis=axis, keepdims=True)
    d = dims[axis]
    err = reduce_err(run, Tensor("", product, binary_err(run, a, b, "mul"), a.bound * b.bound), d)
    bound = a.bound * b.bound * d.tile * d.external()
    calls = {
        "multiply_and_sum": (f"{a.name}.multiply_and_sum({b.name}, {axis})", a),
        "multiply_plain_and_sum": (f"{a.name}.multiply_plain_and_sum({b.name}, {axis})", a),
        "get_multiply_and_sum": (f"{a.name}.get_multiply_and_sum({b.name}, sum_dim={axis})", None),
        "get_multiply_plain_and_sum": (f"{a.name}.get_multiply_plain_and_sum({b.name}, {axis})", None),
        "multiply_and_sum_to": (f"{b.name}.multiply_and_sum_to({a.name}, {axis})", a),
        "p.get_multiply_and_sum": (f"{b.name}.get_multiply_and_sum({a.name}, dim={axis})", None),
        "p.multiply_and_sum_to": (f"{b.name}.multiply_and_sum_to({a.name}, {axis})", a),
        "get_matrix_multiplication": (f"{a.name}.get_matrix_multiplication({b.name}, {axis})", None),
        "get_matrix_multiplication_plain": (f"{a.name}.get_matrix_multiplication({b.name}, {axis})", None),
    }
    call, changed = calls[form]
    if changed is None:
        result = Tensor(run.attempt_new(call), expected, err, bound)
        expect_refusal(run, None if incompatible else expected, form)
        run.check(a, f"{form} (its receiver)")
        run.pool.append(result)
    else:
        try:
            run.attempt(call)
        except Refused:
            run.drop(changed)
            raise
        expect_refusal(run, None if incompatible else expected, form)
        result = Tensor(changed.name, expected, err, bound)
        run.replace(changed, result)
    run.check(b, f"{form} (its operand)")
    run.check(result, f"{form}({axis})")


@generator(3, ["CTileTensor.get_matrix_multiplication"])
def diagonal_matrix_vector(run):
    """A vector times a matrix packed by diagonals: r[0, j] = sum_i v[i] * m[i, j]."""
    rng = run.rng
    tiles = run.draw_tiles(2)
    t0, t1 = tiles
    rows = rng.choice([1, 2, 3, t0 * t1, t0 * t1 + 1, rng.randint(1, 2 * t0 * t1)])
    cols = rng.choice([1, 2, 3, t1, t1 + 1, rng.randint(1, 3 * t1)])
    blocks = -(-rows // (t0 * t1))
    if blocks * t1 * -(-cols // t1) > 4 * run.max_tiles:
        return
    m_dims = [Dim(rows, t0), Dim(cols, t1)]
    matrix = run.make_tensor(m_dims, plain=rng.random() < 0.4, diagonalized=True)
    if matrix is None:
        return
    vector = run.make_tensor([Dim(rows, t0 * t1)])
    if vector is None:
        return
    expected = (vector.vals[:, None] * matrix.vals).sum(axis=0, keepdims=True)
    err = rows * (vector.err * matrix.mag() + matrix.err * vector.mag()) + \
        (2 * math.sqrt(t1) + math.log2(t0 * t1) + 2) * run.unit * rows * vector.mag() * matrix.mag()
    sum_dim = 0 if rng.random() < 0.9 else 1
    result = Tensor(run.attempt_new(f"{vector.name}.get_matrix_multiplication({matrix.name}, {sum_dim})"),
                    expected, err, rows * vector.bound * matrix.bound)
    run.check(vector, "diagonal get_matrix_multiplication (its receiver)")
    run.pool.append(result)
    run.check(result, "diagonal get_matrix_multiplication")


@generator(3, ["CTileTensor.get_convolution"])
def convolution(run):
    rng = run.rng
    s = run.slots
    a, b = rng.randint(1, 4), rng.randint(1, 4)
    c, d = rng.randint(1, a), rng.randint(1, b)
    e = rng.randint(1, 3)
    n = rng.choice([1, 2, 3, s // 2 or 1, s, rng.randint(1, s)])
    f = rng.choice([s, s, max(n, rng.randint(1, s))])
    image = run.make_tensor([Dim(a, 1), Dim(b, 1), Dim(n, s)])
    filters = run.make_tensor([Dim(c, 1), Dim(d, 1), Dim(e, 1), Dim(1, s, f)])
    if image is None or filters is None:
        return
    biases = None
    if rng.random() < 0.5:
        g = rng.choice([s, max(n, rng.randint(1, s))])
        top = run.he.get_top_chain_index()
        biases = run.make_tensor([Dim(1, 1), Dim(1, 1), Dim(e, 1), Dim(1, s, g)],
                                 chain_index=top - 1 if rng.random() < 0.9 else top)
        if biases is None:
            return
    sr, sc = rng.randint(1, 2), rng.randint(1, 2)
    rows, cols = (a - c) // sr + 1, (b - d) // sc + 1
    out = np.zeros((1, rows * cols * e, n))
    for i in range(rows):
        for j in range(cols):
            for k in range(e):
                window = image.vals[i * sr:i * sr + c, j * sc:j * sc + d, :]
                total = np.einsum("xyc,xy->c", window, filters.vals[:, :, k, 0])
                if biases is not None:
                    total = total + biases.vals[0, 0, k, 0]
                out[0, (i * cols + j) * e + k] = total
    err = c * d * (image.err * filters.mag() + filters.err * image.mag()) + 2 * run.unit + \
        (biases.err if biases is not None else 0.0)
    call = f"{image.name}.get_convolution({filters.name}, {biases.name if biases else None}, {sr}, {sc})"
    result = Tensor(run.attempt_new(call), out, err, c * d * image.bound * filters.bound + 3)
    run.check(image, "get_convolution (its image)")
    run.pool.append(result)
    run.check(result, "get_convolution")


@generator(4, ["TTRemapOps.get_reorder_dims_and_modify_tile_layout"])
def reorder(run):
    rng = run.rng
    a = run.operand()
    if a is None:
        return
    order = a.vals.ndim
    dims, diagonal = run.dims_of(a)
    if diagonal:
        return
    kept = [i for i in range(order) if a.vals.shape[i] > 1 or rng.random() < 0.7]
    rng.shuffle(kept)
    dim_order = list(kept)
    while rng.random() < 0.25 and len(dim_order) < 4:
        dim_order.insert(rng.randint(0, len(dim_order)), -1)
    if not dim_order:
        dim_order = [-1]
    tiles = run.draw_tiles(len(dim_order))
    interleaved = [i for i in range(len(dim_order)) if rng.random() < 0.2]
    factor = rng.choice([1, 1, 2.0, -0.5, round(rng.uniform(-2, 2), 3)])
    permutator = rng.random() < 0.3
    dropped = [i for i in range(order) if i not in kept]
    squeezed = np.squeeze(a.vals, axis=tuple(dropped)) if dropped else a.vals
    remaining = [i for i in range(order) if i in kept]
    transposed = np.transpose(squeezed, [remaining.index(i) for i in dim_order if i >= 0])
    expected = transposed
    for position, source in enumerate(dim_order):
        if source < 0:
            expected = np.expand_dims(expected, position)
    expected = expected * factor
    call = (f"vm.TTRemapOps.get_reorder_dims_and_modify_tile_layout({a.name}, {dim_order!r}, "
            f"layout({tiles!r}, {tuple(interleaved)!r}), {factor!r}, {permutator})")
    err = (a.err * max(1, abs(factor)) + run.unit * (4 + len(dim_order)) * a.mag() * max(1, abs(factor))
           ) * a.vals.size
    result = Tensor(run.attempt_new(call), expected, err, a.bound * abs(factor) * a.vals.size)
    run.check(a, "reorder (its source)")
    run.pool.append(result)
    run.check(result, f"reorder {dim_order} to {tiles} interleaved {interleaved}")


# ------------------------------------------------------------------ generators: chain index


@generator(4, ["CTileTensor.reduce_chain_index", "CTileTensor.set_chain_index",
               "CTileTensor.adjust_chain_index", "CTileTensor.get_chain_index",
               "CTileTensor.get_reduce_chain_index", "CTileTensor.get_set_chain_index",
               "CTileTensor.re_encrypt", "PTileTensor.reduce_chain_index", "PTileTensor.set_chain_index",
               "PTileTensor.get_chain_index", "PTileTensor.get_reduce_chain_index",
               "PTileTensor.get_set_chain_index"])
def chain_index(run):
    rng = run.rng
    plain = rng.random() < 0.2
    a = run.fresh(plain=True) if plain else run.operand()
    if a is None:
        return
    current = run.ns[run.new(f"{a.name}.get_chain_index()", "ci")]
    top = run.he.get_top_chain_index()
    forms = ["reduce_chain_index", "get_reduce_chain_index", "set_chain_index", "get_set_chain_index",
             "set_chain_index_of", "get_set_chain_index_of"]
    if not plain:
        forms += ["adjust_chain_index", "re_encrypt"]
    form = rng.choice(forms)
    target_ci = rng.randint(-1, top + 1)
    if form == "adjust_chain_index":
        call, expect = f"adjust_chain_index({target_ci})", target_ci
    elif form == "re_encrypt":
        call, expect = "re_encrypt()", top
    elif form.endswith("reduce_chain_index"):
        call, expect = f"{form}()", current - 1
    elif form.endswith("_of"):
        other = run.fresh(plain=plain, chain_index=rng.randint(0, top))
        if other is None:
            return
        call = f"{form[:-3]}({other.name})"
        expect = run.ns[other.name].get_chain_index()
    else:
        call, expect = f"{form}({target_ci})", target_ci
    err = a.err + run.unit
    if form == "re_encrypt":
        err = run.unit + a.err
    if form.startswith("get"):
        result = Tensor(run.attempt_new(f"{a.name}.{call}", "p" if plain else "t"), a.vals, err, a.bound,
                        plain=plain)
        run.check(a, f"{form} (its receiver)")
        if not plain:
            run.pool.append(result)
    else:
        try:
            run.attempt(f"{a.name}.{call}")
        except Refused:
            run.drop(a)
            raise
        result = Tensor(a.name, a.vals, err, a.bound, plain=plain)
        run.replace(a, result) if not plain else None
    got = run.ns[run.new(f"{result.name}.get_chain_index()", "ci")]
    if got != expect:
        run.case.fail(f"{form}: chain index {got}, expected {expect} (was {current}, top {top})")
    run.check(result, form)


# ------------------------------------------------------------------ generators: function evaluation


def in_place_or_new(run, a, method, args, vals, err, bound):
    """Calls a.method(args): a get_ method makes a new tensor beside its
    receiver, the other changes a. Returns the tensor the oracle expects."""
    call = f"{a.name}.{method}({args})"
    if method.startswith("get"):
        result = Tensor(run.attempt_new(call), vals, err, bound)
        run.check(a, f"{method} (its receiver)")
        run.pool.append(result)
    else:
        drop_on_refusal(run, a, call)
        result = Tensor(a.name, vals, err, bound)
        run.replace(a, result)
    return result


def drop_on_refusal(run, tensor, call):
    try:
        run.attempt(call)
    except Refused:
        run.drop(tensor)
        raise


@generator(4, ["TTFunctionEvaluator.poly_eval_in_place"])
def polynomial(run):
    rng = run.rng
    a = run.operand()
    if a is None:
        return
    degree = rng.randint(0, 5)
    coefs = [round(rng.uniform(-1.5, 1.5), 3) for _ in range(degree + 1)]
    if rng.random() < 0.2:
        coefs[0] = 0.0
    encrypted = rng.random() < 0.3 and len(coefs) >= 2
    levels = math.ceil(math.log2(max(degree, 1))) + 1
    if encrypted:
        normalized = rng.random() < 0.4
        names = [run.new(f"tile_of(he, {c!r})", "c") for c in coefs]
        vector = run.new(f"vm.CTileVector([{', '.join(names)}])", "coefs")
        call = f"fe.poly_eval_in_place({a.name}, {vector}, {normalized})"
        full = coefs + ([1.0] if normalized else [])
    else:
        kind = rng.choice(["", ", vm.EvalType.MIN_DEPTH", ", vm.EvalType.EFFICIENT_POWERS",
                           ", vm.EvalType.PATERSONSTOCKMAYER", ", vm.EvalType.NUMERICAL_STABILITY"])
        call = f"fe.poly_eval_in_place({a.name}, {literal(coefs)}{kind})"
        full = coefs
    expected = poly_value(full, a.vals)
    err = poly_err(full, a.bound, a.err, levels + 1, run.unit) + (run.unit * len(full) if encrypted else 0)
    drop_on_refusal(run, a, call)
    bound = sum(abs(c) * a.mag() ** k for k, c in enumerate(full))
    result = Tensor(a.name, expected, err, bound)
    run.replace(a, result)
    run.check(result, f"poly_eval_in_place {full}")


@generator(3, ["TTFunctionEvaluator.pow_in_place"])
def power(run):
    a = run.operand()
    if a is None:
        return
    degree = run.rng.choice([0, 1, 2, 2, 3, 4, 5, 7])
    coefs = [0.0] * degree + [1.0]
    err = poly_err(coefs, a.bound, a.err, math.ceil(math.log2(max(degree, 1))) + 1, run.unit)
    drop_on_refusal(run, a, f"fe.pow_in_place({a.name}, {degree})")
    result = Tensor(a.name, a.vals ** degree, err, a.mag() ** degree)
    run.replace(a, result)
    run.check(result, f"pow_in_place({degree})")


SIGMOIDS = {
    "SIGMOID_DEGREE_3_POLYNOMIAL": (0.125, [0.5, 1.20096, 0, -0.81562]),
    "SIGMOID_DEGREE_7_POLYNOMIAL": (-0.125, [0.5, -1.73496, 0, 4.19407, 0, -5.43402, 0, 2.50739]),
    "SIGMOID_DEGREE_9_POLYNOMIAL": (0.1, [0.5, 2.318583878945927, 0, -11.622557469576737, 0,
                                          37.47469955977713, 0, -58.559563142590484, 0,
                                          34.36770115907552]),
}


@generator(3, ["TTFunctionEvaluator.sigmoid_in_place"])
def sigmoid(run):
    a = run.operand()
    if a is None:
        return
    kind = run.rng.choice(sorted(SIGMOIDS))
    factor, coefs = SIGMOIDS[kind]
    scaled = [c * factor ** k for k, c in enumerate(coefs)]
    err = poly_err(scaled, a.bound, a.err, 5, run.unit)
    drop_on_refusal(run, a, f"fe.sigmoid_in_place({a.name}, vm.SigmoidType.{kind})")
    result = Tensor(a.name, poly_value(scaled, a.vals), err,
                    sum(abs(c) * a.mag() ** k for k, c in enumerate(scaled)))
    run.replace(a, result)
    run.check(result, f"sigmoid_in_place({kind})")


def approximation_err(run, values, err, function, levels, others=None):
    """How far the exact approximation moves over the input's error interval,
    widened by the noise of the levels it consumes."""
    if not run.seal():
        return 0.0
    width = err + levels * run.unit * 4
    center = tile_oracle(run, values, function, others)
    spread = 0.0
    for sign in (-1, 1):
        moved = tile_oracle(run, values + sign * width, function, others)
        diff = np.abs(moved - center)
        if np.any(~np.isnan(diff)):
            spread = max(spread, float(np.nanmax(diff)))
    return 2 * spread + levels * run.unit


def away_from_zero(run, shape, scale):
    """Values whose magnitude lies between a fifth of scale and scale."""
    size = int(np.prod(shape, dtype=int))
    values = [round(run.rng.choice((-1, 1)) * run.rng.uniform(0.2, 1.0) * scale, 3) for _ in range(size)]
    return np.array(values, float).reshape(shape)


@generator(4, ["TTFunctionEvaluator.sign_in_place"])
def sign(run):
    rng = run.rng
    scale = rng.choice([1.0, 1.0, 2.0, 0.5, 4.0])
    dims = run.draw_dims()
    vals = away_from_zero(run, tuple(d.logical() for d in dims), scale)
    a = run.make_tensor(dims, vals=vals)
    if a is None:
        return
    run.pool.append(a)
    g, f = rng.randint(0, 3), rng.randint(0, 3)
    binary = rng.random() < 0.5
    spelled = rng.choice(["", f", {scale!r}", f", {scale!r}, {binary}", f", max_abs_val={scale!r}"])
    if spelled == "" and scale != 1.0:
        spelled = f", {scale!r}"
    binary = binary and spelled.endswith(f"{binary}")

    def function(evaluator, encoder, tile):
        return evaluator.sign(tile, g, f, scale, binary)

    # without any step the tensor is only scaled; the tile evaluator refuses that
    expected = a.vals / scale if g == f == 0 else tile_oracle(run, a.vals, function)
    err = (a.err / scale + run.unit if g == f == 0
           else approximation_err(run, a.vals, a.err, function, 3 * (g + f) + 1))
    drop_on_refusal(run, a, f"fe.sign_in_place({a.name}, {g}, {f}{spelled})")
    result = Tensor(a.name, expected, err, max(1.5, a.bound / scale))
    run.replace(a, result)
    run.check(result, f"sign_in_place(g={g}, f={f}, max={scale}, binary={binary})")


@generator(4, ["TTFunctionEvaluator.compare"])
def compare(run):
    rng = run.rng
    max_diff = rng.choice([1.0, 2.0, 4.0, 0.5])
    a = run.operand()
    if a is not None and (np.isnan(a.vals).any() or a.err > max_diff / 20 or a.bound > 1000 * max_diff):
        # the caller's bound must hold in every used slot: an undetermined
        # position, or one whose own error is not small beside max_diff, may
        # lie beyond it, where the polynomials diverge (to inf on the mockup,
        # and on CKKS spoiling the whole tile). The difference of large values
        # keeps their rounding, which the sign's steps amplify past the
        # mockup's tolerance (1e7 minus 1e7 - 0.3: 4e-9 relative after g=2).
        a = run.fresh()
    if a is None:
        return
    g, f = rng.randint(0, 3), rng.randint(0, 3)
    plain = rng.random() < 0.3
    dims, diagonal = run.dims_of(a)
    if diagonal:
        return
    diff = away_from_zero(run, a.vals.shape, max_diff)
    b_vals = np.round(np.nan_to_num(a.vals) - diff, 3)
    b_dims = [d.copy(dup=1, unknown=False) if d.dup == 1 else Dim(1, d.tile, 1) for d in dims]
    for d in b_dims:
        d.unknown = d.has_unused() and rng.random() < 0.03
    b = run.make_tensor(b_dims, vals=b_vals, plain=plain)
    if b is None:
        return

    def function(evaluator, encoder, tile, other):
        return evaluator.compare(tile, other, g, f, max_diff)

    if g == f == 0:
        expected = (a.vals - b.vals) / max_diff
        err = (a.err + b.err) / max_diff + run.unit
    else:
        expected = tile_oracle(run, a.vals, function, b.vals)
        err = approximation_err(run, a.vals, a.err + b.err, function, 3 * (g + f) + 2, b.vals)
    result = Tensor(run.attempt_new(f"fe.compare({a.name}, {b.name}, {g}, {f}, {max_diff!r})"),
                    expected, err, 1.5)
    run.check(a, "compare (its first operand)")
    run.pool.append(result)
    run.check(result, f"compare(g={g}, f={f}, max_diff={max_diff})")


@generator(3, ["TTFunctionEvaluator.inverse_positive"])
def inverse(run):
    rng = run.rng
    low = rng.choice([0.5, 1.0, 0.25, 2.0])
    high = low * rng.choice([2, 4, 8])
    dims = run.draw_dims()
    vals = np.round(np.array([rng.uniform(low, high) for _ in range(int(np.prod([d.logical() for d in dims])))]),
                    3).reshape(tuple(d.logical() for d in dims))
    vals = np.clip(vals, low, high)
    a = run.make_tensor(dims, vals=vals)
    if a is None:
        return
    run.pool.append(a)
    bits = rng.choice([None, 2, 3, 5, 7])
    spelled = "" if bits is None else f", {bits}"

    def function(evaluator, encoder, tile):
        return evaluator.inverse_positive(tile, low, high, 5 if bits is None else bits)

    expected = tile_oracle(run, a.vals, function)
    err = approximation_err(run, a.vals, a.err, function, 2 * (5 if bits is None else bits) + 4)
    call = f"fe.inverse_positive({a.name}, {low!r}, {high!r}{spelled})"
    result = Tensor(run.attempt_new(call), expected, err, 2.0 / low)
    run.check(a, "inverse_positive (its source)")
    run.pool.append(result)
    run.check(result, f"inverse_positive({low}, {high}{spelled})")


# ------------------------------------------------------------------ generators: encoding, records, access


@generator(3, ["TTEncoder.encode", "TTEncoder.decode_double", "TTEncoder.encrypt", "TTEncoder.decrypt",
               "TTEncoder.encode_encrypt", "TTEncoder.decrypt_decode_double", "TTEncoder.assert_equals",
               "TTEncoder.encode_encrypt_generic_packing", "TTEncoder.get_encoder"])
def encoding(run):
    rng = run.rng
    form = rng.choice(["decrypt", "generic", "assert_equals", "get_encoder", "unknown"])
    if form == "generic":
        dims = run.draw_dims(features=False)
        vals = run.draw_values(tuple(d.logical() for d in dims))
        option = rng.choice(["LOW_SPACE", "SEPARATE_ELEMENTS", "BATCH_PACKING", None])
        if option is None:
            call = f"enc.encode_encrypt_generic_packing({literal(vals)})"
        else:
            config = run.new("vm.GenericPackingConfig()", "cfg")
            run.do(f"{config}.option = vm.GenericPackingOption.{option}")
            if rng.random() < 0.8:
                run.do(f"{config}.batch_dim = {rng.randint(0, vals.ndim)}")
            call = f"enc.encode_encrypt_generic_packing({literal(vals)}, {config})"
        tensor = Tensor(run.attempt_new(call), vals, run.fresh_err())
        run.pool.append(tensor)
        run.check(tensor, "encode_encrypt_generic_packing")
        return
    if form == "get_encoder":
        run.new("enc.get_encoder()", "tile_encoder")
        return
    a = run.operand() if form != "unknown" else run.fresh()
    if a is None:
        return
    if form == "assert_equals":
        eps = 2 * a.err + MOCKUP_RELATIVE * a.mag()
        expected = np.nan_to_num(a.vals)
        if np.isnan(a.vals).any():
            return
        percent = rng.random() < 0.3
        call = f"enc.assert_equals({a.name}, 'fuzz', {literal(expected)}, {eps if not percent else 1e-6 + eps!r}"
        call += ", True)" if percent else ")"
        try:
            run.do(call)
        except RuntimeError as error:
            if not percent:
                run.case.fail(f"assert_equals refused values that the decryption matched: {error}")
        return
    # decrypt into a plain tensor and decode it
    p = run.new("vm.PTileTensor(he)", "p")
    run.attempt(f"enc.decrypt({p}, {a.name})")
    run.check(Tensor(p, a.vals, a.err, a.bound, plain=True), "decrypt")


@generator(3, ["Saveable.save_to_file", "Saveable.load_from_file", "SaveableBasic.save_to_buffer",
               "SaveableBasic.load_from_buffer", "TileTensor.load_from_buffer", "TileTensor.load_from_file",
               "CTileTensor.__copy__", "CTileTensor.__deepcopy__", "PTileTensor.__copy__",
               "PTileTensor.__deepcopy__", "Saveable.attach_input_storage",
               "Saveable.attach_output_storage", "Saveable.flush_to_storage",
               "Saveable.get_class_name", "Printable.to_string", "Printable.__repr__"])
def records(run):
    rng = run.rng
    plain = rng.random() < 0.25
    a = run.fresh(plain=True) if plain else run.operand()
    if a is None:
        return
    cls = "PTileTensor" if plain else "CTileTensor"
    form = rng.choice(["buffer", "file", "copy", "deepcopy", "constructor", "storage", "text"])
    if form == "buffer":
        data = run.new(f"{a.name}.save_to_buffer()", "data")
        name = run.new(f"vm.{cls}(he)", "p" if plain else "t")
        run.attempt(f"{name}.load_from_buffer({data})")
    elif form == "file":
        path = f"tensor-{run.count}.bin"  # in the batch's folder, or the reproducer's
        run.do(f"{a.name}.save_to_file({path!r})")
        name = run.new(f"vm.{cls}(he)", "p" if plain else "t")
        run.attempt(f"{name}.load_from_file({path!r})")
    elif form == "copy":
        name = run.new(f"{a.name}.__copy__()", "p" if plain else "t")
    elif form == "deepcopy":
        name = run.new(f"{a.name}.__deepcopy__({{}})", "p" if plain else "t")
    elif form == "constructor":
        name = run.new(f"vm.{cls}({a.name})", "p" if plain else "t")
    elif form == "storage":
        folder = f"storage-{run.count}"
        storage = run.new(f"vm.FileStorage({folder!r}, True)", "storage")
        method = rng.choice(["attach_output_storage", "attach_input_storage"])
        try:
            run.attempt(f"{a.name}.{method}({storage})")
            run.attempt(f"{a.name}.flush_to_storage()")
        except Refused:
            pass
        run.check(a, method)
        return
    else:
        text = run.ns[run.new(f"{a.name}.to_string()", "text")]
        printed = run.ns[run.new(f"repr({a.name})", "text")]
        kind = run.ns[run.new(f"{a.name}.get_class_name()", "text")]
        if not isinstance(text, str) or not isinstance(printed, str) or not kind:
            run.case.fail(f"text forms of {a.name}: {text!r}, {printed!r}, {kind!r}")
        return
    copy = Tensor(name, a.vals, a.err, a.bound, plain=plain)
    run.check(copy, f"{form} of {cls}")
    if not plain:
        run.pool.append(copy)


@generator(2, ["TileTensor.validate_packed", "TileTensor.get_shape", "TileTensor.get_tile_at",
               "TileTensor.get_tile_by_flat_index", "TileTensor.get_num_used_tiles", "TileTensor.to_device",
               "TileTensor.get_current_device", "TileTensor.assert_integrity",
               "TileTensor.get_estimated_memory_usage_bytes"])
def tile_access(run):
    rng = run.rng
    plain = rng.random() < 0.25
    a = run.fresh(plain=True) if plain else run.operand()
    if a is None:
        return
    run.do(f"{a.name}.validate_packed()")
    shape = run.ns[run.new(f"{a.name}.get_shape()", "s")]
    externals = [int(x) for x in shape.get_external_sizes()]
    used = run.ns[run.new(f"{a.name}.get_num_used_tiles()", "n")]
    if used != math.prod(externals):
        run.case.fail(f"get_num_used_tiles {used}, the shape {shape.to_string()} has {math.prod(externals)}")
    position = [rng.randrange(e) for e in externals]
    flat = 0
    for index in reversed(range(len(externals))):
        flat = flat * externals[index] + position[index]
    by_position = run.new(f"{a.name}.get_tile_at(np.array({position!r}, np.int32))", "tile")
    by_flat = run.new(f"{a.name}.get_tile_by_flat_index({flat})", "tile")
    decode = "decode_double" if plain else "decrypt_decode_double"
    first = run.ns[run.new(f"vm.Encoder(he).{decode}({by_position})", "v")]
    second = run.ns[run.new(f"vm.Encoder(he).{decode}({by_flat})", "v")]
    if not np.array_equal(np.asarray(first), np.asarray(second)):
        run.case.fail(f"tile {position} and flat tile {flat} differ: {first} vs {second}")
    run.do(f"{a.name}.to_device(vm.DeviceType.DEVICE_CPU)")
    device = run.ns[run.new(f"{a.name}.get_current_device()", "device")]
    if device[0] != run.vm.DeviceType.DEVICE_CPU:
        run.case.fail(f"get_current_device after to_device(CPU): {device}")
    memory = run.ns[run.new(f"{a.name}.get_estimated_memory_usage_bytes()", "n")]
    if memory < -1:
        run.case.fail(f"get_estimated_memory_usage_bytes {memory}")
    run.check(a, "tile access")


# ------------------------------------------------------------------ coverage


# Module members of the tile-tensor classes that no generator calls, with the reason.
NOT_FUZZED = {
    "CTileTensor.__init__": "called by every generator that makes an empty or copied tensor",
    "PTileTensor.__init__": "called by the decrypt and record generators",
    "TTEncoder.__init__": "made once a case",
    "TTFunctionEvaluator.__init__": "made once a case",
    "TTRemapOps.__init__": "no constructor: its one method is static",
    "TileTensor.__init__": "abstract: no constructor",
    "Saveable.__init__": "abstract base: no constructor",
    "SaveableBasic.__init__": "abstract base: no constructor",
    "Printable.__init__": "abstract base: no constructor",
}

TILE_TENSOR_CLASSES = ("TileTensor", "CTileTensor", "PTileTensor")
SERVICE_PREFIX = "TT"
SHAPE_CLASSES = ("TTDim", "TTShape")  # layouts, not operations: drawn by every case


def module_methods(vm):
    """Every method that the module's tile-tensor classes and services expose,
    as "Class.method" of the class that defines it."""
    classes = set()
    for name in dir(vm):
        cls = getattr(vm, name)
        if not isinstance(cls, type):
            continue
        if name.startswith(SERVICE_PREFIX) and name not in SHAPE_CLASSES:
            classes.add(cls)
        elif issubclass(cls, vm.TileTensor):
            classes.add(cls)
    for cls in list(classes):
        for base in cls.__mro__[1:]:
            if base.__module__ == vm.__name__:
                classes.add(base)
    methods = set()
    for cls in classes:
        for member, value in cls.__dict__.items():
            if callable(value) or isinstance(value, (staticmethod, classmethod)):
                if member.startswith("__") and member not in ("__init__", "__copy__", "__deepcopy__",
                                                              "__repr__"):
                    continue
                methods.add(f"{cls.__name__}.{member}")
    return methods


def uncovered(vm):
    return sorted(module_methods(vm) - covered_methods() - set(NOT_FUZZED))


# ------------------------------------------------------------------ the case


def run_case(case):
    run = Run(case)
    run.setup_context()
    first = run.fresh()
    if first is None:
        return
    run.pool.append(first)
    names = sorted(GENERATORS)
    weights = [GENERATORS[name][1] for name in names]
    for _ in range(case.rng.randint(1, 4)):
        name = case.rng.choices(names, weights)[0]
        try:
            GENERATORS[name][0](run)
            count(f"step {name}: ran")
        except Refused:
            count(f"step {name}: refused")


def setup():
    import atexit

    atexit.register(dump_refusals)


def reset():
    """Nothing process-wide is changed by a case; drop its objects so that the
    next case starts from a clean heap."""
    import gc

    gc.collect()
