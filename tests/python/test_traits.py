import pytest

import _pyvostrinelite_cppwrappers as vm
from tile_contexts import MOCKUP, SEAL, mockup_requirement, seal_requirement

BOOL_TRAITS = [
    "supports_bootstrap_utils",
    "supports_bootstrapping",
    "supports_explicit_rescale",
    "automatically_manages_chain_indices",
    "arithmetic_requires_default_scale",
    "defers_rescale",
    "supports_explicit_chain_indices",
    "supports_complex_numbers",
    "supports_bitwise_operations",
    "is_modular_arithmetic",
    "supports_scaled_encoding",
    "is_debug_empty",
    "supports_decrypt_added_noise",
    "supports_sec_key_seed",
    "supports_gpu",
    "has_gpu_measures",
    "supports_handle_transparent_ciphertexts",
]


@pytest.fixture(scope="module")
def mockup():
    return vm.HeContext.create(MOCKUP, mockup_requirement())


@pytest.fixture(scope="module")
def seal():
    return vm.HeContext.create(SEAL, seal_requirement())


@pytest.fixture
def traits(mockup):
    return mockup.get_traits()


class TestDeviceType:
    @pytest.mark.parametrize("name, value", [("DEVICE_CPU", 0), ("DEVICE_GPU", 1)])
    def test_members(self, name, value):
        member = getattr(vm.DeviceType, name)
        assert getattr(vm, name) is member
        assert member == value and int(member) == value and member.value == value
        assert member.name == name
        assert vm.DeviceType(value) == member
        assert vm.DeviceType(value=value) == member

    def test_unnamed_value(self):
        device = vm.DeviceType(5)
        assert device.name == "???" and "???" in repr(device) and "???" in str(device)
        assert device == 5

    @pytest.mark.parametrize("value", [-1, 1.0, 2**32, "DEVICE_CPU"])
    def test_refused_values(self, value):
        with pytest.raises(TypeError):
            vm.DeviceType(value)

    def test_value_beyond_the_signed_storage(self):
        with pytest.raises(ValueError):
            vm.DeviceType(2**31)

    def test_no_ordering(self):
        with pytest.raises(TypeError):
            vm.DEVICE_CPU < vm.DEVICE_GPU


class TestHeTraits:
    def test_no_constructor(self):
        with pytest.raises(TypeError, match="No constructor defined"):
            vm.HeTraits()

    def test_properties_exist(self, traits):
        for name in BOOL_TRAITS:
            assert isinstance(getattr(traits, name), bool)
        assert traits.arithmetic_modulus == 0

    @pytest.mark.parametrize("name", BOOL_TRAITS)
    def test_bool_property(self, traits, name):
        before = {flag: getattr(traits, flag) for flag in BOOL_TRAITS}
        setattr(traits, name, not before[name])
        after = {flag: getattr(traits, flag) for flag in BOOL_TRAITS}
        assert after == {**before, name: not before[name]}

    @pytest.mark.parametrize("value, expected", [(None, False), (2, True), (0, False)])
    def test_bool_conversion(self, traits, value, expected):
        traits.supports_gpu = value
        assert traits.supports_gpu is expected

    def test_bool_refuses_other_objects(self, traits):
        with pytest.raises(TypeError):
            traits.supports_gpu = "yes"

    @pytest.mark.parametrize("value", [0, 65537, 2**64 - 1])
    def test_modulus(self, traits, value):
        traits.arithmetic_modulus = value
        assert traits.arithmetic_modulus == value

    @pytest.mark.parametrize("value", [-1, 2**64, 3.0])
    def test_modulus_refused(self, traits, value):
        with pytest.raises(TypeError):
            traits.arithmetic_modulus = value
        assert traits.arithmetic_modulus == 0

    def test_copy_is_independent(self, mockup):
        traits = mockup.get_traits()
        traits.supports_gpu = not traits.supports_gpu
        assert mockup.get_traits().supports_gpu is not traits.supports_gpu

    def test_backends_differ(self, mockup, seal):
        assert seal.get_traits().supports_scaled_encoding is True
        assert seal.get_traits().supports_sec_key_seed is True
        assert mockup.get_traits().is_debug_empty is False
