"""The README's first computation is examples/first_steps.py, which runs and checks itself."""

import os
import pathlib
import re
import subprocess
import sys

import _pyvostrinelite_cppwrappers as vm

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "first_steps.py"
BROKEN_STEP = ("cx.multiply(cy)", "cx.add(cy)")


def python_blocks(markdown):
    return re.findall(r"^```python\n(.*?)^```$", markdown, re.S | re.M)


def run_script(path, cwd):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(vm.__file__)
    return subprocess.run([sys.executable, str(path)], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=120)


def test_the_readme_shows_the_example_file_as_it_is():
    blocks = python_blocks((ROOT / "README.md").read_text())
    assert EXAMPLE.read_text() in blocks


def test_the_example_agrees_with_numpy(tmp_path):
    done = run_script(EXAMPLE, tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("largest error ")


def test_the_example_fails_when_its_computation_is_wrong(tmp_path):
    source = EXAMPLE.read_text()
    assert source.count(BROKEN_STEP[0]) == 1
    broken = tmp_path / "broken.py"
    broken.write_text(source.replace(*BROKEN_STEP))
    done = run_script(broken, tmp_path)
    assert done.returncode != 0
    assert "AssertionError" in done.stderr, done.stderr
