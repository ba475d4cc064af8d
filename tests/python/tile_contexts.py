"""Small initialised contexts for the tile, encoder and tile-list tests."""

import _pyvostrinelite_cppwrappers as vm

SLOTS = 8
DEPTH = 2
KINDS = ["mockup", "seal"]


def make_context(kind, slots=SLOTS, depth=DEPTH):
    """An initialised context: kind is "mockup" or "seal"."""
    he = vm.MockupContext() if kind == "mockup" else vm.SealCkksContext()
    he.init(
        vm.HeConfigRequirement.insecure(
            num_slots=slots,
            multiplication_depth=depth,
            fractional_part_precision=40,
            integer_part_precision=20,
        )
    )
    return he


def padded(values, slots=SLOTS):
    """values followed by zeros up to the slot count."""
    values = list(values)
    return values + [0] * (slots - len(values))
