"""Independent oracles of the function evaluators: the polynomials and
iterations as the documentation of the methods gives them, evaluated by
numpy step by step (the module's evaluator is never asked), with the levels
each step consumes and the largest intermediate value. Beside them the true
functions and how far each approximation may lie from its function on the
inputs the generators draw, measured here once at import.
"""

import math

import numpy as np

from . import levels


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


def _dyadic(value):
    """A double as n / 2^e, n an integer."""
    n, d = float(value).as_integer_ratio()
    return n, d.bit_length() - 1


def exact_polynomial(coefs, values):
    """p(x) in exact rational arithmetic on the double inputs, rounded once:
    every double is n / 2^e, so Horner's scheme runs on integers and one
    division (which Python rounds correctly) ends it."""
    exact = [_dyadic(c) for c in reversed(coefs)]
    out = np.full(np.shape(values), np.nan)
    flat = np.asarray(values, float).reshape(-1)
    result = out.reshape(-1)
    for i, x in enumerate(flat):
        if np.isnan(x):
            continue
        xn, xe = _dyadic(x)
        num, e = 0, 0  # the value so far: num / 2^e
        for cn, ce in exact:
            num, e = num * xn, e + xe
            if ce > e:
                num, e = num << (ce - e), ce
            num += cn << (e - ce)
        try:
            result[i] = num / (1 << e)
        except OverflowError:
            result[i] = math.inf if num > 0 else -math.inf
    return result.reshape(np.shape(values))


def max_exponent(coefs, threshold=1e-8):
    top = [k for k, c in enumerate(coefs) if abs(c) > threshold]
    return top[-1] if top else 0


def min_depth_levels(coefs):
    """MIN_DEPTH on a tensor, by replaying its products."""
    return levels.tensor_polynomial_levels(coefs, "MIN_DEPTH")


# Coefficients at most this small are zero to a method.
NEGLIGIBLE_FOR = {"PATERSONSTOCKMAYER": 1e-10, "NUMERICAL_STABILITY": 1e-30}


def negligible_for(method):
    return NEGLIGIBLE_FOR.get(method, 1e-8)


def polynomial_levels(coefs, method):
    """The levels a tensor polynomial by the method spends (levels.py
    replays each method's operations)."""
    return levels.tensor_polynomial_levels(coefs, method)
