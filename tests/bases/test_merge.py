"""Carrying the logical testbed over to actual names, testbed name/alias, merge."""

import copy

import pytest


def eth(link, type_="ethernet", **extra):
    return {"link": link, "type": type_, **extra}


# ------------------------------------------------------ enhanced logical tb --


@pytest.fixture
def launched(make_worker):
    """R1 came up as sim-R1, R2 kept its name; interfaces already cross-referenced."""
    logical = {
        "testbed": {"name": "lab"},
        "devices": {
            "R1": {"logical": True, "os": "iosxe", "custom": {"k": 1}},
            "R2": {"logical": True},
        },
        "topology": {
            "R1": {
                "interfaces": {
                    "Gi1": eth("L1", boundToInterface=True, ipv4="10.0.0.1/24"),
                    "Lo0": {"type": "loopback", "ipv4": "1.1.1.1/32"},
                    "Gi9": None,
                },
                "note": "r1",
            },
            "R2": {"interfaces": {"Gi1": eth("L1", boundToInterface=True)}},
        },
    }
    testbed = {
        "devices": {"sim-R1": {"os": "iosxe"}, "R2": {"os": "iosxe"}},
        "topology": {
            "sim-R1": {"interfaces": {"eth0": {"link": "L1", "alias": "Gi1"}}},
            "R2": {"interfaces": {"eth0": {"link": "L1", "alias": "Gi1"}}},
        },
    }
    w = make_worker(testbed=testbed, logical=logical, xref={"sim-R1": "R1", "R2": "R2"})
    w.dev_intf_xref = {"R1": {"Gi1": "eth0"}, "R2": {"Gi1": "eth0"}}
    return w


def test_enhanced_config_rekeys_devices_and_interfaces(launched, logs):
    w = launched
    logical = w.logical_testbed_config
    loaded = copy.deepcopy(logical)
    w._populate_enhanced_logical_testbed_config()
    enh = w.enhanced_logical_testbed_config

    # the logical testbed stays as loaded; the result shares nothing with it
    assert logical == loaded
    assert enh["devices"] is not logical["devices"]
    # the same content under both names, cleaned of the logical-only key,
    # as copies of their own
    assert enh["devices"]["sim-R1"] == enh["devices"]["R1"] == {"os": "iosxe", "custom": {"k": 1}}
    assert enh["devices"]["sim-R1"]["custom"] is not enh["devices"]["R1"]["custom"]
    # an entry that held only `logical` is gone
    assert "R2" not in enh["devices"]
    # topology under the actual name only, interfaces under actual names
    assert set(enh["topology"]) == {"sim-R1", "R2"}
    assert enh["topology"]["sim-R1"] == {
        "note": "r1",
        "interfaces": {
            "eth0": {"link": "L1", "ipv4": "10.0.0.1/24"},
            "Lo0": {"type": "loopback", "ipv4": "1.1.1.1/32"},
        },
    }
    assert enh["topology"]["R2"] == {"interfaces": {"eth0": {"link": "L1"}}}
    messages = [m for _, m in logs()]
    assert messages[0] == "Transferring content from logical testbed file to testbed topology..."
    for text in (
        "Ignoring key logical in original testbed topology for logical device R1.",
        "Detected interface Lo0 specified only in logical testbed. Copying it to the actual testbed ...",
        "Ignoring key boundToInterface in original testbed topology for logical device R1.",
        "Did not find any actual interface bound to logical device R1, interface Gi9.",
    ):
        assert text in messages
    assert any(m.startswith("Interfaces for sim-R1 from testbed: ") for m in messages)


def test_enhanced_config_second_run_gives_the_same_result(launched, logs):
    launched._populate_enhanced_logical_testbed_config()
    first = copy.deepcopy(launched.enhanced_logical_testbed_config)
    launched._populate_enhanced_logical_testbed_config()
    messages = [m for _, m in logs()]
    assert "Did not find key logical in original testbed topology for logical device R1." not in messages
    assert "Did not find any topology entry for logical device R1." not in messages
    assert launched.enhanced_logical_testbed_config == first


def test_device_without_orchestrator_interfaces_is_trimmed(make_worker):
    logical = {"devices": {"R1": {"logical": True}}, "topology": {"R1": {"interfaces": {"Gi1": eth("L1")}}}}
    testbed = {"topology": {"sim": {"interfaces": {}}, "other": {"interfaces": {"e0": {}}}}}
    w = make_worker(testbed=testbed, logical=logical, xref={"sim": "R1"})
    w._populate_enhanced_logical_testbed_config()
    assert testbed["topology"] == {"other": {"interfaces": {"e0": {}}}}
    assert set(w.enhanced_logical_testbed_config["topology"]) == {"R1"}


def test_logical_entry_without_interfaces(make_worker, logs):
    logical = {"devices": {"R1": {}}, "topology": {"R1": {"note": 1}}}
    w = make_worker(
        testbed={"topology": {"sim": {"interfaces": {"e0": {}}}}}, logical=logical, xref={"sim": "R1"}
    )
    w._populate_enhanced_logical_testbed_config()
    assert ("DEBUG", "Did not find any topology entry for logical device R1.") in logs()
    # the copy under the actual name was made before the missing key
    assert w.enhanced_logical_testbed_config["topology"] == {"R1": {"note": 1}, "sim": {"note": 1}}


def test_empty_xref_gives_a_plain_copy(make_worker):
    logical = {"devices": {"R1": {"logical": True}}, "topology": {}}
    testbed = {"topology": {"a": {}}}
    w = make_worker(testbed=testbed, logical=logical)
    w._populate_enhanced_logical_testbed_config()
    assert w.enhanced_logical_testbed_config == logical
    assert testbed == {"topology": {"a": {}}}


@pytest.mark.parametrize(
    "logical, xref",
    [({"topology": {}}, {"sim": "R1"}), ({"devices": {}}, {"sim": "R1"}), ({"topology": {}}, {"R1": "R1"})],
)
def test_missing_logical_device_raises_key_error(make_worker, logical, xref):
    w = make_worker(logical=logical, xref=xref)
    with pytest.raises(KeyError):
        w._populate_enhanced_logical_testbed_config()


@pytest.mark.parametrize(
    "name, interfaces, present",
    [
        ("Gi1", {"Gi1": {}}, True),
        ("Gi1", {"e0": {"alias": "Gi1"}, "e1": {}}, True),
        ("Gi1", {}, False),
        ("Gi1", {"e0": {"alias": "Gi2"}}, False),
    ],
)
def test_interface_is_present(make_worker, name, interfaces, present):
    assert make_worker()._interface_is_present(name, interfaces) is present


# ------------------------------------------------------ testbed name/alias --


@pytest.mark.parametrize(
    "section, after, warning",
    [
        ({"name": "lab"}, {"alias": "lab"}, None),
        ({"name": "lab", "alias": ""}, {"alias": "lab"}, None),
        ({"name": "lab", "alias": "lab"}, {"alias": "lab"}, None),
        ({"name": "lab", "alias": "mine"}, {"alias": "mine"}, "Removing name lab from testbed config."),
        ({"alias": "mine"}, {"alias": "mine"}, None),
    ],
)
def test_name_alias_processing(make_worker, logs, section, after, warning):
    config = {"testbed": section}
    make_worker()._testbed_name_alias_processing(config)
    assert config == {"testbed": after}
    assert logs("WARNING") == ([("WARNING", warning)] if warning else [])


def test_name_alias_without_testbed_section(make_worker, logs):
    config = {"devices": {}}
    make_worker()._testbed_name_alias_processing(config)
    assert config == {"devices": {}}
    assert logs() == [
        ("DEBUG", "Doing testbed name/alias processing ..."),
        ("DEBUG", "No testbed name found in logical config."),
    ]


# ------------------------------------------------------------------- merge --


def merge(worker, user, orchestrator):
    worker._merge_testbed_configs(from_items=user, to_items=orchestrator)
    return orchestrator


def test_merge_user_wins_and_keeps_orchestrator_only_keys(make_worker, logs):
    custom = {"deep": [1, 2]}
    user = {"testbed": {"alias": "lab"}, "devices": {"d1": {"os": "nxos", "custom": custom, "port": None}}}
    orch = {"testbed": {"name": "topo-7"}, "devices": {"d1": {"os": "iosxe", "port": 0, "ip": "127.0.0.1"}}}
    w = make_worker(actual_devices=["d1"])
    merge(w, user, orch)
    assert orch == {
        "testbed": {"name": "topo-7", "alias": "lab"},
        "devices": {"d1": {"os": "nxos", "port": None, "ip": "127.0.0.1", "custom": {"deep": [1, 2]}}},
    }
    assert orch["devices"]["d1"]["custom"] is custom
    assert logs("WARNING") == [
        (
            "WARNING",
            (
                "Testbed configuration merge conflict resolved.\n"
                "Replacing path=/devices/d1/os : old value=iosxe, new value=nxos."
            ),
        )
    ]
    assert logs()[0] == ("DEBUG", "Merging orchestrator-generated content into testbed topology ...")


@pytest.mark.parametrize("old", [None, "", 0, False, [], "same"])
def test_merge_replaces_empty_or_equal_values_quietly(make_worker, logs, old):
    new = "same" if old == "same" else "x"
    orch = {"k": old}
    merge(make_worker(), {"k": new}, orch)
    assert orch == {"k": new}
    assert logs("WARNING") == []


def test_merge_lists_are_replaced_whole(make_worker):
    orch = {"k": [1, 2, 3]}
    merge(make_worker(), {"k": [4]}, orch)
    assert orch == {"k": [4]}


@pytest.mark.parametrize("path", ["devices", "topology"])
@pytest.mark.parametrize(
    "actual_devices, kept",
    [([], set()), (["R2"], {"R2"}), (["R1", "R2"], {"R1", "R2"})],
)
def test_merge_skips_logical_devices_that_are_not_actual(make_worker, path, actual_devices, kept):
    user = {path: {"R1": {"a": 1}, "R2": {"a": 2}, "other": {"a": 3}}}
    orch = {path: {"R1": {"a": 0}}}
    w = make_worker(logical_devices=["R1", "R2"], actual_devices=actual_devices)
    merge(w, user, orch)
    assert {k for k in orch[path] if k != "other" and orch[path][k]["a"] != 0} == kept
    assert orch[path]["other"] == {"a": 3}


def test_merge_plain_value_under_key_with_slashes(make_worker):
    orch = {"topology": {"sim": {"interfaces": {"Gi0/0/1": "old", "1": "keep"}}}}
    user = {"topology": {"sim": {"interfaces": {"Gi0/0/1": "new"}}}}
    merge(make_worker(actual_devices=["sim"]), user, orch)
    assert orch["topology"]["sim"]["interfaces"] == {"Gi0/0/1": "new", "1": "keep"}


def test_merge_keys_with_undecodable_bytes(make_worker, logs):
    bad = "Gi0/\udcff"
    orch = {"topology": {"s\udcff": {"interfaces": {bad: "old"}}}}
    user = {"topology": {"s\udcff": {"interfaces": {bad: "new"}}}}
    merge(make_worker(actual_devices=["s\udcff"]), user, orch)
    assert orch["topology"]["s\udcff"]["interfaces"] == {bad: "new"}
    assert any(bad in text for level, text in logs("WARNING"))
    with pytest.raises(TypeError, match="path=/topology/s\udcff/interfaces"):
        merge(make_worker(actual_devices=["s\udcff"]), user, {"topology": {"s\udcff": {"interfaces": "x"}}})


@pytest.mark.parametrize(
    "user, orch",
    [({"d": {"a": {"x": 1}}}, {"d": {"a": "text"}}), ({"d": {"a": None}}, {"d": {"a": {"x": 1}}})],
)
def test_merge_mapping_against_plain_value_raises(make_worker, user, orch):
    with pytest.raises(TypeError, match=r"^Invalid testbed YAML data, path=/d/a, from=.*, to=.*\.$"):
        merge(make_worker(), user, orch)


def test_merge_conflict_under_a_secret_key_is_logged_masked(make_worker, logs):
    # the orchestrator's default password against the user's own
    orch = {"devices": {"sim-R1": {"credentials": {"default": {"password": "ORCH_DEFAULT_PW"}}}}}
    user = {"devices": {"sim-R1": {"credentials": {"default": {"password": "USER_LOGICAL_PW"}}}}}
    merge(make_worker(actual_devices=["sim-R1"]), user, orch)
    assert orch["devices"]["sim-R1"]["credentials"]["default"]["password"] == "USER_LOGICAL_PW"
    assert logs("WARNING") == [
        (
            "WARNING",
            "Testbed configuration merge conflict resolved.\n"
            "Replacing path=/devices/sim-R1/credentials/default/password : old value=***, new value=***.",
        )
    ]


@pytest.mark.parametrize(
    "user, orch, shown",
    [
        # a mapping where the orchestrator has a password
        (
            {"d": {"enable_secret": {"value": "USER_PW"}}},
            {"d": {"enable_secret": "ORCH_PW"}},
            "from=***, to=***",
        ),
        # a mapping that holds one, against a list
        ({"d": {"creds": {"user": "admin", "token": "USER_PW"}}}, {"d": {"creds": [1]}}, "'token': '***'"),
        # the same of a device called links: it has settings like any other
        (
            {"devices": {"links": {"enable_secret": {"value": "USER_PW"}}}},
            {"devices": {"links": {"enable_secret": "ORCH_PW"}}},
            "from=***, to=***",
        ),
        (
            {"devices": {"links": {"enable_secret": "USER_PW"}}},
            {"devices": {"links": [1]}},
            "'enable_secret': '***'",
        ),
    ],
    ids=["under-a-secret-key", "holding-a-secret-key", "under-a-device-named-links", "device-named-links"],
)
def test_merge_shape_conflict_message_masks_secrets(make_worker, user, orch, shown):
    with pytest.raises(TypeError, match="^Invalid testbed YAML data, path=/(d/|devices/links)") as info:
        merge(make_worker(), user, orch)
    assert "USER_PW" not in str(info.value) and "ORCH_PW" not in str(info.value)
    assert shown in str(info.value)


def test_merge_nested_calls_go_through_the_object(make_worker, bases):
    seen = []

    class Tracing(bases.BringUpWorkerBase):
        def _merge_testbed_configs(self, **kw):
            seen.append(kw.get("path", ""))
            return super()._merge_testbed_configs(**kw)

    w = make_worker(cls=Tracing)
    merge(w, {"a": {"b": 1}}, {"a": {"b": 2}})
    assert seen == ["", "/a", "/a/b"]


def test_merge_is_keyword_only(make_worker):
    with pytest.raises(TypeError):
        make_worker()._merge_testbed_configs({}, {})


@pytest.mark.parametrize("actual", ["sim-R1", "R1"], ids=["renamed", "same-name"])
def test_topology_entry_left_empty_is_removed(make_worker, actual):
    # Its only interface is known to the orchestrator, holds nothing and is
    # bound to nothing, so nothing is carried over and no empty entry may
    # stay behind.
    logical = {"devices": {"R1": {"os": "iosxe"}}, "topology": {"R1": {"interfaces": {"Gi1": None}}}}
    testbed = {"topology": {actual: {"interfaces": {"eth0": {"link": "L1", "alias": "Gi1"}}}}}
    w = make_worker(testbed=testbed, logical=logical, xref={actual: "R1"})
    w._populate_enhanced_logical_testbed_config()
    assert w.enhanced_logical_testbed_config["topology"] == {}
    assert set(w.enhanced_logical_testbed_config["devices"]) == {"R1", actual}
