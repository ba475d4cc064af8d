"""The README's main job runs to completion and reports success."""

import os
import pathlib
import subprocess
import sys

import _pyvostrinelite_cppwrappers as vm

MAIN_JOB = pathlib.Path(__file__).resolve().parents[2] / "examples" / "main_job.py"


def test_main_job_computes_correctly_on_both_contexts(tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(vm.__file__)
    done = subprocess.run([sys.executable, str(MAIN_JOB)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.count("\nOK\n") == 2
    assert "FAILED" not in done.stdout
