"""The fuzzer of the module's whole surface (tests/fuzz/surface_fuzz.py): a
short seeded run, and its catalogue, which must find and understand every
binding by itself, and the settings it puts back after each case."""

import sys
from pathlib import Path

import _pyvostrinelite_cppwrappers as vm
import _vostrine_test_fixtures as fx

FUZZ_DIR = Path(__file__).resolve().parent.parent / "fuzz"
sys.path.insert(0, str(FUZZ_DIR))

import fuzzrunner  # noqa: E402
import surface_fuzz  # noqa: E402

# Fixed, so that the run is the same every time: about half a minute here.
SHORT_RUN = {"seed": 104, "batches": 80, "cases": 20, "jobs": 2}


def test_surface_fuzzer_short_run(tmp_path):
    summary = fuzzrunner.run("surface", out_dir=tmp_path, verbose=False, **SHORT_RUN)
    failures = summary.failures()
    assert not failures, "\n\n".join(failure.report() for failure in failures)
    assert summary.cases == SHORT_RUN["batches"] * SHORT_RUN["cases"]


def test_the_catalogue_finds_the_bindings_of_another_module():
    # The fixtures module was not in mind when the fuzzer was written: its
    # bindings are found and their signatures read all the same.
    targets = {(t.label(), t.kind): t for t in surface_fuzz.walk(fx)}
    params = lambda key: [[(p.name, p.type) for p in o] for o in targets[key].overloads]  # noqa: E731
    assert params(("throw_exception", "function")) == [[("kind", ("str",)), ("message", ("str",))]]
    assert params(("Sample.__init__", "constructor")) == [[]]
    assert ("Sample.number", "getter") in targets
    assert params(("Sample.number", "setter")) == [[("arg0", ("float",))]]
    assert params(("StorageKeeper.__init__", "constructor")) == [[("arg0", ("class", vm.Storage))]]
    assert params(("StorageKeeper.drop_on_worker_thread", "method")) == [[]]
    assert surface_fuzz.not_understood(list(targets.values())) == []


def test_every_binding_of_the_module_is_understood():
    targets = surface_fuzz.walk(vm)
    assert surface_fuzz.not_understood(targets) == []
    overloads = {t.label(): t.overloads for t in targets if t.kind in ("method", "static")}
    assert len(overloads["CTileTensor.set_chain_index"]) == 2
    assert [p.type for p in overloads["Protocol.execute_next_round"][0]] == [
        ("seq", ("class", vm.ProtocolMessage))] * 2


def test_reset_puts_back_the_settings_a_case_changes():
    surface_fuzz.setup()
    options = vm.get_print_options()
    before = options.precision, options.table_cell_width
    try:
        options.precision, options.table_cell_width = 9, 40
        vm.set_parameter("transformerComplexPackedMode", "TRANSFORMER_COMPLEX_PACKED_NONE")
        surface_fuzz.reset()
        assert (options.precision, options.table_cell_width) == before
        assert ("transformerComplexPackedMode", "TRANSFORMER_COMPLEX_PACKED_COMMON_DIM") in \
            surface_fuzz._settings.flags
        assert ("transformerUseSplitDims", "true") in surface_fuzz._settings.flags
    finally:
        options.precision, options.table_cell_width = before
        surface_fuzz.reset()
