"""Carrying logical content over to actual names through the post-launch
processing: any mapping of actual to logical names, overlapping ones
included, gives each actual device exactly its own logical device's data,
and a logical interface is never lost to an actual interface of the same
name."""

import copy

import pytest
import yaml

# Three logical routers in a ring; the credentials are one YAML node shared
# through an anchor, as users write them.
LOGICAL = """
testbed: {name: lab}
devices:
  R1: {logical: true, os: simos, custom: {role: core}, credentials: &cred {default: {username: admin}}}
  R2: {logical: true, os: simos, custom: {role: edge}, credentials: *cred}
  R3: {logical: true, os: simos, custom: {role: access}, credentials: *cred}
topology:
  R1:
    interfaces:
      Ethernet1: {link: r1-r2, type: ethernet, ipv4: 10.0.12.1/24}
      Ethernet2: {link: r3-r1, type: ethernet, ipv4: 10.0.31.1/24}
      Loopback0: {type: loopback, ipv4: 1.1.1.1/32}
  R2:
    interfaces:
      Ethernet1: {link: r1-r2, type: ethernet, ipv4: 10.0.12.2/24}
      Ethernet2: {link: r2-r3, type: ethernet, ipv4: 10.0.23.2/24}
      Loopback0: {type: loopback, ipv4: 2.2.2.2/32}
  R3:
    interfaces:
      Ethernet1: {link: r2-r3, type: ethernet, ipv4: 10.0.23.3/24}
      Ethernet2: {link: r3-r1, type: ethernet, ipv4: 10.0.31.3/24}
      Loopback0: {type: loopback, ipv4: 3.3.3.3/32}
"""


def orchestrator_testbed(logical, xref):
    """What an orchestrator reports: each actual device with one port per
    linked logical interface, named eth0, eth1, ..."""
    devices, topology = {}, {}
    for index, (actual, name) in enumerate(xref.items()):
        devices[actual] = {"os": "simos", "connections": {"cli": {"port": 5000 + index}}}
        linked = [itf for itf in logical["topology"][name]["interfaces"].values() if "link" in itf]
        topology[actual] = {
            "interfaces": {
                f"eth{i}": {"link": itf["link"], "type": itf["type"]} for i, itf in enumerate(linked)
            }
        }
    return {"testbed": {"name": "topo-7"}, "devices": devices, "topology": topology}


def expected_interfaces(logical, name):
    itfs = logical["topology"][name]["interfaces"]
    linked = [(n, itf) for n, itf in itfs.items() if "link" in itf]
    expected = {f"eth{i}": {**itf, "alias": n} for i, (n, itf) in enumerate(linked)}
    expected["Loopback0"] = itfs["Loopback0"]
    return expected


@pytest.mark.parametrize(
    "xref",
    [
        {"R1": "R1", "R2": "R2", "R3": "R3"},
        {"sim-R1": "R1", "sim-R2": "R2", "sim-R3": "R3"},
        {"R2": "R1", "R1": "R2", "R3": "R3"},
        {"R1": "R2", "R2": "R1"},
        {"R2": "R1", "R3": "R2", "R1": "R3"},
        {"R3": "R1", "R1": "R2", "R2": "R3"},
        {"R2": "R1", "sim-R2": "R2", "R3": "R3"},
        {"sim-R1": "R1", "R1": "R2", "R3": "R3"},
        {"R3": "R1", "sim-R2": "R2"},
    ],
    ids=[
        "same-names",
        "new-names",
        "swap",
        "swap-listed-backwards",
        "rotation",
        "rotation-backwards",
        "taking-a-renamed-devices-name",
        "renamed-device-taking-a-freed-name",
        "taking-an-unmapped-devices-name",
    ],
)
def test_each_actual_device_gets_exactly_its_logical_devices_data(make_worker, xref):
    logical = yaml.safe_load(LOGICAL)
    loaded = copy.deepcopy(logical)
    testbed = orchestrator_testbed(logical, xref)
    first = next(iter(xref))
    w = make_worker(
        testbed=testbed,
        logical=logical,
        xref=dict(xref),
        static={"devices": {first: {"credentials": {"default": {"username": "ops"}}}}},
        logical_devices=["R1", "R2", "R3"],
    )
    w._process_tb_config()
    tb = w.testbed_config

    assert w.actual_devices == list(xref)
    for actual, name in xref.items():
        device = tb["devices"][actual]
        assert device["alias"] == name
        assert device["custom"] == loaded["devices"][name]["custom"], actual
        assert "logical" not in device
        assert tb["topology"][actual]["interfaces"] == expected_interfaces(loaded, name), actual
    # a logical device that no actual one stands for leaves nothing behind
    assert set(tb["devices"]) == set(xref)
    assert set(tb["topology"]) == set(xref)
    # the static value reaches its own device only: nothing is shared
    users = {actual: tb["devices"][actual]["credentials"]["default"]["username"] for actual in xref}
    assert users == {actual: "ops" if actual == first else "admin" for actual in xref}
    assert "&id" not in yaml.safe_dump(tb)
    # the logical testbed stays as loaded, but for the binding marks
    for entry in logical["topology"].values():
        for itf in entry["interfaces"].values():
            itf.pop("boundToInterface", None)
    assert logical == loaded


def one_router(actual_itfs, logical_itfs=None):
    logical = {
        "devices": {"R1": {"logical": True}},
        "topology": {
            "R1": {
                "interfaces": logical_itfs
                or {
                    "Ethernet1": {"link": "r1-r2", "type": "ethernet", "ipv4": "10.0.12.1/24"},
                    "Loopback0": {"type": "loopback", "ipv4": "1.1.1.1/32"},
                }
            }
        },
    }
    testbed = {"devices": {"sim-R1": {}}, "topology": {"sim-R1": {"interfaces": actual_itfs}}}
    return testbed, logical


DATA_PORT = {"link": "r1-r2", "type": "ethernet"}


@pytest.mark.parametrize(
    "actual_itfs, expected",
    [
        (  # the data port is named like a logical interface that it is not
            {"Loopback0": DATA_PORT},
            {
                "Loopback0": {**DATA_PORT, "alias": "Ethernet1", "ipv4": "10.0.12.1/24"},
                "Loopback0-logical": {"type": "loopback", "ipv4": "1.1.1.1/32"},
            },
        ),
        (  # ... and the first free name is taken too
            {"Loopback0": DATA_PORT, "Loopback0-logical": {"type": "loopback"}},
            {
                "Loopback0": {**DATA_PORT, "alias": "Ethernet1", "ipv4": "10.0.12.1/24"},
                "Loopback0-logical": {"type": "loopback"},
                "Loopback0-logical-2": {"type": "loopback", "ipv4": "1.1.1.1/32"},
            },
        ),
    ],
    ids=["data-port-named-Loopback0", "free-name-taken"],
)
def test_a_clash_of_interface_names_keeps_the_logical_interface_and_names_both(
    make_worker, logs, actual_itfs, expected
):
    testbed, logical = one_router(copy.deepcopy(actual_itfs))
    w = make_worker(testbed=testbed, logical=logical, xref={"sim-R1": "R1"}, logical_devices=["R1"])
    w._process_tb_config()
    assert w.testbed_config["topology"]["sim-R1"]["interfaces"] == expected
    warnings = [m for level, m in logs() if level == "WARNING"]
    kept = next(iter(set(expected) - set(actual_itfs)))
    assert warnings == [
        "Interface name clash on device sim-R1: logical interface Loopback0 of logical device R1 would be "
        "carried over to interface Loopback0, which stands for logical interface Ethernet1; the logical "
        f"interface is kept as {kept}."
    ]


@pytest.mark.parametrize(
    "actual_itfs, add_aliases, expected",
    [
        (  # the orchestrator made the loopback too: one interface
            {"eth0": DATA_PORT, "Loopback0": {"type": "loopback"}},
            True,
            {
                "eth0": {**DATA_PORT, "alias": "Ethernet1", "ipv4": "10.0.12.1/24"},
                "Loopback0": {"type": "loopback", "ipv4": "1.1.1.1/32"},
            },
        ),
        (  # the backend names it by alias, on a link of its own naming
            {"eth0": {"link": "net-5", "type": "ethernet", "alias": "Ethernet1"}},
            False,
            {
                "eth0": {"link": "r1-r2", "type": "ethernet", "alias": "Ethernet1", "ipv4": "10.0.12.1/24"},
                "Loopback0": {"type": "loopback", "ipv4": "1.1.1.1/32"},
            },
        ),
    ],
    ids=["same-name-unbound", "backend-alias-other-link"],
)
def test_a_logical_interface_known_by_name_but_not_bound_is_carried_over(
    make_worker, logs, actual_itfs, add_aliases, expected
):
    testbed, logical = one_router(copy.deepcopy(actual_itfs))
    w = make_worker(testbed=testbed, logical=logical, xref={"sim-R1": "R1"}, logical_devices=["R1"])
    w._process_tb_config(add_aliases=add_aliases)
    assert w.testbed_config["topology"]["sim-R1"]["interfaces"] == expected
    assert not [m for level, m in logs() if level == "WARNING" and "clash" in m]
