"""The run model: one case is a context and a chain of steps, each drawn by a
generator. Every call into the module runs as a traced line in a namespace
of its own, so that the trace is a script that repeats the case: calls, the
refusals they met (pinned with their message) and every check as an assert.
"""

import math

import numpy as np

from . import rules
from .case import LAST_LEVELS_GROUP, count
from .errors import ErrorModel
from .model import Dim, Layout, Tensor, literal, shape_literal

PREAMBLE = '''import os
import sys
import tempfile

import numpy as np
import _pyvostrinelite_cppwrappers as vm

KIND = HE = None


def context(kind, slots, depth, frac=40, integer=12):
    """kind: "seal", "mockup", or "bootstrappable" (a mockup that bootstraps
    automatically)."""
    global KIND, HE
    KIND = kind
    HE = vm.SealCkksContext() if kind == "seal" else vm.MockupContext()
    requirement = vm.HeConfigRequirement.insecure(num_slots=slots, multiplication_depth=depth,
                                                  fractional_part_precision=frac,
                                                  integer_part_precision=integer)
    if kind == "bootstrappable":
        requirement.bootstrappable = True
        requirement.automatic_bootstrapping = True
    HE.init(requirement)
    return HE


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


def headline(step, tensor):
    """The step without its arguments, whether the layout is complex packed or
    has unknown slots, and the context: failures group by it."""
    text = tensor.get_shape().to_string()
    tags = [tag for mark, tag in (("(c)", "complex"), ("?", "unknown")) if mark in text]
    return step.split("(")[0].strip() + (f" [{', '.join(tags)}]" if tags else "") + f" ({KIND})"


def decoded(tensor):
    encoder = vm.TTEncoder(HE)
    if isinstance(tensor, vm.PTileTensor):
        return np.asarray(encoder.decode_double(tensor))
    return np.asarray(encoder.decrypt_decode_double(tensor))


def compare(got, expected, tolerance, what):
    if got.shape != expected.shape:
        return f"decoded shape {got.shape}, expected {expected.shape}", "wrong shape"
    wrong = ~np.isnan(expected) & ~(np.abs(got - expected) <= tolerance)
    if not wrong.any():
        return None
    index = tuple(int(i) for i in np.argwhere(wrong)[0])
    return (f"{int(wrong.sum())} {what}; at {index} got {got[index]!r}, expected {expected[index]!r} "
            f"(allowed {tolerance:.3g})\\n"
            f"got      {np.array2string(got.reshape(-1), precision=9, threshold=64)}\\n"
            f"expected {np.array2string(expected.reshape(-1), precision=9, threshold=64)}"), what


def check(tensor, expected, tolerance, step):
    """The decrypted values within tolerance of the expected ones (NaN: not
    determined), and the layout's promises (zero unused slots, equal copies)
    within the same tolerance."""
    found = compare(decoded(tensor), expected, tolerance, "wrong values")
    where = f"{tensor.get_shape().to_string()} after {step}"
    if found:
        raise AssertionError(f"{where}: {found[0]}\\n{found[1]} after {headline(step, tensor)}")
    try:
        tensor.assert_integrity(tolerance)
    except (RuntimeError, ValueError) as error:
        raise AssertionError(f"{where}: {error}\\nintegrity check failed after {headline(step, tensor)}")


def check_truth(tensor, truth, allowance, step):
    """The decrypted values within the approximation's error of the function
    it approximates."""
    found = compare(decoded(tensor), truth, allowance, "values far from the true function")
    if found:
        raise AssertionError(f"{tensor.get_shape().to_string()} after {step}: {found[0]}\\n"
                             f"{found[1]} after {headline(step, tensor)}")


class stderr_of:
    """What the module writes to the standard error (file descriptor 2)
    inside the block: a shape error names its dim there."""

    text = ""

    def __enter__(self):
        sys.stderr.flush()
        self.file = tempfile.TemporaryFile()
        self.saved = os.dup(2)
        os.dup2(self.file.fileno(), 2)
        return self

    def __exit__(self, *exception):
        os.dup2(self.saved, 2)
        os.close(self.saved)
        self.file.seek(0)
        self.text = self.file.read().decode(errors="replace")
        self.file.close()
        return False


class refused:
    """The block must be refused with this exception and message (starting
    so, containing a text, and for a shape error naming a dim)."""

    def __init__(self, error, message, contains="", dim=None):
        self.error, self.message, self.contains, self.dim = error, message, contains, dim

    def __enter__(self):
        self.captured = stderr_of().__enter__()
        return self

    def __exit__(self, kind, error, traceback):
        self.captured.__exit__(kind, error, traceback)
        if kind is None:
            raise AssertionError(f"computed; expected the refusal {self.message!r}")
        return (issubclass(kind, self.error) and str(error).startswith(self.message)
                and self.contains in str(error)
                and (self.dim is None or f"In dimension {self.dim}: " in self.captured.text))
'''

# compiled once: every case runs it in a namespace of its own
_PREAMBLE_CODE = compile(PREAMBLE, "<preamble>", "exec")

REFUSALS = (ValueError, RuntimeError, IndexError)
# Of the steps of a depth-checked call, the share drawn at exactly the chain
# index it needs or one below.
LAST_LEVELS_SHARE = 0.6
MOCKUP, SEAL, BOOTSTRAPPABLE = "mockup", "seal", "bootstrappable"
# (kind, share of the cases): SEAL contexts of 16-256 slots and of 512-8192
# (depth 2-4), mockups of 4-64 slots and of 512-16384. A mockup that
# bootstraps automatically (BOOTSTRAPPABLE) needs a BootstrapConfig on its
# requirement, which Python cannot attach: it has no share until it can.
CONTEXTS = (("seal", 0.33), ("large seal", 0.025), ("mockup", 0.525), ("large mockup", 0.12))
# Contexts of 512 slots or more hold tensors of at most this many elements
# (the literals of the trace stay small; the tile layouts are the users').
LARGE_CONTEXT_ELEMENTS = 1024


class _NoCapture:
    text = ""

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        return False


NO_CAPTURE = _NoCapture()


class Refused(Exception):
    """The module refused a call under a rule: the step ends there."""


class Dropped(Exception):
    """The step is not run: the reason is counted."""


class Run:
    """One case: the namespace every traced line runs in, the context, the
    error model and the tensors of the chain."""

    def __init__(self, case, plan):
        self.case = case
        self.plan = plan
        self.rng = None
        self.ns = {}
        exec(_PREAMBLE_CODE, self.ns)  # noqa: S102 - the reproducer's own preamble
        self.vm = self.ns["vm"]
        self.count = 0
        self.pool = []

    # --- traced lines

    def do(self, source):
        """Runs a traced line; an assert in it that fails is the case's failure."""
        self.case.trace(source)
        try:
            exec(source, self.ns)  # noqa: S102 - the traced call itself
        except AssertionError as error:
            self.case.fail(str(error))

    def new(self, expression, prefix="t"):
        name = self.fresh_name(prefix)
        self.do(f"{name} = {expression}")
        return name

    def fresh_name(self, prefix):
        name = f"{prefix}{self.count}"
        self.count += 1
        return name

    def expect(self, condition, message):
        self.do(f"assert {condition}, {message!r}")

    def call(self, source, op, facts):
        """Runs a call that rules may let the module refuse. A refusal under
        a rule ends the step (Refused) and is pinned in the trace; one no rule
        explains (for the reason it gives), or a result a rule forbids, fails
        the case."""
        self.case.trace(source)
        # a shape error names its dim on the standard error
        captured = self.ns["stderr_of"]() if op in rules.PERMISSIONS else NO_CAPTURE
        try:
            with captured:
                exec(source, self.ns)  # noqa: S102 - the traced call itself
        except REFUSALS as error:
            found = rules.explaining(op, facts, error, captured.text)
            if found is None:
                first = (str(error).strip().splitlines() or [""])[0]
                wanted = rules.demanding(op, facts)
                expected = "" if wanted is None else f"\nexpected: {self.pinned_text(wanted, facts)}"
                self.case.fail(f"{op} refused: {type(error).__name__}: {first}{expected}\n"
                               f"refusal that no rule explains: {op} ({self.kind})")
            self.retrace(self.pinned(source, found, facts, error))
            self.count_last_level(op, facts, computed=False)
            raise Refused(found.name) from None
        self.count_last_level(op, facts, computed=True)
        demanded = rules.demanding(op, facts)
        if demanded is not None:
            self.retrace(self.pinned(source, demanded, facts))
            self.case.fail(f"{op} computed what the rule '{demanded.name}' refuses\n"
                           f"computed against a rule: {op} ({self.kind})")

    def count_last_level(self, op, facts, computed):
        """Calls that computed at exactly the chain index they need (landing
        at 0), and calls refused one below it."""
        if facts.levels is None or facts.chain_index is None or self.automatic or facts.levels == 0:
            return
        if computed and facts.chain_index == facts.levels:
            count(LAST_LEVELS_GROUP + op, "computed at chain index 0")
        elif not computed and facts.chain_index == facts.levels - 1:
            count(LAST_LEVELS_GROUP + op, "refused one level below")

    def to_last_levels(self, tensor, levels, share=LAST_LEVELS_SHARE):
        """In a share of the steps (on contexts without automatic
        bootstrapping) sets the operand's chain index to exactly the levels
        the call spends, or to one below: the last levels met on purpose."""
        if self.automatic or not levels or self.rng.random() >= share:
            return
        target = levels - (1 if self.rng.random() < 0.5 else 0)
        if not 0 <= target <= self.ns[tensor.name].get_chain_index():
            return
        self.do(f"{tensor.name}.set_chain_index({target})")
        if self.seal():
            tensor.err += self.model.event(tensor.bound)

    @staticmethod
    def rules_allow(op, facts):
        """No rule says the call must be refused: the step will compute."""
        return rules.demanding(op, facts) is None

    def call_new(self, expression, op, facts, prefix="t"):
        name = self.fresh_name(prefix)
        self.call(f"{name} = {expression}", op, facts)
        return name

    @staticmethod
    def pinned_text(rule, facts, error=None):
        kind, message, contains, dim = rule.expected(facts)
        if error is not None:
            kind, message = type(error), rule.matching(error)
        extra = (f", {contains!r}" if contains else "") + (f", dim={dim}" if dim is not None else "")
        return f"refused({kind.__name__}, {message!r}{extra})"

    def pinned(self, source, rule, facts, error=None):
        body = source.replace("\n", "\n    ")
        return f"with {self.pinned_text(rule, facts, error)}:\n    {body}"

    def retrace(self, source):
        self.case.retrace(source)

    def facts(self, a=None, b=None, **given):
        """The facts of a call: the layouts and chain indexes of its operands,
        read before it runs."""
        fa = self.layout_of(a) if isinstance(a, Tensor) else a
        fb = self.layout_of(b) if isinstance(b, Tensor) else b
        indexes = [x.chain_index for x, t in ((fa, a), (fb, b))
                   if x is not None and x.chain_index is not None and not getattr(t, "plain", False)]
        given.setdefault("chain_index", min(indexes) if indexes else None)
        return rules.Facts(self.kind, a=fa, b=fb, top=self.top, automatic=self.automatic, **given)

    # --- the context

    def setup_context(self):
        """The share of each kind of context is in CONTEXTS; SEAL contexts of
        512 slots or more keep their depth low so that keys and time fit."""
        rng = self.rng
        kind = rng.choices([c[0] for c in CONTEXTS], [c[1] for c in CONTEXTS])[0]
        self.kind = SEAL if "seal" in kind else (BOOTSTRAPPABLE if kind == BOOTSTRAPPABLE else MOCKUP)
        self.automatic = self.kind == BOOTSTRAPPABLE
        self.frac = 40
        self.max_tiles = 40
        self.max_elements = None
        if kind == "seal":
            self.slots = rng.choice([16, 16, 32, 32, 64, 128, 256])
            self.depth = rng.choice([2, 3, 4, 6, 8, 10, 12])
            self.frac = rng.choice([30, 36, 40])
            self.max_tiles = 12
        elif kind == "large seal":
            self.slots = rng.choice([512, 1024, 2048, 4096, 8192])
            self.depth = rng.choice([2, 3, 4] if self.slots <= 1024 else [2, 3])
            self.max_tiles = 4
        elif kind == "large mockup":
            self.slots = rng.choice([512, 1024, 2048, 4096, 8192, 16384])
            self.depth = rng.choice([4, 8, 24, 40])
            self.max_tiles = 8
        elif kind == BOOTSTRAPPABLE:
            self.slots = rng.choice([8, 16, 64, 512, 4096])
            self.depth = rng.choice([2, 3, 4, 8])
        else:
            self.slots = rng.choice([4, 8, 16, 16, 32, 64])
            self.depth = rng.choice([2, 4, 8, 24, 24, 40])
        if self.slots >= 512:
            self.max_elements = LARGE_CONTEXT_ELEMENTS
        self.slots = self.plan.slots or self.slots
        self.model = ErrorModel(self.seal(), self.slots, self.frac)
        self.do(f"he = context({self.kind!r}, {self.slots}, {self.depth}, {self.frac})")
        self.do("enc = vm.TTEncoder(he)")
        self.do("fe = vm.TTFunctionEvaluator(he)")
        self.he = self.ns["he"]
        self.top = self.he.get_top_chain_index()

    def seal(self):
        return self.kind == SEAL

    # --- layouts

    def draw_tiles(self, order, slots=None):
        slots = slots or self.slots
        tiles = [1] * order
        for _ in range(int(math.log2(slots))):
            tiles[self.rng.randrange(order)] *= 2
        return tiles

    def draw_size(self, tile):
        rng = self.rng
        size = rng.choice([1, 2, 3, 5, 7, 11, 13, tile, max(1, tile - 1), tile + 1, 2 * tile + 3,
                           3 * tile, rng.randint(1, 3 * tile + 1)])
        return min(size, self.plan.size_cap) if self.plan.size_cap else size

    def draw_dims(self, order=None, features=True, complex_share=1.0):
        """Dims of a new layout; complex packing only in complex_share of
        them (a non-linear function refuses it)."""
        rng = self.rng
        order = order or rng.choice([1, 1, 2, 2, 2, 3, 3, 4])
        tiles = self.draw_tiles(order)
        dims = []
        complex_left = features and rng.random() < complex_share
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
        if dim.unused_slots() > 0 and rng.random() < 0.03:
            dim.unknown = True
        return dim if self.valid(dim) else Dim(dim.orig if dim.dup == 1 else 1, dim.tile)

    def valid(self, dim):
        try:
            self.vm.TTDim(*dim.args()[:6])
        except REFUSALS:
            return False
        return True

    def limit_tiles(self, dims):
        """Halves the largest dims until the tensor fits the context's count
        of tiles (and of elements)."""
        while math.prod(d.external() for d in dims) > self.max_tiles:
            self.halve(max(dims, key=lambda d: d.external()))
        while self.max_elements and math.prod(d.orig for d in dims) > self.max_elements:
            self.halve(max(dims, key=lambda d: d.orig))

    @staticmethod
    def halve(big):
        big.orig = max(1, big.orig // 2)
        if big.cplx:
            big.orig += big.orig % 2
            if big.orig < 2:
                big.cplx, big.orig = False, 1
        big.ext = None
        if big.unknown and big.unused_slots() <= 0:
            big.unknown = False

    def layout_of(self, tensor):
        shape = self.ns[tensor.name].get_shape()
        dims = []
        for i in range(shape.get_num_dims()):
            d = shape.get_dim(i)
            dims.append(Dim(d.get_original_size(), d.get_tile_size(), d.get_num_duplicated(),
                            d.get_are_unused_slots_unknown(), d.is_interleaved(),
                            d.get_is_complex_packed(), d.get_external_size() if d.is_interleaved() else None))
        return Layout(dims, shape.is_diagonalized(), self.ns[tensor.name].get_chain_index())

    def draw_values(self, logical_shape, low=-2.0, high=2.0):
        values = np.array([round(self.rng.uniform(low, high), 3)
                           for _ in range(int(np.prod(logical_shape, dtype=int)))])
        return values.reshape(logical_shape)

    # --- making tensors

    def make_tensor(self, dims, vals=None, plain=False, diagonalized=False, low=-2.0, high=2.0,
                    chain_index=None):
        """Encodes (and encrypts) values with the given layout by one of the
        encoder's paths; None when the encoder refuses the layout."""
        logical = tuple(d.logical() for d in dims)
        vals = self.draw_values(logical, low, high) if vals is None else vals
        text = shape_literal(dims, diagonalized)
        ci = "" if chain_index is None else f", {chain_index}"
        facts = rules.Facts(self.kind, a=Layout(dims, diagonalized), top=self.top, automatic=self.automatic)
        try:
            if plain:
                name = self.call_new(f"enc.encode({text}, {literal(vals)}{ci})", "encode", facts, "p")
            elif self.rng.random() < 0.7:
                name = self.call_new(f"enc.encode_encrypt({text}, {literal(vals)}{ci})", "encode_encrypt",
                                     facts)
            else:
                p = self.call_new(f"enc.encode({text}, {literal(vals)}{ci})", "encode", facts, "p")
                name = self.new("vm.CTileTensor(he)")
                self.do(f"enc.encrypt({name}, {p})")
        except Refused:
            return None
        bound = float(np.max(np.abs(vals))) if np.size(vals) else 0.0
        tensor = Tensor(name, vals, self.model.fresh(bound), plain=plain)
        self.check(tensor, "encode")
        return tensor

    def fresh(self, order=None, features=True, **options):
        for _ in range(4):
            tensor = self.make_tensor(self.draw_dims(order, features), **options)
            if tensor is not None:
                return tensor
        raise Dropped("the encoder refused four layouts")

    def operand(self):
        """A tensor of the chain, or a new one."""
        live = [t for t in self.pool if not t.plain and not t.raw]
        if live and self.rng.random() < 0.85:
            return self.rng.choice(live[-2:])
        tensor = self.fresh()
        self.pool.append(tensor)
        return tensor

    def partner(self, a, action, plain=False):
        """A second operand for an element-wise action with a: the same
        layout, some dims broadcast (fully duplicated) either way, and now
        and then a size that does not match."""
        layout = self.layout_of(a)
        if layout.diagonal:
            raise Dropped("a diagonalized tensor has no element-wise partner")
        rng = self.rng
        out = []
        for d in layout.dims:
            roll = rng.random()
            if d.dup > 1 and d.orig == 1 and not d.cplx and roll < 0.4:
                grown = Dim(self.draw_size(d.tile), d.tile)
                grown.unknown = grown.unused_slots() > 0 and rng.random() < 0.03
                out.append(grown)
            elif d.cplx and action == "multiplicative":
                out.append(Dim(1, d.tile, d.tile))
            elif (roll < 0.25 and d.tile > 1 and not d.cplx) or (d.dup > 1 and roll < 0.7):
                out.append(Dim(1, d.tile, d.tile))
            else:
                same = d.copy(dup=1, unknown=False)
                if d.dup > 1:
                    same = Dim(1, d.tile, 1)
                same.unknown = same.unused_slots() > 0 and rng.random() < 0.03
                out.append(same)
        if rng.random() < 0.05:
            victim = rng.randrange(len(out))
            out[victim] = out[victim].copy(orig=out[victim].orig + 1, dup=1, cplx=False, ext=None)
        if math.prod(d.external() for d in out) > 4 * self.max_tiles:
            raise Dropped("the partner would need too many tiles")
        if not all(self.valid(d) for d in out):
            raise Dropped("no valid partner layout")
        tensor = self.make_tensor(out, plain=plain)
        if tensor is None:
            raise Dropped("the encoder refused the partner")
        return tensor

    # --- checks

    def admit(self, err, expected, *bounds):
        """Drops the step before its call when its allowance would reach a
        share of the largest expected value, or its values the magnitude the
        context holds."""
        largest = Tensor("", expected).largest()
        if self.model.beyond_magnitude(largest, *bounds):
            raise Dropped("values beyond the context's magnitude")
        if self.model.too_wide(err, largest):
            raise Dropped("allowance of 1% of the largest value or more")

    def check(self, tensor, step):
        self.do(f"check({tensor.name}, {literal(tensor.vals)}, {tensor.err!r}, {step!r})")

    def check_truth(self, tensor, truth, allowance, step):
        self.do(f"check_truth({tensor.name}, {literal(truth)}, {allowance!r}, {step!r})")

    def replace(self, old, new):
        if old in self.pool:
            self.pool[self.pool.index(old)] = new
        else:
            self.pool.append(new)

    def drop(self, tensor):
        if tensor in self.pool:
            self.pool.remove(tensor)

    def in_place(self, a, source, op, facts, vals, err, bound, step=None):
        """Calls a method that changes a; on a refusal a leaves the chain (its
        state is the module's business)."""
        try:
            self.call(source, op, facts)
        except Refused:
            self.drop(a)
            raise
        result = Tensor(a.name, vals, err, bound)
        self.replace(a, result)
        self.check(result, step or op)
        return result

    def new_tensor(self, a, expression, op, facts, vals, err, bound, step=None, plain=False):
        """Calls a method that returns a new tensor and leaves a unchanged."""
        name = self.call_new(expression, op, facts, "p" if plain else "t")
        if a is not None:
            self.check(a, f"{step or op} (its receiver)")
        result = Tensor(name, vals, err, bound, plain=plain)
        if not plain:
            self.pool.append(result)
        self.check(result, step or op)
        return result
