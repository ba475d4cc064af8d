"""Generators of element-wise operations: ciphertext and plaintext operands,
scalars, squares and the maintenance calls after a raw product."""

import numpy as np

from .case import generator
from .model import ADD, MUL

CT_BINARY = {
    # name: (receiver, action, numpy's function); receiver "a" changes a,
    # "get" returns a new tensor, "b" changes the operand (b.add_to(a) is a += b)
    "add": ("a", ADD, np.add), "add_raw": ("a", ADD, np.add),
    "sub": ("a", ADD, np.subtract), "sub_raw": ("a", ADD, np.subtract),
    "multiply": ("a", MUL, np.multiply), "multiply_raw": ("a", MUL, np.multiply),
    "get_add": ("get", ADD, np.add), "get_add_raw": ("get", ADD, np.add),
    "get_sub": ("get", ADD, np.subtract), "get_sub_raw": ("get", ADD, np.subtract),
    "get_multiply": ("get", MUL, np.multiply), "get_multiply_raw": ("get", MUL, np.multiply),
    "add_to": ("b", ADD, np.add), "add_to_raw": ("b", ADD, np.add),
    "sub_from": ("b", ADD, np.subtract), "sub_from_raw": ("b", ADD, np.subtract),
    "multiply_to": ("b", MUL, np.multiply), "multiply_to_raw": ("b", MUL, np.multiply),
}

PT_BINARY = {
    "add_plain": ("a", ADD, np.add), "add_plain_raw": ("a", ADD, np.add),
    "sub_plain": ("a", ADD, np.subtract), "sub_plain_raw": ("a", ADD, np.subtract),
    "multiply_plain": ("a", MUL, np.multiply), "multiply_plain_raw": ("a", MUL, np.multiply),
    "get_add_plain": ("get", ADD, np.add), "get_add_plain_raw": ("get", ADD, np.add),
    "get_sub_plain": ("get", ADD, np.subtract), "get_sub_plain_raw": ("get", ADD, np.subtract),
    "get_multiply_plain": ("get", MUL, np.multiply),
    "get_multiply_plain_raw": ("get", MUL, np.multiply),
    # a PTileTensor receiver: p.get_add(c) is c + p, p.add_to(c) is c += p
    "p.get_add": ("get", ADD, np.add), "p.get_add_raw": ("get", ADD, np.add),
    "p.get_multiply": ("get", MUL, np.multiply), "p.get_multiply_raw": ("get", MUL, np.multiply),
    "p.add_to": ("a", ADD, np.add), "p.add_to_raw": ("a", ADD, np.add),
    "p.sub_from": ("a", ADD, np.subtract), "p.sub_from_raw": ("a", ADD, np.subtract),
    "p.multiply_to": ("a", MUL, np.multiply), "p.multiply_to_raw": ("a", MUL, np.multiply),
}

TILE_TENSOR_FORMS = ["TileTensor." + m for m in ("get_add", "get_add_raw", "get_multiply", "get_multiply_raw",
                                                  "add_to", "add_to_raw", "sub_from", "sub_from_raw",
                                                  "multiply_to", "multiply_to_raw")]


def combine(function, a, b):
    """numpy's broadcast of two operands, or None where numpy refuses them."""
    try:
        return function(a, b)
    except ValueError:
        return None


def product_levels(run, raw):
    """A product rescales: one level. A raw one does not, but on SEAL its
    squared scale needs the room of a level all the same."""
    return 0 if raw and not run.seal() else 1


def binary_model(run, a, b, action, raw):
    """Error, bound and levels of a op b."""
    if action == ADD:
        return run.model.add(a, b), a.bound + b.bound, None
    return run.model.product(a, b, events=0 if raw else 2), a.bound * b.bound, product_levels(run, raw)


def binary_step(run, method, table, plain):
    receiver, action, function = table[method]
    a = run.operand()
    b = a if not plain and run.rng.random() < 0.05 else run.partner(a, action, plain=plain)
    expected = combine(function, a.vals, b.vals)
    raw = method.endswith("raw")
    if action == MUL:
        run.to_last_levels(a, product_levels(run, raw))
    err, bound, levels = binary_model(run, a, b, action, raw)
    bare = method.split(".")[-1]
    facts = run.facts(a, b, action=action, levels=levels)
    if run.rules_allow(bare, facts):
        run.admit(err, expected, bound)
    if method.startswith("p."):
        source = f"{b.name}.{bare}({a.name})"
    elif receiver == "b":
        source = f"{b.name}.{bare}({a.name})"
    else:
        source = f"{a.name}.{bare}({b.name})"
    if receiver == "get":
        result = run.new_tensor(a, source, bare, facts, expected, err, bound, step=method)
    else:
        result = run.in_place(a, source, bare, facts, expected, err, bound, step=method)
        if b is not a:
            run.check(b, f"{method} (its operand)")
    settle_raw_product(run, result, method, action)


def settle_raw_product(run, tensor, method, action):
    """On SEAL a raw product stays at the squared scale and, between
    ciphertexts, decrypts with the square of the key: the chain relinearises
    and rescales it before going on."""
    if run.seal() and action == MUL and method.endswith("raw"):
        err = tensor.err + 2 * run.model.event(tensor.bound)
        facts = run.facts(tensor, levels=1)
        run.in_place(tensor, f"{tensor.name}.relinearize_and_rescale()", "relinearize_and_rescale", facts,
                     tensor.vals, err, tensor.bound)


@generator(10, ["CTileTensor." + m for m in CT_BINARY if not m.endswith(("_to", "_to_raw", "_from", "_from_raw"))
                and not m.startswith("get_add") and not m.startswith("get_multiply")] + TILE_TENSOR_FORMS)
def elementwise(run):
    binary_step(run, run.rng.choice(sorted(CT_BINARY)), CT_BINARY, plain=False)


@generator(6, ["CTileTensor." + m for m in PT_BINARY if not m.startswith("p.")] + TILE_TENSOR_FORMS)
def elementwise_plain(run):
    binary_step(run, run.rng.choice(sorted(PT_BINARY)), PT_BINARY, plain=True)


@generator(6, ["CTileTensor.multiply_scalar", "CTileTensor.multiply_scalar_raw", "CTileTensor.add_scalar",
               "CTileTensor.get_add_scalar", "CTileTensor.get_multiply_scalar", "CTileTensor.negate"])
def scalar(run):
    rng = run.rng
    a = run.operand()
    value = round(rng.uniform(-3, 3), 3)
    integer = rng.randint(-3, 3)
    model = run.model
    forms = {
        # form: (call, op, expected, err, bound, levels, returns a new tensor)
        "multiply_scalar_int": (f"multiply_scalar({integer})", "multiply_scalar_int", a.vals * integer,
                                model.scalar_product(a, integer, mask=False), a.bound * abs(integer), None, False),
        "multiply_scalar": (f"multiply_scalar({value!r})", "multiply_scalar", a.vals * value,
                            model.scalar_product(a, value), a.bound * abs(value), 1, False),
        "multiply_scalar_raw": (f"multiply_scalar_raw({value!r})", "multiply_scalar_raw", a.vals * value,
                                model.scalar_product(a, value), a.bound * abs(value),
                                product_levels(run, True) if run.seal() else None, False),
        "add_scalar": (f"add_scalar({value!r})", "add_scalar", a.vals + value, model.add_scalar(a, value),
                       a.bound + abs(value), None, False),
        "add_scalar_clear": (f"add_scalar({value!r}, keep_unknowns_clear=True)", "add_scalar_masked",
                             a.vals + value, model.add_scalar(a, value), a.bound + abs(value), None, False),
        "get_add_scalar": (f"get_add_scalar({value!r})", "get_add_scalar", a.vals + value,
                           model.add_scalar(a, value), a.bound + abs(value), None, True),
        "get_multiply_scalar": (f"get_multiply_scalar({value!r})", "get_multiply_scalar", a.vals * value,
                                model.scalar_product(a, value), a.bound * abs(value), 1, True),
        "negate": ("negate()", "negate", -a.vals, a.err, a.bound, None, False),
    }
    form = rng.choice(sorted(forms))
    call, op, expected, err, bound, levels, returns = forms[form]
    facts = run.facts(a, levels=levels)
    if run.rules_allow(op, facts):
        run.admit(err, expected, bound)
    if returns:
        run.new_tensor(a, f"{a.name}.{call}", op, facts, expected, err, bound, step=form)
    else:
        result = run.in_place(a, f"{a.name}.{call}", op, facts, expected, err, bound, step=form)
        if form == "multiply_scalar_raw" and run.seal():
            # a raw product by a scalar stays at the squared scale: the chain rescales it
            run.in_place(result, f"{result.name}.rescale()", "rescale", run.facts(result, levels=1),
                         result.vals, result.err + run.model.event(result.bound), result.bound)


@generator(4, ["CTileTensor.square", "CTileTensor.square_raw", "CTileTensor.get_square",
               "CTileTensor.get_square_raw", "CTileTensor.relinearize", "CTileTensor.rescale",
               "CTileTensor.relinearize_and_rescale", "CTileTensor.get_relinearize",
               "CTileTensor.get_rescale"])
def square_and_maintenance(run):
    rng = run.rng
    a = run.operand()
    method = rng.choice(["square", "square_raw", "get_square", "get_square_raw"])
    raw = method.endswith("raw")
    run.to_last_levels(a, product_levels(run, raw))
    expected = a.vals * a.vals
    err = run.model.product(a, a, events=0 if raw else 2)
    bound = a.bound ** 2
    facts = run.facts(a, levels=product_levels(run, raw))
    if run.rules_allow(method, facts):
        run.admit(err, expected, bound)
    if method.startswith("get"):
        target = run.new_tensor(a, f"{a.name}.{method}()", method, facts, expected, err, bound)
    else:
        target = run.in_place(a, f"{a.name}.{method}()", method, facts, expected, err, bound)
    target.raw = raw and run.seal()
    # A rescale drops a prime from the scale: on SEAL it belongs after a raw
    # product, whose scale is squared; elsewhere it would leave a scale near 1.
    if raw and run.seal():
        follow = rng.choice(["relinearize_and_rescale", "relinearize+rescale", "get_relinearize+get_rescale"])
    elif raw or (rng.random() < 0.3 and not run.seal()):
        follow = rng.choice(["relinearize", "rescale", "relinearize_and_rescale", "get_relinearize",
                             "get_rescale", "relinearize+rescale"])
    elif rng.random() < 0.3:
        follow = rng.choice(["relinearize", "get_relinearize"])
    else:
        return
    for call in follow.split("+"):
        rescales = "rescale" in call
        err = target.err + (2 if rescales else 1) * run.model.event(target.bound)
        facts = run.facts(target, levels=1 if rescales else None)
        raw_before = target.raw
        if call.startswith("get"):
            target = run.new_tensor(target, f"{target.name}.{call}()", call, facts, target.vals, err, target.bound)
        else:
            target = run.in_place(target, f"{target.name}.{call}()", call, facts, target.vals, err, target.bound)
        target.raw = raw_before and not rescales
