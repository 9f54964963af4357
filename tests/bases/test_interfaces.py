"""Binding actual interfaces to logical ones, and the interface cross reference."""

import copy

import pytest

START = ("DEBUG", "Starting logical to physical interface name mapping...")


def eth(link, type_="ethernet", **extra):
    return {"link": link, "type": type_, **extra}


def topo(**devices):
    return {"topology": {name: {"interfaces": itfs} for name, itfs in devices.items()}}


# ----------------------------------------------------------------- binding --


def test_binding_marks_both_sides_and_logs(make_worker, logs):
    tb = topo(sim1={"e0": eth("L1"), "e1": eth("L2"), "mgmt": {"type": "ethernet"}})
    logical = topo(R1={"Gi1": eth("L1"), "Gi2": eth("L2")})
    w = make_worker(testbed=tb, logical=logical, xref={"sim1": "R1"})
    w._add_interface_aliases()
    itfs = tb["topology"]["sim1"]["interfaces"]
    assert itfs["e0"]["alias"] == "Gi1" and itfs["e1"]["alias"] == "Gi2"
    assert "alias" not in itfs["mgmt"]
    assert all(e["boundToInterface"] is True for e in logical["topology"]["R1"]["interfaces"].values())
    assert logs() == [
        START,
        ("DEBUG", "Bound logical (device R1, interface Gi1) to actual (device sim1, interface e0)."),
        ("DEBUG", "Bound logical (device R1, interface Gi2) to actual (device sim1, interface e1)."),
    ]


@pytest.mark.parametrize(
    "actual, logical_itfs, bound, alias",
    [
        # presence of the mark counts, not its value
        ({"link": "L1", "type": "eth"}, {"Gi1": eth("L1", "eth", boundToInterface=False)}, False, None),
        # an earlier alias is replaced on binding ...
        ({"link": "L1", "type": "eth", "alias": "old"}, {"Gi1": eth("L1", "eth")}, True, "Gi1"),
        # ... and kept when binding fails
        ({"link": "L1", "type": "eth", "alias": "old"}, {"Gi1": eth("L9", "eth")}, False, "old"),
        # equal link but another type
        ({"link": "L1", "type": "eth"}, {"Gi1": eth("L1", "serial")}, False, None),
        # first unbound match in the logical file's order wins
        ({"link": "L1", "type": "eth"}, {"Gi9": eth("L1", "eth"), "Gi1": eth("L1", "eth")}, True, "Gi9"),
    ],
)
def test_assign_cases(make_worker, actual, logical_itfs, bound, alias):
    w = make_worker(logical=topo(R1=logical_itfs))
    assert w._logical_itf_name_assign_succeeded("R1", actual) is bound
    assert actual.get("alias") == alias


def test_two_actuals_compete_for_one_logical(make_worker, logs):
    tb = topo(a={"e0": eth("L1")}, b={"e0": eth("L1")})
    w = make_worker(testbed=tb, logical=topo(R1={"Gi1": eth("L1")}), xref={"a": "R1", "b": "R1"})
    w._add_interface_aliases()
    assert tb["topology"]["a"]["interfaces"]["e0"]["alias"] == "Gi1"
    assert "alias" not in tb["topology"]["b"]["interfaces"]["e0"]
    assert [m for _, m in logs() if m.startswith("Bound")] == [
        "Bound logical (device R1, interface Gi1) to actual (device a, interface e0)."
    ]


def test_missing_type_and_link_are_handled_per_logical_interface(make_worker, logs):
    logical = topo(R1={"Gi1": eth("L1"), "Gi2": {"type": "ethernet"}, "Gi3": eth("L2")})
    w = make_worker(logical=logical)
    assert w._logical_itf_name_assign_succeeded("R1", {"link": "L1"}) is False
    assert logs("ERROR") == [
        ("ERROR", f"No type found for logical device R1 interface {n}.") for n in ("Gi1", "Gi2", "Gi3")
    ]
    actual = eth("L2")
    assert w._logical_itf_name_assign_succeeded("R1", actual) is True
    assert ("DEBUG", "No link found for interface Gi2 in device R1 topology.") in logs()
    assert actual["alias"] == "Gi3"


@pytest.mark.parametrize(
    "logical, actual, message",
    [
        ({}, eth("L1"), "No topology found in original testbed config."),
        (topo(R1={"Gi1": eth("L1")}), {"type": "ethernet"}, "No topology found in original testbed config."),
        (topo(R2={}), eth("L1"), "Logical device R1 not found in original testbed config topology."),
        ({"topology": {"R1": {}}}, eth("L1"), "No interfaces found for logical device R1."),
    ],
)
def test_assign_missing_keys(make_worker, logs, logical, actual, message):
    before = copy.deepcopy(logical)
    w = make_worker(logical=logical)
    assert w._logical_itf_name_assign_succeeded("R1", actual) is False
    assert logs() == [("DEBUG", message)]
    assert logical == before and "alias" not in actual


@pytest.mark.parametrize("missing", ["testbed", "logical"])
def test_no_topology_is_not_an_error(make_worker, logs, missing):
    tb = topo(a={"e0": eth("L1")})
    logical = topo(R1={"Gi1": eth("L1")})
    w = make_worker(
        testbed={} if missing == "testbed" else tb,
        logical={} if missing == "logical" else logical,
        xref={"a": "R1"},
    )
    w._add_interface_aliases()
    assert logs() == [START]


def test_unmapped_device_keeps_its_aliases(make_worker):
    tb = topo(a={"e0": eth("L1", alias="keep")})
    w = make_worker(testbed=tb, logical=topo(R1={"Gi1": eth("L1")}), xref={"other": "R1"})
    w._add_interface_aliases()
    assert tb["topology"]["a"]["interfaces"]["e0"]["alias"] == "keep"


def test_entry_without_content_propagates_after_earlier_bindings(make_worker):
    tb = {"topology": {"a": {"interfaces": {"e0": eth("L1")}}, "b": None}}
    logical = topo(R1={"Gi1": eth("L1")})
    w = make_worker(testbed=tb, logical=logical, xref={"a": "R1", "b": "R1"})
    with pytest.raises(TypeError):
        w._add_interface_aliases()
    assert tb["topology"]["a"]["interfaces"]["e0"]["alias"] == "Gi1"


# --------------------------------------------------------- cross reference --


@pytest.mark.parametrize(
    "actual_itfs, logical_itfs, expected",
    [
        # alias route and equal-name route
        (
            {"e0": eth("L1", alias="Gi1"), "Gi2": eth("L2")},
            {"Gi1": eth("L1"), "Gi2": eth("L2")},
            {"R1": {"Gi1": "e0", "Gi2": "Gi2"}},
        ),
        # alias naming a logical interface on another link: no fallback to the name
        ({"Gi1": eth("L1", alias="Gi2")}, {"Gi1": eth("L1"), "Gi2": eth("L2")}, {}),
        # an empty alias counts as none
        ({"Gi1": eth("L1", alias="")}, {"Gi1": eth("L1")}, {"R1": {"Gi1": "Gi1"}}),
        # two actual interfaces with one alias: the first wins
        (
            {"e0": eth("L1", alias="Gi1"), "e1": eth("L1", alias="Gi1")},
            {"Gi1": eth("L1")},
            {"R1": {"Gi1": "e0"}},
        ),
        # the binding mark plays no part here
        ({"Gi1": eth("L1")}, {"Gi1": eth("L1", boundToInterface=True)}, {"R1": {"Gi1": "Gi1"}}),
    ],
)
def test_xref_cases(make_worker, actual_itfs, logical_itfs, expected):
    w = make_worker(testbed=topo(sim1=actual_itfs), logical=topo(R1=logical_itfs), xref={"sim1": "R1"})
    w.dev_intf_xref = {"stale": {"x": "y"}}
    w._populate_intf_name_xref()
    assert w.dev_intf_xref == expected


def test_xref_bindings_carry_over_devices_of_one_logical_device(make_worker):
    tb = topo(a={"Gi1": eth("L1")}, b={"Gi1": eth("L1"), "Gi2": eth("L2")})
    w = make_worker(
        testbed=tb, logical=topo(R1={"Gi1": eth("L1"), "Gi2": eth("L2")}), xref={"a": "R1", "b": "R1"}
    )
    w._populate_intf_name_xref()
    assert w.dev_intf_xref == {"R1": {"Gi1": "Gi1", "Gi2": "Gi2"}}


@pytest.mark.parametrize(
    "testbed, logical, messages",
    [
        (
            topo(a={"e0": eth("L1"), "e1": eth("L2")}),
            topo(R9={}),
            [
                "Found no link for actual device a interface e0.",
                "Found no link for actual device a interface e1.",
            ],
        ),
        (
            topo(b={}),
            topo(R1={"Gi1": eth("L1")}),
            ["Found no interfaces for actual device a in testbed configuration"],
        ),
        (
            topo(a={"e0": eth("L1")}),
            topo(R1={"Gi1": {"type": "x"}}),
            ["Found no link for logical device R1 interface Gi1."],
        ),
        (None, topo(R1={}), ["No testbed configuration found."]),
        (
            {"topology": {"a": {"interfaces": {"e0": None, "e1": eth("L1")}}}},
            topo(R1={"e1": eth("L1")}),
            ["No testbed configuration found."],
        ),
    ],
)
def test_xref_handled_failures(make_worker, logs, testbed, logical, messages):
    w = make_worker(testbed=testbed, logical=logical, xref={"a": "R1"})
    w._populate_intf_name_xref()
    assert w.dev_intf_xref == {}
    assert [m for _, m in logs()] == messages


def test_xref_interfaces_without_value_propagates(make_worker):
    w = make_worker(testbed={"topology": {"a": {"interfaces": None}}}, logical=topo(R1={}), xref={"a": "R1"})
    with pytest.raises(AttributeError):
        w._populate_intf_name_xref()
