import gc
import os
import stat
import weakref

import numpy as np
import pytest

import _pyvostrinelite_cppwrappers as vm

from conftest import RecordingHandler
from tile_contexts import MOCKUP, SEAL, mockup_requirement

VALUES = [1.5, -2.0, 3.25]


@pytest.fixture(scope="module")
def seal():
    # 35 fractional bits keep the decryption error far below the tolerance of the round trips; the 25 of
    # seal_requirement() exceed 1e-3 now and then.
    return vm.HeContext.create(SEAL, vm.HeConfigRequirement(4096, 1, 35, 10))


@pytest.fixture
def mockup():
    return vm.HeContext.create(MOCKUP, mockup_requirement())


@pytest.fixture(params=["mockup", "seal"])
def context(request):
    return request.getfixturevalue(request.param)


def decrypt(he, tile):
    return vm.Encoder(he).decrypt_decode_double(tile)[:len(VALUES)]


def unsupported_public_functions():
    pf = vm.PublicFunctions()
    pf.rotate = vm.RotationSetType.CUSTOM_ROTATIONS
    pf.set_rotation_steps([5])
    return pf


class TestBuffers:
    def test_round_trip_with_the_secret_key(self, context):
        loaded = context.clone()
        loaded.load_from_buffer(buf=context.save_to_buffer())
        assert type(loaded) is type(context)
        assert loaded.slot_count() == context.slot_count()
        assert loaded.get_top_chain_index() == context.get_top_chain_index()
        assert loaded.get_context_id() == context.get_context_id()
        assert not loaded.has_secret_key()

        tile = vm.Encoder(context).encode_encrypt(VALUES)
        loaded.load_secret_key(context.save_secret_key())
        assert loaded.has_secret_key()
        assert np.allclose(decrypt(loaded, tile), VALUES, atol=1e-3)

    def test_module_loader_picks_the_backend(self, context):
        loaded = vm.load_he_context(context.save_to_buffer())
        assert type(loaded) is type(context)
        assert loaded.get_context_id() == context.get_context_id()

    def test_initialised_context_refuses_a_load(self, mockup):
        before = mockup.get_context_id()
        with pytest.raises(RuntimeError, match="^HE context has already been initialized$"):
            mockup.load_from_buffer(mockup.save_to_buffer())
        assert mockup.get_context_id() == before

    def test_truncated_buffer_leaves_the_context_unloaded(self, seal):
        data = seal.save_to_buffer()
        he = vm.SealCkksContext()
        with pytest.raises(RuntimeError):
            he.load_from_buffer(data[:len(data) // 2])
        # Still uninitialised: the whole buffer loads afterwards.
        he.load_from_buffer(data)
        assert he.get_context_id() == seal.get_context_id()

    @pytest.mark.parametrize("buf, error", [
        (bytearray(b"NTSV"), RuntimeError), (memoryview(b"NTSV"), RuntimeError),
        ("NTSV", TypeError), (None, TypeError),
    ])
    def test_only_bytes_like_objects_are_accepted(self, mockup, buf, error):
        with pytest.raises(error):
            vm.MockupContext().load_from_buffer(buf)
        with pytest.raises(error):
            vm.load_he_context(buf)
        with pytest.raises(error):
            vm.load_ctile(mockup, buf)

    @pytest.mark.parametrize("data", [b"", b"This is a sentence, not a saved context.", b"NTSV"])
    def test_load_he_context_of_foreign_bytes(self, data):
        with pytest.raises(RuntimeError):
            vm.load_he_context(data)

    def test_selected_public_functions(self, seal):
        none = vm.PublicFunctions()
        none.clear()
        none.encrypt = True
        small = seal.save_to_buffer(public_functions=none)
        assert len(small) < len(seal.save_to_buffer())
        loaded = vm.load_he_context(small)
        assert loaded.get_public_functions().relinearize is False

    def test_unsupported_public_functions_are_refused(self, mockup):
        with pytest.raises(ValueError):
            mockup.save_to_buffer(unsupported_public_functions())

    def test_secret_key_errors(self, context):
        loaded = vm.load_he_context(context.save_to_buffer())
        with pytest.raises(RuntimeError):
            loaded.save_secret_key()
        with pytest.raises(RuntimeError):
            context.load_secret_key(context.save_secret_key())
        with pytest.raises(TypeError):
            loaded.load_secret_key(context.save_secret_key().decode("latin-1"))

    def test_seed_only_secret_key(self, seal, mockup):
        loaded = vm.load_he_context(seal.save_to_buffer())
        loaded.load_secret_key(seal.save_secret_key(seed_only=True), seed_only=True)
        tile = vm.Encoder(seal).encode_encrypt(VALUES)
        assert np.allclose(decrypt(loaded, tile), VALUES, atol=1e-3)
        with pytest.raises(RuntimeError) as caught:
            mockup.save_secret_key(True)
        assert str(caught.value) == "this HeContext does not support secret key I/O using seeds"

    def test_secret_key_is_not_in_the_context(self, seal):
        key = seal.save_secret_key()
        assert key[-64:] not in seal.save_to_buffer()


class TestFiles:
    def test_round_trip(self, context, tmp_path):
        path = str(tmp_path / "context.bin")
        written = context.save_to_file(file_name=path)
        assert written == os.path.getsize(path)
        fresh = context.clone()
        assert fresh.load_from_file(path) == written
        assert fresh.get_context_id() == context.get_context_id()
        loaded = vm.load_he_context_from_file(file_name=path)
        assert type(loaded) is type(context)

    def test_secret_key_file(self, seal, tmp_path):
        path = str(tmp_path / "secret.bin")
        seal.save_secret_key_to_file(path)
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        loaded = vm.load_he_context(seal.save_to_buffer())
        loaded.load_secret_key_from_file(file_name=path)
        tile = vm.Encoder(seal).encode_encrypt(VALUES)
        assert np.allclose(decrypt(loaded, tile), VALUES, atol=1e-3)

    def test_public_functions_keyword(self, mockup, tmp_path):
        path = str(tmp_path / "context.bin")
        assert mockup.save_to_file(path, public_fuctions=vm.PublicFunctions()) > 0
        with pytest.raises(TypeError):
            mockup.save_to_file(path, public_functions=vm.PublicFunctions())

    def test_refused_save_keeps_the_file(self, mockup, tmp_path):
        path = tmp_path / "context.bin"
        path.write_bytes(b"previous content")
        with pytest.raises(ValueError):
            mockup.save_to_file(str(path), unsupported_public_functions())
        assert path.read_bytes() == b"previous content"
        assert os.listdir(tmp_path) == ["context.bin"]

    @pytest.mark.parametrize("load", [
        lambda path: vm.load_he_context_from_file(path),
        lambda path: vm.MockupContext().load_from_file(path),
        lambda path: vm.load_ctile_from_file(vm.MockupContext(), path),
    ])
    def test_missing_file(self, tmp_path, load):
        path = str(tmp_path / "missing.bin")
        with pytest.raises(RuntimeError) as caught:
            load(path)
        assert str(caught.value) == "Failed to open file " + path + ": No such file or directory"

    def test_ctile_file(self, mockup, tmp_path):
        path = str(tmp_path / "tile.bin")
        vm.Encoder(mockup).encode_encrypt(VALUES).save_to_file(path)
        tile = vm.load_ctile_from_file(context=mockup, file_name=path)
        assert type(tile) is vm.CTile
        assert np.allclose(decrypt(mockup, tile), VALUES)


class TestCTileLoader:
    def test_round_trip(self, context):
        data = vm.Encoder(context).encode_encrypt(VALUES).save_to_buffer()
        tile = vm.load_ctile(context=context, buf=data)
        assert type(tile) is vm.CTile
        assert np.allclose(decrypt(context, tile), VALUES, atol=1e-3)

    def test_other_class_is_refused(self, mockup):
        data = vm.Encoder(mockup).encode(VALUES).save_to_buffer()
        with pytest.raises(RuntimeError) as caught:
            vm.load_ctile(mockup, data)
        assert str(caught.value) == (
            "Expected input to contain an object of type CTile. Instead found PTile")

    def test_context_argument(self, mockup):
        data = vm.Encoder(mockup).encode_encrypt(VALUES).save_to_buffer()
        with pytest.raises(TypeError):
            vm.load_ctile(None, data)

    def test_tile_keeps_its_context_alive(self, mockup):
        data = vm.Encoder(mockup).encode_encrypt(VALUES).save_to_buffer()
        loaded = vm.load_he_context(mockup.save_to_buffer())
        loaded.load_secret_key(mockup.save_secret_key())
        alive = weakref.ref(loaded)
        tile = vm.load_ctile(loaded, data)
        del loaded
        gc.collect()
        assert alive() is not None
        assert np.allclose(decrypt(alive(), tile), VALUES)


class TestStorageLoad:
    def test_python_backed_storage(self, context):
        handler = RecordingHandler()
        storage = vm.PythonBackedStorage(handler)
        tile = vm.Encoder(context).encode_encrypt(VALUES)
        storage.save(tile, "tile")
        assert handler.buffers["tile"] == tile.save_to_buffer()
        handler.calls.clear()
        loaded = storage.load(context, "tile")
        assert handler.calls == [("read", "tile")]
        assert type(loaded) is vm.CTile
        assert np.allclose(decrypt(context, loaded), VALUES, atol=1e-3)

    def test_file_storage(self, mockup, tmp_path):
        storage = vm.FileStorage(str(tmp_path))
        storage.save(vm.Encoder(mockup).encode(VALUES), "plain")
        loaded = storage.load(mockup, "plain")
        assert type(loaded) is vm.PTile

    def test_positional_arguments_only(self, mockup):
        storage = vm.PythonBackedStorage(RecordingHandler())
        with pytest.raises(TypeError):
            storage.load(context=mockup, name="tile")
        with pytest.raises(TypeError):
            storage.load(None, "tile")

    def test_missing_buffer(self, mockup):
        storage = vm.PythonBackedStorage(RecordingHandler())
        with pytest.raises(KeyError):
            storage.load(mockup, "nothing")

    def test_loaded_object_keeps_its_context_alive(self, mockup):
        handler = RecordingHandler()
        storage = vm.PythonBackedStorage(handler)
        storage.save(vm.Encoder(mockup).encode_encrypt(VALUES), "tile")
        loaded = vm.load_he_context(mockup.save_to_buffer())
        loaded.load_secret_key(mockup.save_secret_key())
        alive = weakref.ref(loaded)
        tile = storage.load(loaded, "tile")
        del loaded
        gc.collect()
        assert alive() is not None
        assert np.allclose(decrypt(alive(), tile), VALUES)
