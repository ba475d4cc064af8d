"""NumberConfig: saved records, loading back, factory failures and argument types."""

import pytest

import _pyvostrinelite_cppwrappers as vm

NS = vm.NumberSize
SG = vm.NumberSigned


@pytest.mark.parametrize(
    "make, record",
    [
        (lambda: vm.NumberConfig(), "00000000 00000000 00000000 00 0000000000000000"),
        (lambda: vm.NumberConfig.bit(), "00000000 00000000 01000000 00 0000000000000000"),
        (
            lambda: vm.NumberConfig.fixed_point(NS.SIZE_8_BIT, SG.SIGNED, 7),
            "02000000 01000000 00000000 01 0700000000000000",
        ),
        (
            lambda: vm.NumberConfig.integer(NS.SIZE_16_BIT, SG.UNSIGNED),
            "01000000 02000000 01000000 00 0000000000000000",
        ),
        (
            lambda: vm.NumberConfig.floating_point(NS.SIZE_32_BIT),
            "02000000 03000000 00000000 00 0000000000000000",
        ),
    ],
)
def test_saved_record_and_round_trip(make, record):
    buf = make().save_to_buffer()
    assert buf == bytes.fromhex(record.replace(" ", ""))
    loaded = vm.NumberConfig.fixed_point(NS.SIZE_32_BIT, SG.UNSIGNED, 3)
    loaded.load_from_buffer(buf)
    assert loaded.save_to_buffer() == buf


def test_default_loads_back_as_signed_single_bit():
    loaded = vm.NumberConfig.integer(NS.SIZE_8_BIT, SG.UNSIGNED)
    loaded.load_from_buffer(vm.NumberConfig().save_to_buffer())
    assert loaded.save_to_buffer() == bytes(21)


def test_enumerations_are_not_exported():
    assert int(NS.SIZE_32_BIT) == 3 and int(SG.UNSIGNED) == 1
    assert NS(2) == NS.SIZE_16_BIT
    assert not hasattr(vm, "SIZE_8_BIT") and not hasattr(vm, "SIGNED")


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: vm.NumberConfig.fixed_point(NS.SIZE_8_BIT, SG.SIGNED, 8),
            "A fixed point fraction with 7 magnitude bits cannot contain 8 fractional part bits",
        ),
        (
            lambda: vm.NumberConfig.integer(NS.SIZE_1_BIT, SG.SIGNED),
            "A single bit cannot represent an integer",
        ),
        (
            lambda: vm.NumberConfig.floating_point(NS.SIZE_8_BIT),
            "Floating point is supported for 16 or 32 bits only",
        ),
    ],
)
def test_factory_failures(call, message):
    with pytest.raises(RuntimeError) as err:
        call()
    assert str(err.value) == message


@pytest.mark.parametrize("bits", [-1, 2.5, "3"])
def test_fractional_bits_must_be_a_non_negative_int(bits):
    with pytest.raises(TypeError):
        vm.NumberConfig.fixed_point(NS.SIZE_16_BIT, SG.SIGNED, bits)


def test_refused_record_leaves_config_unchanged():
    config = vm.NumberConfig.bit()
    bad = bytes.fromhex("01000000 00000000 00000000 00 0000000000000000".replace(" ", ""))
    with pytest.raises(RuntimeError):
        config.load_from_buffer(bad)
    assert config.save_to_buffer() == vm.NumberConfig.bit().save_to_buffer()
