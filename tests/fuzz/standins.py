#!/usr/bin/python3
"""Runs the tensor fuzzer's short run (the one of the test command) against
stand-ins of the module: each is a small module, first on PYTHONPATH, that
loads the real one and replaces some methods by ones that refuse (too often,
at the last levels, or for another reason) or answer 0.1% wrong (also only on
large contexts). The short run must fail against every stand-in; this script
exits with 1 when it passes against one of them. The test command runs it
(tests/python/test_fuzzers.py, marked "standins").

    PYTHONPATH=build/python /usr/bin/python3 tests/fuzz/standins.py [NAME ...]
"""

import importlib.util
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

FUZZ_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(FUZZ_DIR))

import tensor_fuzz  # noqa: E402

LOADER = '''
import importlib.machinery
import importlib.util
import sys

import numpy as np

_loader = importlib.machinery.ExtensionFileLoader("_pyvostrinelite_cppwrappers", {path!r})
_spec = importlib.util.spec_from_loader("_pyvostrinelite_cppwrappers", _loader)
vm = importlib.util.module_from_spec(_spec)
sys.modules["_pyvostrinelite_cppwrappers"] = vm
_loader.exec_module(vm)


def refusing(cls, *names):
    for name in names:
        def refuse(*args, name=name, **kwargs):
            raise ValueError(f"stand-in: {{name}} refuses")
        setattr(cls, name, refuse)


def scaled(cls, *names, factor=1.001):
    """Methods whose result (the receiver, or the tensor returned) is
    multiplied by factor."""
    for name in names:
        real = getattr(cls, name)
        def wrong(self, *args, real=real, **kwargs):
            result = real(self, *args, **kwargs)
            (self if result is None else result).multiply_scalar(factor)
            return result
        setattr(cls, name, wrong)
'''

STANDINS = {
    "encoder refuses": 'refusing(vm.TTEncoder, "encode", "encode_encrypt")',
    "arithmetic and sums refuse": '''refusing(vm.CTileTensor, "add", "sub", "multiply", "get_add", "get_sub", "get_multiply",
         "multiply_plain", "add_plain", "sum_over_dim", "get_sum_over_dim", "multiply_and_sum",
         "get_multiply_and_sum")''',
    "sums over a dim refuse": 'refusing(vm.CTileTensor, "sum_over_dim", "get_sum_over_dim")',
    "polynomials refuse": 'refusing(vm.TTFunctionEvaluator, "poly_eval_in_place")',
    "products 0.1% off": 'scaled(vm.CTileTensor, "multiply", "get_multiply")',
    "sums over a dim 0.1% off": 'scaled(vm.CTileTensor, "sum_over_dim", "get_sum_over_dim")',
    "polynomials with a raised constant": '''
real_poly = vm.TTFunctionEvaluator.poly_eval_in_place

def poly_eval_in_place(self, src, coefs, *args, **kwargs):
    if not isinstance(coefs, vm.CTileVector):
        coefs = np.array(coefs, float).reshape(-1)
        if coefs.size:
            coefs[0] += 1e-3 * np.max(np.abs(coefs))
    return real_poly(self, src, coefs, *args, **kwargs)

vm.TTFunctionEvaluator.poly_eval_in_place = poly_eval_in_place
''',
    # an over-cautious refusal where a rule decides
    "non-cyclic pseudo-rotations refuse layouts with zeros, copies or complex slots": '''
def cautious(name):
    real = getattr(vm.CTileTensor, name)

    def rotate(self, dim, rot, is_real=False):
        text = self.get_shape().to_string()
        dims = [self.get_shape().get_dim(i) for i in range(self.get_shape().get_num_dims())]
        zeros = any(d.get_num_unused_slots() > 0 and not d.get_are_unused_slots_unknown() for d in dims)
        if rot != 0 and not is_real and (zeros or "*" in text or "(c)" in text):
            raise ValueError("pseudo-rotation failed: values would move into unused slots that the shape "
                             "cannot declare unknown")
        return real(self, dim, rot, is_real)
    setattr(vm.CTileTensor, name, rotate)

cautious("pseudo_rotate_along_dim")
cautious("get_pseudo_rotate_along_dim")
''',
    "Paterson-Stockmeyer and NUMERICAL_STABILITY refuse what lands at chain index 0": '''
real_poly = vm.TTFunctionEvaluator.poly_eval_in_place

def poly_eval_in_place(self, src, coefs, *args, **kwargs):
    if args and args[0] in (vm.EvalType.PATERSONSTOCKMAYER, vm.EvalType.NUMERICAL_STABILITY):
        trial = src.__deepcopy__({})
        real_poly(self, trial, coefs, *args, **kwargs)
        if trial.get_chain_index() == 0:
            given = src.get_chain_index()
            raise ValueError("TTFunctionEvaluator::polyEvalInPlace of this polynomial by this evaluation "
                             f"type needs a tensor at chain index {given + 1} or above; the tensor given is "
                             f"at chain index {given}")
    return real_poly(self, src, coefs, *args, **kwargs)

vm.TTFunctionEvaluator.poly_eval_in_place = poly_eval_in_place
''',
    # a fault only on contexts users run
    "products 0.1% off on 512 slots or more": '''
def large(cls, *names, factor=1.001):
    for name in names:
        real = getattr(cls, name)
        def wrong(self, *args, real=real, **kwargs):
            result = real(self, *args, **kwargs)
            target = self if result is None else result
            if target.get_shape().get_num_slots_in_tile() >= 512:
                target.multiply_scalar(factor)
            return result
        setattr(cls, name, wrong)

large(vm.CTileTensor, "multiply", "get_multiply", "multiply_plain", "get_multiply_plain", "square",
      "get_square")
''',
    # a depth check off by one at the last levels
    "products refuse at chain index 1": '''
def off_by_one(cls, *names):
    for name in names:
        real = getattr(cls, name)
        def check(self, *args, real=real, name=name, **kwargs):
            if self.get_chain_index() == 1:
                raise ValueError(f"CTileTensor::{name} needs a tensor at chain index 2 or above; the tensor "
                                 "given is at chain index 1")
            return real(self, *args, **kwargs)
        setattr(cls, name, check)

off_by_one(vm.CTileTensor, "multiply", "get_multiply", "multiply_plain", "get_multiply_plain", "square",
           "get_square", "multiply_raw", "get_multiply_raw")
''',
    "the sign's depth check asks a level more": '''
real_sign = vm.TTFunctionEvaluator.sign_in_place

def sign_in_place(self, src, g_rep, f_rep, max_abs_val=1.0, binary_res=False):
    needed = 3 * (g_rep + f_rep) + (1 if max_abs_val != 1 else 0)
    given = src.get_chain_index()
    if given == needed:
        raise ValueError(f"TTFunctionEvaluator::signInPlace with gRep {g_rep} and fRep {f_rep} needs a tensor "
                         f"at chain index {needed + 1} or above; the tensor given is at chain index {given}")
    return real_sign(self, src, g_rep, f_rep, max_abs_val, binary_res)

vm.TTFunctionEvaluator.sign_in_place = sign_in_place
''',
    # a refusal for the wrong reason
    "sums over a dim name another feature": '''
def misnamed(name):
    real = getattr(vm.CTileTensor, name)

    def call(self, dim, *args):
        try:
            return real(self, dim, *args)
        except ValueError as error:
            text = str(error)
            start = "is not applicable to "
            if start not in text:
                raise
            other = ("complex packed dimension" if text.endswith("unknown values in unused slots")
                     else "a dimension with unknown values in unused slots")
            raise ValueError(text[:text.index(start) + len(start)] + other) from None
    setattr(vm.CTileTensor, name, call)

for name in ("sum_over_dim", "get_sum_over_dim", "sum_tiles_over_dim", "get_sum_tiles_over_dim",
             "pseudo_rotate_along_dim", "get_pseudo_rotate_along_dim"):
    misnamed(name)
''',
    "sums over a dim name another dim": '''
import os

def refused_words(d):
    """What sumOverDim refuses of a dim, in the module's order."""
    if d.get_num_duplicated() > 1:
        full = d.get_original_size() == 1 and d.get_num_duplicated() >= d.get_tile_size()
        return "fully duplicated dimension" if full else "custom duplicated dimension"
    if d.get_is_complex_packed():
        return "complex packed dimension"
    if d.get_are_unused_slots_unknown():
        return "a dimension with unknown values in unused slots"
    return None

def wrong_dim(name):
    real = getattr(vm.CTileTensor, name)

    def call(self, dim, *args):
        shape = self.get_shape()
        count = shape.get_num_dims()
        words = refused_words(shape.get_dim(dim)) if count > 1 and 0 <= dim < count else None
        if words is None:
            return real(self, dim, *args)
        message = f"Operation sumOverDim is not applicable to {words}"
        os.write(2, f"TT shape error:\\n{message}\\nIn dimension {(dim + 1) % count}: \\n".encode())
        raise ValueError(message)
    setattr(vm.CTileTensor, name, call)

wrong_dim("sum_over_dim")
wrong_dim("get_sum_over_dim")
''',
}


def real_module_path():
    spec = importlib.util.find_spec("_pyvostrinelite_cppwrappers")
    if spec is None or not spec.origin.endswith(".so"):
        sys.exit("the real module is not on PYTHONPATH (PYTHONPATH=build/python)")
    return spec.origin


def short_run(folder, patch=None):
    """The short run's exit status and its summary, with the stand-in first on
    the path; it stops at its first failure (the batches already started
    finish)."""
    env = dict(os.environ)
    if patch is not None:
        module = Path(folder) / "_pyvostrinelite_cppwrappers.py"
        module.write_text(LOADER.format(path=real_module_path()) + textwrap.dedent(patch))
        env["PYTHONPATH"] = os.pathsep.join([str(folder)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep)
                                                              if p])
    run = tensor_fuzz.SHORT_RUN
    done = subprocess.run(
        [sys.executable, str(FUZZ_DIR / "fuzzrunner.py"), "tensor", "--seed", str(run["seed"]),
         "--batches", str(run["batches"]), "--cases", str(run["cases"]), "--jobs", str(run["jobs"]),
         "--no-reduce", "--stop-at-failure", "--out", str(Path(folder) / "failures")],
        env=env, capture_output=True, text=True)
    summary = done.stdout[done.stdout.rfind("\ntensor: ") + 1:]
    return done.returncode, summary


def main(names):
    """Exits with 2 when the short run fails against the real module (a
    stand-in's failures could not be told from the module's), with 1 when it
    passes against a stand-in."""
    with tempfile.TemporaryDirectory(prefix="vostrine-standin-") as folder:
        status, summary = short_run(folder)
    if status != 0:
        print("the short run fails against the module itself: no stand-in can be judged")
        print(textwrap.indent(summary.strip(), "   "), flush=True)
        return 2
    passed = []
    for name in names or STANDINS:
        with tempfile.TemporaryDirectory(prefix="vostrine-standin-") as folder:
            status, summary = short_run(folder, STANDINS[name])
        verdict = "FAILS, as it must" if status == 1 else "PASSES: the fuzzer misses it"
        print(f"== stand-in '{name}': the short run {verdict}")
        print(textwrap.indent(summary.strip(), "   "), flush=True)
        if status != 1:
            passed.append(name)
    if passed:
        print(f"the short run passed against: {', '.join(passed)}")
    return 1 if passed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
