import os
import pathlib
import struct

import pytest

import _pyvostrinelite_cppwrappers as vm
import _vostrine_test_fixtures as fx

from conftest import make_record

CANNOT_SAVE = ("Cannot save an object that is attached to a Storage object. "
               "Flush to storage instead.")
CANNOT_LOAD = ("Cannot load an object that is attached to a Storage object. "
               "Loading will be done automatically.")


def test_saveable_basic_round_trip_has_no_header():
    source = fx.BasicRecord()
    source.value = -3
    source.text = "abc"
    data = source.save_to_buffer()
    assert type(data) is bytes
    assert data[:4] == struct.pack("<i", -3)
    target = fx.BasicRecord()
    assert target.load_from_buffer(buf=data) is None
    assert (target.value, target.text) == (-3, "abc")


def test_saveable_round_trip_through_bytes():
    data = make_record(text="x\0y").save_to_buffer()
    assert data.startswith(b"NTSV")
    target = fx.Record()
    target.load_from_buffer(data + b"trailing bytes")
    assert (target.value, target.text) == (5, "x\0y")
    assert target.is_populated()
    assert target.get_class_name() == "TestRecord"


@pytest.mark.parametrize("buffer_type", [bytearray, memoryview])
def test_load_from_buffer_takes_bytes_like_objects(buffer_type):
    target = fx.Record()
    target.load_from_buffer(buffer_type(make_record(text="bytes-like").save_to_buffer()))
    assert (target.value, target.text) == (5, "bytes-like")


@pytest.mark.parametrize("buffer_type", [str, list])
def test_load_from_buffer_refuses_other_types(buffer_type):
    data = make_record().save_to_buffer()
    argument = data.decode("latin-1") if buffer_type is str else buffer_type(data)
    with pytest.raises(TypeError):
        fx.Record().load_from_buffer(argument)


def test_truncated_buffers_fail_at_every_length():
    data = make_record(text="some text").save_to_buffer()
    for length in range(len(data)):
        with pytest.raises(RuntimeError):
            fx.Record().load_from_buffer(data[:length])


@pytest.mark.parametrize("target, message", [
    (fx.Record(class_name="OtherRecord"), "loading failed due to a mismatching class name field"),
    (fx.Record(context_id=8), "loading failed due to mismatching contexts."),
])
def test_load_verifies_the_header(target, message):
    with pytest.raises(RuntimeError, match=message):
        target.load_from_buffer(make_record().save_to_buffer())


def test_load_refuses_bytes_that_are_not_a_saved_object():
    with pytest.raises(RuntimeError, match="Input file is corrupt, or not an Vostrine file."):
        fx.Record().load_from_buffer(b"This is a sentence and no saved object at all.")


def test_file_round_trip_counts_bytes(tmp_path):
    source = make_record(value=11, text="file")
    file_name = str(tmp_path / "record.bin")
    written = source.save_to_file(file_name)
    assert written == len(source.save_to_buffer()) == os.path.getsize(file_name)
    target = fx.Record()
    assert target.load_from_file(file_name=file_name) == written
    assert (target.value, target.text) == (11, "file")


def test_file_names_may_be_bytes_but_not_paths(tmp_path):
    source = make_record()
    file_name = tmp_path / "record.bin"
    assert source.save_to_file(os.fsencode(file_name)) > 0
    assert fx.Record().load_from_file(bytearray(os.fsencode(file_name))) > 0
    with pytest.raises(TypeError):
        source.save_to_file(file_name)
    with pytest.raises(TypeError):
        fx.Record().load_from_file(pathlib.Path(file_name))


def test_missing_file(tmp_path):
    file_name = str(tmp_path / "missing.bin")
    with pytest.raises(RuntimeError) as caught:
        fx.Record().load_from_file(file_name)
    assert str(caught.value) == "Failed to open file " + file_name + ": No such file or directory"


@pytest.fixture
def existing_file(tmp_path):
    path = tmp_path / "kept.bin"
    path.write_bytes(b"previous content")
    return path


def test_refused_save_leaves_the_file_intact(existing_file, handler):
    attached = fx.Record(storage_allowed=True)
    attached.attach_output_storage(vm.PythonBackedStorage(handler))
    with pytest.raises(RuntimeError) as caught:
        attached.save_to_file(str(existing_file))
    assert str(caught.value) == CANNOT_SAVE
    assert existing_file.read_bytes() == b"previous content"
    assert os.listdir(existing_file.parent) == ["kept.bin"]


def test_failed_save_leaves_the_file_intact(existing_file):
    failing = make_record()
    failing.fail_in_body = True
    with pytest.raises(RuntimeError, match="body failed"):
        failing.save_to_file(str(existing_file))
    assert existing_file.read_bytes() == b"previous content"
    assert os.listdir(existing_file.parent) == ["kept.bin"]


class TestAttach:
    NO_SUPPORT = "This object type doesn't support Storage"

    @pytest.fixture
    def storage(self, handler):
        return vm.PythonBackedStorage(handler)

    @pytest.mark.parametrize("method", ["attach_input_storage", "attach_output_storage"])
    def test_class_without_storage_support(self, storage, method):
        for argument in (storage, None):
            with pytest.raises(RuntimeError) as caught:
                getattr(fx.Record(), method)(argument)
            assert str(caught.value) == self.NO_SUPPORT

    @pytest.mark.parametrize("method", ["attach_input_storage", "attach_output_storage"])
    def test_none_is_refused_before_the_library(self, method):
        record = fx.Record(storage_allowed=True)
        with pytest.raises(ValueError, match="storage must be a Storage object, not None"):
            getattr(record, method)(None)
        with pytest.raises(TypeError):
            getattr(record, method)("storage")

    def test_populated_object_cannot_attach(self, storage):
        record = fx.Record(storage_allowed=True)
        record.load_from_buffer(make_record(storage_allowed=True).save_to_buffer())
        for method in ("attach_input_storage", "attach_output_storage"):
            with pytest.raises(RuntimeError) as caught:
                getattr(record, method)(storage)
            assert str(caught.value) == ("This object is already fully or partially populated, "
                                         "can only attach a storage to a completely empty object")

    def test_output_attachment(self, storage, tmp_path):
        record = fx.Record(storage_allowed=True)
        record.attach_output_storage(storage=storage)
        for save in (record.save_to_buffer, lambda: record.save_to_file(str(tmp_path / "f"))):
            with pytest.raises(RuntimeError) as caught:
                save()
            assert str(caught.value) == CANNOT_SAVE
        for method, message in [("attach_output_storage",
                                  "This object is already attached to a Storage object"),
                                 ("attach_input_storage",
                                  "This object is already attached to a storage")]:
            with pytest.raises(RuntimeError) as caught:
                getattr(record, method)(storage)
            assert str(caught.value) == message
        record.flush_to_storage()

    def test_input_attachment(self, handler):
        source = fx.Record(storage_allowed=True)
        source.attach_output_storage(vm.PythonBackedStorage(handler))
        source.flush_to_storage()
        record = fx.Record(storage_allowed=True)
        record.attach_input_storage(vm.PythonBackedStorage(handler))
        with pytest.raises(RuntimeError) as caught:
            record.flush_to_storage()
        assert str(caught.value) == ("This object is not attached to a Storage object, "
                                     "cannot flush. Save the object instead.")
        with pytest.raises(RuntimeError) as caught:
            record.load_from_buffer(make_record(storage_allowed=True).save_to_buffer())
        assert str(caught.value) == CANNOT_LOAD

    def test_flush_without_storage(self):
        with pytest.raises(RuntimeError, match="cannot flush"):
            fx.Record(storage_allowed=True).flush_to_storage()
