import pytest

import _pyvostrinelite_cppwrappers as vm
import _vostrine_test_fixtures as fx

# Every name the module defines, in registration order (exported enumeration
# values right after their enumeration). Rows not bound yet are simply absent.
REGISTRATION_SEQUENCE = [
    "VERSION",
    "Verbosity", "VERBOSITY_NONE", "VERBOSITY_LOW", "VERBOSITY_REGULAR",
    "VERBOSITY_DETAILED", "VERBOSITY_EXTRA_DETAILED",
    "Printable", "PrintOptions", "get_print_options",
    "SaveableBasic", "Saveable", "BootstrapConfig",
    "RotationSetType", "ConjugationSupport", "PublicFunctions",
    "DeviceType", "DEVICE_CPU", "DEVICE_GPU",
    "HeTraits", "HeConfigRequirement", "HeContext",
    "load_he_context", "load_he_context_from_file", "load_ctile", "load_ctile_from_file",
    "SEAL_LIBRARY_NAME", "HEAAN_LIBRARY_NAME", "OPENFHE_LIBRARY_NAME",
    "PALISADE_LIBRARY_NAME", "LATTIGO_LIBRARY_NAME", "MOCKUP_LIBRARY_NAME",
    "EMPTY_LIBRARY_NAME", "CKKS_SCHEME_NAME", "TFHE_SCHEME_NAME", "BGV_SCHEME_NAME",
    "MOCKUP_SCHEME_NAME", "EMPTY_SCHEME_NAME",
    "set_parameter", "DoubleTensor", "Tile", "PTile", "CTile", "Encoder",
    "Storage", "FileStorage", "PythonBackedStorage",
    "MultiPartyRole", "MP_KEY_OWNER", "MP_INITIATOR", "MP_AGGREGATOR",
    "MP_CIPHERTEXT_HOLDER", "MP_PLAINTEXT_AGGREGATOR", "MultiPartyConfig",
    "ProtocolType", "PROTOCOL_INIT", "PROTOCOL_DECRYPT",
    "Protocol", "InitProtocol", "DecryptProtocol",
    "ProtocolMessageVector", "ProtocolMessage",
    "ActionType", "ADDITIVE_ACTION_TYPE", "MULTIPLICATIVE_ACTION_TYPE", "OTHER_ACTION_TYPE",
    "TTDim", "TTShape", "TTRemapOps", "TileTensor", "CTileTensor", "PTileTensor", "LazyMode",
    "GenericPackingOption", "GenericPackingConfig", "TTEncoder", "EncryptedBatch",
    "EncryptedData", "CTileVector", "NativeFunctionEvaluator", "EvalType", "SigmoidType",
    "FunctionEvaluator", "TTFunctionEvaluator", "NumberSize", "NumberSigned", "NumberConfig",
    "DataPacking", "AesKey", "load_encrypted_data",
    "prepare_default_plain_blocks_for_aes_encryption",
    "decrypt_default_aes_encrypted_blocks_under_fhe", "Padding2d",
    "SealCkksContext", "TrackingContext", "MockupContext", "DebugContext",
]

BOUND_NOW = [
    "VERSION", "Verbosity", "Printable", "PrintOptions", "get_print_options",
    "SaveableBasic", "Saveable", "DeviceType", "DEVICE_CPU", "DEVICE_GPU",
    "SEAL_LIBRARY_NAME", "EMPTY_SCHEME_NAME", "set_parameter",
    "Storage", "FileStorage", "PythonBackedStorage",
]


def module_names():
    return [name for name in vars(vm) if not (name.startswith("__") and name.endswith("__"))]


def test_module_holds_only_registered_names_in_registration_order():
    names = module_names()
    assert [n for n in REGISTRATION_SEQUENCE if n in names] == names
    for name in BOUND_NOW:
        assert name in names


def test_module_has_no_docstring_and_its_version():
    assert vm.__doc__ is None
    assert vm.VERSION == "1.5.4.0"
    assert type(vm.VERSION) is str


@pytest.mark.parametrize("cls, base", [
    (vm.Printable, None),
    (vm.PrintOptions, None),
    (vm.SaveableBasic, vm.Printable),
    (vm.Saveable, vm.SaveableBasic),
    (vm.Storage, None),
    (vm.FileStorage, vm.Storage),
    (vm.PythonBackedStorage, vm.Storage),
    (vm.MultiPartyConfig, None),
    (vm.Protocol, vm.Printable),
    (vm.InitProtocol, vm.Protocol),
    (vm.DecryptProtocol, vm.Protocol),
    (vm.ProtocolMessageVector, None),
    (vm.ProtocolMessage, vm.Saveable),
    (vm.EncryptedBatch, vm.Saveable),
    (vm.EncryptedData, vm.Saveable),
    (vm.NumberConfig, vm.SaveableBasic),
    (vm.DataPacking, None),
    (vm.AesKey, vm.Saveable),
])
def test_class_bases_and_scope(cls, base):
    assert cls.__module__ == "_pyvostrinelite_cppwrappers"
    assert len(cls.__bases__) == 1
    if base is None:
        assert cls.__bases__[0].__name__ == "pybind11_object"
    else:
        assert cls.__bases__[0] is base


@pytest.mark.parametrize("cls", [vm.Printable, vm.PrintOptions, vm.SaveableBasic,
                                 vm.Saveable, vm.Storage])
def test_classes_without_constructor_refuse_instantiation(cls):
    with pytest.raises(TypeError, match="No constructor defined!"):
        cls()


def test_exported_enumeration_values_are_the_class_members():
    assert vm.VERBOSITY_REGULAR is vm.Verbosity.VERBOSITY_REGULAR
    assert vm.DEVICE_GPU is vm.DeviceType.DEVICE_GPU
    assert vm.DEVICE_CPU == 0 and vm.DEVICE_GPU == 1
    assert vm.DeviceType(0) == vm.DEVICE_CPU
    assert vm.DEVICE_GPU.name == "DEVICE_GPU" and int(vm.DEVICE_GPU) == 1
    with pytest.raises(TypeError):
        vm.DEVICE_CPU < vm.DEVICE_GPU


LIBRARY_NAMES = [
    ("SEAL_LIBRARY_NAME", "SEAL"), ("HEAAN_LIBRARY_NAME", "HEaaN"),
    ("OPENFHE_LIBRARY_NAME", "OpenFHE"), ("PALISADE_LIBRARY_NAME", "PALISADE"),
    ("LATTIGO_LIBRARY_NAME", "Lattigo"), ("MOCKUP_LIBRARY_NAME", "Mockup"),
    ("EMPTY_LIBRARY_NAME", "Empty"), ("CKKS_SCHEME_NAME", "CKKS"),
    ("TFHE_SCHEME_NAME", "TFHE"), ("BGV_SCHEME_NAME", "BGV"),
    ("MOCKUP_SCHEME_NAME", "Mockup"), ("EMPTY_SCHEME_NAME", "Empty"),
]


def test_library_and_scheme_names():
    for attribute, value in LIBRARY_NAMES:
        assert getattr(vm, attribute) == value
    names = module_names()
    positions = [names.index(attribute) for attribute, _ in LIBRARY_NAMES]
    assert positions == sorted(positions)
    assert vm.SEAL_LIBRARY_NAME + "_" + vm.CKKS_SCHEME_NAME == "SEAL_CKKS"


# Library exceptions reach Python through the binding library's standard
# translation; the module registers no translator of its own.
@pytest.mark.parametrize("kind, python_type", [
    ("invalid_argument", ValueError),
    ("domain_error", ValueError),
    ("length_error", ValueError),
    ("range_error", ValueError),
    ("out_of_range", IndexError),
    ("overflow_error", OverflowError),
    ("runtime_error", RuntimeError),
    ("logic_error", RuntimeError),
])
def test_standard_exceptions_keep_their_message(kind, python_type):
    with pytest.raises(python_type) as caught:
        fx.throw_exception(kind, "the message")
    assert type(caught.value) is python_type
    assert str(caught.value) == "the message"


def test_other_exceptions():
    with pytest.raises(MemoryError):
        fx.throw_exception("bad_alloc", "")
    with pytest.raises(RuntimeError, match=r"Assertion failed: kind.empty\(\) the message$"):
        fx.throw_exception("assert_error", "the message")
    with pytest.raises(RuntimeError, match="^Caught an unknown exception!$"):
        fx.throw_exception("something else", "")


class TestSetParameter:
    BOOLEAN_FLAGS = ["allowPolyNormalization", "transformerUseSplitDims",
                     "timeEachTcNodeSeparately", "multiTcNodeActivationCompression",
                     "leveledRawValuesSimpleDupCompression"]
    PACKED_MODES = ["TRANSFORMER_COMPLEX_PACKED_NONE", "TRANSFORMER_COMPLEX_PACKED_OTHER_DIM",
                    "TRANSFORMER_COMPLEX_PACKED_COMMON_DIM"]

    @pytest.fixture(autouse=True)
    def restore_defaults(self):
        yield
        for name, value in [("allowPolyNormalization", "true"),
                            ("transformerUseSplitDims", "true"),
                            ("timeEachTcNodeSeparately", "true"),
                            ("multiTcNodeActivationCompression", "true"),
                            ("leveledRawValuesSimpleDupCompression", "false"),
                            ("transformerComplexPackedMode",
                             "TRANSFORMER_COMPLEX_PACKED_COMMON_DIM")]:
            vm.set_parameter(name, value)

    def test_accepted_values(self):
        for name in self.BOOLEAN_FLAGS:
            for value in ("true", "false"):
                assert vm.set_parameter(name, value) is None
        for value in self.PACKED_MODES:
            assert vm.set_parameter(param_name="transformerComplexPackedMode", val=value) is None

    @pytest.mark.parametrize("name, value, message", [
        ("allowPolynormalization", "true", "Unknown parameter 'allowPolynormalization'"),
        ("", "true", "Unknown parameter ''"),
        ("allowPolyNormalization", "True",
         "Received illegal value 'True' for boolean parameter allowPolyNormalization. "
         "Expecting 'true' or 'false'"),
        ("transformerUseSplitDims", " true",
         "Received illegal value ' true' for boolean parameter transformerUseSplitDims. "
         "Expecting 'true' or 'false'"),
        ("transformerComplexPackedMode", "TRANSFORMER_COMPLEX_PACKED_none",
         "Illegal value 'TRANSFORMER_COMPLEX_PACKED_none' supplied to parameter "
         "transformerComplexPackedMode"),
    ])
    def test_refusals(self, name, value, message):
        with pytest.raises(ValueError) as caught:
            vm.set_parameter(name, value)
        assert str(caught.value) == message

    def test_arguments_must_be_text(self):
        with pytest.raises(TypeError):
            vm.set_parameter("allowPolyNormalization", True)
