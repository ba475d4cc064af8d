"""When the module may refuse a call: the rules, in one table.

Each rule names the calls it covers, a condition on what the fuzzer drew and
read before the call (the Facts: layouts, chain indexes, arguments, the levels
the call consumes), the exception, the start of the message and, for some,
the reason the message must give (the feature refused and its dim, the chain
indexes needed and given). A refusal that no rule with a true condition
explains is a failure; so is a call that computes while a rule says it must
refuse. Every condition is decided from what was drawn: no rule says "may".
"""

from dataclasses import dataclass, field

from .model import (ADD, BASIC, COMPLEX, FULLY_DUPLICATED, INTERLEAVED, MUL, UNKNOWN,
                    CUSTOM_DUPLICATED, combined_dim, layouts_compatible,
                    pseudo_rotation_refusal)


class Facts:
    """What a rule may look at. a and b are the Layouts of the receiver (the
    tensor the operation changes or reads first) and of the other operand;
    levels is the levels the call consumes; chain_index the
    lowest chain index of its ciphertext operands. Anything else a rule
    reads is given by the generator under its own name and is None unless
    given."""

    def __init__(self, kind, **given):
        self.kind = kind
        self.a = self.b = self.axis = self.levels = self.chain_index = None
        self.__dict__.update(given)

    def __getattr__(self, name):
        return None

    def dim(self):
        return self.a.dims[self.axis]


@dataclass
class Rule:
    name: str
    calls: frozenset
    when: object
    error: tuple
    messages: tuple
    # facts -> (text the message must contain, dim the shape error must name)
    reason: object = None
    # a message that states chain indexes ("needs a tensor at chain index N
    # or above; ... given is at chain index M") states the model's
    numbered: bool = False
    refused: int = field(default=0, compare=False)

    def explains(self, error, facts, stderr=""):
        if not (isinstance(error, self.error) and str(error).startswith(self.messages)):
            return False
        if self.numbered and NEEDS in str(error) and depth_reason(facts)[0] not in str(error):
            return False
        if self.reason is None:
            return True
        text, dim = self.reason(facts)
        return text in str(error) and (dim is None or f"In dimension {dim}: " in stderr)

    def expected(self, facts):
        """(exception, message start, text it contains, dim it names) of the refusal."""
        text, dim = self.reason(facts) if self.reason else ("", None)
        return self.error[0], self.messages[0], text, dim

    def matching(self, error):
        """The message of the rule that the refusal's message starts with."""
        return next(m for m in self.messages if str(error).startswith(m))


def rule(name, calls, when, error, *messages, reason=None, numbered=False):
    calls = frozenset(calls.split()) if isinstance(calls, str) else frozenset(calls)
    error = error if isinstance(error, tuple) else (error,)
    return Rule(name, calls, when, error, tuple(messages), reason, numbered)


# ------------------------------------------------------------------ call families

ENCODE = "encode encode_encrypt"
ADDITIONS = ("add add_raw sub sub_raw get_add get_add_raw get_sub get_sub_raw add_to add_to_raw sub_from "
             "sub_from_raw add_plain add_plain_raw sub_plain sub_plain_raw get_add_plain get_add_plain_raw "
             "get_sub_plain get_sub_plain_raw")
PRODUCTS = ("multiply multiply_raw get_multiply get_multiply_raw multiply_to multiply_to_raw multiply_plain "
            "multiply_plain_raw get_multiply_plain get_multiply_plain_raw")
BINARY = ADDITIONS + " " + PRODUCTS
MULTIPLY_AND_SUM = ("multiply_and_sum multiply_plain_and_sum get_multiply_and_sum get_multiply_plain_and_sum "
                    "multiply_and_sum_to get_matrix_multiplication")
SQUARES = "square square_raw get_square get_square_raw"
SCALAR_MASKS = "multiply_scalar get_multiply_scalar clear_unknowns get_clear_unknowns"
NON_LINEAR = ("poly_eval_in_place pow_in_place sigmoid_in_place sign_in_place compare inverse_positive "
              + SQUARES)
SUMS = ("sum_over_dim get_sum_over_dim sum_tiles_over_dim get_sum_tiles_over_dim sum_in_tiles_over_dim "
        "get_sum_in_tiles_over_dim")
ROTATIONS = "rotate_along_dim pseudo_rotate_along_dim get_pseudo_rotate_along_dim"
DEPTH_CHECKED = "poly_eval_in_place pow_in_place sigmoid_in_place sign_in_place compare inverse_positive"
DEPTH_CHECKED_CALLS = frozenset(DEPTH_CHECKED.split())
SET_CHAIN_INDEX = "set_chain_index get_set_chain_index"
DEPTH = (BINARY + " " + MULTIPLY_AND_SUM + " " + SQUARES + " " + NON_LINEAR + " " + SCALAR_MASKS +
         " multiply_over_dim multiply_scalar_raw rescale get_rescale relinearize_and_rescale reduce_chain_index "
         "get_reduce_chain_index get_reorder_dims_and_modify_tile_layout get_convolution")

# What each layout operation admits of the dim it works on (tilings and
# features), and the name its refusal gives.
PERMISSIONS = {
    "sum_over_dim": ("sumOverDim", {BASIC, INTERLEAVED}),
    "sum_tiles_over_dim": ("sumTilesOverDim", {BASIC, INTERLEAVED, COMPLEX, FULLY_DUPLICATED}),
    "sum_in_tiles_over_dim": ("sumInTilesOverDim", {BASIC, INTERLEAVED}),
    "duplicate_over_dim": ("duplicateOverDim", {BASIC, INTERLEAVED, FULLY_DUPLICATED}),
    "multiply_over_dim": ("multiplyTilesOverDim", {BASIC, INTERLEAVED, FULLY_DUPLICATED}),
    "pseudo_rotate_along_dim": ("pseudoRotateAlongDim", {BASIC, INTERLEAVED, UNKNOWN}),
    "get_slice": ("getSlice", {BASIC, INTERLEAVED, UNKNOWN}),
    "flatten": ("flatten", {BASIC, INTERLEAVED, UNKNOWN, FULLY_DUPLICATED, CUSTOM_DUPLICATED}),
}
for _call in ("sum_over_dim", "sum_tiles_over_dim", "sum_in_tiles_over_dim", "duplicate_over_dim"):
    PERMISSIONS["get_" + _call] = PERMISSIONS[_call]
PERMISSIONS["rotate_along_dim"] = PERMISSIONS["get_pseudo_rotate_along_dim"] = \
    PERMISSIONS["pseudo_rotate_along_dim"]
SUMMED_DIM = ("sumInTilesOverDim", {BASIC, INTERLEAVED})

DEPTH_MESSAGES = ("CTileTensor::", "TTFunctionEvaluator::", "Given chain index is out of range",
                  "SealCkksCiphertext::multiplyRaw", "scale out of bounds", "cannot set the chain index",
                  "end of modulus switching chain reached", "Can't rescale")
INCOMPATIBLE = "Attempting action with an incompatible shape: "
NEEDS = "needs a tensor at chain index "


# ------------------------------------------------------------------ conditions


def unknown_slots(f):
    return f.a.unknown_slots()


def incompatible(f):
    return f.action is not None and not layouts_compatible(f.a, f.b, f.action)


def lacks_levels(f):
    """Fewer levels left than the call consumes (and no automatic
    bootstrapping to regain them)."""
    return f.levels is not None and not f.automatic and f.chain_index < f.levels


def checked_depth(f):
    """A function evaluation checks its depth before any tile changes (a
    polynomial of encrypted coefficients does not)."""
    return lacks_levels(f) and not f.encrypted


def unchecked_depth(f):
    return lacks_levels(f) and (f.call not in DEPTH_CHECKED_CALLS or f.encrypted)


def depth_reason(f):
    return (f"needs a tensor at chain index {f.levels} or above; the tensor given is at chain index "
            f"{f.chain_index}"), None


def complex_packed_non_linear(f):
    return f.nonlinear is not False and f.a.complex_packed()


def complex_packed_mask(f):
    return f.a.complex_packed() and (f.call not in ("clear_unknowns", "get_clear_unknowns")
                                     or f.a.unknown_slots())


def refused_features(f):
    """The dim's features the operation does not admit, in the order the
    module checks them: tiling, diagonalized, duplicated, complex, unknown."""
    name, allowed = PERMISSIONS[f.call]
    return [feature for feature in f.dim().features() if feature not in allowed]


def feature_reason(f):
    return f"Operation {PERMISSIONS[f.call][0]} is not applicable to {refused_features(f)[0]}", f.axis


def summed_refused_features(f):
    if f.b is None or not layouts_compatible(f.a, f.b, MUL):
        return []
    summed = combined_dim(f.a.dims[f.axis], f.b.dims[f.axis], MUL)
    return [feature for feature in summed.features() if feature not in SUMMED_DIM[1]]


def refused_summed_features(f):
    return bool(summed_refused_features(f))


def summed_feature_reason(f):
    return f"Operation {SUMMED_DIM[0]} is not applicable to {summed_refused_features(f)[0]}", None


def permission_message(call):
    return f"Operation {PERMISSIONS[call][0]} is not applicable to "


def spread_over_tiles(f):
    return f.dim().external() >= 2


def rotates(f):
    return f.offset != 0


def rotated_dim_spread(f):
    return rotates(f) and not f.dim().inter and f.dim().external() != 1


def real_rotation_impossible(f):
    return rotates(f) and f.real and (f.dim().unused_slots() > 0 or not f.a.first_non_degenerate(f.axis))


def pseudo_rotation_leak(f):
    """A rotation that is not cyclic moves values into neighbouring slots:
    refused when they would land in copies of a duplicated element, in
    imaginary parts held zero, or in unused slots held zero that no dim can
    declare unknown (model.pseudo_rotation_refusal simulates the move)."""
    if not rotates(f) or f.real or refused_features(f) or rotated_dim_spread(f):
        return False
    return pseudo_rotation_refusal(f.a, f.axis, f.offset) is not None


def leak_reason(f):
    return pseudo_rotation_refusal(f.a, f.axis, f.offset), f.axis


def chain_index_out_of_range(f):
    return not 0 <= f.target <= f.chain_index


def chain_index_beyond_top(f):
    return not 0 <= f.target <= f.top


def slice_start_invalid(f):
    return f.start < 0 or f.start >= f.dim().orig


def slice_depth_invalid(f):
    return f.start + f.depth > f.dim().orig


def slice_start_misaligned(f):
    d = f.dim()
    return not (d.inter and d.tile > 1) and f.start % d.tile != 0


def flattens(f):
    return f.end > f.start + 1


def flattens_sized_dims(f):
    return flattens(f) and any(d.orig != 1 for d in f.a.dims[f.start:f.end])


def flattens_spread(f):
    return flattens(f) and any(d.external() > 1 for d in f.a.dims[f.start:f.end])


def flattens_complex(f):
    return flattens(f) and any(d.cplx for d in f.a.dims[f.start:f.end])


def flattens_beyond(f):
    return flattens(f) and f.end > len(f.a.dims)


def zero_polynomial(f):
    """Every coefficient negligible for the method (a non-negligible free
    coefficient alone is a constant, which the module fills in)."""
    threshold = {"PATERSONSTOCKMAYER": 1e-10, "NUMERICAL_STABILITY": None}.get(f.method, 1e-8)
    if threshold is None or not f.coefs:
        return False
    return abs(f.coefs[0]) <= 1e-10 and all(abs(c) <= threshold for c in f.coefs[1:])


def no_coefficients(f):
    return f.coefs is not None and len(f.coefs) == 0


def sign_without_steps(f):
    return f.g == 0 and f.f == 0


def batch_dim_missing(f):
    return f.option in ("SEPARATE_ELEMENTS", "BATCH_PACKING") and f.batch_dim is None


def batch_dim_outside(f):
    return (f.option in ("SEPARATE_ELEMENTS", "BATCH_PACKING") and f.batch_dim is not None
            and not 0 <= f.batch_dim < f.order)


def separate_elements_of_a_vector(f):
    return f.option == "SEPARATE_ELEMENTS" and f.order == 1 and f.batch_dim == 0


def biases_at_wrong_chain_index(f):
    return f.biases_chain_index is not None and f.biases_chain_index != f.chain_index - 1


def diagonal_sum_dim(f):
    return f.b is not None and f.b.diagonal and f.sum_dim != 0


def tile_size_above_one(f):
    return f.dim().tile != 1


def size_above_one(f):
    return f.dim().orig != 1


def complex_packed(f):
    return f.a.complex_packed()


def diagonalized(f):
    return f.a.diagonal


def always(f):
    return True


# ------------------------------------------------------------------ the table

RULES = [
    # encoding
    rule("a layout that declares unknown unused slots is not encoded", ENCODE, unknown_slots, ValueError,
         "Tile Tensor shape defines unknown unused slots"),
    rule("generic packing by batch needs a batch dimension", "encode_encrypt_generic_packing",
         batch_dim_missing, RuntimeError, "Generic packing configuration with generic packing option"),
    rule("generic packing's batch dimension lies outside the tensor", "encode_encrypt_generic_packing",
         batch_dim_outside, RuntimeError, "Generic packing configuration indicates a batch dimension"),
    rule("SEPARATE_ELEMENTS of a one-dimensional tensor", "encode_encrypt_generic_packing",
         separate_elements_of_a_vector, RuntimeError, "Cannot generically pack a 1D tensor"),
    rule("tile tensors keep no storage", "attach_input_storage attach_output_storage flush_to_storage",
         always, RuntimeError, "This object type doesn't support Storage"),
    # element-wise
    rule("layouts incompatible for the action", BINARY + " " + MULTIPLY_AND_SUM + " compare", incompatible,
         ValueError, INCOMPATIBLE),
    rule("a scalar mask cannot multiply complex-packed slots", SCALAR_MASKS, complex_packed_mask,
         ValueError, INCOMPATIBLE),
    rule("a non-linear function mixes the two elements of a complex slot", NON_LINEAR,
         complex_packed_non_linear, ValueError, "square does not support complex-packed tensors",
         "squareRaw does not support complex-packed tensors", INCOMPATIBLE,
         "TTFunctionEvaluator::polyEvalInPlace(CTileTensor, vector<double>, EvalType) does not support",
         "TTFunctionEvaluator::polyEvalInPlace(CTileTensor, vector<CTile>, bool) does not support",
         "TTFunctionEvaluator::powInPlace does not support", "TTFunctionEvaluator::signInPlace does not support",
         "TTFunctionEvaluator::sigmoidInPlace of degree 3 does not support",
         "TTFunctionEvaluator::sigmoidInPlace of degree 7 does not support",
         "TTFunctionEvaluator::sigmoidInPlace of degree 9 does not support",
         "TTFunctionEvaluator::compare does not support",
         "TTFunctionEvaluator::inversePositive does not support"),
    # levels
    rule("fewer levels left than the function consumes", DEPTH_CHECKED, checked_depth, ValueError,
         "TTFunctionEvaluator::", reason=depth_reason),
    rule("fewer levels left than the call consumes", DEPTH, unchecked_depth, (ValueError, RuntimeError),
         *DEPTH_MESSAGES, numbered=True),
    rule("a ciphertext's chain index is set only down to 0", SET_CHAIN_INDEX, chain_index_out_of_range,
         (ValueError, RuntimeError), "Given chain index is out of range", "can only set the chain index down",
         "cannot set the chain index below zero"),
    rule("a chain index beyond the context's", "adjust_chain_index p.set_chain_index p.get_set_chain_index",
         chain_index_beyond_top, (ValueError, RuntimeError), "Given chain index is out of range",
         "can only set the chain index down", "cannot set the chain index"),
    # dims
    rule("the dim has a feature the layout operation does not admit",
         SUMS + " duplicate_over_dim get_duplicate_over_dim multiply_over_dim get_slice " + ROTATIONS,
         lambda f: bool(refused_features(f)), ValueError, "Operation ", reason=feature_reason),
    rule("the summed dim of the product has a feature the in-tile sum does not admit", MULTIPLY_AND_SUM,
         refused_summed_features, ValueError, "Operation sumInTilesOverDim is not applicable to ",
         reason=summed_feature_reason),
    rule("a sum inside tiles of a dim spread over tiles", "sum_in_tiles_over_dim get_sum_in_tiles_over_dim",
         spread_over_tiles, ValueError, "Dimension has external size larger than one. Sum over tiles first."),
    rule("duplication of a dim of size above 1", "duplicate_over_dim get_duplicate_over_dim", size_above_one,
         ValueError, "Duplicate operator not allowed with original size larger than one"),
    rule("duplication of a dim spread over tiles", "duplicate_over_dim get_duplicate_over_dim",
         lambda f: not size_above_one(f) and f.dim().external() >= 2 and not f.dim().fully_duplicated(),
         ValueError, "Cannot have duplicated values when external size is greater than 1"),
    rule("a product over a dim of tile size above 1", "multiply_over_dim", tile_size_above_one, RuntimeError,
         "CTileTensor::multiplyOverDim - dim to multiply over must be of width 1"),
    rule("a product over tiles that would meet unused (zero) slots", "multiply_over_dim",
         lambda f: not tile_size_above_one(f) and f.dim().orig % f.dim().external() != 0, ValueError,
         "multiplyTilesOverDim: the original size"),
    rule("a product over tiles of complex-packed slots", "multiply_over_dim",
         lambda f: complex_packed(f) and not tile_size_above_one(f) and f.dim().external() >= 2, ValueError,
         "multiplyTilesOverDim does not support complex-packed tensors"),
    rule("a rotation of a dim spread over tiles that is not interleaved", ROTATIONS, rotated_dim_spread,
         ValueError, "pseudo-rotation failed: When the rotated dimension is not interleaved"),
    rule("a real rotation of a dim that is not the first in-tile dim, or has unused slots", ROTATIONS,
         real_rotation_impossible, ValueError, "Real rotation is only supported"),
    rule("a pseudo-rotation would move values where the layout cannot declare them", ROTATIONS,
         pseudo_rotation_leak, ValueError, "pseudo-rotation failed: values would move",
         "pseudo-rotation failed: the copies of an element", reason=leak_reason),
    rule("a slice starting outside the dim", "get_slice", slice_start_invalid, ValueError,
         "getSlice: Invalid startIndex"),
    rule("a slice ending outside the dim", "get_slice", slice_depth_invalid, ValueError,
         "getSlice: Invalid sliceDepth"),
    rule("a slice of a basic dim starting inside a tile", "get_slice", slice_start_misaligned, ValueError,
         "getSlice: for a non-interleaved dimension, startIndex"),
    rule("flatten of dims of size above 1", "flatten", flattens_sized_dims, ValueError,
         "The flattened dimensions must all be of original size 1"),
    rule("flatten of a dim spread over tiles", "flatten", flattens_spread, ValueError,
         "The flattened dimensions must all be of external size 1"),
    rule("flatten of a complex-packed dim", "flatten", flattens_complex, ValueError,
         "Operation flatten is not applicable to complex packed dimension"),
    rule("flatten beyond the last dim", "flatten", flattens_beyond, ValueError, "Dimension "),
    rule("flatten of no dims", "flatten", lambda f: f.end <= f.start, RuntimeError,
         "In flatten, startDim must be < endDim"),
    rule("reorder of a diagonalized tensor", "get_reorder_dims_and_modify_tile_layout", diagonalized,
         ValueError, "Currently reorder dims is not supported for diagonalized shapes"),
    rule("reorder of a complex-packed tensor", "get_reorder_dims_and_modify_tile_layout", complex_packed,
         ValueError, "Currently reorder dims is not supported for shapes with complex-packed dimensions"),
    # products
    rule("a diagonalized matrix is summed over dim 0 only", "get_matrix_multiplication", diagonal_sum_dim,
         ValueError, "'other' has diagonalized shape: sumDim must be 0"),
    rule("biases one chain index below the image", "get_convolution", biases_at_wrong_chain_index,
         ValueError, "Biases must have chain index lower than this by 1"),
    # function evaluation
    rule("a sign of no steps", "sign_in_place compare", sign_without_steps, ValueError,
         "FunctionEvaluator::signInPlace - given gRep and fRep are invalid."),
    rule("a polynomial of no coefficients", "poly_eval_in_place", no_coefficients, ValueError,
         "TTFunctionEvaluator::polyEvalInPlace - "),
    rule("a polynomial whose coefficients all vanish", "poly_eval_in_place", zero_polynomial, RuntimeError,
         "Can't evaluate a zero polynomial"),
]


def applying(call, facts):
    facts.call = call
    return [r for r in RULES if call in r.calls and r.when(facts)]


def explaining(call, facts, error, stderr=""):
    """The rule that explains a refusal, or None."""
    for r in applying(call, facts):
        if r.explains(error, facts, stderr):
            return r
    return None


def demanding(call, facts):
    """A rule that says the call must be refused, or None."""
    found = applying(call, facts)
    return found[0] if found else None
