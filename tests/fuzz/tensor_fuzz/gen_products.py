"""Generators of products summed over a dim: multiply-and-sum in all its
forms, the matrix product of a vector with a diagonally packed matrix, and
convolution."""

import math

import numpy as np

from .case import generator
from .gen_elementwise import combine
from .gen_layout import pick_dim
from .model import MUL, Dim, Tensor, combined_dim, layouts_compatible
from .run import Dropped


def summed_contributions(run, a, b, axis):
    """Slots that add up into one result slot: every slot of the summed dim
    of the product (its tile size times its tiles), and the rotations of the
    in-tile sum."""
    la, lb = run.layout_of(a), run.layout_of(b)
    d = la.dims[axis]
    if layouts_compatible(la, lb, MUL):
        d = combined_dim(la.dims[axis], lb.dims[axis], MUL)
    return d.tile * d.external(), int(math.log2(d.tile))


FORMS = {
    # form: (source, operand is plain, receiver changed, its rules' name)
    "multiply_and_sum": ("{a}.multiply_and_sum({b}, {axis})", False, "a", "multiply_and_sum"),
    "multiply_plain_and_sum": ("{a}.multiply_plain_and_sum({b}, {axis})", True, "a", "multiply_plain_and_sum"),
    "get_multiply_and_sum": ("{a}.get_multiply_and_sum({b}, sum_dim={axis})", False, None,
                             "get_multiply_and_sum"),
    "get_multiply_plain_and_sum": ("{a}.get_multiply_plain_and_sum({b}, {axis})", True, None,
                                   "get_multiply_plain_and_sum"),
    "multiply_and_sum_to": ("{b}.multiply_and_sum_to({a}, {axis})", False, "a", "multiply_and_sum_to"),
    "p.get_multiply_and_sum": ("{b}.get_multiply_and_sum({a}, dim={axis})", True, None, "get_multiply_and_sum"),
    "p.multiply_and_sum_to": ("{b}.multiply_and_sum_to({a}, {axis})", True, "a", "multiply_and_sum_to"),
    "get_matrix_multiplication": ("{a}.get_matrix_multiplication({b}, {axis})", False, None,
                                  "get_matrix_multiplication"),
    "get_matrix_multiplication_plain": ("{a}.get_matrix_multiplication({b}, {axis})", True, None,
                                        "get_matrix_multiplication"),
}


@generator(6, ["CTileTensor.multiply_and_sum", "CTileTensor.multiply_plain_and_sum",
               "CTileTensor.get_multiply_and_sum", "CTileTensor.get_multiply_plain_and_sum",
               "TileTensor.get_multiply_and_sum", "TileTensor.multiply_and_sum_to",
               "CTileTensor.get_matrix_multiplication"])
def multiply_and_sum(run):
    form = run.rng.choice(sorted(FORMS))
    template, plain, changed, op = FORMS[form]
    a = run.operand()
    b = run.partner(a, MUL, plain=plain)
    axis, _ = pick_dim(run, a)
    product = combine(np.multiply, a.vals, b.vals)
    if product is None:
        product = np.full(a.vals.shape, np.nan)
    expected = np.sum(product, axis=axis, keepdims=True)
    contributions, rotations = summed_contributions(run, a, b, axis)
    each = Tensor("", product, run.model.product(a, b, events=2), a.bound * b.bound)
    err = run.model.sum(each, contributions, rotations)
    bound = each.bound * contributions
    facts = run.facts(a, b, action=MUL, axis=axis, levels=1)
    if run.rules_allow(op, facts):
        run.admit(err, expected, bound)
    source = template.format(a=a.name, b=b.name, axis=axis)
    if changed:
        run.in_place(a, source, op, facts, expected, err, bound, step=f"{form}({axis})")
    else:
        run.new_tensor(a, source, op, facts, expected, err, bound, step=f"{form}({axis})")
    run.check(b, f"{form} (its operand)")


@generator(3, ["CTileTensor.get_matrix_multiplication"])
def diagonal_matrix_vector(run):
    """A vector times a matrix packed by diagonals: r[0, j] = sum_i v[i] m[i, j]."""
    rng = run.rng
    t0, t1 = run.draw_tiles(2)
    rows = rng.choice([1, 2, 3, t0 * t1, t0 * t1 + 1, rng.randint(1, 2 * t0 * t1)])
    cols = rng.choice([1, 2, 3, t1, t1 + 1, rng.randint(1, 3 * t1)])
    blocks = -(-rows // (t0 * t1))
    if blocks * t1 * -(-cols // t1) > 4 * run.max_tiles:
        raise Dropped("the matrix would need too many tiles")
    matrix = run.make_tensor([Dim(rows, t0), Dim(cols, t1)], plain=rng.random() < 0.4, diagonalized=True)
    vector = run.make_tensor([Dim(rows, t0 * t1)])
    if matrix is None or vector is None:
        raise Dropped("the encoder refused the matrix or the vector")
    expected = (vector.vals[:, None] * matrix.vals).sum(axis=0, keepdims=True)
    baby = math.ceil(math.sqrt(t1))
    each = Tensor("", expected, run.model.product(vector, matrix, events=1), vector.bound * matrix.bound)
    err = run.model.sum(each, blocks * t0 * t1, 2 * baby + int(math.log2(t0 * t1)) + 2)
    bound = rows * vector.bound * matrix.bound
    sum_dim = 0 if rng.random() < 0.9 else 1
    facts = run.facts(vector, matrix, sum_dim=sum_dim, levels=1)
    if run.rules_allow("get_matrix_multiplication", facts):
        run.admit(err, expected, bound)
    run.new_tensor(vector, f"{vector.name}.get_matrix_multiplication({matrix.name}, {sum_dim})",
                   "get_matrix_multiplication", facts, expected, err, bound, step="diagonal get_matrix_multiplication")


def convolution_expected(image, filters, biases, sr, sc):
    a, b, n = image.vals.shape
    c, d, e, _ = filters.vals.shape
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
    return out


@generator(3, ["CTileTensor.get_convolution"])
def convolution(run):
    rng = run.rng
    s = run.slots
    a, b = rng.randint(1, 4), rng.randint(1, 4)
    c, d = rng.randint(1, a), rng.randint(1, b)
    e = rng.randint(1, 3)
    n = rng.choice([1, 2, 3, s // 2 or 1, s, rng.randint(1, s)])
    if run.max_elements:
        n = min(n, max(1, run.max_elements // (a * b)))
    f = rng.choice([s, s, max(n, rng.randint(1, s))])
    image = run.make_tensor([Dim(a, 1), Dim(b, 1), Dim(n, s)])
    filters = run.make_tensor([Dim(c, 1), Dim(d, 1), Dim(e, 1), Dim(1, s, f)])
    if image is None or filters is None:
        raise Dropped("the encoder refused the image or the filters")
    biases = None
    if rng.random() < 0.5:
        g = rng.choice([s, max(n, rng.randint(1, s))])
        chain_index = run.top - 1 if rng.random() < 0.9 else run.top
        biases = run.make_tensor([Dim(1, 1), Dim(1, 1), Dim(e, 1), Dim(1, s, g)], chain_index=chain_index)
        if biases is None:
            raise Dropped("the encoder refused the biases")
    sr, sc = rng.randint(1, 2), rng.randint(1, 2)
    expected = convolution_expected(image, filters, biases, sr, sc)
    each = Tensor("", expected, run.model.product(image, filters, events=1), image.bound * filters.bound)
    err = run.model.sum(each, c * d, 0) + 2 * run.model.event(c * d * each.bound) + (biases.err if biases else 0)
    bound = c * d * each.bound + (biases.bound if biases else 0)
    facts = run.facts(image, levels=1,
                      biases_chain_index=run.layout_of(biases).chain_index if biases else None)
    if run.rules_allow("get_convolution", facts):
        run.admit(err, expected, bound)
    call = f"{image.name}.get_convolution({filters.name}, {biases.name if biases else None}, {sr}, {sc})"
    run.new_tensor(image, call, "get_convolution", facts, expected, err, bound, step="get_convolution")
