"""Post-launch testbed processing as an orchestrator calls it, and device classification."""

import copy

import pytest


def eth(link, **extra):
    return {"link": link, "type": "ethernet", **extra}


def logical_testbed():
    return {
        "testbed": {"name": "lab"},
        "devices": {
            "R1": {"logical": True, "os": "iosxe", "credentials": {"default": {"username": "admin"}}},
            "R2": {"logical": True, "os": "nxos"},
            "static1": {"os": "linux"},
        },
        "topology": {
            "R1": {"interfaces": {"Gi1": eth("L1", ipv4="10.0.0.1/24"), "Lo0": {"type": "loopback"}}},
            "R2": {"interfaces": {"Eth1": eth("L1", ipv4="10.0.0.2/24")}},
        },
    }


def orchestrator_testbed():
    return {
        "testbed": {"name": "topo-42"},
        "devices": {
            "sim-R1": {"os": "iosxe", "connections": {"cli": {"ip": "127.0.0.1", "port": 5001}}},
            "sim-R2": {"os": "unknown", "connections": {"cli": {"ip": "127.0.0.1", "port": 5002}}},
        },
        "topology": {
            "sim-R1": {"interfaces": {"eth0": {"link": "L1", "type": "ethernet"}}},
            "sim-R2": {"interfaces": {"eth0": {"link": "L1", "type": "ethernet"}}},
        },
    }


@pytest.fixture
def launched(make_worker):
    return make_worker(
        testbed=orchestrator_testbed(),
        logical=logical_testbed(),
        static={"devices": {"sim-R2": {"os": "nxos-static"}, "jump": {"os": "linux"}}},
        xref={"sim-R1": "R1", "sim-R2": "R2"},
        logical_devices=["R1", "R2"],
    )


def test_process_tb_config_builds_the_actual_testbed(launched):
    launched._process_tb_config()
    tb = launched.testbed_config
    assert launched.actual_devices == ["sim-R1", "sim-R2"]
    # orchestrator name stays, the user's name becomes the alias
    assert tb["testbed"] == {"name": "topo-42", "alias": "lab"}
    # logical names as aliases; user content merged; static testbed wins last
    r1, r2 = tb["devices"]["sim-R1"], tb["devices"]["sim-R2"]
    assert r1["alias"] == "R1" and r1["credentials"] == {"default": {"username": "admin"}}
    assert r2["alias"] == "R2" and r2["os"] == "nxos-static"
    assert r1["connections"]["cli"]["port"] == 5001
    assert "logical" not in r1
    # logical placeholders do not become devices of their own; others do
    assert set(tb["devices"]) == {"sim-R1", "sim-R2", "static1", "jump"}
    assert "jump" not in launched.actual_devices
    assert tb["topology"]["sim-R1"]["interfaces"] == {
        "eth0": {"link": "L1", "type": "ethernet", "alias": "Gi1", "ipv4": "10.0.0.1/24"},
        "Lo0": {"type": "loopback"},
    }
    assert tb["topology"]["sim-R2"]["interfaces"]["eth0"]["alias"] == "Eth1"
    assert set(tb["topology"]) == {"sim-R1", "sim-R2"}
    assert launched.dev_intf_xref == {"R1": {"Gi1": "eth0"}, "R2": {"Eth1": "eth0"}}


def test_process_tb_config_output_can_be_written_as_yaml(launched):
    import yaml

    launched._process_tb_config()
    assert yaml.safe_load(yaml.safe_dump(launched.testbed_config)) == launched.testbed_config


def test_xref_without_value_fails_before_any_change(launched):
    launched.dev_name_xref = None
    before = copy.deepcopy(launched.testbed_config)
    with pytest.raises(
        AssertionError, match=r"^The physical-to-logical device name xref is not populated\.$"
    ):
        launched._process_tb_config()
    assert launched.testbed_config == before


def test_empty_xref(make_worker, logs):
    w = make_worker(testbed={"devices": {"a": {}}}, static={"devices": {"a": {"os": "x"}}})
    w._process_tb_config()
    assert w.actual_devices == ["a"]
    assert w.testbed_config == {"devices": {"a": {"os": "x"}}}
    assert logs() == [("DEBUG", "Starting logical to physical device name mapping...")]


def test_without_aliases_the_backend_aliases_are_used(launched):
    for itf in launched.testbed_config["topology"]["sim-R1"]["interfaces"].values():
        itf["alias"] = "Gi1"
    launched._process_tb_config(add_aliases=False)
    assert "alias" not in launched.testbed_config["devices"]["sim-R1"]
    assert "boundToInterface" not in str(launched.logical_testbed_config)
    assert launched.dev_intf_xref["R1"] == {"Gi1": "eth0"}


def test_without_transfer_logical_content_is_merged_as_is(launched):
    launched.dev_intf_xref = {"kept": {}}
    launched._process_tb_config(True, False)
    tb = launched.testbed_config
    assert launched.dev_intf_xref == {"kept": {}}
    assert launched.enhanced_logical_testbed_config == {}
    # logical names stay logical: skipped at /devices and /topology
    assert set(tb["devices"]) == {"sim-R1", "sim-R2", "static1", "jump"}
    assert tb["testbed"] == {"name": "topo-42", "alias": "lab"}


def test_testbed_without_devices(make_worker, logs):
    w = make_worker(testbed={"topology": {}}, static={"devices": {"s": {}}}, actual_devices=["earlier"])
    w._process_tb_config()
    assert w.actual_devices == ["earlier"]
    assert ("DEBUG", "No actual devices have come back from the orchestrator.") in logs()
    assert w.testbed_config == {"topology": {}, "devices": {"s": {}}}


def test_logical_value_loses_to_static_value(make_worker):
    w = make_worker(
        testbed={"devices": {"d": {}}},
        logical={"devices": {"d": {"os": "logical"}}},
        static={"devices": {"d": {"os": "static"}}},
        xref={"d": "d"},
    )
    w._process_tb_config()
    assert w.testbed_config["devices"]["d"] == {"alias": "d", "os": "static"}


def test_second_call_works_on_what_the_first_left(launched):
    launched._process_tb_config()
    first = copy.deepcopy(launched.testbed_config)
    launched._process_tb_config()
    # the binding marks stay, so nothing binds again, but the aliases that
    # the first call wrote still name the interfaces, and the logical testbed
    # is read as loaded once more
    assert launched.testbed_config == first
    assert "sim-R1" in launched.actual_devices and "static1" in launched.actual_devices


@pytest.mark.parametrize(
    "xref, logical, actual",
    [({"a": "R1", "b": "R1"}, "R1", "a"), ({"a": "R1"}, "R2", None), ({}, "R1", None)],
)
def test_get_actual_device_name(make_worker, xref, logical, actual):
    assert make_worker(xref=xref)._get_actual_device_name(logical) == actual


# ----------------------------------------------------------- classification --


@pytest.fixture(autouse=False)
def virtual_types(bases, monkeypatch):
    monkeypatch.setattr(bases, "allowed_virtual_device_types", frozenset({"virtual"}))


DEVICES = {
    "R1": {"logical": True, "type": "virtual"},
    "R2": {"logical": True, "type": "router"},
    "R3": {"logical": False, "type": "virtual"},
    "R4": {"type": "virtual"},
    "R5": {"logical": True},
}


def test_classification_lists(virtual_types, make_worker, logs):
    w = make_worker(logical={"devices": DEVICES})
    assert w._get_logical_devices() == ["R1", "R2", "R5"]
    assert w._get_logical_virtual_devices() == ["R1"]
    assert w._get_logical_physical_devices() == ["R2", "R5"]
    missing_type = ("DEBUG", "Did not find a devices or device type key in the testbed configuration.")
    assert logs().count(missing_type) == 2


@pytest.mark.parametrize("logical", [{}, {"testbed": {}}])
def test_classification_without_devices(make_worker, logs, logical):
    w = make_worker(logical=logical)
    assert (
        w._get_logical_devices()
        == w._get_logical_virtual_devices()
        == w._get_logical_physical_devices()
        == []
    )
    assert logs() == []


def test_classification_sorting_and_truth(make_worker):
    devices = {
        "r10": {"logical": "yes"},
        "R2": {"logical": 1},
        "r1": {"logical": True},
        "z0": {"logical": 0},
        "z1": {"logical": ""},
    }
    assert make_worker(logical={"devices": devices})._get_logical_devices() == ["R2", "r1", "r10"]


def test_device_entry_without_value(make_worker, logs):
    w = make_worker(logical={"devices": {"R1": None, "R2": {"logical": True}}})
    for listing in (w._get_logical_devices, w._get_logical_virtual_devices, w._get_logical_physical_devices):
        assert "R1" not in listing()
    assert logs("WARNING") == [("WARNING", "Did not find device R1 in the testbed configuration.")] * 3


def test_predicates_for_unknown_device(virtual_types, make_worker, logs):
    w = make_worker(logical={"devices": DEVICES})
    assert w._is_logical_device("nope") is False
    assert w._is_virtual_device("nope") is False
    assert w._is_physical_device("nope") is True
    assert logs() == [
        ("WARNING", "Did not find device nope in the testbed configuration."),
        ("DEBUG", "Did not find a devices or device type key in the testbed configuration."),
        ("DEBUG", "Did not find a devices or device type key in the testbed configuration."),
    ]


def test_logical_value_is_returned_as_stored(make_worker):
    assert make_worker(logical={"devices": {"R1": {"logical": "yes"}}})._is_logical_device("R1") == "yes"


def test_override_of_a_predicate_changes_the_listings(virtual_types, make_worker, bases):
    class AllVirtual(bases.BringUpWorkerBase):
        def _is_virtual_device(self, device_name):
            return True

    w = make_worker(cls=AllVirtual, logical={"devices": DEVICES})
    assert w._get_logical_physical_devices() == []
    assert w._get_logical_virtual_devices() == w._get_logical_devices()


def test_devices_without_value_fail_the_listing(make_worker):
    with pytest.raises(TypeError):
        make_worker(logical={"devices": None})._get_logical_devices()
