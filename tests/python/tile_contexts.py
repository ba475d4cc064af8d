"""Small initialised contexts for the tests: by kind for the tile, encoder and
tile-list tests, by registered name for the context tests."""

import _pyvostrinelite_cppwrappers as vm

SEAL = vm.SEAL_LIBRARY_NAME + "_" + vm.CKKS_SCHEME_NAME
MOCKUP = vm.MOCKUP_LIBRARY_NAME + "_" + vm.MOCKUP_SCHEME_NAME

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


def seal_requirement():
    """A small SEAL CKKS requirement at the default security level."""
    return vm.HeConfigRequirement(2048, 1, 25, 10)


def mockup_requirement():
    return vm.HeConfigRequirement.insecure(16, 2, 40, 10)
