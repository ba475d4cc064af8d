#!/usr/bin/python3
"""Runs the tensor fuzzer's short run (the one of the test command) against
stand-ins of the module: each is a small module, first on PYTHONPATH, that
loads the real one and replaces some methods by ones that refuse or answer
0.1% wrong. The short run must fail against every stand-in; this script
exits with 1 when it passes against one of them.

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
}


def real_module_path():
    spec = importlib.util.find_spec("_pyvostrinelite_cppwrappers")
    if spec is None or not spec.origin.endswith(".so"):
        sys.exit("the real module is not on PYTHONPATH (PYTHONPATH=build/python)")
    return spec.origin


def short_run_against(patch, folder):
    """The short run's exit status and its summary, with the stand-in first on
    the path."""
    module = Path(folder) / "_pyvostrinelite_cppwrappers.py"
    module.write_text(LOADER.format(path=real_module_path()) + textwrap.dedent(patch))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(folder)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    run = tensor_fuzz.SHORT_RUN
    done = subprocess.run(
        [sys.executable, str(FUZZ_DIR / "fuzzrunner.py"), "tensor", "--seed", str(run["seed"]),
         "--batches", str(run["batches"]), "--cases", str(run["cases"]), "--jobs", str(run["jobs"]),
         "--no-reduce", "--out", str(Path(folder) / "failures")],
        env=env, capture_output=True, text=True)
    summary = done.stdout[done.stdout.rfind("\ntensor: ") + 1:]
    return done.returncode, summary


def main(names):
    passed = []
    for name in names or STANDINS:
        with tempfile.TemporaryDirectory(prefix="vostrine-standin-") as folder:
            status, summary = short_run_against(STANDINS[name], folder)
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
