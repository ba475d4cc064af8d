"""Speed of the tile-tensor road from Python on a 64x64 array: encode_encrypt,
the matrix product of a 64x64 matrix (plaintext and encrypted) with an
encrypted vector, decrypt_decode_double, and layout changes through the slot
permutator (get_reorder_dims_and_modify_tile_layout: the 64x64 matrix
transposed in its tile, and a 64x128 matrix on [64, 128] transposed into
[128, 64]), on the SEAL CKKS context (8192 slots, depth 5) and on the mockup.

Run with the build's python directory on the path, e.g.
  PYTHONPATH=build/python /usr/bin/python3 benchmarks/python/tile_tensor_benchmark.py
Set OMP_NUM_THREADS to compare thread counts (the library's tile loops use
OpenMP).
"""
import os
import statistics
import time

import numpy as np

import _pyvostrinelite_cppwrappers as vm


def measure(label, call, runs):
    call()  # warm-up: caches, key loading, thread pool
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    print(f"  {label:<44} median {statistics.median(times) * 1e3:9.2f} ms"
          f"   min {min(times) * 1e3:9.2f} ms   ({runs} runs)")


def make_context(kind):
    if kind == "mockup":
        he = vm.MockupContext()
        he.init(vm.HeConfigRequirement.insecure(num_slots=8192, multiplication_depth=5,
                                                fractional_part_precision=40,
                                                integer_part_precision=20))
    else:
        he = vm.SealCkksContext()
        he.init(vm.HeConfigRequirement(num_slots=8192, multiplication_depth=5,
                                       fractional_part_precision=40, integer_part_precision=20))
    return he


def bench(kind, runs):
    he = make_context(kind)
    encoder = vm.TTEncoder(he)
    rng = np.random.default_rng(3)
    matrix = rng.uniform(-1.0, 1.0, (64, 64))
    vector = rng.uniform(-1.0, 1.0, (1, 64))
    # One tile of 64 x 128 slots holds the whole matrix.
    matrix_shape = vm.TTShape([64, he.slot_count() // 64])
    vector_shape = vm.TTShape([64, he.slot_count() // 64]).get_with_duplicated_dim(0)

    print(f"{kind}: {he.slot_count()} slots, top chain index {he.get_top_chain_index()},"
          f" OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}")
    measure("encode_encrypt 64x64", lambda: encoder.encode_encrypt(matrix_shape, matrix), runs)
    cm = encoder.encode_encrypt(matrix_shape, matrix)
    pm = encoder.encode(matrix_shape, matrix)
    cv = encoder.encode_encrypt(vector_shape, vector)
    measure("matrix product, plaintext 64x64 matrix", lambda: cv.get_matrix_multiplication(pm, 1),
            runs)
    measure("matrix product, encrypted 64x64 matrix", lambda: cv.get_matrix_multiplication(cm, 1),
            runs)
    measure("decrypt_decode_double 64x64", lambda: encoder.decrypt_decode_double(cm), runs)

    product = encoder.decrypt_decode_double(cv.get_matrix_multiplication(pm, 1))
    error = float(np.max(np.abs(product - matrix @ vector.T)))
    print(f"  largest error of the product {error:.3g}")

    wide = rng.uniform(-1.0, 1.0, (64, 128))
    cw = encoder.encode_encrypt(vm.TTShape([64, 128]), wide)
    layouts = [
        ("transpose 64x64 in its tile [64, 128]", cm, matrix, [64, 128]),
        ("transpose 64x128 [64, 128] into [128, 64]", cw, wide, [128, 64]),
    ]
    for label, encrypted, plain, layout in layouts:
        def reorder(encrypted=encrypted, layout=layout):
            return vm.TTRemapOps.get_reorder_dims_and_modify_tile_layout(
                encrypted, [1, 0], vm.TTShape(layout))
        measure(label, reorder, runs)
        error = float(np.max(np.abs(encoder.decrypt_decode_double(reorder()) - plain.T)))
        print(f"  largest error against numpy {error:.3g}")


def main():
    runs = int(os.environ.get("BENCH_RUNS", "10"))
    bench("seal", runs)
    bench("mockup", runs)


if __name__ == "__main__":
    main()
