import types

import pytest


@pytest.fixture
def bringup_cls(pm, calls, monkeypatch, fake_bringup):
    made = []

    def factory(**kwargs):
        made.append(fake_bringup(calls, **kwargs))
        return made[-1]

    monkeypatch.setattr(pm, "BringUp", factory)
    return made


# ----------------------------------------------------------------- bring-up --

ENTRY = {"class": "orch.Orchestrator", "devices": 2}


@pytest.mark.parametrize(
    "cleaninfo, orchestrator, built, config",
    [
        ({"bringup": {}}, None, False, None),
        (None, None, False, None),
        ({}, None, False, None),
        ({"bringup": []}, None, False, None),
        ({"bringup": {"Orchestrator": {}}}, None, False, None),
        ({"bringup": {}}, "orch.Orchestrator", True, {}),
        ({"bringup": {"Orchestrator": ENTRY}}, None, True, ENTRY),
    ],
)
def test_manager_is_built_when_a_bringup_is_asked_for(
    make, bringup_cls, logs, cleaninfo, orchestrator, built, config
):
    runner = make(cleaninfo=cleaninfo, orchestrator=orchestrator)
    runner.instantiate_bringup_worker_if_required()
    if not built:
        assert runner.bringup is None and bringup_cls == []
        assert ("DEBUG", "Running in clean-only mode (with bringup disabled).") in logs()
        return
    (manager,) = bringup_cls
    assert runner.bringup is manager
    assert manager.kwargs == {
        "interactive": True,
        "skip_teardown": False,
        "orchestrator": orchestrator,
        "testbed_file": "tb.yaml",
        "bringup_log_level": "info",
        "clean_config": cleaninfo,
        "bringup_clean_config": config,
        "debug": False,
    }
    assert manager.kwargs["clean_config"] is cleaninfo


def test_help_mode_launches_collects_help_and_tears_down(make, bringup_cls, calls):
    runner = make(help_requested=True, orchestrator="orch.Orchestrator")
    runner.instantiate_bringup_worker_if_required()
    assert bringup_cls[0].kwargs["bringup_log_level"] == "critical"
    assert calls == ["enter", "update_contained_help", ("exit", (None, None, None))]


def test_help_mode_without_a_manager_launches_nothing(make, bringup_cls, calls):
    make(help_requested=True).instantiate_bringup_worker_if_required()
    assert calls == [] and bringup_cls == []


@pytest.fixture
def jit(pm, monkeypatch, calls):
    """Framework pieces of the just-in-time merge, recording their use."""

    class YamlLoader:
        def load(self, *files):
            calls.append(("raw", files))
            return {"devices": {"r1": {"images": ["old"]}}, "cleaners": {}}

    class FileLoader:
        def __init__(self, testbed):
            self.testbed = testbed

        def load(self, content):
            calls.append(("reload", self.testbed, content))
            if content.get("fail"):
                raise ValueError("cannot reload")
            return dict(content, reloaded=True)

    def recursive_update(a, b):
        a.update(b)

    monkeypatch.setattr(pm, "YamlLoader", YamlLoader)
    monkeypatch.setattr(pm, "PurvaneFileLoader", FileLoader)
    monkeypatch.setattr(pm, "recursive_update", recursive_update)
    monkeypatch.setattr(pm, "testbed_loader", types.SimpleNamespace(load=lambda cfg: ("testbed from", cfg)))
    monkeypatch.setattr(pm, "banner", lambda text: f"[{text}]")


def test_launch_merges_the_output_clean_configuration(make, calls, jit, logs, fake_bringup):
    runner = make(clean_files=["a.yaml", "b.yaml"])
    output = {"devices": {"r1": {"images": ["new"], "password": "hunter2"}}}
    runner.bringup = fake_bringup(calls, topology_config="TOPO", output_clean_config=output)
    runner.launch_dynamic_topology_if_required()

    assert runner.testbed == ("testbed from", "TOPO")
    assert calls[:2] == ["enter", ("raw", ("a.yaml", "b.yaml"))]
    assert calls[2][1] == runner.testbed
    assert runner.cleaninfo["devices"] == output["devices"] and runner.cleaninfo["reloaded"]
    messages = [m for _, m in logs()]
    assert messages[0] == "Just-in-time clean configuration detected.  Merging ..."
    assert messages[1] == "[Merged Clean Information]"
    assert messages[2].endswith("\n") and "'***'" in messages[2] and "hunter2" not in messages[2]


def test_failed_merge_keeps_the_clean_information(make, calls, jit, logs, caplog, fake_bringup):
    before = {"cleaners": {}, "devices": {}}
    runner = make(cleaninfo=before, clean_files=None)
    runner.bringup = fake_bringup(calls, output_clean_config={"fail": True})
    runner.launch_dynamic_topology_if_required()
    assert runner.cleaninfo is before
    assert ("raw", ()) in calls
    assert ("ERROR", "Just-in-time clean configuration could not be merged : cannot reload.") in logs()
    (error,) = [r for r in caplog.records if r.levelname == "ERROR"]
    assert isinstance(error.exc_info[1], ValueError) and error.exc_info[2] is not None
    assert logs()[-2][1] == "[Merged Clean Information]"


@pytest.mark.parametrize("topology, output", [(None, None), ({}, {})])
def test_launch_without_topology_or_output_changes_nothing(
    make, calls, jit, logs, topology, output, fake_bringup
):
    runner = make(testbed="static")
    before = runner.cleaninfo
    runner.bringup = fake_bringup(calls, topology_config=topology, output_clean_config=output)
    runner.launch_dynamic_topology_if_required()
    assert runner.testbed == "static" and runner.cleaninfo is before
    assert calls == ["enter"] and logs() == []


def test_launch_and_teardown_without_a_manager(make, calls, logs):
    runner = make()
    runner.launch_dynamic_topology_if_required()
    runner.teardown_dynamic_topology_if_required()
    assert calls == [] and logs() == []


def test_teardown_exits_the_manager(make, calls, fake_bringup):
    runner = make()
    runner.bringup = fake_bringup(calls)
    runner.teardown_dynamic_topology_if_required()
    assert calls == [("exit", (None, None, None))]
