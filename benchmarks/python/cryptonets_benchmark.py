"""The CryptoNets network through the Python module, on SEAL CKKS (N = 8192,
4096 slots, chain 31 + 5 x 26 bits and the special prime, 128-bit security),
a batch of images in the slots: image 28 x 28 padded to 29 x 29, convolution
of 5 filters 5 x 5 with stride 2 (get_convolution; encrypted filters, or
plaintext ones with --plain-filters) to 5 x 13 x 13 = 845, square, dense
845 -> 100 (get_matrix_multiplication over dim 1, weights of one value a
tile), square, dense 100 -> 10 (over dim 0).

Prints the time of each stage (median over --runs), the images a second of
the network, the largest error against numpy and whether the argmax of every
image is numpy's. The team is the library's default; OMP_NUM_THREADS=1 runs
on one thread. Run it against two builds' modules in turn to compare them:

  PYTHONPATH=build/python /usr/bin/python3 benchmarks/python/cryptonets_benchmark.py
"""
import argparse
import json
import statistics
import time

import numpy as np

import _pyvostrinelite_cppwrappers as vm

SLOTS = 4096
SIDE = 29
KERNEL = 5
STRIDE = 2
FILTERS = 5
OUT_SIDE = (SIDE - KERNEL) // STRIDE + 1  # 13
FEATURES = OUT_SIDE * OUT_SIDE * FILTERS  # 845
HIDDEN = 100
CLASSES = 10


def context():
    req = vm.HeConfigRequirement(SLOTS, 5, 26, 5)
    req.public_functions.rotate = vm.RotationSetType.NO_ROTATIONS
    he = vm.SealCkksContext()
    he.init(req)
    return he


def weights(batch, seed=7):
    rng = np.random.default_rng(seed)
    images = np.zeros((SIDE, SIDE, batch))
    images[:28, :28, :] = rng.uniform(0.0, 1.0, (28, 28, batch))
    return {
        "images": images,
        "filters": rng.uniform(-0.2, 0.2, (KERNEL, KERNEL, FILTERS, 1)),
        "dense1": rng.uniform(-0.1, 0.1, (HIDDEN, FEATURES, 1)),
        "dense2": rng.uniform(-0.5, 0.5, (HIDDEN, CLASSES, 1)),
    }


def numpy_network(w):
    """[10, batch]: the network on plain numbers, outputs in the layout the
    encrypted network leaves them."""
    images, filters = w["images"], w["filters"]
    conv = np.zeros((OUT_SIDE, OUT_SIDE, FILTERS, images.shape[2]))
    for i in range(OUT_SIDE):
        for j in range(OUT_SIDE):
            patch = images[i * STRIDE:i * STRIDE + KERNEL, j * STRIDE:j * STRIDE + KERNEL, :]
            conv[i, j] = np.einsum("rcb,rck->kb", patch, filters[:, :, :, 0])
    features = (conv.reshape(FEATURES, -1)) ** 2  # output index (i * 13 + j) * 5 + k
    hidden = (w["dense1"][:, :, 0] @ features) ** 2
    return w["dense2"][:, :, 0].T @ hidden


def median_seconds(runs, f):
    times, result = [], None
    for _ in range(runs):
        start = time.perf_counter()
        result = f()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batch", type=int, default=SLOTS)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--plain-filters", action="store_true")
    args = parser.parse_args()

    he = context()
    enc = vm.TTEncoder(he)
    w = weights(args.batch)
    top = he.get_top_chain_index()
    batch_shape = vm.TTShape([1, 1, SLOTS])
    weight_shape = batch_shape.get_with_duplicated_dim(2)
    filter_shape = vm.TTShape([1, 1, 1, SLOTS]).get_with_duplicated_dim(3)
    figures = {}

    def encode_weights():
        filters = (enc.encode(filter_shape, w["filters"], top) if args.plain_filters
                   else enc.encode_encrypt(filter_shape, w["filters"], top))
        # At the chain indexes the layers reach them: no lowering in the products.
        return (filters, enc.encode(weight_shape, w["dense1"], top - 2),
                enc.encode(weight_shape, w["dense2"], top - 4))

    figures["weight_encoding_s"], (filters, dense1, dense2) = median_seconds(1, encode_weights)
    figures["image_encryption_s"], images = median_seconds(
        1, lambda: enc.encode_encrypt(batch_shape, w["images"], top))

    stages = {"conv_s": [], "square1_s": [], "dense1_s": [], "square2_dense2_s": [], "network_s": []}
    out = None
    for _ in range(args.runs):
        t0 = time.perf_counter()
        x = images.get_convolution(filters, None, STRIDE, STRIDE)
        t1 = time.perf_counter()
        x.square()
        t2 = time.perf_counter()
        x = x.get_matrix_multiplication(dense1, 1)
        t3 = time.perf_counter()
        x.square()
        x = x.get_matrix_multiplication(dense2, 0)
        t4 = time.perf_counter()
        for name, seconds in zip(stages, (t1 - t0, t2 - t1, t3 - t2, t4 - t3, t4 - t0)):
            stages[name].append(seconds)
        out = x
    for name, values in stages.items():
        figures[name] = statistics.median(values)
    figures["images_per_s"] = args.batch / figures["network_s"]

    result = np.asarray(enc.decrypt_decode_double(out)).reshape(CLASSES, -1)[:, :args.batch]
    expected = numpy_network(w)
    figures["largest_error"] = float(np.max(np.abs(result - expected)))
    figures["argmax_mismatches"] = int(np.sum(result.argmax(axis=0) != expected.argmax(axis=0)))
    figures["chain_index"] = out.get_chain_index()
    print(json.dumps({k: round(v, 6) if isinstance(v, float) else v for k, v in figures.items()}))


if __name__ == "__main__":
    main()
