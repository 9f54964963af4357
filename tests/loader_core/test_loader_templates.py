"""Clean templates named by testbed devices."""

import types

import pytest


@pytest.fixture
def api_calls(lc, monkeypatch):
    """Record CleanAPI constructions and renders, rendering a fixed mapping."""
    calls = []

    class RecordingAPI:
        def __init__(self, device):
            calls.append(("api", device))

        def render_clean_template(self, template_name):
            calls.append(("render", template_name))
            return {"rendered": template_name}

    monkeypatch.setattr(lc, "CleanAPI", RecordingAPI)
    return calls


@pytest.mark.parametrize(
    "device, result, api_made",
    [
        (None, None, False),
        (types.SimpleNamespace(name="D"), None, False),
        (types.SimpleNamespace(name="D", clean={}), None, False),
        (types.SimpleNamespace(name="D", clean=types.SimpleNamespace(template={})), None, True),
        (types.SimpleNamespace(name="D", clean=types.SimpleNamespace(template={"name": ""})), None, True),
        (
            types.SimpleNamespace(name="D", clean=types.SimpleNamespace(template={"name": "T"})),
            {"rendered": "T"},
            True,
        ),
    ],
)
def test_template_lookup(lc, api_calls, logs, device, result, api_made):
    loader = lc.PurvaneFileLoader()
    assert loader._getting_template_and_update_template_info(device) == result
    assert any(c[0] == "api" for c in api_calls) is api_made
    if result:
        assert api_calls == [("api", device), ("render", "T")]
        assert logs.messages("DEBUG") == ["Using template T for cleaning device D"]


def test_template_as_text_is_rejected(lc, api_calls):
    device = types.SimpleNamespace(name="D", clean=types.SimpleNamespace(template="T"))
    with pytest.raises(ValueError, match="^Template should be a dictionay!$"):
        lc.PurvaneFileLoader()._getting_template_and_update_template_info(device)
    assert api_calls == []


def content(lab, entry):
    devices = {"R4": entry} if entry is not None else {}
    return {"cleaners": {"CleanerA": {"module": "labclean", "devices": ["R4", "R1"]}}, "devices": devices}


@pytest.mark.parametrize(
    "action, entry, expected",
    [
        (
            "override",
            {"images": ["own.bin"], "extra": 1},
            {"images": ["own.bin"], "timeout": 5, "nested": {"a": 1, "b": 2}},
        ),
        (
            "override",
            {"images": [], "extra": 1},
            {"images": ["tpl.bin"], "timeout": 5, "nested": {"a": 1, "b": 2}},
        ),
        ("override", None, {"images": ["tpl.bin"], "timeout": 5, "nested": {"a": 1, "b": 2}}),
        (
            "merge",
            {"timeout": 9, "nested": {"a": 7}},
            {"images": ["tpl.bin"], "timeout": 9, "nested": {"a": 7, "b": 2}},
        ),
        ("merge", None, {"images": ["tpl.bin"], "timeout": 5, "nested": {"a": 1, "b": 2}}),
        ("ignore", {"images": ["own.bin"]}, {"images": ["own.bin"]}),
        ("bogus", {"images": ["own.bin"]}, {"images": ["own.bin"]}),
    ],
)
def test_template_actions(lc, lab, testbed, logs, action, entry, expected):
    loader = lc.PurvaneFileLoader(testbed=testbed, invoke_clean=False)
    info = loader.load(content(lab, entry), clean_template_action=action)
    assert info["devices"]["R4"] == expected
    # R1 names no template: its entry is whatever the file gave (none here).
    assert info["devices"].get("R1", {"images": []}) == {"images": []}
    if action == "ignore":
        assert "Ignoring the template as defined by user." in logs.messages("DEBUG")
    if action == "bogus":
        assert "bogus is not a valid action for templates!" in logs.messages("DEBUG")


def test_rendered_template_is_not_shared(lc, lab, testbed):
    loader = lc.PurvaneFileLoader(testbed=testbed, invoke_clean=False)
    info = loader.load(content(lab, None), clean_template_action="merge")
    info["devices"]["R4"]["nested"]["a"] = 99
    assert testbed.raw_config["clean_templates"]["t1"]["nested"]["a"] == 1


@pytest.mark.parametrize(
    "setup, error",
    [
        ("unknown-template", KeyError),
        ("no-testbed", AttributeError),
        ("unknown-device", KeyError),
    ],
)
def test_template_action_failures(lc, lab, testbed, setup, error):
    data = content(lab, None)
    if setup == "unknown-template":
        testbed.devices["R4"].clean["template"] = {"name": "nope"}
    if setup == "unknown-device":
        data["cleaners"]["CleanerA"]["devices"].append("R9")
    loader = lc.PurvaneFileLoader(testbed=None if setup == "no-testbed" else testbed, invoke_clean=False)
    with pytest.raises(error):
        loader._update_device_cleaning_info_using_template(loader.load(data), "merge")
