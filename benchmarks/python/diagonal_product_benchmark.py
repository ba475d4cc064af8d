"""Speed of a vector times a diagonalized plaintext matrix from Python
(get_matrix_multiplication over dim 0) on SEAL CKKS at 4096 slots, depth 2: a
64x64 matrix in tiles of 64x64 and a 256x256 matrix in tiles of 16x256, each
checked against numpy.

Run one process per measurement, e.g.
  PYTHONPATH=build/python OMP_NUM_THREADS=1 /usr/bin/python3 \\
      benchmarks/python/diagonal_product_benchmark.py 256
"""
import os
import statistics
import sys
import time

import numpy as np

import _pyvostrinelite_cppwrappers as vm

TILES = {64: (64, 64), 256: (16, 256)}


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 64
    runs = int(os.environ.get("BENCH_RUNS", "5"))
    rows, cols = TILES[size]
    he = vm.SealCkksContext()
    he.init(vm.HeConfigRequirement(num_slots=4096, multiplication_depth=2,
                                   fractional_part_precision=40, integer_part_precision=10))
    encoder = vm.TTEncoder(he)
    rng = np.random.default_rng(5)
    matrix = rng.uniform(-1.0, 1.0, (size, size))
    vector = rng.uniform(-1.0, 1.0, size)
    m_shape = vm.TTShape()
    m_shape.add_dim(size, rows)
    m_shape.add_dim(size, cols)
    m_shape.set_diagonalized(True)
    v_shape = vm.TTShape()
    v_shape.add_dim(size, he.slot_count())
    plain = encoder.encode(m_shape, matrix)
    encrypted = encoder.encode_encrypt(v_shape, vector)

    result = encrypted.get_matrix_multiplication(plain, 0)
    error = float(np.max(np.abs(encoder.decrypt_decode_double(result) - (vector @ matrix)[None, :])))
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        encrypted.get_matrix_multiplication(plain, 0)
        times.append(time.perf_counter() - start)
    print(f"diagonal {size}x{size} (tiles {rows}x{cols}), OMP_NUM_THREADS="
          f"{os.environ.get('OMP_NUM_THREADS', 'unset')}: median "
          f"{statistics.median(times) * 1e3:.2f} ms, min {min(times) * 1e3:.2f} ms"
          f" ({runs} runs), largest error {error:.3g}")


if __name__ == "__main__":
    main()
