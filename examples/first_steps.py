import numpy as np
import _pyvostrinelite_cppwrappers as vm

# A CKKS context: 4096 slots, three multiplications deep, 128-bit security.
he = vm.SealCkksContext()
he.init(vm.HeConfigRequirement(num_slots=4096, multiplication_depth=3,
                               fractional_part_precision=38, integer_part_precision=12))

# Two 64x64 arrays, each encrypted as a tile tensor of one 64x64 tile.
rng = np.random.default_rng(1)
x = rng.uniform(-1, 1, (64, 64))
y = rng.uniform(-1, 1, (64, 64))
encoder = vm.TTEncoder(he)
shape = vm.TTShape([64, 64])
cx = encoder.encode_encrypt(shape, x)
cy = encoder.encode_encrypt(shape, y)

# The element-wise product, then a polynomial of it: 0.5 + 0.25 p - 0.125 p^3.
cx.multiply(cy)
coefs = np.array([0.5, 0.25, 0.0, -0.125])
vm.TTFunctionEvaluator(he).poly_eval_in_place(cx, coefs)

# Decrypted, against the same computation in numpy.
result = encoder.decrypt_decode_double(cx)
expected = np.polynomial.polynomial.polyval(x * y, coefs)
error = np.max(np.abs(result - expected))
print(f"largest error {error:.2e}, chain index left {cx.get_chain_index()}")
assert error < 1e-6
