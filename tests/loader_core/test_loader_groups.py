"""Groups, platforms and cleaners expanded by the post-processor."""

import copy
import warnings

import pytest


@pytest.fixture
def process(lc, testbed):
    """Run process_groups on content; returns (content, loader, user warnings)."""

    def run(content, with_testbed=True, **loader_kwargs):
        loader = lc.PurvaneFileLoader(testbed=testbed if with_testbed else None, **loader_kwargs)
        content.setdefault("cleaners", {})
        content.setdefault("devices", {})
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = loader.process_groups(content)
        assert result is content
        return content, loader, [str(w.message) for w in caught if w.category is UserWarning]

    return run


def cleaner(lab, **keys):
    return {"module": lab, **keys}


def test_group_by_alias_expands_into_devices(process, lab):
    content, loader, _ = process(
        {
            "groups": {"G": {"devices": ["r1-alias"], "images": ["g.bin"]}},
            "cleaners": {"CleanerA": cleaner(lab, groups=["G"])},
        }
    )
    assert "groups" not in content
    assert content["devices"] == {"R1": {"images": ["g.bin"]}}
    assert loader.device_name_to_group == {"R1": "G"}
    assert content["cleaners"] == {"CleanerA": {"class": lab.CleanerA, "devices": ["R1"]}}


def test_group_fills_what_the_device_lacks(process):
    content, _, _ = process(
        {
            "groups": {"G": {"devices": ["R1", "R2"], "images": ["b"], "k": 5, "opts": {"x": 1}}},
            "devices": {"R1": {"images": ["a"], "opts": {"y": 2}}},
        }
    )
    assert content["devices"]["R1"] == {"images": ["a"], "opts": {"y": 2, "x": 1}, "k": 5}
    assert content["devices"]["R2"] == {"images": ["b"], "k": 5, "opts": {"x": 1}}
    content["devices"]["R2"]["opts"]["x"] = 9
    assert content["devices"]["R1"]["opts"]["x"] == 1


def test_device_name_to_group_keeps_first_run(process, lc, testbed):
    loader = lc.PurvaneFileLoader(testbed=testbed)
    first = loader.process_groups({"groups": {"G": {"devices": ["R1"]}}, "devices": {}, "cleaners": {}})
    mapping = loader.device_name_to_group
    snapshot = copy.deepcopy(first)
    loader.process_groups(first)
    assert loader.device_name_to_group is mapping and mapping == {"R1": "G"}
    assert first == snapshot


@pytest.mark.parametrize(
    "kind, values, expected_devices, expected_warnings",
    [
        (
            "platforms",
            ["cat9k", "nope"],
            ["R1", "R2"],
            ["Platform nope specified in group G not found in any testbed device.  Ignoring..."],
        ),
        ("os", ["nxos", "nope"], ["R3", "R4"], []),
        (
            "os",
            ["nope", "nxos"],
            ["R3", "R4"],
            ["os nope specified in group G not found in any testbed device.  Ignoring..."],
        ),
    ],
)
def test_group_by_platform_or_os(process, logs, kind, values, expected_devices, expected_warnings):
    content, _, _ = process({"groups": {"G": {kind: values, "devices": []}}})
    assert list(content["devices"]) == expected_devices
    assert logs.messages("WARNING") == expected_warnings


def test_group_by_platform_without_testbed_adds_nothing(process, logs):
    content, _, _ = process({"groups": {"G": {"platforms": ["cat9k"]}}}, with_testbed=False)
    assert content["devices"] == {} and logs.messages("WARNING") == []


def test_default_cleaner_covers_every_listed_device(process):
    # One the testbed lacks too: the clean then fails it, as it fails a
    # device that a cleaners section names.
    class Default:
        pass

    content, _, warned = process({"devices": {"R1": {}, "R3x": {}}}, default_cleaner_cls=Default)
    assert content["cleaners"] == {"Default": {"class": Default, "devices": ["R1", "R3x"]}}
    assert warned == []


def test_no_default_cleaner_without_testbed(process):
    class Default:
        pass

    content, _, warned = process(
        {"devices": {"R1": {}, "R3": {}}}, with_testbed=False, default_cleaner_cls=Default
    )
    assert content["cleaners"] == {}
    assert warned == [
        "Device 'R1' is missing a cleaner definition",
        "Device 'R3' is missing a cleaner definition",
    ]


def test_explicit_device_beats_group_assignment(process, lab):
    content, _, _ = process(
        {
            "groups": {"G": {"devices": ["R1", "R2"]}},
            "cleaners": {"CleanerA": cleaner(lab, devices=["R1"]), "CleanerB": cleaner(lab, groups=["G"])},
        }
    )
    assert content["cleaners"]["CleanerA"]["devices"] == ["R1"]
    assert content["cleaners"]["CleanerB"]["devices"] == ["R2"]


def test_group_devices_are_merged_sorted(process, lab):
    content, _, _ = process(
        {
            "groups": {"G": {"devices": ["R2"]}},
            "cleaners": {
                "CleanerA": cleaner(lab, devices=["R3", "R1"], groups=["G"]),
                "CleanerB": cleaner(lab, devices=["R4", "r1-alias"][:1]),
            },
        }
    )
    assert content["cleaners"]["CleanerA"]["devices"] == ["R1", "R2", "R3"]
    assert content["cleaners"]["CleanerB"]["devices"] == ["R4"]
    assert "groups" not in content["cleaners"]["CleanerA"]


def test_cleaner_platforms_expand_and_warn(process, lab, logs):
    content, _, _ = process({"cleaners": {"CleanerA": cleaner(lab, platforms=["n9k", "none9k"])}})
    entry = content["cleaners"]["CleanerA"]
    assert entry == {"class": lab.CleanerA, "devices": ["R3", "R4"]}
    assert logs.messages("WARNING") == [
        "Platform none9k specified in cleaner CleanerA not found in any testbed device.  Ignoring..."
    ]


def test_cleaner_with_class_keeps_module(process, lab):
    content, _, _ = process(
        {"cleaners": {"Named": {"class": "labclean.CleanerA", "module": "labclean", "devices": ["R1"]}}}
    )
    assert content["cleaners"]["Named"] == {
        "class": "labclean.CleanerA",
        "module": "labclean",
        "devices": ["R1"],
    }


@pytest.mark.parametrize(
    "content, error, message",
    [
        (
            {"groups": {"G": {"devices": ["R1"], "os": ["nxos"]}}},
            ValueError,
            (
                "Group G specifies more than a single group type. This is not supported. "
                "Specify one of the following group types: os, platforms, devices."
            ),
        ),
        (
            {"groups": {"G1": {"devices": ["R1"]}, "G2": {"devices": ["r1-alias"]}}},
            ValueError,
            "Each device may only belong to one group. Caught 'R1' belonging to both 'G1' and 'G2'.",
        ),
        (
            {"cleaners": {"Missing": "MODULE"}},
            ImportError,
            "Clean class 'Missing' cannot be found in module '<module 'labclean'",
        ),
        ({"cleaners": {"CleanerA": {"devices": ["R1"]}}}, KeyError, "module"),
        (
            {"cleaners": {"CleanerA": "MODULE+devices+platforms"}},
            ValueError,
            "Both devices and platforms were specified for cleaner CleanerA.  Only one or the other may be specified.",
        ),
        (
            {"cleaners": {"CleanerA": "MODULE+devices", "CleanerB": "MODULE+devices"}},
            ValueError,
            (
                "Multiple cleaner definition found for for device 'R1': '<class 'labclean.CleanerA'>' and "
                "'<class 'labclean.CleanerB'>'"
            ),
        ),
        (
            {"cleaners": {"CleanerA": "MODULE+cat9k-twice"}},
            ValueError,
            (
                "Multiple cleaner definition found for for device 'R1': '<class 'labclean.CleanerA'>' and "
                "'<class 'labclean.CleanerA'>'"
            ),
        ),
        ({"cleaners": {"CleanerA": "MODULE+groups"}}, ValueError, "Group 'G' is undefined"),
        # names with undecodable bytes (surrogate escapes) still give the message
        ({"groups": {"G\udcff": {"devices": ["R1"], "os": ["nxos"]}}}, ValueError, "Group G\udcff specifies"),
        ({"cleaners": {"CleanerA": "MODULE+bad-group"}}, ValueError, "Group 'G\udcff' is undefined"),
        (
            {
                "groups": {"G": {"devices": ["R1"]}},
                "cleaners": {"CleanerA": "MODULE+groups", "CleanerB": "MODULE+groups"},
            },
            ValueError,
            (
                "Multiple cleaner definition found for for group 'G': '<class 'labclean.CleanerA'>' and "
                "'<class 'labclean.CleanerB'>'"
            ),
        ),
        ({"groups": None}, AttributeError, "items"),
        ({"cleaners": None, "devices": {}}, AttributeError, "items"),
    ],
)
def test_configuration_errors(process, lab, content, error, message):
    shapes = {
        "MODULE": {"module": lab},
        "MODULE+devices": {"module": lab, "devices": ["R1"]},
        "MODULE+devices+platforms": {"module": lab, "devices": ["R1"], "platforms": ["cat9k"]},
        "MODULE+cat9k-twice": {"module": lab, "platforms": ["cat9k", "cat9k"]},
        "MODULE+groups": {"module": lab, "groups": ["G"]},
        "MODULE+bad-group": {"module": lab, "groups": ["G\udcff"]},
    }
    cleaners = content.get("cleaners")
    if cleaners:
        content["cleaners"] = {k: dict(shapes[v]) if isinstance(v, str) else v for k, v in cleaners.items()}
    with pytest.raises(error) as info:
        process(content)
    assert message in str(info.value)
    if error is ImportError:
        assert isinstance(info.value.__context__, AttributeError)


def test_actual_device_name(lc, testbed):
    loader = lc.PurvaneFileLoader(testbed=testbed)
    assert loader._get_actual_device_name("r1-alias") == "R1"
    assert loader._get_actual_device_name("R9") == "R9"
    assert loader._get_actual_device_name(["unhashable"]) == ["unhashable"]
    assert lc.PurvaneFileLoader()._get_actual_device_name("r1-alias") == "r1-alias"


class _InterruptedDevice:
    """A testbed device whose platform and OS reads are interrupted."""

    name = alias = "R1"

    @property
    def platform(self):
        raise KeyboardInterrupt

    os = platform


@pytest.mark.parametrize(
    "call",
    [
        lambda loader: loader.pre_process_content({"platforms": {"cat9k": {}}, "devices": {}}),
        lambda loader: loader.process_groups(
            {"devices": {}, "cleaners": {}, "groups": {"G": {"os": ["nxos"]}}}
        ),
        lambda loader: loader._preprocess_add_cli_images({"devices": {"R1": {}}}, [{"os": {"nxos": ["a"]}}]),
    ],
    ids=["platforms", "group-os", "cli-images"],
)
def test_interrupt_while_reading_device_attributes_propagates(lc, call):
    """Only a missing platform/OS attribute counts as None; an interrupt is never swallowed."""
    testbed = type("Testbed", (), {"devices": {"R1": _InterruptedDevice()}})()
    with pytest.raises(KeyboardInterrupt):
        call(lc.PurvaneFileLoader(testbed=testbed))
