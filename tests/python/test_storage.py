import gc
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import _pyvostrinelite_cppwrappers as vm
import _vostrine_test_fixtures as fx

from conftest import RecordingHandler, make_record


def write_through_storage(storage, values):
    """Stores an object with one batch per value, through the storage road."""
    record = fx.Record(storage_allowed=True)
    record.attach_output_storage(storage)
    for value in values:
        record.write_batch(value)
    record.flush_to_storage()


def read_through_storage(storage):
    record = fx.Record(storage_allowed=True)
    record.attach_input_storage(storage)
    return [record.read_batch(i) for i in range(record.batches)]


class TestFileStorage:
    def test_missing_directory(self, tmp_path):
        path = str(tmp_path / "missing")
        with pytest.raises(ValueError) as caught:
            vm.FileStorage(path)
        assert str(caught.value) == ("Cannot open FileStorage with path " + path +
                                     ": path doesn't exist. Create it or turn on the "
                                     "'create' flag.")

    @pytest.mark.parametrize("create", [True, 2, -1])
    def test_create_empties_an_existing_directory(self, tmp_path, create):
        directory = tmp_path / "store"
        directory.mkdir()
        (directory / "old").write_bytes(b"old")
        vm.FileStorage(str(directory), create)
        assert directory.is_dir() and list(directory.iterdir()) == []

    def test_create_never_removes_the_current_directory(self, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        (tmp_path / "kept").write_bytes(b"kept")
        for path in (".", str(tmp_path), str(tmp_path.parent)):
            with pytest.raises((ValueError, RuntimeError)):
                vm.FileStorage(path, True)
        assert (tmp_path / "kept").read_bytes() == b"kept"

    def test_reading_a_missing_buffer(self, tmp_path):
        record = fx.Record(storage_allowed=True)
        with pytest.raises(RuntimeError, match="^FileStorage at path "):
            record.attach_input_storage(vm.FileStorage(str(tmp_path)))

    @pytest.mark.parametrize("create", [False, 0])
    def test_without_create_the_directory_is_kept(self, tmp_path, create):
        (tmp_path / "old").write_bytes(b"old")
        vm.FileStorage(root_path=str(tmp_path), create=create)
        assert (tmp_path / "old").read_bytes() == b"old"

    @pytest.mark.parametrize("args", [
        {"root_path": "x", "create": 1.5},
        {"root_path": pathlib.Path("x")},
        {"root_path": None},
    ])
    def test_argument_types(self, args):
        with pytest.raises(TypeError):
            vm.FileStorage(**args)

    def test_save_writes_the_saved_form(self, tmp_path):
        storage = vm.FileStorage(str(tmp_path))
        record = make_record()
        storage.save(record, "rec")
        assert (tmp_path / "rec").read_bytes() == record.save_to_buffer()

    @pytest.mark.parametrize("name, text", [
        ("rec", "but file already exists."),
        ("a/b", "Illegal buffer name: a/b: FileStorage currently doesn't support buffer names "
                "with path seperators, slashes or backslashes."),
        ("a\\b", "Illegal buffer name: a\\b: "),
    ])
    def test_save_refusals(self, tmp_path, name, text):
        storage = vm.FileStorage(str(tmp_path))
        storage.save(make_record(), "rec")
        with pytest.raises(ValueError) as caught:
            storage.save(make_record(), name)
        assert text in str(caught.value)
        assert (tmp_path / "rec").read_bytes() == make_record().save_to_buffer()

    def test_save_takes_positional_arguments_only(self, tmp_path):
        storage = vm.FileStorage(str(tmp_path))
        with pytest.raises(TypeError):
            storage.save(sav=make_record(), name="rec")
        with pytest.raises(TypeError):
            storage.save(make_record(), name="rec")
        assert os.listdir(tmp_path) == []

    def test_storage_road(self, tmp_path):
        write_through_storage(vm.FileStorage(str(tmp_path)), [3, -4])
        assert sorted(os.listdir(tmp_path)) == ["batch-0", "batch-1", "header", "metadata"]
        assert read_through_storage(vm.FileStorage(str(tmp_path))) == [3, -4]


class TestPythonBackedStorage:
    def test_save_makes_an_open_and_a_close_call(self, handler):
        record = make_record()
        vm.PythonBackedStorage(handler).save(record, "rec")
        assert handler.calls == [("open", "rec"), ("close", "rec", record.save_to_buffer())]
        assert type(handler.calls[1][2]) is bytes

    def test_storage_road(self, handler):
        storage = vm.PythonBackedStorage(handler)
        record = fx.Record(storage_allowed=True)
        record.attach_output_storage(storage)
        assert [c[:2] for c in handler.calls] == [("open", "header"), ("close", "header")]
        record.write_batch(7)
        record.flush_to_storage()
        assert [c[:2] for c in handler.calls[2:]] == [
            ("open", "batch-0"), ("close", "batch-0"), ("open", "metadata"),
            ("close", "metadata")]
        handler.calls.clear()
        assert read_through_storage(storage) == [7]
        assert handler.calls == [("read", "header"), ("read", "metadata"), ("read", "batch-0")]

    def test_buffer_names_reach_the_handler_as_str(self, handler):
        storage = vm.PythonBackedStorage(handler)
        storage.save(make_record(), "r\u00e9c")
        storage.save(make_record(), b"raw")
        assert [c[1] for c in handler.calls] == ["r\u00e9c", "r\u00e9c", "raw", "raw"]
        with pytest.raises(UnicodeDecodeError):
            storage.save(make_record(), b"\xff")
        assert len(handler.calls) == 4

    def test_handler_of_instance_attributes(self):
        buffers = {}
        handler = type("Plain", (), {})()
        handler.get_buffer_for_read = lambda name: buffers[name]
        handler.on_buffer_write_open = lambda name: None
        handler.on_buffer_write_close = lambda name, data: buffers.__setitem__(name, data)
        storage = vm.PythonBackedStorage(handler)
        write_through_storage(storage, [1, 2])
        assert read_through_storage(storage) == [1, 2]

    @pytest.mark.parametrize("missing, reported", [
        (["on_buffer_write_close"], "on_buffer_write_close"),
        (["get_buffer_for_read", "on_buffer_write_open", "on_buffer_write_close"],
         "get_buffer_for_read"),
    ])
    def test_missing_handler_method(self, missing, reported):
        methods = {"get_buffer_for_read": lambda self, n: b"",
                   "on_buffer_write_open": lambda self, n: None,
                   "on_buffer_write_close": lambda self, n, d: None}
        for name in missing:
            del methods[name]
        with pytest.raises(AttributeError, match=reported):
            vm.PythonBackedStorage(type("Handler", (), methods)())

    def test_handler_method_not_callable(self, handler):
        handler.on_buffer_write_open = 3
        with pytest.raises(ValueError) as caught:
            vm.PythonBackedStorage(handler)
        assert str(caught.value) == "Handler object doesn't have method on_buffer_write_open"

    def test_handler_is_positional(self, handler):
        with pytest.raises(TypeError):
            vm.PythonBackedStorage(handler=handler)
        with pytest.raises(TypeError):
            vm.PythonBackedStorage()

    def test_methods_are_taken_once(self, handler):
        storage = vm.PythonBackedStorage(handler)
        handler.buffers["rec"] = b"unused"
        handler.get_buffer_for_read = lambda name: b"replaced"
        write_through_storage(storage, [9])
        del handler
        gc.collect()
        assert read_through_storage(storage) == [9]

    def test_attached_object_keeps_the_storage_alive(self):
        handler = RecordingHandler()
        write_through_storage(vm.PythonBackedStorage(handler), [4, 5])
        record = fx.Record(storage_allowed=True)
        record.attach_input_storage(vm.PythonBackedStorage(handler))
        del handler
        gc.collect()
        assert [record.read_batch(i) for i in range(record.batches)] == [4, 5]

    def test_last_owner_dropped_on_a_thread_without_the_lock(self):
        # In a child process, so that a crash shows as a failure of this test.
        script = textwrap.dedent("""
            import gc, weakref
            import _pyvostrinelite_cppwrappers as vm
            import _vostrine_test_fixtures as fx
            from conftest import RecordingHandler
            handler = RecordingHandler()
            alive = weakref.ref(handler)
            keeper = fx.StorageKeeper(vm.PythonBackedStorage(handler))
            del handler
            gc.collect()
            assert alive() is not None
            keeper.drop_on_worker_thread()
            print("released" if alive() is None else "kept")
            """)
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__)] + sys.path)
        result = subprocess.run([sys.executable, "-c", script], capture_output=True,
                                text=True, env=env, timeout=60)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "released"

    @pytest.mark.parametrize("result, type_name", [
        (bytearray(b"data"), "bytearray"), (None, "NoneType"), ("data", "str"),
        (memoryview(b"data"), "memoryview"),
    ])
    def test_read_handler_must_return_bytes(self, handler, result, type_name):
        write_through_storage(vm.PythonBackedStorage(handler), [1])
        handler.buffers["header"] = result
        record = fx.Record(storage_allowed=True)
        with pytest.raises(TypeError) as caught:
            record.attach_input_storage(vm.PythonBackedStorage(handler))
        assert str(caught.value) == "Object of type '" + type_name + \
            "' is not an instance of 'bytes'"

    def test_read_handler_may_return_a_bytes_subclass_with_trailing_bytes(self, handler):
        class Data(bytes):
            pass
        write_through_storage(vm.PythonBackedStorage(handler), [6])
        handler.buffers["batch-0"] = Data(handler.buffers["batch-0"] + b"extra")
        assert read_through_storage(vm.PythonBackedStorage(handler)) == [6]

    def test_read_handler_with_damaged_data(self, handler):
        write_through_storage(vm.PythonBackedStorage(handler), [6])
        handler.buffers["header"] = b"not a header"
        with pytest.raises(RuntimeError, match="Input file is corrupt"):
            fx.Record(storage_allowed=True).attach_input_storage(vm.PythonBackedStorage(handler))

    def test_writing_an_attached_object_closes_with_empty_data(self, handler):
        attached = fx.Record(storage_allowed=True)
        attached.attach_output_storage(vm.PythonBackedStorage(RecordingHandler()))
        with pytest.raises(RuntimeError, match="^Cannot save an object that is attached"):
            vm.PythonBackedStorage(handler).save(attached, "rec")
        assert handler.calls == [("open", "rec"), ("close", "rec", b"")]

    def test_failed_write_closes_with_what_was_written(self, handler):
        failing = make_record(value=1)
        failing.fail_in_body = True
        with pytest.raises(RuntimeError, match="^body failed$"):
            vm.PythonBackedStorage(handler).save(failing, "rec")
        assert [c[:2] for c in handler.calls] == [("open", "rec"), ("close", "rec")]
        complete = make_record(value=1).save_to_buffer()
        written = handler.calls[1][2]
        assert 0 < len(written) < len(complete) and complete.startswith(written)


class HandlerError(Exception):
    pass


class FailingHandler(RecordingHandler):
    """Raises from the named handler method, once per listed buffer name."""

    def __init__(self, method, names):
        super().__init__()
        self.method = method
        self.names = set(names)

    def fail(self, method, name):
        if method == self.method and name in self.names:
            self.names.discard(name)
            raise HandlerError(method + " " + name)

    def get_buffer_for_read(self, name):
        self.fail("read", name)
        return super().get_buffer_for_read(name)

    def on_buffer_write_open(self, name):
        self.fail("open", name)
        super().on_buffer_write_open(name)

    def on_buffer_write_close(self, name, data):
        super().on_buffer_write_close(name, data)
        self.fail("close", name)


class TestFailingHandler:
    """A handler that raises never aborts the process: its exception reaches the
    caller unchanged, and the handler is told of each buffer at most once."""

    @pytest.mark.parametrize("method", ["open", "close"])
    def test_save(self, method):
        handler = FailingHandler(method, ["rec"])
        with pytest.raises(HandlerError, match=method + " rec"):
            vm.PythonBackedStorage(handler).save(make_record(), "rec")
        # A failing open is not recorded; no close follows it.
        expected = [] if method == "open" else [("open", "rec"), ("close", "rec")]
        assert [c[:2] for c in handler.calls] == expected

    @pytest.mark.parametrize("method", ["open", "close"])
    def test_attach_output_storage(self, method):
        handler = FailingHandler(method, ["header"])
        storage = vm.PythonBackedStorage(handler)
        record = fx.Record(storage_allowed=True)
        with pytest.raises(HandlerError):
            record.attach_output_storage(storage)
        assert len([c for c in handler.calls if c[0] == "close"]) == (method == "close")
        # The failed attach left the object unattached: it can attach again.
        record.attach_output_storage(storage)
        record.flush_to_storage()
        assert read_through_storage(storage) == []

    @pytest.mark.parametrize("method, name", [
        ("open", "batch-0"), ("close", "batch-0"), ("open", "metadata"), ("close", "metadata"),
    ])
    def test_writing_content(self, method, name):
        handler = FailingHandler(method, [name])
        record = fx.Record(storage_allowed=True)
        record.attach_output_storage(vm.PythonBackedStorage(handler))
        with pytest.raises(HandlerError, match=method + " " + name):
            record.write_batch(1)
            record.flush_to_storage()
        closes = [c[1] for c in handler.calls if c[0] == "close"]
        assert len(closes) == len(set(closes))

    @pytest.mark.parametrize("name", ["header", "metadata"])
    def test_attach_input_storage(self, name):
        handler = FailingHandler("read", [name])
        write_through_storage(vm.PythonBackedStorage(handler), [2])
        record = fx.Record(storage_allowed=True)
        storage = vm.PythonBackedStorage(handler)
        with pytest.raises(HandlerError, match="read " + name):
            record.attach_input_storage(storage)
        record.attach_input_storage(storage)
        assert record.read_batch(0) == 2

    def test_close_failing_after_a_failed_write(self, capfd):
        handler = FailingHandler("close", ["rec"])
        failing = make_record()
        failing.fail_in_body = True
        with pytest.raises(RuntimeError, match="^body failed$"):
            vm.PythonBackedStorage(handler).save(failing, "rec")
        assert [c[:2] for c in handler.calls] == [("open", "rec"), ("close", "rec")]
        assert "close rec" in capfd.readouterr().err
