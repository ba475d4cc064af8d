"""Generators of the encoder's paths, records (saving, loading, copying,
text), tile access and chain indexes."""

import math

import numpy as np

from .case import generator
from .model import Tensor, literal
from .run import Dropped


@generator(3, ["TTEncoder.encode", "TTEncoder.decode_double", "TTEncoder.encrypt", "TTEncoder.decrypt",
               "TTEncoder.encode_encrypt", "TTEncoder.decrypt_decode_double", "TTEncoder.assert_equals",
               "TTEncoder.encode_encrypt_generic_packing", "TTEncoder.get_encoder"])
def encoding(run):
    rng = run.rng
    form = rng.choice(["decrypt", "generic", "assert_equals", "get_encoder", "unknown"])
    if form == "generic":
        generic_packing(run)
    elif form == "get_encoder":
        run.new("enc.get_encoder()", "tile_encoder")
    elif form == "assert_equals":
        a = run.operand()
        if np.isnan(a.vals).any():
            raise Dropped("undetermined values have no expected value to assert")
        # the largest difference stays within the allowance: asserting at twice it passes
        eps = 2 * a.err + 1e-300
        smallest = float(np.min(np.abs(a.vals))) if a.vals.size else 0.0
        if rng.random() < 0.3 and smallest >= max(0.1, 4 * a.err):
            # |got - x| / |got| <= err / (|x| - err)
            relative = eps / (smallest - a.err)
            run.expect(f"enc.assert_equals({a.name}, 'fuzz', {literal(a.vals)}, {relative!r}, True) <= {eps!r}",
                       "assert_equals (relative) refused values within the allowance")
        else:
            run.expect(f"enc.assert_equals({a.name}, 'fuzz', {literal(a.vals)}, {eps!r}) <= {eps!r}",
                       "assert_equals answered a difference beyond the allowance")
    else:
        a = run.operand() if form == "decrypt" else run.fresh()
        p = run.new("vm.PTileTensor(he)", "p")
        run.do(f"enc.decrypt({p}, {a.name})")
        run.check(Tensor(p, a.vals, a.err, a.bound, plain=True), "decrypt")


def generic_packing(run):
    rng = run.rng
    dims = run.draw_dims(features=False)
    vals = run.draw_values(tuple(d.logical() for d in dims))
    option = rng.choice(["LOW_SPACE", "SEPARATE_ELEMENTS", "BATCH_PACKING", None])
    batch_dim = None
    if option is None:
        call = f"enc.encode_encrypt_generic_packing({literal(vals)})"
    else:
        config = run.new("vm.GenericPackingConfig()", "cfg")
        run.do(f"{config}.option = vm.GenericPackingOption.{option}")
        if rng.random() < 0.8:
            batch_dim = rng.randint(0, vals.ndim)
            run.do(f"{config}.batch_dim = {batch_dim}")
        call = f"enc.encode_encrypt_generic_packing({literal(vals)}, {config})"
    facts = run.facts(option=option, batch_dim=batch_dim, order=vals.ndim)
    bound = float(np.max(np.abs(vals)))
    run.new_tensor(None, call, "encode_encrypt_generic_packing", facts, vals, run.model.fresh(bound), bound)


RECORD_FORMS = ["buffer", "file", "copy", "deepcopy", "constructor", "storage", "text"]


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
    cls = "PTileTensor" if plain else "CTileTensor"
    prefix = "p" if plain else "t"
    form = rng.choice(RECORD_FORMS)
    if form == "storage":
        folder = f"storage-{run.count}"
        storage = run.new(f"vm.FileStorage({folder!r}, True)", "storage")
        method = rng.choice(["attach_output_storage", "attach_input_storage"])
        try:
            run.call(f"{a.name}.{method}({storage})", method, run.facts(a))
            run.call(f"{a.name}.flush_to_storage()", "flush_to_storage", run.facts(a))
        finally:
            run.check(a, method)
        return
    if form == "text":
        for expression, kind in ((f"{a.name}.to_string()", "str"), (f"repr({a.name})", "str"),
                                 (f"{a.name}.get_class_name()", "str")):
            run.expect(f"isinstance({expression}, {kind}) and {expression}", f"{expression} is not a text")
        run.expect(f"{a.name}.get_class_name() == {cls!r}", f"the class name of a {cls}")
        return
    if form in ("buffer", "file"):
        if form == "buffer":
            data = run.new(f"{a.name}.save_to_buffer()", "data")
            load = f"load_from_buffer({data})"
        else:
            path = f"tensor-{run.count}.bin"  # in the batch's folder, or the reproducer's
            run.do(f"{a.name}.save_to_file({path!r})")
            load = f"load_from_file({path!r})"
        name = run.new(f"vm.{cls}(he)", prefix)
        run.do(f"{name}.{load}")
    else:
        expression = {"copy": f"{a.name}.__copy__()", "deepcopy": f"{a.name}.__deepcopy__({{}})",
                      "constructor": f"vm.{cls}({a.name})"}[form]
        name = run.new(expression, prefix)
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
    run.do(f"{a.name}.validate_packed()")
    shape = run.new(f"{a.name}.get_shape()", "s")
    externals = [int(x) for x in run.ns[shape].get_external_sizes()]
    run.expect(f"{a.name}.get_num_used_tiles() == {math.prod(externals)}",
               f"get_num_used_tiles differs from the tiles of the shape's external sizes {externals}")
    position = [rng.randrange(e) for e in externals]
    flat = 0
    for index in reversed(range(len(externals))):
        flat = flat * externals[index] + position[index]
    decode = "decode_double" if plain else "decrypt_decode_double"
    by_position = run.new(f"{a.name}.get_tile_at(np.array({position!r}, np.int32))", "tile")
    by_flat = run.new(f"{a.name}.get_tile_by_flat_index({flat})", "tile")
    run.expect(f"np.array_equal(vm.Encoder(he).{decode}({by_position}), vm.Encoder(he).{decode}({by_flat}))",
               f"tile {position} and flat tile {flat} differ")
    run.do(f"{a.name}.to_device(vm.DeviceType.DEVICE_CPU)")
    run.expect(f"{a.name}.get_current_device()[0] == vm.DeviceType.DEVICE_CPU",
               "get_current_device after to_device(CPU)")
    run.expect(f"{a.name}.get_estimated_memory_usage_bytes() >= -1", "get_estimated_memory_usage_bytes")
    run.check(a, "tile access")


CHAIN_FORMS = ["reduce_chain_index", "get_reduce_chain_index", "set_chain_index", "get_set_chain_index",
               "set_chain_index_of", "get_set_chain_index_of"]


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
    current = run.ns[run.new(f"{a.name}.get_chain_index()", "ci")]
    forms = CHAIN_FORMS + ([] if plain else ["adjust_chain_index", "re_encrypt"])
    form = rng.choice(forms)
    target = rng.randint(-1, run.top + 1)
    if form == "adjust_chain_index":
        call, expect = f"adjust_chain_index({target})", target
    elif form == "re_encrypt":
        call, expect = "re_encrypt()", run.top
    elif form.endswith("reduce_chain_index"):
        call, expect, target = f"{form}()", current - 1, current - 1
    elif form.endswith("_of"):
        other = run.fresh(plain=plain, chain_index=rng.randint(0, run.top))
        target = run.ns[other.name].get_chain_index()
        call, expect = f"{form[:-3]}({other.name})", target
    else:
        call, expect = f"{form}({target})", target
    op = form[:-3] if form.endswith("_of") else form
    if plain:
        op = "p." + op
    err = a.err + run.model.event(a.bound)
    facts = run.facts(a, target=target, chain_index=current,
                      levels=1 if op.endswith("reduce_chain_index") and not plain else None)
    if form.startswith("get"):
        result = run.new_tensor(a, f"{a.name}.{call}", op, facts, a.vals, err, a.bound, step=form, plain=plain)
    elif plain:
        run.call(f"{a.name}.{call}", op, facts)
        result = Tensor(a.name, a.vals, err, a.bound, plain=True)
        run.check(result, form)
    else:
        result = run.in_place(a, f"{a.name}.{call}", op, facts, a.vals, err, a.bound, step=form)
    run.expect(f"{result.name}.get_chain_index() == {expect}",
               f"{form}: the chain index is not {expect} (was {current}, top {run.top})")
