import gc

import numpy as np
import pytest

import _pyvostrinelite_cppwrappers as vm


class TestPublicFunctionsEnumerations:
    @pytest.mark.parametrize("enum, name, value", [
        (vm.RotationSetType, "NO_ROTATIONS", 0),
        (vm.RotationSetType, "DEFAULT_ROTATIONS", 1),
        (vm.RotationSetType, "CUSTOM_ROTATIONS", 2),
        (vm.ConjugationSupport, "FALSE", 0),
        (vm.ConjugationSupport, "DEFAULT", 1),
        (vm.ConjugationSupport, "TRUE", 2),
    ])
    def test_values(self, enum, name, value):
        member = getattr(enum, name)
        assert member == value and int(member) == value and member.value == value
        assert enum(value) == member
        # Not exported into the module namespace.
        assert not hasattr(vm, name)

    @pytest.mark.parametrize("enum", [vm.RotationSetType, vm.ConjugationSupport])
    @pytest.mark.parametrize("value", [-1, 1.0, "DEFAULT"])
    def test_construction_refuses(self, enum, value):
        with pytest.raises(TypeError):
            enum(value)


class TestPublicFunctions:
    def test_defaults(self):
        pf = vm.PublicFunctions()
        assert pf.encrypt is True and pf.relinearize is True
        assert pf.rotate == vm.RotationSetType.DEFAULT_ROTATIONS
        assert pf.conjugate == vm.ConjugationSupport.DEFAULT
        steps = pf.get_rotation_steps()
        assert steps.dtype == np.int32 and steps.shape == (0,)

    def test_clear(self):
        pf = vm.PublicFunctions()
        pf.set_rotation_steps([1, 2])
        pf.clear()
        assert (pf.encrypt, pf.relinearize) == (False, False)
        assert pf.rotate == vm.RotationSetType.NO_ROTATIONS
        assert pf.conjugate == vm.ConjugationSupport.FALSE
        assert pf.get_rotation_steps().size == 0

    @pytest.mark.parametrize("steps, expected", [
        ([1, 2, -4], [1, 2, -4]),
        (np.array([[1, 2], [3, 4]]), [1, 2, 3, 4]),
        (np.array([[1, 3], [2, 4]], order="F"), [1, 3, 2, 4]),
        (7, [7]),
        ([], []),
        ([1.9, -2.7], [1, -2]),
        (np.array([5, 6], dtype=np.int64), [5, 6]),
        ([2**31 - 1, -2**31], [2**31 - 1, -2**31]),
    ])
    def test_rotation_steps(self, steps, expected):
        pf = vm.PublicFunctions()
        pf.set_rotation_steps(rotation_steps=steps)
        got = pf.get_rotation_steps()
        assert got.dtype == np.int32 and got.ndim == 1
        assert got.tolist() == expected

    @pytest.mark.parametrize("steps", [
        [2**31], [-2**31 - 1], [2**32 + 1], [1, 2**40], np.array([2**33]),
        [float(2**31)], [float("inf")], [float("nan")], [2**70],
    ])
    def test_rotation_steps_outside_32_bits_are_refused(self, steps):
        pf = vm.PublicFunctions()
        pf.set_rotation_steps([3])
        with pytest.raises(ValueError, match="outside the range of a 32-bit"):
            pf.set_rotation_steps(steps)
        assert pf.get_rotation_steps().tolist() == [3]

    @pytest.mark.parametrize("steps", [None, "12", ["a"], [object()]])
    def test_rotation_steps_of_the_wrong_type(self, steps):
        with pytest.raises(TypeError):
            vm.PublicFunctions().set_rotation_steps(steps)

    def test_steps_are_copied_both_ways(self):
        pf = vm.PublicFunctions()
        source = np.array([1, 2], dtype=np.int32)
        pf.set_rotation_steps(source)
        source[0] = 9
        out = pf.get_rotation_steps()
        out[1] = 9
        assert pf.get_rotation_steps().tolist() == [1, 2]

    def test_steps_with_default_rotations_are_kept(self):
        pf = vm.PublicFunctions()
        pf.set_rotation_steps([1])
        assert pf.rotate == vm.RotationSetType.DEFAULT_ROTATIONS
        assert pf.get_rotation_steps().tolist() == [1]

    @pytest.mark.parametrize("field, value", [
        ("rotate", 2), ("rotate", vm.ConjugationSupport.TRUE),
        ("conjugate", 2), ("conjugate", vm.RotationSetType.CUSTOM_ROTATIONS),
        ("encrypt", "yes"),
    ])
    def test_field_types(self, field, value):
        with pytest.raises(TypeError):
            setattr(vm.PublicFunctions(), field, value)

    def test_enumeration_read_refers_to_the_field(self):
        pf = vm.PublicFunctions()
        rotate = pf.rotate
        pf.rotate = vm.RotationSetType.CUSTOM_ROTATIONS
        assert rotate == vm.RotationSetType.CUSTOM_ROTATIONS
        del pf
        gc.collect()
        assert rotate == vm.RotationSetType.CUSTOM_ROTATIONS

    def test_binary_round_trip(self):
        pf = vm.PublicFunctions()
        pf.rotate = vm.RotationSetType.CUSTOM_ROTATIONS
        pf.conjugate = vm.ConjugationSupport.TRUE
        pf.relinearize = False
        pf.set_rotation_steps([1, -3])
        copy = vm.PublicFunctions()
        copy.load_from_buffer(pf.save_to_buffer())
        assert copy.rotate == vm.RotationSetType.CUSTOM_ROTATIONS
        assert copy.conjugate == vm.ConjugationSupport.TRUE
        assert copy.relinearize is False
        assert copy.get_rotation_steps().tolist() == [1, -3]

    def test_is_saveable_basic(self):
        assert isinstance(vm.PublicFunctions(), vm.SaveableBasic)


class TestBootstrapConfig:
    FIELDS = ["support_complex_data", "duplicate_real_input", "target_chain_index",
              "verbose", "store_enc_matrices", "load_enc_matrices"]

    def test_defaults(self):
        bc = vm.BootstrapConfig()
        assert [getattr(bc, name) for name in self.FIELDS] == [
            False, False, -1, vm.VERBOSITY_NONE, True, True]

    @pytest.mark.parametrize("field, value, expected", [
        ("target_chain_index", -5, -5),
        ("store_enc_matrices", None, False),
        ("support_complex_data", 2, True),
        ("duplicate_real_input", np.bool_(True), True),
        ("verbose", vm.VERBOSITY_DETAILED, vm.VERBOSITY_DETAILED),
    ])
    def test_assignment(self, field, value, expected):
        bc = vm.BootstrapConfig()
        setattr(bc, field, value)
        assert getattr(bc, field) == expected

    @pytest.mark.parametrize("field, value", [
        ("target_chain_index", 2**31),
        ("target_chain_index", 3.0),
        ("load_enc_matrices", "true"),
        ("verbose", 2),
    ])
    def test_refused_assignment_keeps_the_field(self, field, value):
        bc = vm.BootstrapConfig()
        before = getattr(bc, field)
        with pytest.raises(TypeError):
            setattr(bc, field, value)
        assert getattr(bc, field) == before

    def test_verbose_read_refers_to_the_field(self):
        bc = vm.BootstrapConfig()
        verbose = bc.verbose
        bc.verbose = vm.VERBOSITY_LOW
        assert verbose == vm.VERBOSITY_LOW

    def test_plain_record(self):
        bc = vm.BootstrapConfig()
        assert not isinstance(bc, vm.Printable)
        assert not hasattr(bc, "save_to_buffer") and not hasattr(bc, "to_string")


class TestHeConfigRequirement:
    def test_constructor(self):
        req = vm.HeConfigRequirement(16384, 5, 40, 20)
        assert (req.num_slots, req.multiplication_depth, req.fractional_part_precision,
                req.integer_part_precision, req.security_level) == (16384, 5, 40, 20, 128)
        assert req.bootstrappable is False and req.automatic_bootstrapping is False
        by_keywords = vm.HeConfigRequirement(integer_part_precision=20, num_slots=16384,
                                             fractional_part_precision=40,
                                             multiplication_depth=5)
        assert repr(by_keywords) == repr(req)

    @pytest.mark.parametrize("level", [192, 256])
    def test_higher_security_levels(self, level):
        assert vm.HeConfigRequirement(16384, 5, 40, 20, level).security_level == level

    def test_security_below_128_is_refused(self):
        with pytest.raises(RuntimeError) as caught:
            vm.HeConfigRequirement(16384, 5, 40, 20, 127)
        assert str(caught.value).endswith("securityLevel >= 128")

    def test_insecure(self):
        for req in (vm.HeConfigRequirement.insecure(1024, 2),
                    vm.HeConfigRequirement(16, 1, 1, 1).insecure(1024, 2)):
            assert type(req) is vm.HeConfigRequirement
            assert (req.num_slots, req.multiplication_depth) == (1024, 2)
            assert req.security_level == 0
            assert req.fractional_part_precision == -1 and req.integer_part_precision == -1

    @pytest.mark.parametrize("call", [
        lambda: vm.HeConfigRequirement(),
        lambda: vm.HeConfigRequirement(1024.0, 2, 40, 20),
        lambda: vm.HeConfigRequirement(2**31, 2, 40, 20),
        lambda: vm.HeConfigRequirement.insecure(1024, 2.5),
        lambda: vm.HeConfigRequirement.insecure("1024", 2),
    ])
    def test_arguments_of_the_wrong_type(self, call):
        with pytest.raises(TypeError):
            call()

    @pytest.mark.parametrize("field, value", [
        ("num_slots", 0), ("multiplication_depth", -3), ("fractional_part_precision", 7),
        ("integer_part_precision", 9), ("security_level", 0), ("bootstrappable", True),
        ("automatic_bootstrapping", True),
    ])
    def test_fields_store_without_checks(self, field, value):
        req = vm.HeConfigRequirement(1024, 2, 40, 20)
        setattr(req, field, value)
        assert getattr(req, field) == value

    def test_public_functions_is_a_reference(self):
        req = vm.HeConfigRequirement.insecure(1024, 2)
        pf = req.public_functions
        assert req.public_functions is pf
        pf.conjugate = vm.ConjugationSupport.TRUE
        assert req.public_functions.conjugate == vm.ConjugationSupport.TRUE
        del req
        gc.collect()
        assert pf.conjugate == vm.ConjugationSupport.TRUE
        assert pf.get_rotation_steps().size == 0

    def test_public_functions_assignment_copies(self):
        req = vm.HeConfigRequirement.insecure(1024, 2)
        other = vm.PublicFunctions()
        other.clear()
        req.public_functions = other
        other.encrypt = True
        assert req.public_functions.encrypt is False
        with pytest.raises(TypeError):
            req.public_functions = None

    def test_printed_form(self):
        req = vm.HeConfigRequirement(16384, 5, 40, 20, 192)
        lines = repr(req).splitlines()
        assert lines[:6] == [
            "He configuration requirement:",
            "Security level: 192",
            "Integer part precision: 20",
            "Fractional part precision: 40",
            "Number of slots: 16384",
            "Multiplication depth: 5",
        ]
        assert "Multi-Party" not in repr(req)
        assert req.to_string(vm.VERBOSITY_REGULAR) == repr(req) == str(req)

    def test_without_multi_party_config(self):
        req = vm.HeConfigRequirement.insecure(1024, 2)
        with pytest.raises(RuntimeError) as caught:
            req.get_multi_party_config()
        assert str(caught.value) == (
            "This HeConfigRequirement does not have multi-party configuration.")
        with pytest.raises(TypeError):
            req.set_multi_party_config(None)

    def test_multi_party_config_is_copied(self):
        req = vm.HeConfigRequirement.insecure(1024, 2)
        config = vm.MultiPartyConfig()
        config.participant_id = 2
        config.key_owners_ids = [1, 2]
        config.aggregator_id = 3
        req.set_multi_party_config(config)
        config.participant_id = 5
        got = req.get_multi_party_config()
        assert got is not config
        fields = ("participant_id", "key_owners_ids", "initiator_id", "aggregator_id")
        assert [getattr(got, f) for f in fields] == [2, [1, 2], 0, 3]
        assert "Multi-Party: True" in repr(req)
