import gc

import numpy as np
import pytest

import _pyvostrinelite_cppwrappers as vm
from tile_contexts import MOCKUP, SEAL, mockup_requirement, seal_requirement


@pytest.fixture
def mockup():
    return vm.HeContext.create(MOCKUP, mockup_requirement())


@pytest.fixture(scope="module")
def seal():
    return vm.HeContext.create(SEAL, seal_requirement())


class TestCreation:
    @pytest.mark.parametrize("cls", [vm.HeContext, vm.TrackingContext])
    def test_abstract_classes_have_no_constructor(self, cls):
        with pytest.raises(TypeError, match="No constructor defined!$"):
            cls()

    @pytest.mark.parametrize("name, registered", [
        (SEAL, True), (MOCKUP, True), ("SEAL", False), ("seal_ckks", False), ("", False),
        ("Empty_Empty", False),
    ])
    def test_is_registered_context(self, name, registered):
        assert vm.HeContext.is_registered_context(name) is registered
        assert vm.HeContext.is_registered_context(context_name=name) is registered

    @pytest.mark.parametrize("name, requirement, cls", [
        (SEAL, seal_requirement, vm.SealCkksContext),
        (MOCKUP, mockup_requirement, vm.MockupContext),
    ])
    def test_create_with_a_requirement(self, name, requirement, cls):
        he = vm.HeContext.create(context_name=name, req=requirement())
        assert type(he) is cls
        assert he.has_secret_key()
        assert he.slot_count() == requirement().num_slots
        assert he.get_library_name() + "_" + he.get_scheme_name() == name

    @pytest.mark.parametrize("names", [["Nothing", MOCKUP, SEAL], ("Nothing", MOCKUP)])
    def test_create_from_a_list(self, names):
        he = vm.HeContext.create(names)
        assert type(he) is vm.MockupContext
        assert "not initialized" in he.print_signature()
        he.init(mockup_requirement())
        assert he.slot_count() == 16

    def test_create_from_a_list_by_keyword(self):
        he = vm.HeContext.create(prioritized_context_names=[SEAL])
        assert type(he) is vm.SealCkksContext

    def test_create_through_an_instance(self, mockup):
        assert type(mockup.create([SEAL])) is vm.SealCkksContext

    @pytest.mark.parametrize("call, error, message", [
        (lambda: vm.HeContext.create([]), ValueError, "No suitable HE context found"),
        (lambda: vm.HeContext.create(["A", "B"]), ValueError, "No suitable HE context found"),
        (lambda: vm.HeContext.create("Nothing", mockup_requirement()), RuntimeError,
         "No registered HE context under the name Nothing"),
    ])
    def test_create_errors(self, call, error, message):
        with pytest.raises(error) as caught:
            call()
        assert str(caught.value) == message

    @pytest.mark.parametrize("args", [(MOCKUP,), (MOCKUP, None), (b"Mockup_Mockup",),
                                      (None,), (MOCKUP, vm.PublicFunctions())])
    def test_create_argument_types(self, args):
        with pytest.raises(TypeError):
            vm.HeContext.create(*args)

    def test_clone(self, seal):
        copy = seal.clone()
        assert type(copy) is vm.SealCkksContext and copy is not seal
        assert not copy.has_secret_key()
        copy.init(seal_requirement())
        assert copy.get_context_id() != seal.get_context_id()

    def test_class_tree(self, mockup, seal):
        assert isinstance(mockup, vm.TrackingContext) and isinstance(mockup, vm.HeContext)
        assert isinstance(seal, vm.HeContext) and not isinstance(seal, vm.TrackingContext)
        assert issubclass(vm.HeContext, vm.Printable)
        assert issubclass(vm.DebugContext, vm.HeContext)


class TestInitialisation:
    @pytest.mark.parametrize("cls, requirement, message", [
        (vm.MockupContext, lambda: vm.HeConfigRequirement(16, 2, 40, 10),
         "Given configuration requirement is not feasible"),
        (vm.SealCkksContext, lambda: vm.HeConfigRequirement(1024, 1, 20, 10),
         "Given configuration requirement is not feasible"),
        (vm.SealCkksContext, lambda: vm.HeConfigRequirement(2048, 1, 25, 10, 512),
         "Security level above 256 not supported"),
    ])
    def test_infeasible(self, cls, requirement, message):
        he = cls()
        with pytest.raises(RuntimeError) as caught:
            he.init(req=requirement())
        assert str(caught.value) == message
        assert not he.has_secret_key()

    @pytest.mark.parametrize("cls, requirement", [
        (vm.MockupContext, mockup_requirement),
        (vm.SealCkksContext, seal_requirement),
    ])
    def test_second_initialisation(self, cls, requirement):
        he = cls()
        he.init(requirement())
        before = he.get_context_id()
        with pytest.raises(RuntimeError, match="^HE context has already been initialized$"):
            he.init(requirement())
        assert he.get_context_id() == before

    @pytest.mark.parametrize("cls", [vm.MockupContext, vm.SealCkksContext])
    def test_init_argument_types(self, cls):
        for bad in (None, vm.PublicFunctions(), 16):
            with pytest.raises(TypeError):
                cls().init(bad)

    def test_inconsistent_public_functions(self):
        req = mockup_requirement()
        req.public_functions.set_rotation_steps([1])
        with pytest.raises(ValueError, match="rotationSteps"):
            vm.MockupContext().init(req)

    def test_custom_rotations(self):
        req = mockup_requirement()
        req.public_functions.rotate = vm.RotationSetType.CUSTOM_ROTATIONS
        req.public_functions.set_rotation_steps([1, -2])
        he = vm.HeContext.create(MOCKUP, req)
        steps = he.get_public_functions().get_rotation_steps()
        assert sorted(steps.tolist()) == [-2, 1]

    @pytest.mark.parametrize("steps, refused", [
        ([16], 16), ([1, -16], -16), ([2**31 - 1], 2**31 - 1),
    ])
    def test_rotation_steps_beyond_the_slot_count(self, steps, refused):
        req = mockup_requirement()
        req.public_functions.rotate = vm.RotationSetType.CUSTOM_ROTATIONS
        req.public_functions.set_rotation_steps(steps)
        he = vm.MockupContext()
        with pytest.raises(ValueError, match=f"^rotation step {refused} is out of range for 16 slots"):
            he.init(req)
        he.init(mockup_requirement())  # the refused init left it uninitialised

    def test_repeated_rotation_steps_are_kept_as_given(self):
        req = mockup_requirement()
        req.public_functions.rotate = vm.RotationSetType.CUSTOM_ROTATIONS
        req.public_functions.set_rotation_steps([3, 3, -13])
        he = vm.HeContext.create(MOCKUP, req)
        assert he.get_public_functions().get_rotation_steps().tolist() == [3, 3, -13]


class TestQueries:
    def test_mockup(self, mockup):
        assert mockup.get_security_level() == 0
        assert mockup.get_top_chain_index() == 2
        assert mockup.get_signature() == "Mockup_DEG32_D2"
        assert mockup.get_library_name() == vm.MOCKUP_LIBRARY_NAME
        assert mockup.get_scheme_name() == vm.MOCKUP_SCHEME_NAME

    def test_seal(self, seal):
        assert seal.get_security_level() == 128
        assert seal.slot_count() == 2048
        assert seal.get_library_name() == vm.SEAL_LIBRARY_NAME
        assert seal.get_scheme_name() == vm.CKKS_SCHEME_NAME

    def test_print_signature_returns_without_printing(self, seal, capfd):
        text = seal.print_signature()
        assert isinstance(text, str) and "SEAL CKKS context" in text
        assert capfd.readouterr().out == ""

    def test_repr(self, mockup):
        assert repr(mockup) == mockup.to_string() and repr(mockup) != ""

    def test_modulus_chain(self, seal):
        chain = seal.get_modulus_chain()
        assert chain.dtype == np.uint64 and chain.ndim == 1
        assert len(chain) == seal.get_top_chain_index() + 1
        assert all(int(prime) % 2 == 1 for prime in chain)
        chain[0] = 0
        assert seal.get_modulus_chain()[0] != 0

    def test_context_ids_differ(self):
        ids = {vm.HeContext.create(MOCKUP, mockup_requirement()).get_context_id()
               for _ in range(5)}
        assert len(ids) == 5

    def test_records_are_copies(self, mockup):
        mockup.get_traits().supports_gpu = True
        assert mockup.get_traits().supports_gpu is False
        mockup.get_public_functions().encrypt = False
        assert mockup.get_public_functions().encrypt is True
        mockup.get_he_config_requirement().num_slots = 4
        assert mockup.get_he_config_requirement().num_slots == 16

    def test_actual_requirement(self, seal):
        req = seal.get_he_config_requirement()
        assert type(req) is vm.HeConfigRequirement
        assert req.num_slots == 2048 and req.multiplication_depth == 1
        assert repr(req).startswith("He configuration requirement:\n")

    def test_public_functions_supported(self, mockup):
        assert mockup.public_functions_supported(vm.PublicFunctions())
        with pytest.raises(TypeError):
            mockup.public_functions_supported(None)


class TestSettings:
    def test_default_device(self, mockup):
        device = mockup.get_default_device()
        assert device == (vm.DEVICE_CPU, 0) and type(device[0]) is vm.DeviceType
        mockup.set_default_device(vm.DEVICE_GPU, device_id=2)
        assert mockup.get_default_device() == (vm.DEVICE_GPU, 2)
        mockup.set_default_device(vm.DEVICE_CPU, hybrid_utilization=True)
        assert mockup.get_hybrid_device_utilization() is True
        mockup.set_default_device(type=vm.DEVICE_CPU)
        assert mockup.get_default_device() == (vm.DEVICE_CPU, 0)
        assert mockup.get_hybrid_device_utilization() is False

    def test_refused_device_leaves_the_device(self, mockup):
        mockup.set_default_device(vm.DEVICE_GPU, 2)
        with pytest.raises(RuntimeError, match="only for DEVICE_CPU"):
            mockup.set_default_device(vm.DEVICE_GPU, 3, True)
        assert mockup.get_default_device() == (vm.DEVICE_GPU, 2)
        assert mockup.get_hybrid_device_utilization() is False

    @pytest.mark.parametrize("args", [(0,), (None,), (vm.DEVICE_CPU, 1.5)])
    def test_device_argument_types(self, mockup, args):
        with pytest.raises(TypeError):
            mockup.set_default_device(*args)

    def test_num_devices(self, seal):
        assert seal.get_num_devices_of_type(type=vm.DEVICE_CPU) >= 1

    def test_default_scale(self, mockup):
        mockup.set_default_scale(v=2.0**20)
        assert mockup.get_default_scale() == 2.0**20

    def test_automatic_bootstrapping(self):
        for he in (vm.MockupContext(), vm.HeContext.create(MOCKUP, mockup_requirement())):
            he.set_automatic_bootstrapping(False)
            with pytest.raises(RuntimeError) as caught:
                he.set_automatic_bootstrapping(True)
            assert str(caught.value) == "This HeContext does not support bootstrapping."
            assert he.get_automatic_bootstrapping() is False


class TestSealCkksContext:
    def test_accurate_scaling_switch(self):
        he = vm.SealCkksContext()
        assert he.get_use_accurate_scaling() is True
        he.set_use_accurate_scaling(use_accurate_scaling=False)
        assert he.get_use_accurate_scaling() is False
        he.init(seal_requirement())
        with pytest.raises(RuntimeError, match="^This context is already initialized$"):
            he.set_use_accurate_scaling(True)
        with pytest.raises(RuntimeError, match="^Accurate scaling is not enabled$"):
            he.get_accurate_scale(0)

    def test_accurate_scale_before_init(self):
        with pytest.raises(RuntimeError, match="^This context has not been initialized$"):
            vm.SealCkksContext().get_accurate_scale(chain_index=0)

    def test_accurate_scales(self, seal):
        top = seal.get_top_chain_index()
        for index in range(top + 1):
            assert isinstance(seal.get_accurate_scale(index), float)
        for index in (-1, top + 1):
            with pytest.raises(RuntimeError):
                seal.get_accurate_scale(index)


class TestTrackingContext:
    HINT = ("Performance tracking is disabled.\n"
            "Call startOperationCountTrack() (Python: start_operation_count_track()) "
            "to enable tracking.\n")

    def test_tracking(self):
        he = vm.MockupContext()
        assert he.get_stats_and_clear() == self.HINT
        with pytest.raises(RuntimeError, match="^HE context has not been initialized yet$"):
            he.start_operation_count_track()
        he.init(mockup_requirement())
        he.start_operation_count_track()
        report = he.get_stats_and_clear()
        assert report != self.HINT and report == he.get_stats_and_clear()


class TestDebugContext:
    def test_threshold(self):
        he = vm.DebugContext(vm.MockupContext(), vm.MockupContext())
        assert he.diff_threshold == 1e-05
        he.diff_threshold = 0.5
        assert he.diff_threshold == 0.5
        assert vm.DebugContext(vm.MockupContext(), vm.MockupContext(),
                               diff_threshold=0.25).diff_threshold == 0.25

    def test_mixed_initialisation_is_refused(self, mockup):
        with pytest.raises(RuntimeError):
            vm.DebugContext(mockup, vm.MockupContext())

    def test_two_initialised_contexts(self, mockup):
        other = vm.HeContext.create(MOCKUP, mockup_requirement())
        he = vm.DebugContext(he1=mockup, he2=other)
        with pytest.raises(RuntimeError, match="^HE context has already been initialized$"):
            he.init(mockup_requirement())
        assert he.slot_count() == 16

    def test_init_initialises_both(self):
        he1, he2 = vm.MockupContext(), vm.MockupContext()
        he = vm.DebugContext(he1, he2)
        he.init(mockup_requirement())
        assert he1.has_secret_key() and he2.has_secret_key()

    def test_keeps_its_contexts_alive(self):
        he = vm.DebugContext(vm.MockupContext(), vm.MockupContext())
        gc.collect()
        he.init(mockup_requirement())
        assert he.slot_count() == 16
        assert he.get_library_name() == "DEBUG:Mockup:Mockup"
        assert he.print_signature() != ""

    def test_clone_is_refused(self):
        he = vm.DebugContext(vm.MockupContext(), vm.MockupContext())
        with pytest.raises(RuntimeError, match="^clone not implemented for this context$"):
            he.clone()

    @pytest.mark.parametrize("args", [(None, None), ("a", "b"), (vm.MockupContext(),)])
    def test_argument_types(self, args):
        with pytest.raises(TypeError):
            vm.DebugContext(*args)
