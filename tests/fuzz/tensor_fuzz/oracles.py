"""Independent oracles of the function evaluators: the polynomials and
iterations as the documentation of the methods gives them, evaluated by
numpy step by step (the module's evaluator is never asked), with the levels
each step consumes and the largest intermediate value. Beside them the true
functions and how far each approximation may lie from its function on the
inputs the generators draw, measured here once at import.
"""

import math
from fractions import Fraction

import numpy as np


class Track:
    """Values on their way through an evaluation: the levels consumed so far
    and the largest magnitude met (shared by every Track of one evaluation)."""

    def __init__(self, values, levels=0, peak=None):
        self.values = np.asarray(values, float)
        self.levels = levels
        self.peak = peak if peak is not None else [0.0]
        self.note()

    def note(self):
        known = np.abs(self.values[~np.isnan(self.values)])
        if known.size:
            self.peak[0] = max(self.peak[0], float(known.max()))

    def derived(self, values, levels):
        return Track(values, levels, self.peak)

    def __mul__(self, other):
        """A product of ciphertexts, rescaled: one level below the deeper."""
        return self.derived(self.values * other.values, max(self.levels, other.levels) + 1)

    def __add__(self, other):
        if isinstance(other, Track):
            return self.derived(self.values + other.values, max(self.levels, other.levels))
        return self.derived(self.values + other, self.levels)

    def scaled(self, value, free_when_integer=True):
        """A product by a scalar: a level, except an integer on a tile."""
        free = free_when_integer and float(value).is_integer() and abs(value) < 2 ** 31
        return self.derived(self.values * value, self.levels + (0 if free else 1))


# ------------------------------------------------------------------ sign and compare

# The odd degree-7 steps in their factored forms: lead * x * (x^2 + a) * ((x^2 + b) x^2 + c);
# the binary variant halves the lead and adds 0.5, giving (p + 1) / 2.
GIANT_STEP = (-12.55859375, -1.1309851054301223, -0.8607722818171561, 0.3155151399266237, -6.279296875)
BABY_STEP = (-0.3125, -2.525847987286031, -1.6741520127139695, 2.7713465082755633, -0.15625)


def sign_step(x, step, binary):
    lead, a, b, c, binary_lead = step
    s = x * x
    src = x.scaled(binary_lead if binary else lead)
    src = src * (s + a)
    src = src * ((s + b) * s + c)
    return src + 0.5 if binary else src


def sign(values, g, f, max_abs, binary):
    """The tensor's sign: scaled by 1 / max_abs (a mask, one level) unless
    max_abs is 1, then g giant and f baby steps, the last one binary."""
    x = Track(values)
    if max_abs != 1:
        x = x.scaled(1 / max_abs, free_when_integer=False)
    for i in range(g):
        x = sign_step(x, GIANT_STEP, binary and f == 0 and i == g - 1)
    for i in range(f):
        x = sign_step(x, BABY_STEP, binary and i == f - 1)
    return x


def _composed(x, g, f):
    """The composed steps on plain values (no levels), for the table below."""
    for step, count in ((GIANT_STEP, g), (BABY_STEP, f)):
        lead, a, b, c, _ = step
        for _ in range(count):
            s = x * x
            x = lead * x * (s + a) * ((s + b) * s + c)
    return x


# On the grid below the composed steps lie within SIGN_TARGET of the sign;
# between its points (a relative step of 7e-4) they may lie a little
# further: SIGN_ERROR, half again, is the error the truth check allows.
SIGN_TARGET = 0.005
SIGN_ERROR = 1.5 * SIGN_TARGET


def _runs():
    """For every (g, f): the longest interval of |x| / max_abs in (0, 1] on
    which the composed steps lie within SIGN_TARGET of sign(x), on a grid of
    20001 points (the interval narrowed by one point at each end)."""
    x = np.geomspace(1e-6, 1.0, 20001)
    table = {}
    for g in range(4):
        for f in range(4):
            if g == f == 0:
                continue
            error = np.abs(_composed(x, g, f) - 1)
            ok = np.concatenate(([False], error <= SIGN_TARGET, [False])).astype(int)
            starts = np.flatnonzero(np.diff(ok) == 1)
            ends = np.flatnonzero(np.diff(ok) == -1) - 1
            if starts.size:
                best = int(np.argmax(x[ends] - x[starts]))
                table[(g, f)] = (float(x[starts[best] + 1]), float(x[ends[best] - 1]))
    return table


# (g, f): (low, high): drawn with |x| / max_abs in [low, high], the sign is
# within SIGN_ERROR of sign(x) (half that for the binary result).
SIGN_RUNS = _runs()


def true_sign(values, binary):
    s = np.sign(values)
    return (s + 1) / 2 if binary else s


# ------------------------------------------------------------------ sigmoid

# (factor, coefficients lowest first): the polynomial of factor * x.
SIGMOIDS = {
    "SIGMOID_DEGREE_3_POLYNOMIAL": (0.125, [0.5, 1.20096, 0, -0.81562]),
    "SIGMOID_DEGREE_7_POLYNOMIAL": (-0.125, [0.5, -1.73496, 0, 4.19407, 0, -5.43402, 0, 2.50739]),
    "SIGMOID_DEGREE_9_POLYNOMIAL": (0.1, [0.5, 2.318583878945927, 0, -11.622557469576737, 0,
                                          37.47469955977713, 0, -58.559563142590484, 0,
                                          34.36770115907552]),
}
# The input range the documentation states for each.
SIGMOID_RANGES = {"SIGMOID_DEGREE_3_POLYNOMIAL": 7.0, "SIGMOID_DEGREE_7_POLYNOMIAL": 7.7,
                  "SIGMOID_DEGREE_9_POLYNOMIAL": 7.8}


def true_sigmoid(values):
    return 1 / (1 + np.exp(-np.asarray(values, float)))


def sigmoid(values, kind):
    """Degree 3 at tensor level: c0 + c1 (f x) + c3 (f x)^3 from x^2, x c3 f^3
    and x c1 f (two levels); degrees 7 and 9: x times the factor (a mask),
    then the polynomial by MIN_DEPTH."""
    factor, coefs = SIGMOIDS[kind]
    x = Track(values)
    if kind == "SIGMOID_DEGREE_3_POLYNOMIAL":
        t = x.scaled(coefs[3] * factor ** 3, free_when_integer=False) * (x * x)
        return t + x.scaled(coefs[1] * factor, free_when_integer=False) + coefs[0]
    y = x.scaled(factor, free_when_integer=False)
    levels = y.levels + min_depth_levels(coefs)
    for k, c in enumerate(coefs):
        y.derived(c * y.values ** k, levels)
    return y.derived(exact_polynomial(coefs, y.values), levels)


def _sigmoid_errors():
    """The largest distance on a grid of 40001 points over the stated range,
    and 1% more for the points between (a step of 4e-4 where the distance's
    slope is below 0.3)."""
    table = {}
    for kind, top in SIGMOID_RANGES.items():
        factor, coefs = SIGMOIDS[kind]
        x = np.linspace(-top, top, 40001)
        approximation = np.polynomial.polynomial.polyval(factor * x, coefs)
        table[kind] = 1.01 * float(np.abs(approximation - true_sigmoid(x)).max())
    return table


# How far each polynomial lies from the sigmoid over its stated range:
# 0.0994, 0.0226 and 0.0106 for the degrees 3, 7 and 9.
SIGMOID_ERRORS = _sigmoid_errors()


# ------------------------------------------------------------------ inverse and power


def inverse(values, low, high, steps):
    """x s, s = 2 / (low + high), maps [low, high] into (0, 2); c = 1 - y,
    r = 2 - y, then steps - 1 times c = c^2, r = r (c + 1); finally r s:
    (2 - y)(1 + (1 - y)^2)(1 + (1 - y)^4)... = (1 - (1 - y)^(2^steps)) / y."""
    s = 2 / (low + high)
    y = Track(values).scaled(s)
    c = y.scaled(-1) + 1
    r = y.scaled(-1) + 2
    for _ in range(steps - 1):
        c = c * c
        r = r * (c + 1)
    return r.scaled(s)


def inverse_error(low, high, steps):
    """The relative error of the product form at the ends of the range:
    |1 - y|^(2^steps), y = x s."""
    s = 2 / (low + high)
    rho = max(abs(1 - low * s), abs(1 - high * s))
    return rho ** (2 ** steps)


def power(values, degree):
    """Square-and-multiply from the low bits: ceil(log2 d) levels."""
    x = Track(values)
    if degree == 0:
        return x.derived(np.ones_like(x.values), 0)
    return x.derived(x.values ** degree, math.ceil(math.log2(degree)) if degree > 1 else 0)


# ------------------------------------------------------------------ polynomials


def exact_polynomial(coefs, values):
    """p(x) in exact rational arithmetic on the double inputs, rounded once."""
    exact = [Fraction(c) for c in coefs]
    out = np.full(np.shape(values), np.nan)
    flat = np.asarray(values, float).reshape(-1)
    result = out.reshape(-1)
    for i, x in enumerate(flat):
        if np.isnan(x):
            continue
        acc = Fraction(0)
        xf = Fraction(float(x))
        for c in reversed(exact):
            acc = acc * xf + c
        try:
            result[i] = float(acc)
        except OverflowError:
            result[i] = math.inf if acc > 0 else -math.inf
    return result.reshape(np.shape(values))


def max_exponent(coefs, threshold=1e-8):
    top = [k for k, c in enumerate(coefs) if abs(c) > threshold]
    return top[-1] if top else 0


def _is_int(c):
    return float(c).is_integer() and abs(c) < 2 ** 31


def min_depth_levels(coefs):
    """MIN_DEPTH: ceil(log2 a) for the top exponent a, one more when a is a
    power of two whose coefficient is not an integer."""
    a = max_exponent(coefs)
    if a == 0:
        return 0
    depth = math.ceil(math.log2(a))
    return depth + (1 if a & (a - 1) == 0 and not _is_int(coefs[a]) else 0)


def efficient_powers_levels(coefs):
    """EFFICIENT_POWERS: ceil(log2 a), one more when a coefficient above the
    largest power of two below a is not an integer and not negligible (the
    method skips those)."""
    a = max_exponent(coefs)
    if a == 0:
        return 0
    depth = math.ceil(math.log2(a))
    low = 1 << max(0, (a - 1).bit_length() - 1) if a > 1 else 0
    costly = [c for c in coefs[low + 1:a + 1] if abs(c) > 1e-8 and not _is_int(c)]
    return depth + (1 if costly else 0)


# Coefficients at most this small are zero to a method.
NEGLIGIBLE_FOR = {"PATERSONSTOCKMAYER": 1e-10, "NUMERICAL_STABILITY": 1e-30}


def negligible_for(method):
    return NEGLIGIBLE_FOR.get(method, 1e-8)


def polynomial_levels(coefs, method):
    """(fewest, most) levels the method consumes. MIN_DEPTH and
    EFFICIENT_POWERS by their formulas; Paterson-Stockmeyer and
    NUMERICAL_STABILITY are measured by the module, and need at least
    ceil(log2 a) and at most three more, a the top exponent of a coefficient
    the method does not neglect."""
    a = max_exponent(coefs, negligible_for(method))
    if a == 0:
        return 0, 0
    if method == "MIN_DEPTH":
        levels = min_depth_levels(coefs)
        return levels, levels
    if method == "EFFICIENT_POWERS":
        levels = efficient_powers_levels(coefs)
        return levels, levels
    return math.ceil(math.log2(a)), math.ceil(math.log2(a)) + 3
