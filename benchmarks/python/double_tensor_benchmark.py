"""Speed of the numpy conversions of DoubleTensor: construction from arrays in
C order, Fortran order and int32, and to_numpy.

Run with the build's python directory on the path, e.g.
  PYTHONPATH=build/python /usr/bin/python3 benchmarks/python/double_tensor_benchmark.py
"""
import timeit

import numpy as np

import _pyvostrinelite_cppwrappers as vm


def report(label, seconds, runs, count):
    per_run = seconds / runs
    print(f"{label:<44} {per_run * 1e6:10.1f} us  {count * 8 / per_run / 1e9:6.2f} GB/s")


def main():
    for shape in [(1 << 10,), (1 << 20,), (32, 32), (1024, 1024), (64, 128, 128)]:
        count = int(np.prod(shape))
        runs = max(5, (64 << 20) // (count * 8))
        source = np.random.default_rng(1).random(shape)
        inputs = {
            "C float64": source,
            "Fortran float64": np.asfortranarray(source),
            "C int32": (source * 1000).astype(np.int32),
        }
        for name, array in inputs.items():
            report(f"DoubleTensor({name}) {shape}",
                   timeit.timeit(lambda: vm.DoubleTensor(array), number=runs), runs, count)
        tensor = vm.DoubleTensor(source)
        report(f"to_numpy {shape}", timeit.timeit(tensor.to_numpy, number=runs), runs, count)


if __name__ == "__main__":
    main()
