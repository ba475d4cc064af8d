"""What the surface fuzzer found, one row each: a call that killed the
interpreter or broke it, now refused with a Python exception or answered. Each
row runs in a fresh interpreter, so that a crash fails the row."""

import subprocess
import sys
import textwrap

import pytest

# Every method, getter and setter of every class, called through its class
# with None as the receiver: a method bound without py::arg annotations ran
# on a null object (SIGSEGV), as vm.TTShape.get_num_dims(None) did.
NONE_RECEIVERS = """
refused, other = [], []
for name in dir(vm):
    cls = getattr(vm, name)
    if not isinstance(cls, type):
        continue
    for attribute, member in vars(cls).items():
        if attribute in ("__init__", "__new__") or isinstance(member, (staticmethod, cls)):
            continue
        if isinstance(member, property):
            if attribute.startswith("__"):
                continue  # the enumerations' class properties
            calls = [lambda: member.fget(None)] + ([lambda: member.fset(None, 1)] if member.fset else [])
        elif callable(member):
            calls = [lambda: member(None)]
        else:
            continue
        for call in calls:
            try:
                if call() is not NotImplemented:  # what an operator answers to a stranger
                    other.append(f"{name}.{attribute} returned")
            except TypeError:
                refused.append(f"{name}.{attribute}")
            except Exception as error:
                other.append(f"{name}.{attribute}: {type(error).__name__}")
# Only the comparisons of the enumerations take any object as their receiver.
assert all(entry.split(".")[1].startswith(("__eq__", "__ne__")) for entry in other), other
assert len(refused) > 500, len(refused)
"""

# A sequence whose __len__ raises: the AES block functions read items with the
# exception still set (SystemError).
RAISING_LEN = """
class RaisingLen(list):
    def __len__(self):
        raise KeyError("len")

import _vostrine_test_fixtures as fx
he = vm.MockupContext()
he.init(vm.HeConfigRequirement.insecure(16, 2))
config = vm.NumberConfig.floating_point(vm.NumberSize.SIZE_32_BIT)
calls = [
    lambda: vm.prepare_default_plain_blocks_for_aes_encryption(RaisingLen([[1.5]]), config),
    lambda: vm.decrypt_default_aes_encrypted_blocks_under_fhe(
        vm.EncryptedData(he), RaisingLen([bytes(16)]), vm.AesKey(he), bytes(16), config,
        fx.data_packing(1, 1)),
]
for call in calls:
    try:
        call()
        raise AssertionError("accepted")
    except KeyError:
        pass
"""

# The rotation offset of the largest dim index: its i + 1 overflowed (UBSan), and
# the offset was that of dim -1, the product of every tile size (8).
ROTATE_OFFSET_OF_LAST_INDEX = """
shape = vm.TTShape([4, 2])
assert [shape.get_rotate_offset_of_dim(i) for i in (0, 1, 2, 2**31 - 1)] == [2, 1, 1, 1]
"""

# Arrays whose data starts at an odd address: their elements were read in
# place as doubles and ints (misaligned loads, which UndefinedBehaviorSanitizer
# reports; x86 reads them all the same, so only that run fails before).
UNALIGNED_ARRAYS = """
def unaligned(values):
    raw = np.zeros(values.nbytes + 1, np.uint8)[1:]
    result = raw.view(values.dtype).reshape(values.shape)
    result[...] = values
    assert not result.flags.aligned
    return result

for shape in [(2, 3), (16, 5), (2, 4)]:
    values = np.arange(np.prod(shape)).reshape(shape) / 4
    assert (vm.DoubleTensor(unaligned(values)).to_numpy() == values).all()
    assert (vm.DoubleTensor(unaligned(values).T).to_numpy() == values.T).all()
assert list(vm.TTShape(unaligned(np.array([2, 4], np.int32))).get_tile_sizes()) == [2, 4]
he = vm.MockupContext()
he.init(vm.HeConfigRequirement.insecure(8, 1))
encoder = vm.TTEncoder(he)
values = np.arange(12.0).reshape(4, 3)
plain = encoder.encode(vm.TTShape([2, 4]), unaligned(values))
assert np.allclose(encoder.decode_double(plain), values)
"""

# EncryptedData.add_batch of a batch made on another context: the data held a
# copy of the batch, which refers to that context, and nothing kept the
# context alive once the batch's own object was gone (heap-use-after-free in
# EncryptedBatch::getContextId when the data was saved).
BATCH_OF_ANOTHER_CONTEXT = """
import gc, weakref

def context(kind):
    he = kind()
    he.init(vm.HeConfigRequirement.insecure(8, 1, 40, 20))
    return he

for add in ("add_batch", "add_encrypted_data"):
    other = context(vm.SealCkksContext)
    alive = weakref.ref(other)
    source = vm.EncryptedBatch(other) if add == "add_batch" else vm.EncryptedData(other)
    if add == "add_encrypted_data":
        source.add_batch(vm.EncryptedBatch(other))
    data = vm.EncryptedData(context(vm.MockupContext))
    getattr(data, add)(source)
    del other, source
    gc.collect()
    assert alive() is not None, add
    assert len(data.save_to_buffer()) > 0
"""

# A round replaced the items of its output list, which Python views (by index
# or iteration) still showed: they read destroyed messages (UBSan: "does not
# point to an object of type 'ProtocolMessage'"). A list that is both input and
# output was cleared before it was read.
VIEWS_OF_A_ROUND_OUTPUT = """
def multi_party_context():
    config = vm.MultiPartyConfig()
    config.participant_id = 1
    config.key_owners_ids = [1, 2, 3]
    config.initiator_id = 1
    config.aggregator_id = 4
    requirement = vm.HeConfigRequirement.insecure(num_slots=16, multiplication_depth=2)
    requirement.set_multi_party_config(config)
    he = vm.MockupContext()
    he.init(requirement)
    return he

def first_round(output, input):
    return vm.InitProtocol(multi_party_context()).execute_next_round(output, input)

out = vm.ProtocolMessageVector()
first_round(out, vm.ProtocolMessageVector())
views = list(out) + [out[0]]
shown = [(m.get_metadata_as_string(True), m.save_to_buffer()) for m in views]
first_round(out, vm.ProtocolMessageVector())  # replaces the items the views show
assert [(m.get_metadata_as_string(True), m.save_to_buffer()) for m in views] == shown
try:
    first_round(out, out)
except ValueError as error:
    assert "should not receive it" in str(error)
"""

# A print precision near INT_MAX: a printed number's length overflowed the
# standard library's buffer length (AddressSanitizer: negative-size-param in
# memcpy; a plain run printed gigabytes a number). The setter now refuses what
# no double has; the most it takes still prints.
PRINT_PRECISION = """
options = vm.get_print_options()
for too_large in (1075, 2**31 - 1):
    try:
        options.precision = too_large
        raise AssertionError(f"precision {too_large} accepted")
    except ValueError as error:
        assert str(too_large) in str(error)
    assert options.precision == 3
he = vm.MockupContext()
he.init(vm.HeConfigRequirement.insecure(16, 2))
tensor = vm.TTEncoder(he).encode_encrypt(vm.TTShape([1, 16]), np.full((1, 16), 0.1))
for notation in (True, False):
    options.use_scientific_notation = notation
    options.precision = 1074
    assert "1000000000000000055511151231257827" in repr(tensor)
"""

FINDINGS = [
    ("none-receivers", NONE_RECEIVERS),
    ("raising-len", RAISING_LEN),
    ("rotate-offset-of-last-index", ROTATE_OFFSET_OF_LAST_INDEX),
    ("unaligned-arrays", UNALIGNED_ARRAYS),
    ("batch-of-another-context", BATCH_OF_ANOTHER_CONTEXT),
    ("views-of-a-round-output", VIEWS_OF_A_ROUND_OUTPUT),
    ("print-precision", PRINT_PRECISION),
]


@pytest.mark.parametrize("code", [code for _, code in FINDINGS], ids=[name for name, _ in FINDINGS])
def test_fuzz_finding_is_refused_or_answered(code):
    script = "import numpy as np\nimport _pyvostrinelite_cppwrappers as vm\n" + textwrap.dedent(code)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"exit status {done.returncode}\n{done.stderr[-3000:]}"
