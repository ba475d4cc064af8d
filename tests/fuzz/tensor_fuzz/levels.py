"""The levels every evaluation method spends, by replaying its sequence of
operations on chain indexes alone: a product (or a square) of ciphertexts
lands one below the lower of its factors; a product by a scalar that is not
an integer (or by a plaintext) spends a level, by an integer or 1 none; a raw
product keeps the chain index until its rescale; an addition lands at the
lower of its operands. Nothing here asks the module: the replay is what the
methods' descriptions say they compute, and the levels are the start minus
where the result lands.
"""

import math
from dataclasses import dataclass

# Where a replay starts: high enough that no method reaches 0.
TOP = 1000

# Below these magnitudes a coefficient is left out by the method.
POLY_EVAL_EPS = 1e-8  # EFFICIENT_POWERS, MIN_DEPTH
PS_ZERO_EPS = 1e-10  # PATERSONSTOCKMAYER
EPSILON_MIN = 1e-30  # NUMERICAL_STABILITY
EPSILON_MAX = 1e-8  # smaller scalars are encoded as plaintexts


def is_int(value):
    return -2147483648.0 < value < 2147483647.0 and float(value).is_integer()


@dataclass(frozen=True)
class Ct:
    """A ciphertext as the replay sees it: its chain index, and whether it
    holds an unrescaled (raw) product."""

    ci: int
    raw: bool = False

    def __mul__(self, other):
        return Ct(min(self.ci, other.ci) - 1)

    def square(self):
        return Ct(self.ci - 1)

    def __add__(self, other):
        return Ct(min(self.ci, other.ci), self.raw or other.raw)

    def scaled(self, value):
        """A product by a scalar: free when it is 1 or an integer."""
        if value == 1 or is_int(value):
            return self
        return Ct(self.ci - 1)

    def plain_product(self):
        return Ct(self.ci - 1)

    def raw_product(self, other=None):
        return Ct(self.ci if other is None else min(self.ci, other.ci), True)

    def rescaled(self):
        return Ct(self.ci - 1)

    def at(self, ci):
        return Ct(ci, self.raw)


def spent(result, start=TOP):
    return start - result.ci


def ceil_log2(n):
    return 0 if n <= 1 else (n - 1).bit_length()


def largest_power_of_2_below(n):
    return 1 << ((n - 1).bit_length() - 1)


def top_exponent(coefs, threshold):
    return max((i for i, c in enumerate(coefs) if abs(c) > threshold), default=0)


# ------------------------------------------------------------------ EFFICIENT_POWERS


def efficient_powers(coefs, x=Ct(TOP)):
    """Every power needed, x^j = x^b x^(j - b) (b the largest power of two
    below j); then each term's power times its coefficient, added up."""
    a = top_exponent(coefs, POLY_EVAL_EPS)
    if a == 0:
        return x
    powers = {1: x}

    def power(j):
        if j not in powers:
            b = largest_power_of_2_below(j)
            powers[j] = power(b) * power(j - b)
        return powers[j]

    result = power(a).scaled(coefs[a])
    for i in range(1, a):
        if abs(coefs[i]) > POLY_EVAL_EPS:
            result = result + power(i).scaled(coefs[i])
    return result


# ------------------------------------------------------------------ MIN_DEPTH


def min_depth(coefs, x=Ct(TOP)):
    """Each monomial c x^e: x^e = x^g x^(e - g), g the largest power of two
    below e, squared when e = 2g; the coefficient goes into the deeper
    factor (e - g > g/2), or onto the shallow one, or onto a stored power."""
    a = top_exponent(coefs, POLY_EVAL_EPS)
    if a == 0:
        return x
    store = {1: x}

    def monomial(e, c):
        if e == 1 or (e in store and c == 1):
            return store[e].scaled(c)
        g = largest_power_of_2_below(e)
        d = e - g
        if d == g:
            if e not in store:
                store[e] = monomial(g, 1.0).square()
            return store[e].scaled(c)
        high = monomial(g, 1.0)
        low = monomial(d, c) if d > g / 2 else monomial(d, 1.0).scaled(c)
        result = high * low
        if c == 1:
            store[e] = result
        return result

    result = monomial(a, coefs[a])
    for i in range(1, a):
        if abs(coefs[i]) > POLY_EVAL_EPS:
            result = result + monomial(i, coefs[i])
    return result


def encrypted_coefficients(count, normalized, x=Ct(TOP), coefficient=Ct(TOP)):
    """A polynomial of `count` encrypted coefficients (and x^count of
    coefficient 1 when normalized) on a tensor: each monomial multiplies
    powers as MIN_DEPTH builds them, the coefficient's ciphertext going into
    the deeper factor; the free coefficient is a masked copy of its tile,
    added last."""
    store = {1: x}

    def times(tile, c):
        return tile if c is None else tile * c

    def monomial(e, c=None):
        """c x^e, c a ciphertext (None: 1)."""
        if e in store:
            return times(store[e], c)
        g = largest_power_of_2_below(e)
        d = e - g
        if d == g:
            store[e] = monomial(g).square()
            return times(store[e], c)
        low = monomial(d, c) if d > g // 2 else times(monomial(d), c)
        result = monomial(g) * low
        if c is None:
            store[e] = result
        return result

    free = coefficient.plain_product()
    if count == 1:
        return x + free
    if normalized:
        body, first = monomial(count), count - 1
    else:
        body, first = monomial(count - 1, coefficient), count - 2
    for i in range(first, 0, -1):
        body = body + monomial(i, coefficient)
    return body + free


# ------------------------------------------------------------------ Paterson-Stockmeyer


def trimmed(coefs, threshold=PS_ZERO_EPS):
    size = len(coefs)
    while size > 0 and abs(coefs[size - 1]) <= threshold:
        size -= 1
    return list(coefs[:size])


class _Counted:
    """Ct operations counted as ciphertext products."""

    def __init__(self):
        self.products = 0

    def mul(self, a, b):
        self.products += 1
        return a * b

    def square(self, a):
        self.products += 1
        return a.square()


def paterson_stockmeyer_with_tables(coefs, t, x=Ct(TOP)):
    """(result, ciphertext products) of the evaluation with baby steps
    x..x^k, k = round(sqrt(t div 2)), and giant steps x^(2^j k) while 2^j k
    <= t; None where the tables do not reach the degree."""
    p = trimmed(coefs)
    counter = _Counted()
    if len(p) < 3:
        return (x.scaled(p[1]) if len(p) == 2 else x), 0
    k = round(math.sqrt(t // 2))
    if k < 1:
        return None
    m = math.ceil(math.log2(t / k + 1))
    baby = {1: x}
    for j in range(2, k + 1):
        b = largest_power_of_2_below(j)
        baby[j] = counter.mul(baby[b], baby[j - b])
    giant = [baby[k]]
    j = 1
    while j < m and (k << j) <= t:
        giant.append(counter.square(giant[-1]))
        j += 1
    giants = min(m, len(giant))
    if len(p) - 1 > ((k << giants) - 1 if giants > 0 else 0):
        return None

    def segment(c, limit):
        n = len(c) - 1
        if n < k:
            result = baby[n].scaled(c[n])
            for i in range(1, n):
                if abs(c[i]) > PS_ZERO_EPS:
                    result = result + baby[i].scaled(c[i])
            return result
        j = 0
        while j + 1 < limit and (k << (j + 1)) <= n:
            j += 1
        h = k << j
        high = c[h:]
        result = giant[j].scaled(high[0]) if len(high) == 1 else counter.mul(giant[j], segment(high, j))
        low = trimmed(c[:h])
        if len(low) > 1:
            result = result + segment(low, j)
        return result

    return segment(p, giants), counter.products


def paterson_stockmeyer_choices(coefs, x=Ct(TOP)):
    """(levels, products, t) of every table degree t from the degree n to
    4n + 4 whose tables reach the polynomial."""
    n = len(trimmed(coefs)) - 1
    if n < 2:
        found = paterson_stockmeyer_with_tables(coefs, n, x)
        return [(spent(found[0], x.ci), found[1], n)]
    choices = []
    for t in range(n, 4 * n + 5):
        found = paterson_stockmeyer_with_tables(coefs, t, x)
        if found is not None:
            choices.append((spent(found[0], x.ci), found[1], t))
    return choices


def paterson_stockmeyer_levels(coefs):
    """The fewest levels of any choice of k (then the fewest products)."""
    return min(paterson_stockmeyer_choices(coefs))[0]


# ------------------------------------------------------------------ NUMERICAL_STABILITY


def _stability_negligible(c, degree):
    return abs(c) ** (1.0 / degree) <= EPSILON_MIN


def _signed_root(c, degree):
    r = abs(c) ** (1.0 / degree)
    return -r if c < 0 and degree % 2 == 1 else r


def _scalar(x, v, raw):
    """x times v (v not 1): a scalar, or below EPSILON_MAX a plaintext; raw
    keeps the product unrescaled."""
    if raw:
        return x.raw_product()
    if abs(v) >= EPSILON_MAX:
        return x.scaled(v)
    return x.plain_product()


def _lazy_power(x, degree, target):
    """x^degree by square-and-multiply; the last product stays raw at the
    target chain index."""
    acc = None
    n = degree
    while True:
        last = n <= 3
        if n % 2 == 1:
            acc = x if acc is None else acc * x
            n -= 1
        if not last:
            x = x.square()
            n //= 2
            continue
        if acc is None:
            x = (x.at(target) if target != 0 else x).raw_product()
        else:
            x = x.square()
        break
    if acc is None:
        return x
    return (x.at(target) if target != 0 else x).raw_product(acc)


def numerical_stability(coefs, x=Ct(TOP)):
    """Each monomial (v x)^i, v the i-th root of its coefficient, with every
    last product left raw at one chain index, the lowest any reaches; the
    sum rescaled once. A coefficient 1 of x is added after the rescale."""
    n = len(coefs) - 1
    kept = [i for i in range(2, n + 1) if not _stability_negligible(coefs[i], i)]
    target = x.ci
    for i in kept:
        v = _signed_root(coefs[i], i)
        scalar_levels = 0 if v == 1 or is_int(v) else 1
        target = min(target, x.ci - scalar_levels - ceil_log2(i) + 1)
    terms = []
    for i in kept:
        v = _signed_root(coefs[i], i)
        if v == 0:
            continue
        base = x if v == 1 else _scalar(x, v, False)
        terms.append(_lazy_power(base, i, target))
    linear = None
    if n >= 1 and abs(coefs[1]) > EPSILON_MIN:
        start = x.at(target) if target != 0 else x
        linear = start if coefs[1] == 1 else _scalar(start, coefs[1], True)
    total = None
    for term in terms:
        total = term if total is None else total + term
    if n >= 1 and coefs[1] == 1:
        if total is None:
            return linear
        return total.rescaled() + linear
    if linear is not None:
        total = linear if total is None else total + linear
    return x if total is None else total.rescaled()


# ------------------------------------------------------------------ a tensor polynomial


# What each method leaves out of a polynomial.
NEGLIGIBLE = {"MIN_DEPTH": POLY_EVAL_EPS, "EFFICIENT_POWERS": POLY_EVAL_EPS, "PATERSONSTOCKMAYER": PS_ZERO_EPS,
              "NUMERICAL_STABILITY": EPSILON_MIN}


def method_levels(coefs, method):
    """The levels the tile evaluation of coefs by method spends."""
    if method == "PATERSONSTOCKMAYER":
        return paterson_stockmeyer_levels(coefs)
    replay = {"MIN_DEPTH": min_depth, "EFFICIENT_POWERS": efficient_powers,
              "NUMERICAL_STABILITY": numerical_stability}[method]
    return spent(replay(coefs))


def tensor_polynomial_levels(coefs, method):
    """The tensor call moves a free coefficient (beyond 1e-10) out and adds
    it after the tile evaluation; a polynomial that is then constant fills
    the used slots and spends nothing."""
    moved = list(coefs)
    if abs(moved[0]) > 1e-10:
        moved[0] = 0.0
        if all(abs(c) <= NEGLIGIBLE[method] for c in moved[1:]):
            return 0
    return method_levels(moved, method)
