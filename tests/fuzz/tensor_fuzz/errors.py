"""How far a decrypted value may lie from the oracle's: one error model per
kind of operation, each stated once with its derivation.

Every tensor of a case carries err, a bound on |decrypted - expected| over
its used slots, and bound, a bound on |value| over them. An operation maps
the err and bound of its inputs to those of its result. Two sources of error
enter:

- Rounding. The mockup computes in long double and the oracle in float64 (or
  exactly, for polynomials); a value of size m is off by at most
  ROUNDING * m after an operation, ROUNDING = 2^-52 (twice the unit roundoff
  of float64, the coarser of the two).
- Noise (SEAL). A fresh encryption, a rescale and a key switch (a
  relinearisation or a rotation) each add, in every slot, at most
  UNIT = NOISE_PER_EVENT * slots * 2^-frac. Measured at 16, 64 and 256 slots
  and 30, 36 and 40 fractional bits, 20 tensors each, in units of
  slots * 2^-frac: a fresh encryption 1.2-3.2, a product with its rescale
  2.5-5.6, a rotation (its encryption included) 4.1-9.9. NOISE_PER_EVENT = 16
  is above the largest of them. The noise of a product's inputs grows with
  the other factor's size, which the product model carries.

event(m) is one such error in a slot whose values reach m: UNIT * max(1, m)
on SEAL (a plaintext mask or scalar is encoded with an error of UNIT
relative to the slot's value, rescale noise is absolute), ROUNDING * m on
the mockup.

The allowance of a check is the result's err. Before a call the generator
asks Run.admit(): an allowance that reaches SHARE (1%) of the largest expected
value, or values beyond the context's magnitude, drop the step with a
counted reason; no check is ever skipped after a call.
"""

import math

import numpy as np

ROUNDING = 2.0 ** -52
NOISE_PER_EVENT = 16.0
SHARE = 0.01
# SEAL values beyond this leave the integer precision (12 bits) that every
# SEAL context of the fuzzer asks for: two bits of margin for the noise.
SEAL_MAGNITUDE = 2.0 ** 10
# Unit roundoff of the context's arithmetic for polynomials on the mockup:
# its long double arithmetic, rounded once to double at decoding.
MOCKUP_PRECISION = 2.0 ** -53
# Horner's bound times this covers any of the four methods of evaluation.
POLYNOMIAL_FACTOR = 4.0
# Coefficients at most this small may be left out by a method.
NEGLIGIBLE = 1e-8


class ErrorModel:
    """The noise or rounding of one context."""

    def __init__(self, seal, slots, frac):
        self.seal = seal
        self.unit = NOISE_PER_EVENT * slots * 2.0 ** -frac if seal else 0.0
        self.frac = frac

    def event(self, magnitude=1.0):
        if self.seal:
            return self.unit * max(1.0, magnitude)
        return ROUNDING * max(1.0, magnitude)

    # --- one formula per kind of operation

    def fresh(self, bound):
        """Encoding (and encrypting) values of size bound: one rounding or one
        encryption's noise."""
        return self.event(bound)

    def add(self, a, b):
        """a + b: the errors add; the mockup rounds the sum once (CKKS adds
        exactly)."""
        rounding = 0.0 if self.seal else self.event(a.bound + b.bound)
        return a.err + b.err + rounding

    def product(self, a, b, events=1):
        """a * b = (x + e)(y + d) - xy = x d + y e + e d; then the rescale (and
        relinearisation) adds its events, at the size of the product."""
        return a.bound * b.err + b.bound * a.err + a.err * b.err + events * self.event(a.bound * b.bound)

    def scalar_product(self, a, value, mask=True):
        """a * v: the error scales with |v|; a mask (a plaintext holding v in
        every used slot) adds one event of the product's size and a rescale."""
        if not mask:
            return abs(value) * a.err + (0.0 if self.seal else self.event(a.bound * abs(value)))
        return abs(value) * a.err + 2 * self.event(a.bound * max(1.0, abs(value)))

    def add_scalar(self, a, value):
        return a.err + self.event(a.bound + abs(value))

    def rotation(self, a, rotations=1):
        """A rotation moves values and adds one key switch each."""
        return a.err + rotations * self.event(a.bound)

    def sum(self, a, contributions, rotations):
        """A sum of n contributions per destination slot: each brings its own
        error, each rotation of the running sum a key switch, each addition a
        rounding of the sum's size."""
        return contributions * a.err + (rotations + contributions) * self.event(contributions * a.bound)

    def permutation(self, a, factor, terms, rotations):
        """Moving elements between slots: every destination tile is a sum of
        `terms` masked, rotated copies of source tiles (the mask multiplies in
        the factor); each term adds a mask event and a rotation's key switch,
        the sum one rescale and up to `rotations` giant rotations of partial
        sums. A destination slot receives one value, with its error times the
        factor."""
        size = a.bound * max(1.0, abs(factor))
        return abs(factor) * a.err + (2 * terms + rotations + 1) * self.event(size)

    def polynomial(self, coefs, x_bound, x_err, levels):
        """p(x) by any of the methods: Horner's rounding bound at the context's
        precision, 2 d u * sum |c_k| |x|^k (d the degree), times
        POLYNOMIAL_FACTOR; plus the terms a method may leave out (coefficients
        at most NEGLIGIBLE); plus how far p moves when x moves by its error,
        sum |c_k| ((|x| + e)^k - |x|^k); plus on SEAL one noise event per level
        consumed (and one for the encryption of a constant term) at the size
        of the largest term, sum |c_k| max(1, |x|)^k, and at least 1 (a constant
        is a fresh encryption)."""
        degree = max(len(coefs) - 1, 1)
        x = abs(x_bound)
        if (len(coefs) - 1) * math.log2(max(x + x_err, 1.0)) > 1000:
            return math.inf
        terms = sum(abs(c) * x ** k for k, c in enumerate(coefs))
        precision = 2.0 ** -self.frac if self.seal else MOCKUP_PRECISION
        horner = POLYNOMIAL_FACTOR * 2 * degree * precision * terms
        skipped = sum(abs(c) * x ** k for k, c in enumerate(coefs) if abs(c) <= NEGLIGIBLE)
        moved = sum(abs(c) * ((x + x_err) ** k - x ** k) for k, c in enumerate(coefs))
        noise = 0.0
        if self.seal:
            noise = (levels + 2) * self.unit * max(1.0, sum(abs(c) * max(1.0, x) ** k for k, c in enumerate(coefs)))
        return horner + skipped + moved + noise

    def through(self, function, values, err, levels, magnitude):
        """A composition of fixed polynomials (sign, compare, sigmoid,
        inverse): how far it moves over the input's error interval widened by
        the events of the levels it consumes, the largest intermediate value
        being magnitude (the noise of an inner step enters like an error of
        its input); twice the one-sided spread, for the curvature between the
        sampled points."""
        width = err + levels * self.event(magnitude)
        center = function(values)
        spread = 0.0
        for sign in (-1, 1):
            moved = np.abs(function(values + sign * width) - center)
            if np.any(~np.isnan(moved)):
                spread = max(spread, float(np.nanmax(moved)))
        return 2 * spread + levels * self.event(magnitude)

    # --- what a case may hold

    def beyond_magnitude(self, *bounds):
        return self.seal and max(bounds) > SEAL_MAGNITUDE

    def too_wide(self, err, largest):
        """An allowance of SHARE of the largest expected value or more would
        pass wrong answers."""
        return not err < SHARE * largest
