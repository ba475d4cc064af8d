"""Generators of function evaluation: polynomials as users write them, powers,
sigmoids, signs, comparisons and inverses, each compared with the oracle's
evaluation of the method and with the function it approximates."""

import math

import numpy as np

from . import levels as replay
from . import oracles
from .case import generator
from .model import ADD, Dim, Layout, Tensor, combined_dim, literal
from .run import Dropped

METHODS = ["MIN_DEPTH", "EFFICIENT_POWERS", "PATERSONSTOCKMAYER", "NUMERICAL_STABILITY"]
DEGREES = [0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 20, 24, 31, 32]


def draw_coefficient(rng, style):
    if style == "moderate":
        return round(rng.uniform(-1.5, 1.5), 3)
    magnitude = 10.0 ** rng.uniform(-9, 6)
    return float(f"{rng.choice((-1, 1)) * magnitude:.6g}")


def draw_polynomial(rng, seal):
    """Degrees up to 32; coefficients of one size or of mixed sizes (1e-9 to
    1e6; smaller on SEAL, whose values stay below its magnitude), zeros inside
    and at the top; now and then no coefficient at all, which is refused."""
    if rng.random() < 0.02:
        return []
    degree = rng.choice(DEGREES)
    style = rng.choice(["moderate", "mixed", "mixed"])
    coefs = [draw_coefficient(rng, style) for _ in range(degree + 1)]
    if seal and style == "mixed":
        coefs = [c if abs(c) < 100 else float(f"{c / 1e4:.6g}") for c in coefs]
    for k in range(1, degree):
        if rng.random() < 0.15:
            coefs[k] = 0.0
    if rng.random() < 0.2:
        coefs[0] = 0.0
    if rng.random() < 0.2:
        coefs += [0.0] * rng.randint(1, 3)
    return coefs


def polynomial_operand(run):
    """A tensor of the chain, or a new one with inputs in [-1, 1] or wider."""
    if run.rng.random() < 0.5:
        return run.operand()
    wide = run.rng.random() < 0.3
    top = 1.0 if not wide else (1.5 if run.seal() else 4.0)
    tensor = run.fresh(low=-top, high=top)
    run.pool.append(tensor)
    return tensor


def power_of_bound(bound, k):
    """max(1, bound)^k, infinite where it passes the doubles (the step is
    then dropped)."""
    m = max(1.0, abs(bound))
    return math.inf if k * math.log2(m) > 1000 else m ** k


def intermediate_bound(coefs, x_bound, method):
    """The largest value an evaluation meets: the terms, the powers of x (to
    the padded degree of Paterson-Stockmeyer, below twice the degree)."""
    m = max(1.0, abs(x_bound))
    degree = len(coefs) - 1
    top = 2 * degree if method == "PATERSONSTOCKMAYER" else degree
    if top * math.log2(m) > 1000:
        return math.inf
    return max(sum(abs(c) * m ** k for k, c in enumerate(coefs)), m ** top)


def non_linear(coefs, method):
    return any(abs(c) > oracles.negligible_for(method) for c in coefs[2:])


def encrypted_levels(run, a, coefs, normalized):
    """The levels a polynomial of encrypted coefficients (at the top chain
    index) spends on a: its free coefficient lands one below the top."""
    start = run.ns[a.name].get_chain_index()
    return start - replay.encrypted_coefficients(len(coefs), normalized, replay.Ct(start),
                                                 replay.Ct(run.top)).ci


@generator(6, ["TTFunctionEvaluator.poly_eval_in_place"])
def polynomial(run):
    rng = run.rng
    a = polynomial_operand(run)
    encrypted = rng.random() < 0.2
    if encrypted:
        degree = rng.randint(1, 6)
        coefs = [round(rng.uniform(-1.5, 1.5), 3) for _ in range(degree + 1)]
        normalized = rng.random() < 0.4
        full = coefs + ([1.0] if normalized else [])
        names = [run.new(f"tile_of(he, {c!r})", "c") for c in coefs]
        vector = run.new(f"vm.CTileVector([{', '.join(names)}])", "coefs")
        call = f"fe.poly_eval_in_place({a.name}, {vector}, {normalized})"
        levels = encrypted_levels(run, a, coefs, normalized)
        run.to_last_levels(a, levels)
        levels = encrypted_levels(run, a, coefs, normalized)
        method, nonlinear = "ciphertext coefficients", len(full) > 2
        err_coefs = sum(run.model.fresh(abs(c)) * power_of_bound(a.bound, k) for k, c in enumerate(coefs))
    else:
        full = draw_polynomial(rng, run.seal())
        method = rng.choice(METHODS + [None])
        spelled = "" if method is None else f", vm.EvalType.{method}"
        method = method or "MIN_DEPTH"
        call = f"fe.poly_eval_in_place({a.name}, {literal(full)}{spelled})"
        levels = oracles.polynomial_levels(full, method) if full else 0
        run.to_last_levels(a, levels)
        nonlinear = non_linear(full, method)
        err_coefs = 0.0
    expected = oracles.exact_polynomial(full, a.vals)
    err = run.model.polynomial(full, a.bound, a.err, levels) + err_coefs
    bound = intermediate_bound(full, a.bound, method)
    facts = run.facts(a, levels=levels, coefs=None if encrypted else full, method=method, nonlinear=nonlinear,
                      encrypted=encrypted)
    if run.rules_allow("poly_eval_in_place", facts):
        run.admit(err, expected, bound)
    # the values' own bound goes on: the intermediate one mattered for the magnitude only
    run.in_place(a, call, "poly_eval_in_place", facts, expected, err, 0.0,
                 step=f"poly_eval_in_place [{method}] (degree {len(full) - 1})")


@generator(4, ["TTFunctionEvaluator.pow_in_place"])
def power(run):
    a = run.operand()
    degree = run.rng.choice([0, 1, 2, 2, 3, 4, 5, 7])
    track = oracles.power(a.vals, degree)
    run.to_last_levels(a, track.levels)
    coefs = [0.0] * degree + [1.0]
    err = run.model.polynomial(coefs, a.bound, a.err, track.levels)
    bound = power_of_bound(a.bound, degree)
    facts = run.facts(a, levels=track.levels, nonlinear=degree >= 2)
    if run.rules_allow("pow_in_place", facts):
        run.admit(err, track.values, bound)
    run.in_place(a, f"fe.pow_in_place({a.name}, {degree})", "pow_in_place", facts, track.values, err, 0.0,
                 step=f"pow_in_place({degree})")


def approximation(run, a, inputs, function, step, call, op, truth, truth_err, facts, returns=False,
                  rough=False):
    """Calls an approximation of the function of inputs (a's values, or a
    difference); checks it against the oracle's evaluation of the method
    (within the error carried through it) and against the true function
    (within the approximation's own error). A rough approximation lies
    further than a share of its values from its function by design."""
    track = function(inputs.vals)
    err = run.model.through(lambda v: function(v).values, inputs.vals, inputs.err, track.levels, track.peak[0])
    if run.rules_allow(op, facts):
        run.admit(err, track.values, track.peak[0])
        if not rough:
            run.admit(truth_err + err, truth, track.peak[0])
    # the values' own bound: the intermediate peak mattered for the magnitude only
    if returns:
        result = run.new_tensor(a, call, op, facts, track.values, err, 0.0, step=step)
    else:
        result = run.in_place(a, call, op, facts, track.values, err, 0.0, step=step)
    run.check_truth(result, truth, truth_err + err, step)


@generator(5, ["TTFunctionEvaluator.sigmoid_in_place"])
def sigmoid(run):
    kind = run.rng.choice(sorted(oracles.SIGMOIDS))
    top = oracles.SIGMOID_RANGES[kind]
    a = run.operand()
    if np.isnan(a.vals).any() or a.bound + a.err > top:
        a = run.fresh(low=-top, high=top)
        run.pool.append(a)
    levels = oracles.sigmoid(a.vals, kind).levels
    run.to_last_levels(a, levels)
    approximation(run, a, a, lambda v: oracles.sigmoid(v, kind), f"sigmoid_in_place({kind})",
                  f"fe.sigmoid_in_place({a.name}, vm.SigmoidType.{kind})", "sigmoid_in_place",
                  oracles.true_sigmoid(a.vals), oracles.SIGMOID_ERRORS[kind] + a.err,
                  run.facts(a, levels=levels), rough=True)


def draw_steps(run):
    """(g, f): now and then none, which the evaluator refuses."""
    if run.rng.random() < 0.03:
        return 0, 0
    return run.rng.choice(sorted(oracles.SIGN_RUNS))


def away_from_jump(run, shape, g, f, scale, margin):
    """Values whose magnitude over scale lies where the composed steps are
    within their error of the sign, margin inside that interval."""
    low, high = oracles.SIGN_RUNS.get((g, f), (0.5, 1.0))
    low, high = low + margin / scale, high - margin / scale
    if low >= high:
        raise Dropped("the input's error is wider than where the sign is exact")
    size = int(np.prod(shape, dtype=int))
    values = [run.rng.choice((-1, 1)) * run.rng.uniform(low, high) * scale for _ in range(size)]
    return np.array(values, float).reshape(shape)


def sign_error(binary):
    return oracles.SIGN_ERROR / 2 if binary else oracles.SIGN_ERROR


@generator(5, ["TTFunctionEvaluator.sign_in_place"])
def sign(run):
    rng = run.rng
    scale = rng.choice([1.0, 1.0, 2.0, 0.5, 4.0])
    g, f = draw_steps(run)
    dims = run.draw_dims(complex_share=0.2)
    margin = 8 * run.model.fresh(scale)
    vals = away_from_jump(run, tuple(d.logical() for d in dims), g, f, scale, margin)
    a = run.make_tensor(dims, vals=vals)
    if a is None:
        raise Dropped("the encoder refused the layout")
    run.pool.append(a)
    binary = rng.random() < 0.5
    spelled = rng.choice(["", f", {scale!r}", f", {scale!r}, {binary}", f", max_abs_val={scale!r}"])
    if spelled == "" and scale != 1.0:
        spelled = f", {scale!r}"
    binary = binary and spelled.endswith(f"{binary}")
    # scaling by 1 / max, or clearing unknown slots, is a scalar mask: a level
    levels = 3 * (g + f) + (1 if scale != 1 or run.layout_of(a).unknown_slots() else 0)
    run.to_last_levels(a, levels)
    approximation(run, a, a, lambda v: oracles.sign(v, g, f, scale, binary),
                  f"sign_in_place(g={g}, f={f}, max={scale}, binary={binary})",
                  f"fe.sign_in_place({a.name}, {g}, {f}{spelled})", "sign_in_place",
                  oracles.true_sign(a.vals, binary), sign_error(binary) + a.err,
                  run.facts(a, levels=levels, g=g, f=f))


@generator(5, ["TTFunctionEvaluator.compare"])
def compare(run):
    rng = run.rng
    max_diff = rng.choice([1.0, 2.0, 4.0, 0.5])
    g, f = draw_steps(run)
    a = run.operand()
    if np.isnan(a.vals).any() or a.bound > 1000:
        a = run.fresh()
        run.pool.append(a)
    layout = run.layout_of(a)
    if layout.diagonal:
        raise Dropped("a diagonalized tensor has no element-wise partner")
    plain = rng.random() < 0.3
    margin = 8 * (a.err + run.model.fresh(a.bound + max_diff))
    diff = away_from_jump(run, a.vals.shape, g, f, max_diff, margin)
    b_vals = np.round(a.vals - diff, 3)
    low, high = oracles.SIGN_RUNS.get((g, f), (0.5, 1.0))
    actual = np.abs(a.vals - b_vals) / max_diff
    if np.any(actual < low + margin / max_diff) or np.any(actual > high - margin / max_diff):
        raise Dropped("the rounded difference left the interval where the sign is exact")
    b_dims = [d.copy(dup=1, unknown=False, ext=d.ext) if d.dup == 1 else Dim(1, d.tile, 1) for d in layout.dims]
    b = run.make_tensor(b_dims, vals=b_vals, plain=plain)
    if b is None:
        raise Dropped("the encoder refused the second operand")
    # the sign of the difference masks when it scales or has unknown slots
    b_layout = run.layout_of(b)
    unknown = Layout([combined_dim(x, y, ADD) for x, y in zip(layout.dims, b_layout.dims)]).unknown_slots() \
        if len(layout.dims) == len(b_layout.dims) else False
    levels = 3 * (g + f) + (1 if max_diff != 1 or unknown else 0)
    run.to_last_levels(a, levels)
    difference = Tensor("", a.vals - b.vals, a.err + b.err, a.bound + b.bound)
    truth = oracles.true_sign(difference.vals, True)
    approximation(run, a, difference, lambda v: oracles.sign(v, g, f, max_diff, True),
                  f"compare(g={g}, f={f}, max_diff={max_diff})",
                  f"fe.compare({a.name}, {b.name}, {g}, {f}, {max_diff!r})", "compare", truth,
                  sign_error(True) + difference.err,
                  run.facts(a, b, levels=levels, g=g, f=f, action="additive"),
                  returns=True)


@generator(4, ["TTFunctionEvaluator.inverse_positive"])
def inverse(run):
    rng = run.rng
    bits = rng.choice([None, 2, 3, 5, 7])
    steps = 5 if bits is None else bits
    low = rng.choice([0.5, 1.0, 0.25, 2.0])
    ratios = [r for r in (1.25, 1.5, 2, 4, 8) if oracles.inverse_error(low, low * r, steps) <= 0.005]
    if not ratios:
        raise Dropped("no range on which the inverse of so few steps is within 0.5%")
    high = low * rng.choice(ratios)
    dims = run.draw_dims(complex_share=0.2)
    size = int(np.prod([d.logical() for d in dims]))
    vals = np.clip(np.round([rng.uniform(low, high) for _ in range(size)], 3), low, high)
    a = run.make_tensor(dims, vals=vals.reshape(tuple(d.logical() for d in dims)))
    if a is None:
        raise Dropped("the encoder refused the layout")
    run.pool.append(a)
    spelled = "" if bits is None else f", {bits}"
    # clearing unknown slots scales by a mask, a level even for an integer scale
    levels = oracles.inverse(a.vals, low, high, steps).levels
    if run.layout_of(a).unknown_slots() and replay.is_int(2 / (low + high)):
        levels += 1
    run.to_last_levels(a, levels)
    truth = 1 / a.vals
    truth_err = oracles.inverse_error(low, high, steps) / low + a.err / low ** 2
    approximation(run, a, a, lambda v: oracles.inverse(v, low, high, steps),
                  f"inverse_positive({low}, {high}{spelled})",
                  f"fe.inverse_positive({a.name}, {low!r}, {high!r}{spelled})", "inverse_positive", truth,
                  truth_err, run.facts(a, levels=levels, low=low, high=high, steps=steps),
                  returns=True)
