"""Testbed references inside clean files."""

import types

import pytest
from bremlo import topology
from bremlo.clean.loader import markup
from bremlo.clean.loader.markup import PurvaneMarkupProcessor
from bremlo.topology.loader import markup as framework_markup
from bremlo.utils.yaml.exceptions import MarkupError

DEVICE_INDEX = ["devices", "R1", "images"]


@pytest.fixture
def testbed():
    tb = topology.Testbed(
        {
            "testbed": {"name": "lab"},
            "devices": {
                "R1": {
                    "os": "linux",
                    "port": 22,
                    "credentials": {"default": {"password": "from-file"}},
                    "note": "%{devices.R2.name} via devices.R2.name",
                    "peer": "%{testbed.devices.R2.name}",
                },
                "R2": {"os": "ios"},
            },
        }
    )
    # The device object's view differs from the file, to show which one is read.
    tb.devices["R1"].credentials = {"default": {"password": "from-object"}}
    return tb


def resolve(processor, data, index=DEVICE_INDEX):
    match = processor.match_reference_markup(data)
    return processor.p_reference_markup(match=match, data=data, index=index, locations=None)


def test_module_surface():
    assert markup.__doc__ == " Markup processing for clean YAML files. "
    assert PurvaneMarkupProcessor.__doc__ == " Support for %{testbed.a.b.c} and %{testbed.self.d.e.f} "
    assert issubclass(PurvaneMarkupProcessor, framework_markup.TestbedMarkupProcessor)
    assert PurvaneMarkupProcessor.__module__ == "bremlo.clean.loader.markup"


@pytest.mark.parametrize(
    "data, index, expected",
    [
        ("%{testbed.devices.R1.os}", DEVICE_INDEX, "linux"),
        ("os is %{testbed.devices.R1.os}!", DEVICE_INDEX, "os is linux!"),
        ("%{ testbed.devices.R1.os }", ["cleaners", "c1"], "linux"),
        ("%{testbed.self.os}", DEVICE_INDEX, "linux"),
        ("%{testbed.self.os}", ["devices", "R2"], "ios"),
        ("%{testbed.devices.R1.credentials.default.password}", DEVICE_INDEX, "from-file"),
        ("%{testbed.devices.R1.port}", DEVICE_INDEX, "22"),
        ("%{testbed.devices.R1.os}-%{testbed.devices.R1.os}", DEVICE_INDEX, "linux-linux"),
        # A value referring into the testbed is re-rooted inside its markup only.
        ("%{testbed.devices.R1.note}", DEVICE_INDEX, "%{testbed.devices.R2.name} via devices.R2.name"),
        # ... and a value already rooted at the testbed is left as it is.
        ("%{testbed.devices.R1.peer}", DEVICE_INDEX, "%{testbed.devices.R2.name}"),
    ],
)
def test_references_resolve_against_the_testbed(testbed, data, index, expected):
    assert resolve(PurvaneMarkupProcessor(testbed=testbed), data, index) == expected


def test_empty_match_gives_nothing(testbed):
    processor = PurvaneMarkupProcessor(testbed=testbed)
    assert processor.p_reference_markup(None, "%{testbed.devices.R1.os}", DEVICE_INDEX) is None


@pytest.mark.parametrize("raw", [None, {"devices": {}}], ids=["no-testbed", "no-devices"])
@pytest.mark.parametrize(
    "data, expected",
    [
        ("%{testbed.devices.R1.os}", "testbed.devices.R1.os"),
        ("image-%{testbed.devices.R1.os}.bin", "image-testbed.devices.R1.os.bin"),
    ],
)
def test_unresolvable_reference_is_left_as_its_path_in_place(raw, data, expected):
    testbed = None if raw is None else topology.Testbed(raw)
    assert resolve(PurvaneMarkupProcessor(testbed=testbed), data) == expected


class EmptyTestbed:
    def __init__(self):
        self.raw_config = {}
        self.devices = {}


class FalsyTestbed:
    def __init__(self):
        self.raw_config = {"devices": {"R1": {}}}
        self.devices = {"R1": object()}

    def __bool__(self):
        return False


@pytest.mark.parametrize(
    "testbed, data, expected",
    [
        # Not a testbed reference: the framework's own %{self} handling.
        ("fixture", "%{self}-cfg", "R1-cfg"),
        (EmptyTestbed(), "%{testbed.devices.R1.os}", "%{testbed.devices.R1.os}"),
        (FalsyTestbed(), "%{testbed.devices.R1.os}", "%{testbed.devices.R1.os}"),
        (types.SimpleNamespace(devices={}), "%{testbed.devices.R1.os}", "%{testbed.devices.R1.os}"),
    ],
)
def test_other_references_go_to_the_framework(testbed, request, data, expected):
    if testbed == "fixture":
        testbed = request.getfixturevalue("testbed")
    assert resolve(PurvaneMarkupProcessor(testbed=testbed), data, ["devices", "R1"]) == expected


@pytest.mark.parametrize(
    "index, shown",
    [(["cleaners", "c1", "x"], "cleaners.c1.x"), (["groups", 0, "name"], "groups.0.name"), ([], "")],
)
def test_self_outside_devices_is_refused(testbed, index, shown):
    with pytest.raises(MarkupError) as info:
        resolve(PurvaneMarkupProcessor(testbed=testbed), "a %{testbed.self.os}", index)
    assert str(info.value) == (
        "Keyword 'self' can only be used within 'devices' section:\n"
        f"Index: {shown}\nMarkup: %{{testbed.self.os}}"
    )


@pytest.mark.parametrize(
    "data", ["%{testbed.devices.R9.os}", "%{testbed.devices.R1.credentials.enable.password}"]
)
def test_missing_key_raises_markup_error_from_the_key_error(testbed, data):
    with pytest.raises(MarkupError) as info:
        resolve(PurvaneMarkupProcessor(testbed=testbed), data)
    assert str(info.value) == (
        f"Caught error while processing testbed markups: \nIndex: devices.R1.images\nMarkup: {data}\n"
    )
    assert isinstance(info.value.__cause__, KeyError)


@pytest.mark.parametrize("data", ["%{testbed.self.os}", "%{testbed.devices.R9.os}"])
def test_index_with_undecodable_bytes_is_shown_in_the_error(testbed, data):
    # A device key holding undecodable bytes (a surrogate escape) in the clean file.
    with pytest.raises(MarkupError) as info:
        resolve(PurvaneMarkupProcessor(testbed=testbed), data, ["devices", "R\udcff", "images"])
    assert str(info.value) == (
        f"Caught error while processing testbed markups: \nIndex: devices.R\udcff.images\nMarkup: {data}\n"
    )


def test_self_directly_under_devices_is_a_markup_error(testbed):
    # No device key in the index: the lookup runs on the section itself.
    with pytest.raises(MarkupError) as info:
        resolve(PurvaneMarkupProcessor(testbed=testbed), "%{testbed.self.os}", ["devices"])
    assert str(info.value).startswith("Caught error while processing testbed markups: \nIndex: devices\n")
    assert isinstance(info.value.__cause__, KeyError)


def test_other_lookup_failures_pass_through(testbed):
    with pytest.raises(AttributeError):
        resolve(PurvaneMarkupProcessor(testbed=testbed), "%{testbed.devices.R1.no_such_attr}")


def test_lookup_paths_and_helpers_are_read_at_call_time(testbed, monkeypatch):
    calls = []

    def record(kind):
        def lookup(obj, path):
            calls.append((kind, obj, path))
            return "v"

        return lookup

    monkeypatch.setattr(
        markup, "utils", types.SimpleNamespace(chainget=record("raw"), chainattrget=record("attr"))
    )
    processor = PurvaneMarkupProcessor(testbed=testbed)
    for data in ["%{testbed.self}", "%{testbed.self.credentials}", "%{testbed.mycredentialsx}"]:
        assert resolve(processor, data) == "v"
    assert calls == [
        ("attr", testbed, "self"),
        ("raw", testbed.raw_config, "devices.R1.credentials"),
        ("raw", testbed.raw_config, "mycredentialsx"),
    ]


def test_construction_and_overrides_follow_the_class_hierarchy(testbed):
    seen = {}

    class RecordingBase(framework_markup.TestbedMarkupProcessor):
        def __init__(self, *args, **kwargs):
            seen["init"] = (args, kwargs)

        def p_reference_markup(self, match, data, index, locations=None):
            seen["base"] = (match.group(0), data, index, locations)
            return "from-base"

    class Custom(PurvaneMarkupProcessor, RecordingBase):
        def match_reference_markup(self, text):
            seen.setdefault("matched", []).append(text)
            return super().match_reference_markup(text)

    processor = Custom(1, 2, testbed=testbed, extra="x")
    assert seen["init"] == ((1, 2), {"extra": "x"})
    assert processor.testbed is testbed
    assert PurvaneMarkupProcessor().testbed is None

    assert resolve(processor, "%{testbed.devices.R1.os}") == "linux"
    assert seen["matched"][-1] == "linux"  # the resolved text is checked for a nested reference
    assert (
        processor.p_reference_markup(
            processor.match_reference_markup("%{other.x}"), "%{other.x}", ["a"], locations="L"
        )
        == "from-base"
    )
    assert seen["base"] == ("%{other.x}", "%{other.x}", ["a"], "L")
