"""Speed of the byte paths of the Python bindings: save_to_buffer and
load_from_buffer, and the PythonBackedStorage write and read paths.

Run with the build's python directory on the path, e.g.
  PYTHONPATH=build/python /usr/bin/python3 benchmarks/python/storage_benchmark.py
"""
import timeit

import _pyvostrinelite_cppwrappers as vm
import _vostrine_test_fixtures as fx


class MemoryHandler:
    def __init__(self):
        self.buffers = {}

    def get_buffer_for_read(self, name):
        return self.buffers[name]

    def on_buffer_write_open(self, name):
        pass

    def on_buffer_write_close(self, name, data):
        self.buffers[name] = data


def report(label, seconds, runs, size):
    per_run = seconds / runs
    print(f"{label:<40} {per_run * 1e6:10.1f} us  {size / per_run / 1e9:6.2f} GB/s")


def main():
    for size in (1 << 10, 1 << 20, 16 << 20):
        record = fx.Record()
        record.text = "x" * size
        data = record.save_to_buffer()
        runs = max(5, (64 << 20) // size)
        report(f"save_to_buffer {size} B", timeit.timeit(record.save_to_buffer, number=runs),
               runs, size)
        target = fx.Record()
        report(f"load_from_buffer {size} B",
               timeit.timeit(lambda: target.load_from_buffer(data), number=runs), runs, size)
        handler = MemoryHandler()
        storage = vm.PythonBackedStorage(handler)
        names = iter(range(10 ** 9))
        report(f"PythonBackedStorage.save {size} B",
               timeit.timeit(lambda: storage.save(record, f"r{next(names)}"), number=runs),
               runs, size)
        # The read path: attaching reads "header" and "metadata"; a large
        # metadata buffer measures the copy of the handler's bytes.
        writer = fx.Record(storage_allowed=True)
        writer.attach_output_storage(storage)
        writer.flush_to_storage()
        handler.buffers["metadata"] += b"\0" * size
        report(f"PythonBackedStorage read {size} B",
               timeit.timeit(lambda: fx.Record(storage_allowed=True).attach_input_storage(storage),
                             number=runs), runs, size)


if __name__ == "__main__":
    main()
