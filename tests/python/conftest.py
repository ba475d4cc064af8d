import pytest

import _pyvostrinelite_cppwrappers as vm
import _vostrine_test_fixtures as fx
from tile_contexts import KINDS, make_context

PRINT_OPTION_NAMES = [
    "num_printed_elements",
    "num_printed_last_elements",
    "print_complex_numbers",
    "use_scientific_notation",
    "precision",
    "table_cell_width",
    "factor",
    "print_encrypted_content",
    "tt_demo_tiles",
]


@pytest.fixture
def print_options():
    """The process-wide print options, restored after the test."""
    options = vm.get_print_options()
    saved = {name: getattr(options, name) for name in PRINT_OPTION_NAMES}
    yield options
    for name, value in saved.items():
        setattr(options, name, value)


class RecordingHandler:
    """A storage handler that keeps buffers in a dict and records every call."""

    def __init__(self):
        self.buffers = {}
        self.calls = []

    def get_buffer_for_read(self, name):
        self.calls.append(("read", name))
        return self.buffers[name]

    def on_buffer_write_open(self, name):
        self.calls.append(("open", name))

    def on_buffer_write_close(self, name, data):
        self.calls.append(("close", name, data))
        self.buffers[name] = data


@pytest.fixture
def handler():
    return RecordingHandler()


@pytest.fixture(params=KINDS)
def kind(request):
    """Each context kind in turn: "mockup", then "seal"."""
    return request.param


@pytest.fixture
def he(kind):
    """A small initialised context of the current kind."""
    return make_context(kind)


def make_record(value=5, text="hello", **kwargs):
    """A Record of the fixtures module holding value and text."""
    record = fx.Record(**kwargs)
    record.value = value
    record.text = text
    return record
