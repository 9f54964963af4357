import pytest
from bremlo.topology import loader


def test_testbed_lookup_by_name_and_alias(tmp_path):
    tb_file = tmp_path / "lab.yaml"
    tb_file.write_text(
        "testbed: {name: lab}\n"
        "devices:\n"
        "  R1: {os: iosxe, platform: cat9k, alias: uut, clean: {images: [a.bin]}}\n"
        "  R2: {os: nxos}\n"
    )
    tb = loader.load(str(tb_file))
    assert tb.name == "lab"
    assert list(tb.devices) == ["R1", "R2"]
    assert tb.devices["uut"] is tb.devices["R1"]
    assert "uut" in tb.devices and "R3" not in tb.devices
    assert tb.devices["R1"].clean.images == ["a.bin"]
    assert tb.devices["R2"].alias == "R2"
    assert not hasattr(tb, "servers")
    with pytest.raises(KeyError):
        tb.devices["R3"]
    assert loader.load(None) is None
