import pytest

import _pyvostrinelite_cppwrappers as vm
import _vostrine_test_fixtures as fx

from conftest import PRINT_OPTION_NAMES

VERBOSITIES = ["VERBOSITY_NONE", "VERBOSITY_LOW", "VERBOSITY_REGULAR",
               "VERBOSITY_DETAILED", "VERBOSITY_EXTRA_DETAILED"]


def test_verbosity_values_in_order():
    assert list(vm.Verbosity.__members__) == VERBOSITIES
    for value, name in enumerate(VERBOSITIES):
        member = getattr(vm.Verbosity, name)
        assert member == value and member.value == value and int(member) == value
        assert getattr(vm, name) is member
    assert vm.Verbosity(4) == vm.VERBOSITY_EXTRA_DETAILED
    assert vm.Verbosity(value=3) == vm.VERBOSITY_DETAILED
    with pytest.raises(TypeError):
        vm.VERBOSITY_LOW < vm.VERBOSITY_DETAILED
    with pytest.raises(TypeError):
        vm.VERBOSITY_LOW | vm.VERBOSITY_DETAILED


def test_print_options_defaults(print_options):
    assert [getattr(print_options, name) for name in PRINT_OPTION_NAMES] == \
        [4, 1, True, True, 3, 5, 1.0, False, False]
    assert not hasattr(print_options, "print_indices")


def test_print_options_are_the_one_process_wide_record(print_options):
    first = vm.get_print_options()
    assert vm.get_print_options() is first
    sample = fx.Sample()
    assert repr(sample).endswith("number=0.333")
    first.precision = 6
    assert vm.get_print_options().precision == 6
    assert repr(sample).endswith("number=0.333333")
    del first
    # A new wrapper after the old one is gone still sees the same record.
    assert vm.get_print_options().precision == 6


def test_print_options_fields_store_what_is_written(print_options):
    values = {"num_printed_elements": -1, "num_printed_last_elements": 0,
              "print_complex_numbers": False, "use_scientific_notation": False,
              "precision": 12, "table_cell_width": 9, "factor": 2.5,
              "print_encrypted_content": True, "tt_demo_tiles": True}
    for name, value in values.items():
        setattr(print_options, name, value)
    again = vm.get_print_options()
    for name, value in values.items():
        assert getattr(again, name) == value


@pytest.mark.parametrize("name, value", [
    ("precision", "3"), ("precision", 2.5), ("num_printed_elements", 2 ** 31),
    ("factor", "1.0"),
])
def test_print_options_refuse_wrong_types(print_options, name, value):
    before = getattr(print_options, name)
    with pytest.raises(TypeError):
        setattr(print_options, name, value)
    assert getattr(print_options, name) == before


def test_print_options_refuse_unknown_attributes(print_options):
    with pytest.raises(AttributeError):
        print_options.no_such_option = 1


@pytest.fixture(params=["sample", "record"])
def printable(request):
    return fx.Sample() if request.param == "sample" else fx.Record()


def test_to_string_forms_agree(printable):
    text = printable.to_string()
    assert text == printable.to_string(vm.VERBOSITY_REGULAR)
    assert text == printable.to_string(verbosity=vm.VERBOSITY_REGULAR)
    assert text == repr(printable) == str(printable)


def test_to_string_passes_the_verbosity_and_an_empty_title():
    sample = fx.Sample()
    assert sample.to_string(vm.VERBOSITY_DETAILED) == "Sample[] verbosity=3 number=0.333"
    assert repr(sample) == "Sample[] verbosity=2 number=0.333"


def test_to_string_refuses_an_int_verbosity():
    with pytest.raises(TypeError):
        fx.Sample().to_string(2)


def test_saveable_default_print():
    assert repr(fx.Record()) == "Object (detailed printing not implemented yet)"
